// The timeline pump on the manual clock: pacing from the wall clock, zero fill, ring caps, levels,
// pause, catch-up after a stall, and stopping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "recording/timeline_pump.h"
#include "vory/base/error.h"
#include "vory/testing/eventually.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;

// Waits (real time, a safety bound) until the pump sleeps its next tick, i.e. the clock's only sleeper
// is due 10 ms from now.
bool pump_asleep(ManualClock& clock) {
  return testing::eventually([&] {
    const auto next = clock.next_deadline();
    return next && *next == clock.mono_now() + kTimelineTick;
  });
}

struct Frames {
  std::mutex m;
  std::vector<std::uint64_t> positions;
  std::vector<std::vector<float>> mic;
  std::size_t count() {
    std::lock_guard lock(m);
    return positions.size();
  }
};

class PumpTest : public ::testing::Test {
 protected:
  void start() {
    handle = timeline_spawn_pump(clock, [this](std::uint64_t pos, std::span<const float> mic, std::span<const float>) {
      std::lock_guard lock(frames.m);
      frames.positions.push_back(pos);
      frames.mic.emplace_back(mic.begin(), mic.end());
    });
    ASSERT_TRUE(pump_asleep(clock));
  }
  // Moves the clock on by d, then waits for the pump to be asleep again.
  void step(Duration d) {
    clock.advance(d);
    ASSERT_TRUE(pump_asleep(clock));
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) step(kTimelineTick);
  }
  void TearDown() override { timeline_pump_stop(handle); }

  ManualClock clock;
  Frames frames;
  TimelineHandle handle;
};

TEST_F(PumpTest, FramesFollowTheWallClockWithTheHeadStart) {
  start();
  ticks(21);  // 210 ms: still inside the 200 ms lag plus the first frame's own 20 ms
  EXPECT_EQ(frames.count(), 0u);
  ticks(1);  // 220 ms
  ASSERT_EQ(frames.count(), 1u);
  ticks(78);  // 1 s: 50 × 1 − 10 frames
  ASSERT_EQ(frames.count(), 40u);
  for (std::size_t i = 0; i < frames.count(); ++i) EXPECT_EQ(frames.positions[i], i * kTimelineFrame);
  // Nothing was delivered: every frame is silence and both levels read 0.
  for (const auto& f : frames.mic) EXPECT_EQ(f, std::vector<float>(kTimelineFrame, 0.0f));
  EXPECT_EQ(handle.timeline->levels(), (std::array<float, 2>{0.0f, 0.0f}));
}

TEST_F(PumpTest, AStallIsCaughtUpWithAtMostTwoSeconds) {
  start();
  ticks(22);
  ASSERT_EQ(frames.count(), 1u);
  step(10s);
  EXPECT_EQ(frames.count(), 101u);  // 96000 samples owed: 100 frames in a row
  ticks(2);
  EXPECT_EQ(frames.count(), 102u);  // then the normal pace
}

TEST_F(PumpTest, PauseMakesNoFramesAndDropsWhatArrives) {
  start();
  ticks(30);  // 300 ms: 5 frames
  ASSERT_EQ(frames.count(), 5u);
  const std::vector<float> block(4800, 0.5f);
  timeline_ring_push(*handle.timeline, 0, block, 48000, 1);  // delivered before the pause: lost with it
  handle.timeline->paused = true;
  timeline_ring_push(*handle.timeline, 0, block, 48000, 1);  // during it: thrown away at once
  ticks(500);                                                // 5 s
  EXPECT_EQ(frames.count(), 5u);
  EXPECT_EQ(handle.timeline->position.load(), 5 * kTimelineFrame);
  handle.timeline->paused = false;
  ticks(21);
  EXPECT_EQ(frames.count(), 5u);
  ticks(1);  // 220 ms after the resume
  ASSERT_EQ(frames.count(), 6u);
  EXPECT_EQ(frames.positions.back(), 5 * kTimelineFrame);
  EXPECT_EQ(frames.mic.back(), std::vector<float>(kTimelineFrame, 0.0f));
}

TEST_F(PumpTest, StopEndsThePumpAlsoWhilePaused) {
  start();
  handle.timeline->paused = true;
  ticks(3);
  timeline_pump_stop(handle);  // the pump sleeps on the manual clock: the stop must wake it
  EXPECT_FALSE(handle.thread.joinable());
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(TimelineSpawn, AThreadThatCannotStartFailsWithItsName) {
  ManualClock clock;
  ThreadStarter refuse = [](std::string, std::function<void(std::stop_token)>) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  try {
    timeline_spawn_pump(clock, nullptr, refuse);
    FAIL() << "the spawn must fail";
  } catch (const Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("spawn timeline pump: ")) << e.what();
  }
}

// ---- rings and frames, without the thread ----

std::array<std::vector<float>, 2> frame_buffers() {
  return {std::vector<float>(kTimelineFrame), std::vector<float>(kTimelineFrame)};
}

TEST(TimelineFrame, ShortRingIsZeroFilledAndLongRingIsCutToItsNewest) {
  Timeline t;
  auto buffers = frame_buffers();
  std::vector<float> five_hundred(500, 0.25f);
  timeline_ring_push(t, 0, five_hundred, 48000, 1);
  std::vector<float> backlog(72'000);  // 1.5 s
  for (std::size_t i = 0; i < backlog.size(); ++i) backlog[i] = static_cast<float>(i) / 100'000.0f;
  timeline_ring_push(t, 1, backlog, 48000, 1);

  EXPECT_EQ(timeline_take_frame(t, buffers), 0u);
  for (std::size_t i = 0; i < kTimelineFrame; ++i) EXPECT_EQ(buffers[0][i], i < 500 ? 0.25f : 0.0f) << i;
  // The backlog was cut to its newest 24960 samples before the frame took its first 960 of them.
  EXPECT_EQ(buffers[1][0], backlog[72'000 - kTimelineRingKeep]);
  EXPECT_EQ(t.rings[1].ring.size(), kTimelineRingKeep - kTimelineFrame);
  EXPECT_EQ(timeline_take_frame(t, buffers), kTimelineFrame);
}

TEST(TimelineFrame, LevelIsTheRmsOfTheFrame) {
  Timeline t;
  auto buffers = frame_buffers();
  std::vector<float> square(kTimelineFrame);
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 24) % 2 ? 1.0f : -1.0f;
  timeline_ring_push(t, 0, square, 48000, 1);
  timeline_take_frame(t, buffers);
  EXPECT_FLOAT_EQ(t.levels()[0], 1.0f);
  EXPECT_FLOAT_EQ(t.levels()[1], 0.0f);
}

TEST(TimelinePush, StereoIsAveragedAnOddValueDroppedAndARateChangeGetsAFreshResampler) {
  Timeline t;
  // 48 kHz stereo: left 1.0, right 0.0 → 0.5; the seventh value has no partner and is dropped.
  std::vector<float> stereo{1.0f, 0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 1.0f};
  timeline_ring_push(t, 0, stereo, 48000, 2);
  ASSERT_EQ(t.rings[0].mono.size(), 3u);
  for (float s : t.rings[0].mono) EXPECT_FLOAT_EQ(s, 0.5f);
  ASSERT_TRUE(t.rings[0].resampler);
  EXPECT_EQ(t.rings[0].resampler->from_rate, 48000u);

  // 44.1 kHz: 441 instants become 480 samples at 48 kHz (give or take the interpolation's edge).
  std::vector<float> cd(441 * 2, 0.2f);
  const std::size_t before = t.rings[0].ring.size();
  timeline_ring_push(t, 0, cd, 44100, 2);
  EXPECT_EQ(t.rings[0].resampler->from_rate, 44100u);
  EXPECT_NEAR(static_cast<double>(t.rings[0].ring.size() - before), 480.0, 1.0);
  EXPECT_FLOAT_EQ(t.rings[0].ring.back(), 0.2f);

  // A block without a rate is no audio.
  timeline_ring_push(t, 0, cd, 0, 2);
  EXPECT_EQ(t.rings[0].resampler->from_rate, 44100u);
}

}  // namespace
}  // namespace vory::core
