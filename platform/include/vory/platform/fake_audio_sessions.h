#pragma once
// The scripted side of the audio-session fake: tests set what the next queries answer.

#include <mutex>
#include <utility>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/audio_sessions.h"

namespace vory::platform {

class FakeAudioSessions final : public AudioSessions {
 public:
  void set(std::vector<AudioSession> sessions) {
    MutexLock lock(mutex_);
    sessions_ = std::move(sessions);
  }
  std::size_t queries() const {
    MutexLock lock(mutex_);
    return queries_;
  }
  std::vector<AudioSession> active_capture_sessions() override {
    MutexLock lock(mutex_);
    ++queries_;
    return sessions_;
  }

 private:
  mutable Mutex mutex_;
  std::vector<AudioSession> sessions_ VORY_GUARDED_BY(mutex_);
  std::size_t queries_ VORY_GUARDED_BY(mutex_) = 0;
};

}  // namespace vory::platform
