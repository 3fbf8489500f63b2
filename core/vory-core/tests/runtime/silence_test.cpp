// The silence watchdog in a running recording of a silent fixture, on the manual clock: the question
// after the timeout, a pause that takes it back, and the deadline, where only someone seen at the
// computer keeps the recording going.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "recording_fixture.h"
#include "recording/silence_watchdog.h"
#include "vory/platform/fake_presence.h"
#include "vory/testing/eventually.h"

namespace vory::core::test {
namespace {

using namespace std::chrono_literals;

struct SilenceWatchdog : RecordingFixture, ::testing::Test {
  SilenceWatchdog() {
    write_stereo_wav(wav, 10.0, false, /*amplitude=*/0);
    homes.env().set("VORY_AUDIO_FIXTURE_LOOP", "1");
    homes.env().set("VORY_SILENCE_MINUTES", "0.05");  // 3 s
  }
  static std::optional<Card> ask(Runtime& rt) {
    return rt.cards().with_block([](CardBlock& b) -> std::optional<Card> {
      for (const Card& c : b.cards) {
        if (c.id == kSilenceAskId) return c;
      }
      return std::nullopt;
    });
  }
};

TEST_F(SilenceWatchdog, AsksAfterTheTimeoutAndStopsAtTheDeadlineOnlyWhenNobodyIsThere) {
  auto presence = std::make_shared<platform::FakePresence>();
  auto rt = open_runtime();
  rt->set_presence_hook(presence);
  sign_in(rt);
  auto events = rt->events().subscribe();
  ASSERT_TRUE(start(rt).ok);

  const std::int64_t started = clock.now_ms();
  run_for(2s);
  EXPECT_FALSE(ask(*rt));
  run_for(3s);
  ASSERT_TRUE(testing::eventually([&] { return ask(*rt).has_value(); }));
  std::optional<Card> card = ask(*rt);
  EXPECT_EQ(card->title, "No one\u2019s spoken for 1 min \u2014 stop recording?");
  ASSERT_TRUE(card->deadline_ms);
  // Asked at the first tick three seconds after the start, with five minutes of grace.
  EXPECT_GE(*card->deadline_ms, started + 3'000 + 300'000);
  EXPECT_LE(*card->deadline_ms, clock.now_ms() + 300'000);

  rt->recorder().pause();
  EXPECT_FALSE(ask(*rt));
  run_for(10s);
  EXPECT_FALSE(ask(*rt));  // paused, nobody is asked
  rt->recorder().resume();
  run_for(5s);
  ASSERT_TRUE(testing::eventually([&] { return ask(*rt).has_value(); }));
  const std::int64_t first_deadline = *ask(*rt)->deadline_ms;

  // Input after the last voice at the deadline: the recording goes on and the question starts over.
  presence->set({static_cast<std::uint64_t>(clock.now_ms()), false});
  run_for(std::chrono::milliseconds(first_deadline - clock.now_ms()) + 2s);
  // A tick waits on the blocking pool while the steps above move the clock on, so the tick at the deadline
  // and the question after it can come some simulated time later: the clock goes on in ticks until they do.
  ASSERT_TRUE(testing::eventually(
      clock, 250ms, [&] { return !presence->threads().empty(); }, 5s));
  // The probe may wait on the session bus: it is asked on the blocking pool, never on the async workers.
  for (const std::string& thread : presence->threads()) EXPECT_TRUE(thread.starts_with("vory-blocking")) << thread;
  auto asked_again = [&] {
    const std::optional<Card> card = ask(*rt);
    return card && card->deadline_ms && *card->deadline_ms > first_deadline;
  };
  ASSERT_TRUE(testing::eventually(clock, 250ms, asked_again, 10s));
  EXPECT_TRUE(rt->recorder().with_recording([](ActiveRecording* r) { return r != nullptr; }));
  const std::int64_t second_deadline = *ask(*rt)->deadline_ms;
  EXPECT_GE(second_deadline, first_deadline + 300'000);

  // Locked at the deadline (even with recent input): the recording stops for silence.
  presence->set({static_cast<std::uint64_t>(clock.now_ms()), true});
  run_for(std::chrono::milliseconds(second_deadline - clock.now_ms()) - 1s);
  std::optional<RecordingFinishedEvent> finished;
  EXPECT_TRUE(testing::eventually(
      clock, 100ms,
      [&] {
        while (auto e = events.try_recv()) {
          if (e->has_value() && std::holds_alternative<RecordingFinishedEvent>(*e->value))
            finished = std::get<RecordingFinishedEvent>(*e->value);
        }
        return finished.has_value();
      },
      200s));
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->reason, "silence");
  EXPECT_GE(clock.now_ms(), second_deadline);
  EXPECT_FALSE(ask(*rt));
}

// Without a recording the watchdog waits on no timer, so a runtime at rest has nothing due within a tick
// however long it rests (meeting detection every 3 s is the most frequent of the rest, and the steps of a
// second leave it at least a second away); the start of a recording wakes it and the question comes on
// time.
TEST_F(SilenceWatchdog, WaitsOnNoTimerWithoutARecordingAndWakesForOne) {
  auto rt = open_runtime();
  sign_in(rt);
  auto due_within_a_tick = [&] {
    const std::optional<MonoTime> next = clock.next_deadline();
    return next && *next <= clock.mono_now() + kSilenceTick;
  };
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(testing::eventually(due_within_a_tick, 100ms)) << "at rest, second " << i;
    clock.advance(1s);
  }

  ASSERT_TRUE(start(rt).ok);
  run_for(2s);
  EXPECT_FALSE(ask(*rt));
  run_for(2s);
  EXPECT_TRUE(testing::eventually([&] { return ask(*rt).has_value(); }));
  stop(rt);
}

// The slide status's permission is the capture layer's answer now, so a display that could not be captured at
// the start shows as granted once it can.
TEST_F(SilenceWatchdog, TheSlidePermissionFollowsTheCaptureLayer) {
  capture->set_supported(false);
  auto rt = open_runtime();
  sign_in(rt);
  ASSERT_TRUE(start(rt).ok);
  auto permission = [&] {
    const std::optional<SlidesStatus> slides = rt->status().slides;
    return slides ? std::optional<SlidesPermission>(slides->permission) : std::nullopt;
  };
  // The watchdog wakes for the recording on its own thread and may arm its tick after a single advance
  // of the clock, so the clock goes on stepping until the first answer is there.
  ASSERT_TRUE(testing::eventually(
      clock, 250ms, [&] { return permission() == SlidesPermission::unsupported; }, 10s));
  capture->set_supported(true);
  EXPECT_TRUE(testing::eventually(
      clock, 250ms, [&] { return permission() == SlidesPermission::granted; }, 10s));
  capture->set_supported(false);
  EXPECT_TRUE(testing::eventually(
      clock, 250ms, [&] { return permission() == SlidesPermission::unsupported; }, 10s));
  stop(rt);
}

}  // namespace
}  // namespace vory::core::test
