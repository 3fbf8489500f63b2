// Handing simulated time to a task on another thread: wait until the task sleeps until the expected
// deadline, then move the clock there. The real-time bound only keeps a broken test from hanging.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <vory/base/clock.h>

namespace vory::core::test {

// True once the earliest sleeper of the clock waits for exactly now + d.
inline bool wait_for_deadline(ManualClock& clock, Duration d,
                              std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto next = clock.next_deadline();
    if (next && *next == clock.mono_now() + d) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits for a sleeper due in exactly `d` and advances the clock by `d`.
inline void advance_expected(ManualClock& clock, Duration d) {
  ASSERT_TRUE(wait_for_deadline(clock, d))
      << "no sleeper due in " << std::chrono::duration_cast<std::chrono::milliseconds>(d).count() << " ms";
  clock.advance(d);
}

}  // namespace vory::core::test
