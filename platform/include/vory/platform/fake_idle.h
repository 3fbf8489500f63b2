#pragma once
// An idle monitor for tests: answers what the test set (nothing: the query fails).

#include <mutex>

#include "vory/base/thread_annotations.h"
#include "vory/platform/idle.h"

namespace vory::platform::fake {

class FakeIdleMonitor final : public IdleMonitor {
 public:
  void set_idle(std::optional<std::chrono::milliseconds> idle) {
    MutexLock lock(mutex_);
    idle_ = idle;
  }
  std::optional<std::chrono::milliseconds> idle_time() override {
    MutexLock lock(mutex_);
    return idle_;
  }

 private:
  Mutex mutex_;
  std::optional<std::chrono::milliseconds> idle_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory::platform::fake
