#include "vory/base/clock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pump.h"

#include <thread>

#include "vory/base/runtime.h"

namespace vory {
namespace {

using testing_support::pump;

using namespace std::chrono_literals;

asio::awaitable<void> sleep_then_record(Clock& clock, Duration d, int id, std::vector<int>& order) {
  co_await clock.async_sleep_for(d);
  order.push_back(id);
}

TEST(ManualClock, AdvanceFiresDueSleepersInDeadlineOrder) {
  ManualClock clock;
  asio::io_context io;
  std::vector<int> order;
  for (auto [d, id] : {std::pair{30ms, 3}, {10ms, 1}, {20ms, 2}, {10ms, 11}}) {
    asio::co_spawn(io, sleep_then_record(clock, d, id, order), asio::detached);
  }
  pump(io);
  EXPECT_EQ(clock.sleeper_count(), 4u);
  clock.advance(9ms);
  pump(io);
  EXPECT_TRUE(order.empty());
  clock.advance(16ms);  // 25 ms: the two 10 ms sleepers (in the order they started) and the 20 ms one
  pump(io);
  EXPECT_EQ(order, (std::vector<int>{1, 11, 2}));
  clock.advance(5ms);
  pump(io);
  EXPECT_EQ(order, (std::vector<int>{1, 11, 2, 3}));
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(ManualClock, WallAndMonotonicTime) {
  ManualClock clock(1'000);
  const MonoTime start = clock.mono_now();
  clock.advance(2500ms);
  EXPECT_EQ(clock.now_ms(), 3'500);
  EXPECT_EQ(clock.mono_now() - start, 2500ms);
  clock.set_wall_ms(10);  // the wall clock jumps back; monotonic time does not
  EXPECT_EQ(clock.now_ms(), 10);
  EXPECT_EQ(clock.mono_now() - start, 2500ms);
}

TEST(ManualClock, RunSimulatedCoversMinutesOfLoopsDeterministically) {
  ManualClock clock;
  asio::io_context io;
  int ticks = 0;
  auto loop = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await clock.async_sleep_for(1s);
      ++ticks;
    }
  };
  asio::co_spawn(io, loop(), asio::detached);
  const MonoTime start = clock.mono_now();
  run_simulated(io, clock, 10min);
  EXPECT_EQ(ticks, 600);
  EXPECT_EQ(clock.mono_now() - start, 10min);
}

TEST(ManualClock, AbortEndsASleepAndLeavesNoSleeper) {
  ManualClock clock;
  asio::io_context io;
  auto task = spawn_abortable(io.get_executor(), clock.async_sleep_for(1h));
  pump(io);
  EXPECT_EQ(clock.sleeper_count(), 1u);
  task.abort();
  pump(io);
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(clock.sleeper_count(), 0u);
  try {
    task.join();
    FAIL();
  } catch (...) {
    EXPECT_TRUE(is_abort(std::current_exception()));
  }
}

TEST(ManualClock, IoContextGoneBeforeTheClock) {
  ManualClock clock;
  {
    asio::io_context io;
    asio::co_spawn(io, clock.async_sleep_for(1h), asio::detached);
    pump(io);
    EXPECT_EQ(clock.sleeper_count(), 1u);
  }  // the pending sleep is destroyed with its io_context
  EXPECT_EQ(clock.sleeper_count(), 0u);
  clock.advance(2h);
}

TEST(ManualClock, BlockingSleepOnAnotherThread) {
  ManualClock clock;
  bool reached = false;
  std::jthread sleeper([&] { reached = clock.sleep_for(5s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(4s);
  EXPECT_EQ(clock.sleeper_count(), 1u);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(reached);
}

TEST(ManualClock, StopEndsABlockingSleep) {
  ManualClock clock;
  bool reached = true;
  std::jthread sleeper([&](std::stop_token stop) { reached = clock.sleep_for(1h, stop); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(reached);
}

TEST(SystemClock, SleepsReallyPass) {
  SystemClock& clock = SystemClock::instance();
  asio::io_context io;
  const MonoTime start = clock.mono_now();
  asio::co_spawn(io, clock.async_sleep_for(2ms), asio::detached);
  io.run();
  EXPECT_GE(clock.mono_now() - start, 2ms);
  EXPECT_TRUE(clock.sleep_for(1ms));
  EXPECT_GT(clock.now_ms(), 1'700'000'000'000);
}

}  // namespace
}  // namespace vory
