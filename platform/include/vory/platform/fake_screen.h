#pragma once
// The scripted side of the screen fake: the test sets the monitors, the pointer, the desktop's picture
// and the windows that can be captured.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vory/platform/screen.h"

namespace vory::platform {

class FakeScreen final : public Screen {
 public:
  void set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
  }
  void set_pointer(std::optional<PointerPosition> p) {
    std::lock_guard lock(mutex_);
    pointer_ = p;
  }
  // The virtual desktop's picture, its top-left at (0, 0); what lies outside it grabs as black.
  void set_desktop(Frame picture) {
    std::lock_guard lock(mutex_);
    desktop_ = std::move(picture);
  }
  // Every grab fails with this text from now on; none: grabs work again.
  void fail_grabs(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    grab_error_ = std::move(error);
  }
  void set_window_capture(bool supported, std::map<std::uint64_t, Frame> windows = {}) {
    std::lock_guard lock(mutex_);
    window_supported_ = supported;
    windows_ = std::move(windows);
  }
  struct Rect {
    std::int32_t x, y;
    std::uint32_t width, height;
    bool operator==(const Rect&) const = default;
  };
  std::vector<Rect> grabs() const {
    std::lock_guard lock(mutex_);
    return grabs_;
  }

  std::vector<Monitor> monitors() override;
  std::optional<PointerPosition> pointer() override;
  ScreenImage grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) override;
  bool window_capture_supported() override;
  Frame capture_window(std::uint64_t handle, int max_width) override;

 private:
  mutable std::mutex mutex_;
  std::vector<Monitor> monitors_;           // guarded by mutex_
  std::optional<PointerPosition> pointer_;  // guarded by mutex_
  Frame desktop_;                           // guarded by mutex_
  std::optional<std::string> grab_error_;   // guarded by mutex_
  bool window_supported_ = false;           // guarded by mutex_
  std::map<std::uint64_t, Frame> windows_;  // guarded by mutex_
  std::vector<Rect> grabs_;                 // guarded by mutex_
};

}  // namespace vory::platform
