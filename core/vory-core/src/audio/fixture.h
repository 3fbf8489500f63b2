#pragma once
// The fixture source: WAV files played in real time (or faster) into the two sinks a live capture would
// feed, so a recording can be driven from files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"

namespace vory::core {

struct LoadedChannel {
  std::vector<float> samples;  // mono
  uint32_t sample_rate = 0;
};

// Time as the feeder sees it; tests replace it so pacing runs without waiting.
class FixtureClock {
 public:
  virtual ~FixtureClock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};
std::shared_ptr<FixtureClock> fixture_real_clock();

// An idle feeder (end of its audio, not looping) looks at its stop flag this often.
inline constexpr std::chrono::milliseconds kFixtureIdlePoll{50};

class FixtureFeed {
 public:
  FixtureFeed(FixtureFeed&&) noexcept = default;
  FixtureFeed& operator=(FixtureFeed&&) noexcept;
  ~FixtureFeed();  // sets the stop flag and joins the thread
  void stop();

 private:
  friend FixtureFeed audio_fixture_thread(LoadedChannel, AudioSink, bool, double, std::shared_ptr<FixtureClock>);
  FixtureFeed(std::shared_ptr<std::atomic<bool>> flag, std::jthread thread)
      : stop_(std::move(flag)), thread_(std::move(thread)) {}
  std::shared_ptr<std::atomic<bool>> stop_;
  std::jthread thread_;  // vory-fixture
};

struct FixtureSource {
  FixtureFeed mic;
  FixtureFeed system;
};

struct FixtureSettings {
  bool loop = false;
  double speed = 1.0;
};

// Reads VORY_AUDIO_FIXTURE_LOOP (exactly "1") and VORY_AUDIO_FIXTURE_SPEED (a positive number, else 1).
FixtureSettings fixture_settings_from_env();

// One stereo WAV (left microphone, right system) or "mic.wav,system.wav". Throws AudioError.
FixtureSource audio_fixture_start(const std::string& spec, AudioSink mic_sink, AudioSink system_sink,
                                  std::shared_ptr<FixtureClock> clock = fixture_real_clock());
FixtureSource audio_fixture_start(const std::string& spec, AudioSink mic_sink, AudioSink system_sink,
                                  const FixtureSettings& settings, std::shared_ptr<FixtureClock> clock);

// Loads one channel (`pick`) or the mean of all channels. Throws AudioError (NoDevice).
LoadedChannel fixture_load_wav(const std::filesystem::path& path, bool pick, size_t channel);

FixtureFeed audio_fixture_thread(LoadedChannel channel, AudioSink sink, bool loop, double speed,
                                 std::shared_ptr<FixtureClock> clock);

}  // namespace vory::core
