#pragma once
// The scripted side of the screen fake: the test sets the monitors, the pointer, the desktop's picture
// and the windows that can be captured.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/screen.h"

namespace vory::platform {

class FakeScreen final : public Screen {
 public:
  void set_monitors(std::vector<Monitor> monitors) {
    MutexLock lock(mutex_);
    monitors_ = std::move(monitors);
  }
  void set_pointer(std::optional<PointerPosition> p) {
    MutexLock lock(mutex_);
    pointer_ = p;
  }
  // The virtual desktop's picture, its top-left at (0, 0); what lies outside it grabs as black.
  void set_desktop(Frame picture) {
    MutexLock lock(mutex_);
    desktop_ = std::move(picture);
  }
  // Every grab fails with this text from now on; none: grabs work again.
  void fail_grabs(std::optional<std::string> error) {
    MutexLock lock(mutex_);
    grab_error_ = std::move(error);
  }
  void set_window_capture(bool supported, std::map<std::uint64_t, Frame> windows = {}) {
    MutexLock lock(mutex_);
    window_supported_ = supported;
    windows_ = std::move(windows);
  }
  struct Rect {
    std::int32_t x, y;
    std::uint32_t width, height;
    bool operator==(const Rect&) const = default;
  };
  std::vector<Rect> grabs() const {
    MutexLock lock(mutex_);
    return grabs_;
  }

  std::vector<Monitor> monitors() override;
  std::optional<PointerPosition> pointer() override;
  ScreenImage grab(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) override;
  bool window_capture_supported() override;
  Frame capture_window(std::uint64_t handle, int max_width) override;

 private:
  mutable Mutex mutex_;
  std::vector<Monitor> monitors_ VORY_GUARDED_BY(mutex_);
  std::optional<PointerPosition> pointer_ VORY_GUARDED_BY(mutex_);
  Frame desktop_ VORY_GUARDED_BY(mutex_);
  std::optional<std::string> grab_error_ VORY_GUARDED_BY(mutex_);
  bool window_supported_ VORY_GUARDED_BY(mutex_) = false;
  std::map<std::uint64_t, Frame> windows_ VORY_GUARDED_BY(mutex_);
  std::vector<Rect> grabs_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory::platform
