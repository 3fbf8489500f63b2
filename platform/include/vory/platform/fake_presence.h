#pragma once
// The scripted side of the presence fake.

#include <mutex>

#include "vory/base/thread_annotations.h"
#include "vory/platform/presence.h"

namespace vory::platform {

class FakePresence final : public PresenceProbe {
 public:
  void set(Presence p) {
    MutexLock lock(mutex_);
    presence_ = p;
  }
  Presence probe(std::uint64_t) override {
    MutexLock lock(mutex_);
    return presence_;
  }

 private:
  Mutex mutex_;
  Presence presence_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory::platform
