#pragma once
// The scripted side of the presence fake.

#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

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
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    MutexLock lock(mutex_);
    threads_.emplace_back(name);
    return presence_;
  }
  // The name of the thread of every probe so far.
  std::vector<std::string> threads() const {
    MutexLock lock(mutex_);
    return threads_;
  }

 private:
  mutable Mutex mutex_;
  Presence presence_ VORY_GUARDED_BY(mutex_);
  std::vector<std::string> threads_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory::platform
