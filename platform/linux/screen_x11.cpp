// The screen on X11: RandR 1.5's monitors (the whole root when the server has none to tell), the pointer
// from QueryPointer, rectangles of the root window, and a window's own pixels from the shared window
// layer (x11_windows.h).
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "vory/platform/screen.h"
#include "x11_common.h"
#include "x11_image.h"
#include "x11_windows.h"

namespace vory::platform {
namespace {

using x11::Connection;

bool extension_present(Connection& c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* data = xcb_get_extension_data(c.get(), ext);
  return data != nullptr && data->present;
}

std::vector<Monitor> list_monitors(Connection& c) {
  std::vector<Monitor> out;
  if (extension_present(c, &xcb_randr_id)) {
    auto* reply = xcb_randr_get_monitors_reply(c.get(), xcb_randr_get_monitors(c.get(), c.root(), 1), nullptr);
    if (reply != nullptr) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem > 0; xcb_randr_monitor_info_next(&it)) {
        Monitor m;
        m.name = c.atom_name(it.data->name);
        m.x = it.data->x;
        m.y = it.data->y;
        m.width = it.data->width;
        m.height = it.data->height;
        m.primary = it.data->primary != 0;
        if (m.width > 0 && m.height > 0) out.push_back(std::move(m));
      }
      std::free(reply);
    }
  }
  if (out.empty()) {
    Monitor m;
    m.name = "screen";
    m.width = c.screen()->width_in_pixels;
    m.height = c.screen()->height_in_pixels;
    m.primary = true;
    out.push_back(std::move(m));
  }
  return out;
}

class X11Screen final : public Screen {
 public:
  X11Screen(std::optional<std::string> display, bool use_shm) : lazy_(std::move(display)), use_shm_(use_shm) {}

  std::vector<Monitor> monitors() override {
    return lazy_.with([](Connection& c) { return list_monitors(c); }).value_or(std::vector<Monitor>{});
  }

  std::optional<PointerPosition> pointer() override {
    return lazy_
        .with([](Connection& c) -> std::optional<PointerPosition> {
          auto* r = xcb_query_pointer_reply(c.get(), xcb_query_pointer(c.get(), c.root()), nullptr);
          if (r == nullptr) return std::nullopt;
          PointerPosition p{static_cast<double>(r->root_x), static_cast<double>(r->root_y)};
          const bool same_screen = r->same_screen != 0;
          std::free(r);
          if (!same_screen) return std::nullopt;
          return p;
        })
        .value_or(std::nullopt);
  }

  ScreenImage grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) override {
    check_grab_size(width, height);
    std::optional<ScreenImage> img = lazy_.with([&](Connection& c) {
      const x11::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCaptureLimitMs);
      if (x11::bits_per_pixel(c, c.screen()->root_depth) != 32) throw CaptureError("unsupported pixel format");
      // The root refuses a rectangle that leaves it; a monitor always lies inside.
      if (x < 0 || y < 0 || x + static_cast<std::int64_t>(width) > c.screen()->width_in_pixels ||
          y + static_cast<std::int64_t>(height) > c.screen()->height_in_pixels)
        throw CaptureError("the rectangle leaves the screen");
      x11::ImageRect r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                       static_cast<std::uint16_t>(height)};
      ScreenImage out;
      out.width = width;
      out.height = height;
      out.bgra = x11::read_image(c, c.root(), r, deadline, use_shm_);
      return out;
    });
    if (!img) throw CaptureError("no X display");
    return std::move(*img);
  }

  bool window_capture_supported() override {
    return lazy_.with([](Connection& c) { return x11::window_capture_supported(c); }).value_or(false);
  }

  Frame capture_window(std::uint64_t handle, int max_width) override {
    std::optional<Frame> f =
        lazy_.with([&](Connection& c) { return composite_grab(c, static_cast<xcb_window_t>(handle)); });
    if (!f) throw CaptureError("no X display");
    return frame_shrink_to_width(std::move(*f), max_width);
  }

 private:
  static Frame composite_grab(Connection& c, xcb_window_t w) {
    return x11::window_frame(c, w, std::chrono::steady_clock::now() + std::chrono::milliseconds(kCaptureLimitMs));
  }

  x11::Lazy lazy_;
  const bool use_shm_;
};

}  // namespace

std::shared_ptr<Screen> make_x11_screen(std::optional<std::string> display, bool use_shm) {
  return std::make_shared<X11Screen>(std::move(display), use_shm);
}

}  // namespace vory::platform
