#pragma once
// The scripted side of the audio-session fake: tests set what the next queries answer.

#include <mutex>
#include <utility>
#include <vector>

#include "vory/platform/audio_sessions.h"

namespace vory::platform {

class FakeAudioSessions final : public AudioSessions {
 public:
  void set(std::vector<AudioSession> sessions) {
    std::lock_guard lock(mutex_);
    sessions_ = std::move(sessions);
  }
  std::size_t queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  std::vector<AudioSession> active_capture_sessions() override {
    std::lock_guard lock(mutex_);
    ++queries_;
    return sessions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AudioSession> sessions_;  // guarded by mutex_
  std::size_t queries_ = 0;             // guarded by mutex_
};

}  // namespace vory::platform
