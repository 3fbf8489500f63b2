#pragma once
// An idle monitor for tests: answers what the test set (nothing: the query fails).

#include <mutex>

#include "vory/platform/idle.h"

namespace vory::platform::fake {

class FakeIdleMonitor final : public IdleMonitor {
 public:
  void set_idle(std::optional<std::chrono::milliseconds> idle) {
    std::lock_guard lock(mutex_);
    idle_ = idle;
  }
  std::optional<std::chrono::milliseconds> idle_time() override {
    std::lock_guard lock(mutex_);
    return idle_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::chrono::milliseconds> idle_;  // guarded by mutex_
};

}  // namespace vory::platform::fake
