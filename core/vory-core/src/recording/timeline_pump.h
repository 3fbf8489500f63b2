// The timeline pump: the capture sources deliver blocks at their own rates and moments; the pump turns
// them into one steady stream of 20 ms stereo frames on the wall clock. Every 10 ms it works out how
// much audio time has passed and, for each 20 ms due, takes 960 samples at 48 kHz from each channel's
// ring, fills what is missing with silence, measures both levels and hands the pair to the frame sink.
//
// Channel 0 is the microphone, channel 1 the system audio. A source that stalls produces silence; one
// that delivers too much loses its oldest samples; both channels of a frame cover the same 20 ms.
//
// Locks: each ring has its own mutex (taken by its capture callback for a whole push, and by the pump to
// take a frame or to empty it); the pump takes the level cell's mutex first and one ring mutex at a time
// inside it. The frame sink runs on the pump thread outside every lock of the Timeline.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "audio/resample.h"
#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

inline constexpr std::uint32_t kTimelineRate = 48'000;
inline constexpr std::size_t kTimelineFrame = 960;  // 20 ms per channel
inline constexpr std::chrono::milliseconds kTimelineTick{10};
// Frames lag the wall clock by 200 ms: the first one comes after 220 ms.
inline constexpr std::int64_t kTimelineHeadStart = -9'600;
// At most 2 s of audio time are owed after one pass, however long the pump was held up.
inline constexpr std::int64_t kTimelineCatchUp = 96'000;
inline constexpr std::size_t kTimelineRingLimit = 48'960;
inline constexpr std::size_t kTimelineRingKeep = 24'960;
inline constexpr std::string_view kTimelineThreadName = "vory-timeline";

// One channel's side of the timeline: its capture thread pushes, the pump takes.
struct ChannelRing {
  Mutex mutex;
  std::vector<float> mono VORY_GUARDED_BY(mutex);       // scratch: the block reduced to one channel
  std::vector<float> resampled VORY_GUARDED_BY(mutex);  // scratch: the mono block at 48 kHz
  std::deque<float> ring VORY_GUARDED_BY(mutex);        // 48 kHz samples waiting for the pump, oldest first
  std::optional<Resampler> resampler VORY_GUARDED_BY(mutex);
};

struct Timeline {
  std::array<ChannelRing, 2> rings;

  mutable Mutex level_mutex;
  std::array<float, 2> level VORY_GUARDED_BY(level_mutex){0.0f, 0.0f};  // RMS of the last frame

  std::atomic<std::uint64_t> position{0};  // samples per channel handed to the frame sink
  std::atomic<bool> paused{false};
  std::atomic<bool> stop{false};

  std::array<float, 2> levels() const {
    MutexLock lock(level_mutex);
    return level;
  }
};

// Called on the pump thread with the frame's position (48 kHz samples before the frame) and the 960
// samples of each channel.
using FrameSink =
    std::function<void(std::uint64_t position, std::span<const float> mic, std::span<const float> system)>;

// Starts a named thread running fn(stop_token); throws what thread creation throws. Replaceable so the
// failure to start the pump can be exercised.
using ThreadStarter = std::function<std::jthread(std::string name, std::function<void(std::stop_token)> fn)>;
ThreadStarter default_thread_starter();

struct TimelineHandle {
  std::shared_ptr<Timeline> timeline;
  std::jthread thread;
};

// Appends one delivered block (interleaved, `channels` values per instant) to the channel's ring,
// averaged to mono and resampled to 48 kHz. Drops the block while paused, and a block of rate 0.
void timeline_ring_push(Timeline& timeline, int channel, std::span<const float> samples, std::uint32_t sample_rate,
                        std::uint16_t channels);

// The capture callback of one channel.
AudioSink timeline_sink(std::shared_ptr<Timeline> timeline, int channel);

// Moves one frame out of the rings into `frames` (cutting a ring longer than the limit back to its
// newest samples, zero-filling what is missing), stores both levels and returns the frame's position.
std::uint64_t timeline_take_frame(Timeline& timeline, std::array<std::vector<float>, 2>& frames);

// The pump's body; returns when stop is requested or the Timeline's stop flag is set.
void timeline_pump(Clock& clock, std::shared_ptr<Timeline> timeline, FrameSink sink, std::stop_token stop);

// A fresh Timeline and its pump on the thread "vory-timeline". Throws vory::Error "spawn timeline pump: …"
// when the thread cannot be started.
TimelineHandle timeline_spawn_pump(Clock& clock, FrameSink sink,
                                   const ThreadStarter& starter = default_thread_starter());

// Sets the stop flag, wakes the pump, waits for its thread and releases the handle's share.
void timeline_pump_stop(TimelineHandle& handle);

}  // namespace vory::core
