#pragma once
// The scripted side of the presence fake.

#include <mutex>

#include "vory/platform/presence.h"

namespace vory::platform {

class FakePresence final : public PresenceProbe {
 public:
  void set(Presence p) {
    std::lock_guard lock(mutex_);
    presence_ = p;
  }
  Presence probe(std::uint64_t) override {
    std::lock_guard lock(mutex_);
    return presence_;
  }

 private:
  std::mutex mutex_;
  Presence presence_;  // guarded by mutex_
};

}  // namespace vory::platform
