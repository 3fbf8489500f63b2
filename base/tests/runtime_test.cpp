#include "vory/base/runtime.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "pump.h"

#include "vory/base/channel.h"
#include "vory/base/log.h"
#include "vory/base/sync.h"
#include "vory/base/thread.h"
#include "vory/testing/eventually.h"

namespace vory {
namespace {

using testing_support::pump;

using namespace std::chrono_literals;

TEST(AsyncRuntime, WorkersAndBlockingPoolAreNamed) {
  AsyncRuntime rt(AsyncRuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto task = [&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    std::string blocking = co_await rt.run_blocking([] { return current_thread_name(); });
    co_return std::pair{blocking, current_thread_name()};
  };
  auto [blocking, after] = rt.spawn(task()).join();
  EXPECT_EQ(blocking, "vory-blocking-0");
  EXPECT_EQ(after.rfind("vory-async-", 0), 0u) << after;  // resumed on a worker
}

TEST(AsyncRuntime, RunBlockingPassesExceptionsBack) {
  AsyncRuntime rt;
  auto task = [&]() -> asio::awaitable<int> {
    try {
      co_await rt.run_blocking([]() -> int { throw std::runtime_error("read failed"); });
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) == "read failed" ? 1 : 2;
    }
    co_return 3;
  };
  EXPECT_EQ(rt.spawn(task()).join(), 1);
  auto void_task = [&]() -> asio::awaitable<void> { co_await rt.run_blocking([] {}); };
  rt.spawn(void_task()).join();
}

TEST(AsyncRuntime, AbortStopsAWaitingTaskAndWaitersSeeIt) {
  AsyncRuntime rt;
  ManualClock clock;
  auto sleeper = rt.spawn(clock.async_sleep_for(1h));
  auto watcher = [&]() -> asio::awaitable<bool> {
    try {
      co_await sleeper.wait();
    } catch (...) {
      co_return is_abort(std::current_exception());
    }
    co_return false;
  };
  auto w = rt.spawn(watcher());
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  sleeper.abort();
  EXPECT_TRUE(w.join());
  EXPECT_TRUE(sleeper.is_finished());
}

TEST(AsyncRuntime, AbortingATaskInsideWithTimeoutCountsAsAnAbort) {
  AsyncRuntime rt;
  ManualClock clock;
  auto inner = [&]() -> asio::awaitable<int> {
    co_await clock.async_sleep_for(1h);
    co_return 1;
  };
  auto outer = [&]() -> asio::awaitable<bool> {
    auto r = co_await with_timeout(clock, 2h, inner());
    co_return r.has_value();
  };
  auto h = rt.spawn(outer());
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  h.abort();
  try {
    h.join();
    FAIL() << "the aborted task returned";
  } catch (...) {
    EXPECT_TRUE(is_abort(std::current_exception()));
  }
}

// Off a strand, the two sides of the race end on different workers: the side that ends first cancels the
// other while that one is completing.
TEST(AsyncRuntime, WithTimeoutOffAStrandSurvivesBothSidesEndingAtOnce) {
  AsyncRuntime rt(AsyncRuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  ManualClock clock;
  for (int round = 0; round < 400; ++round) {
    Notify notify;
    std::promise<void> done;
    auto race = [&]() -> asio::awaitable<void> {
      co_await with_timeout(clock, 1s, notify.notified());
      done.set_value();
    };
    rt.spawn_detached(race());
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    std::thread notifier([&] { notify.notify_one(); });
    clock.advance(1s);
    notifier.join();
    done.get_future().get();
  }
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

TEST(AsyncRuntime, AbortReachesAChannelReceive) {
  AsyncRuntime rt;
  auto [tx, rx] = unbounded_channel<int>();
  std::promise<void> waiting;
  auto task = [&, rx = rx]() mutable -> asio::awaitable<int> {
    waiting.set_value();
    auto v = co_await rx.recv();
    co_return v.value_or(-1);
  };
  auto h = rt.spawn(task());
  waiting.get_future().wait();
  h.abort();
  EXPECT_THROW(h.join(), boost::system::system_error);
  // The value sent after the abort is still there for the next receiver.
  tx.send(7);
  EXPECT_EQ(rx.try_recv(), 7);
}

asio::awaitable<void> fail_with(std::string text) {
  throw std::runtime_error(text);
  co_return;
}

asio::awaitable<void> receive_one(Receiver<int> rx, OneshotSender<int> started) {
  started.send(1);
  co_await rx.recv();
}

TEST(AsyncRuntime, FailuresNobodyTakesAreLogged) {
  log::LogCapture capture;
  AsyncRuntime rt;
  rt.spawn_detached(fail_with("boom"));
  EXPECT_TRUE(capture.wait_for(log::Level::error, "vory_base::runtime", "task failed: boom"));
  // A handle dropped without join() or wait(): the failure is logged when the task's state goes.
  rt.spawn(fail_with("dropped")).valid();
  EXPECT_TRUE(capture.wait_for(log::Level::error, "vory_base::runtime", "task failed: dropped"));
  // An abort is not a failure.
  ManualClock clock;
  auto h = rt.spawn(clock.async_sleep_for(1h));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  h.abort();
  EXPECT_THROW(h.join(), boost::system::system_error);
  EXPECT_EQ(capture.records().size(), 2u);
}

TEST(AsyncRuntime, ShutdownDropsSuspendedTasks) {
  ManualClock clock;
  auto [tx, rx] = unbounded_channel<int>();
  {
    AsyncRuntime rt;
    rt.spawn_detached(clock.async_sleep_for(1h));
    auto [started_tx, started_rx] = oneshot<int>();
    rt.spawn_detached(receive_one(rx, std::move(started_tx)));
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ASSERT_EQ(started_rx.recv_blocking(), 1);
  }
  // Both suspended coroutines were destroyed with the runtime: the clock has no sleeper left and the
  // receiver the task held is gone (sanitizer builds check that nothing leaked).
  EXPECT_EQ(clock.sleeper_count(), 0u);
}

// At shutdown one blocking job may still be running (its result then arrives after the workers
// stopped) and another still queued: each awaiting coroutine is destroyed once, with everything its
// closure owned (sanitizer builds check the frames; the token's count checks the captures).
TEST(AsyncRuntime, ShutdownWithBlockingJobsPendingDestroysEachWaiterOnce) {
  // Parameters only: the frames outlive this scope's locals until the runtime is destroyed.
  auto awaiting = [](AsyncRuntime* rt, asio::io_context* pool, std::atomic<bool>* running, std::shared_ptr<int> token,
                     bool first) -> asio::awaitable<int> {
    auto job = [pool, running, first, token] {
      if (!first) return 2;
      *running = true;
      // Hold the only blocking thread until shutdown has stopped the pool, so the second job stays
      // queued and this one's result arrives after the workers stopped.
      (void)testing::eventually([pool] { return pool->stopped(); });
      return 1;
    };
    co_return co_await rt->run_blocking(std::move(job));
  };
  for (const bool abortable : {false, true}) {
    SCOPED_TRACE(abortable ? "spawn" : "spawn_detached");
    auto alive = std::make_shared<int>(0);
    std::atomic<bool> running{false};
    {
      AsyncRuntime rt(AsyncRuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
      auto* pool = &static_cast<asio::io_context&>(asio::query(rt.blocking_executor(), asio::execution::context));
      std::vector<TaskHandle<int>> handles;
      for (const bool first : {true, false}) {
        auto task = awaiting(&rt, pool, &running, alive, first);
        if (abortable) {
          handles.push_back(rt.spawn(std::move(task)));
        } else {
          auto drop = [](asio::awaitable<int> t) -> asio::awaitable<void> { co_await std::move(t); };
          rt.spawn_detached(drop(std::move(task)));
        }
        if (first) {
          ASSERT_TRUE(testing::eventually([&running] { return running.load(); }));
        }
      }
      rt.shutdown();
      for (auto& h : handles) EXPECT_FALSE(h.is_finished());
      handles.clear();
    }
    EXPECT_EQ(alive.use_count(), 1);
  }
}

TEST(WithTimeout, ValueOrNothing) {
  ManualClock clock;
  asio::io_context io;
  std::optional<int> fast, slow;
  auto value_after = [&](Duration d, int v) -> asio::awaitable<int> {
    co_await clock.async_sleep_for(d);
    co_return v;
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        fast = co_await with_timeout(clock, 5s, value_after(1s, 1));
        slow = co_await with_timeout(clock, 5s, value_after(10s, 2));
      },
      asio::detached);
  run_simulated(io, clock, 1min);
  EXPECT_EQ(fast, 1);
  EXPECT_EQ(slow, std::nullopt);
  EXPECT_EQ(clock.sleeper_count(), 0u);  // the slow task was cancelled, not left waiting
}

}  // namespace
}  // namespace vory
