// Handing simulated time to a task on another thread: wait until the task sleeps until the expected
// deadline, then move the clock there. The real-time bound only keeps a broken test from hanging.
#pragma once

#include <chrono>

#include <gtest/gtest.h>
#include <vory/base/clock.h>
#include <vory/testing/eventually.h>

namespace vory::core::test {

// True once the earliest sleeper of the clock waits for exactly now + d.
inline bool wait_for_deadline(ManualClock& clock, Duration d,
                              std::chrono::milliseconds bound = testing::kEventuallyBound) {
  return testing::eventually(
      [&] {
        const auto next = clock.next_deadline();
        return next && *next == clock.mono_now() + d;
      },
      bound);
}

// Waits for a sleeper due in exactly `d` and advances the clock by `d`.
inline void advance_expected(ManualClock& clock, Duration d) {
  ASSERT_TRUE(wait_for_deadline(clock, d))
      << "no sleeper due in " << std::chrono::duration_cast<std::chrono::milliseconds>(d).count() << " ms";
  clock.advance(d);
}

}  // namespace vory::core::test
