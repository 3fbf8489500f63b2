#pragma once
// The scripted side of the window-list fake.

#include <mutex>
#include <utility>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/window_list.h"

namespace vory::platform {

class FakeWindowList final : public WindowList {
 public:
  void set(std::vector<TitledWindow> windows) {
    MutexLock lock(mutex_);
    windows_ = std::move(windows);
  }
  std::size_t listings() const {
    MutexLock lock(mutex_);
    return listings_;
  }
  std::vector<TitledWindow> titled_windows() override {
    MutexLock lock(mutex_);
    ++listings_;
    return windows_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<TitledWindow> windows_ VORY_GUARDED_BY(mutex_);
  std::size_t listings_ VORY_GUARDED_BY(mutex_) = 0;
};

}  // namespace vory::platform
