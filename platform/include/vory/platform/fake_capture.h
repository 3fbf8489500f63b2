#pragma once
// The scripted side of the window-capture fake: the test sets the windows and the frame each gives.

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "vory/platform/capture.h"

namespace vory::platform {

class FakeWindowCapture final : public WindowCapture {
 public:
  void set_supported(bool s) {
    std::lock_guard lock(mutex_);
    supported_ = s;
  }
  // A window without a frame fails its capture.
  void set_windows(std::vector<CaptureWindow> windows, std::map<std::uint64_t, Frame> frames = {}) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
    frames_ = std::move(frames);
  }
  std::vector<std::uint64_t> captured() const {
    std::lock_guard lock(mutex_);
    return captured_;
  }

  bool supported() override {
    std::lock_guard lock(mutex_);
    return supported_;
  }
  std::vector<CaptureWindow> windows() override {
    std::lock_guard lock(mutex_);
    return windows_;
  }
  Frame capture(std::uint64_t handle, int) override {
    std::lock_guard lock(mutex_);
    captured_.push_back(handle);
    auto it = frames_.find(handle);
    if (it == frames_.end()) throw CaptureError("no such window");
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  bool supported_ = true;                  // guarded by mutex_
  std::vector<CaptureWindow> windows_;     // guarded by mutex_
  std::map<std::uint64_t, Frame> frames_;  // guarded by mutex_
  std::vector<std::uint64_t> captured_;    // guarded by mutex_
};

}  // namespace vory::platform
