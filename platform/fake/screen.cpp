#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "vory/platform/fake_screen.h"

namespace vory::platform {

std::vector<Monitor> FakeScreen::monitors() {
  MutexLock lock(mutex_);
  return monitors_;
}

std::optional<PointerPosition> FakeScreen::pointer() {
  MutexLock lock(mutex_);
  return pointer_;
}

ScreenImage FakeScreen::grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  check_grab_size(width, height);
  MutexLock lock(mutex_);
  grabs_.push_back({x, y, width, height});
  if (grab_error_) throw CaptureError(*grab_error_);
  ScreenImage out;
  out.width = width;
  out.height = height;
  out.bgra.assign(static_cast<std::size_t>(width) * height * 4, '\0');
  for (std::uint32_t row = 0; row < height; ++row) {
    const long long sy = static_cast<long long>(y) + row;
    if (sy < 0 || sy >= desktop_.height) continue;
    for (std::uint32_t col = 0; col < width; ++col) {
      const long long sx = static_cast<long long>(x) + col;
      if (sx < 0 || sx >= desktop_.width) continue;
      const char* s = desktop_.rgba.data() + (static_cast<std::size_t>(sy) * desktop_.width + sx) * 4;
      char* d = out.bgra.data() + (static_cast<std::size_t>(row) * width + col) * 4;
      // The window system's order, with its unused fourth byte.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 0;
    }
  }
  return out;
}

bool FakeScreen::window_capture_supported() {
  MutexLock lock(mutex_);
  return window_supported_;
}

Frame FakeScreen::capture_window(std::uint64_t handle, int max_width) {
  Frame f;
  {
    MutexLock lock(mutex_);
    auto it = windows_.find(handle);
    if (!window_supported_ || it == windows_.end()) throw CaptureError("no such window");
    f = it->second;
  }
  return frame_shrink_to_width(std::move(f), max_width);
}

std::shared_ptr<Screen> make_fixture_screen(const std::filesystem::path& image) {
  std::ifstream in(image, std::ios::binary);
  if (!in) throw CaptureError("cannot read " + image.string());
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  Frame picture = image_decode(bytes);
  auto screen = std::make_shared<FakeScreen>();
  Monitor m;
  m.name = "fixture";
  m.width = static_cast<std::uint32_t>(picture.width);
  m.height = static_cast<std::uint32_t>(picture.height);
  m.primary = true;
  screen->set_monitors({m});
  screen->set_desktop(std::move(picture));
  return screen;
}

std::shared_ptr<Screen> make_screen_from_environment() {
  const char* fixture = std::getenv("VORY_SCREEN_FIXTURE");
  if (fixture != nullptr && *fixture != '\0') return make_fixture_screen(fixture);
  return make_x11_screen();
}

}  // namespace vory::platform
