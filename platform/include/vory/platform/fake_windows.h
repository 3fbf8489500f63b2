#pragma once
// The scripted side of the window-list fake.

#include <mutex>
#include <utility>
#include <vector>

#include "vory/platform/windows.h"

namespace vory::platform {

class FakeWindowList final : public WindowList {
 public:
  void set(std::vector<TitledWindow> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
  }
  std::size_t listings() const {
    std::lock_guard lock(mutex_);
    return listings_;
  }
  std::vector<TitledWindow> titled_windows() override {
    std::lock_guard lock(mutex_);
    ++listings_;
    return windows_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TitledWindow> windows_;  // guarded by mutex_
  std::size_t listings_ = 0;           // guarded by mutex_
};

}  // namespace vory::platform
