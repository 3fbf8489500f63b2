#include "vory/base/sync.h"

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

TEST(Notify, OnePermitIsKeptWhenNobodyWaits) {
  asio::io_context io;
  Notify n;
  n.notify_one();
  n.notify_one();  // still one permit
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await n.notified();
    ++woken;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  asio::co_spawn(io, waiter(), asio::detached);
  pump(io);
  EXPECT_EQ(woken, 1);
  n.notify_one();
  pump(io);
  EXPECT_EQ(woken, 2);
}

TEST(Notify, NotifyWaitersStoresNoPermit) {
  asio::io_context io;
  Notify n;
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await n.notified();
          ++woken;
        },
        asio::detached);
  }
  pump(io);
  n.notify_waiters();
  pump(io);
  EXPECT_EQ(woken, 3);
  ManualClock clock;
  std::optional<bool> got;
  std::jthread t([&] { got = n.wait_blocking_for(1s, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  t.join();
  EXPECT_EQ(got, false);
}

TEST(Notify, WakesABlockedThread) {
  Notify n;
  std::jthread t([&] { n.wait_blocking(); });
  n.notify_one();  // either wakes it or leaves the permit it takes
  t.join();
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  std::vector<int> order;
  for (int id = 1; id <= 3; ++id) {
    asio::co_spawn(
        io,
        [&, id]() -> asio::awaitable<void> {
          auto g = co_await m.lock();
          order.push_back(id);
        },
        asio::detached);
    pump(io);
  }
  EXPECT_FALSE(m.try_lock());  // "already busy"
  held->unlock();
  EXPECT_FALSE(m.try_lock());  // handed to the first waiter, not free for a newcomer
  pump(io);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, AbortedWaiterDoesNotKeepTheLock) {
  asio::io_context io;
  AsyncMutex m;
  auto held = m.try_lock();
  auto first =
      spawn_abortable(io.get_executor(), [](AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(m));
  bool second = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto g = co_await m.lock();
        second = true;
      },
      asio::detached);
  pump(io);
  first.abort();
  pump(io);
  EXPECT_TRUE(first.is_finished());
  held->unlock();
  pump(io);
  EXPECT_TRUE(second);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, HandedLockOfADestroyedWaiterIsPassedOn) {
  AsyncMutex m;
  auto held = m.try_lock();
  {
    asio::io_context io;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { auto g = co_await m.lock(); }, asio::detached);
    pump(io);
    held->unlock();  // handed to the waiter, whose io_context never runs it
  }
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, ThreadsAndCoroutinesShareIt) {
  AsyncRuntime rt;
  AsyncMutex m;
  int counter = 0;  // under m, a coroutine lock the analysis does not know
  auto add = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto g = co_await m.lock();
      ++counter;
    }
  };
  auto a = rt.spawn(add());
  auto b = rt.spawn(add());
  std::jthread t([&] {
    for (int i = 0; i < 200; ++i) {
      auto g = m.lock_blocking();
      ++counter;
    }
  });
  a.join();
  b.join();
  t.join();
  EXPECT_EQ(counter, 600);
}

}  // namespace
}  // namespace vory
