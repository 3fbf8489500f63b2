#pragma once
// The scripted side of the window-capture fake: the test sets the windows and the frame each gives.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/capture.h"

namespace vory::platform {

class FakeWindowCapture final : public WindowCapture {
 public:
  void set_supported(bool s) {
    MutexLock lock(mutex_);
    supported_ = s;
  }
  // A window without a frame fails its capture.
  void set_windows(std::vector<CaptureWindow> windows, std::map<std::uint64_t, Frame> frames = {}) {
    MutexLock lock(mutex_);
    windows_ = std::move(windows);
    frames_ = std::move(frames);
  }
  // Every listing fails with this text from now on; none: listings work again.
  void fail_listing(std::optional<std::string> error) {
    MutexLock lock(mutex_);
    list_error_ = std::move(error);
  }
  std::vector<std::uint64_t> captured() const {
    MutexLock lock(mutex_);
    return captured_;
  }

  bool supported() override {
    MutexLock lock(mutex_);
    return supported_;
  }
  std::vector<CaptureWindow> list_windows() override {
    MutexLock lock(mutex_);
    if (list_error_) throw CaptureError(*list_error_);
    return windows_;
  }
  Frame capture(std::uint64_t handle, int) override {
    MutexLock lock(mutex_);
    captured_.push_back(handle);
    auto it = frames_.find(handle);
    if (it == frames_.end()) throw CaptureError("no such window");
    return it->second;
  }

 private:
  mutable Mutex mutex_;
  bool supported_ VORY_GUARDED_BY(mutex_) = true;
  std::vector<CaptureWindow> windows_ VORY_GUARDED_BY(mutex_);
  std::optional<std::string> list_error_ VORY_GUARDED_BY(mutex_);
  std::map<std::uint64_t, Frame> frames_ VORY_GUARDED_BY(mutex_);
  std::vector<std::uint64_t> captured_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory::platform
