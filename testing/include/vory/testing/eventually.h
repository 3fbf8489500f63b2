#pragma once
// The one way a test waits for something another thread does.
//
//   EXPECT_TRUE(testing::eventually([&] { return rows().size() == 2; }));         // bounded real wait
//   EXPECT_TRUE(testing::eventually(clock, 100ms, [&] { return idle(); }, 200s));  // on the manual clock
//
// The real bound only keeps a broken test from hanging: a passing test is done long before it. The
// manual-clock form moves simulated time forward a step at a time and gives the other threads a moment
// of real time after each step, so code that sleeps on the clock wakes and can make the predicate true.

#include <chrono>
#include <thread>
#include <utility>

#include "vory/base/clock.h"

namespace vory::testing {

// Far beyond what any passing wait takes, even under a sanitizer on a loaded machine.
inline constexpr std::chrono::seconds kEventuallyBound{10};
// How often a waiting test looks again: short enough not to slow a test, long enough not to spin.
inline constexpr std::chrono::milliseconds kEventuallyPoll{1};

// True as soon as pred() holds; false when `bound` of real time passes first. A predicate that asks
// another process takes a longer `poll`, so the asking does not load the program it waits for.
template <typename Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds bound = kEventuallyBound,
                std::chrono::milliseconds poll = kEventuallyPoll) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(poll);
  }
}

// True as soon as pred() holds; otherwise advances `clock` by `step` and looks again, until `bound` of
// simulated time has passed (false). The real-time bound still applies.
template <typename Pred>
bool eventually(ManualClock& clock, Duration step, Pred&& pred, Duration bound,
                std::chrono::milliseconds real_bound = kEventuallyBound) {
  const MonoTime end = clock.mono_now() + bound;
  const auto give_up = std::chrono::steady_clock::now() + real_bound;
  for (;;) {
    if (pred()) return true;
    if (clock.mono_now() >= end || std::chrono::steady_clock::now() >= give_up) return false;
    clock.advance(step);
    std::this_thread::sleep_for(kEventuallyPoll);
  }
}

}  // namespace vory::testing
