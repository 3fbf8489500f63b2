#include "vory/base/channel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pump.h"

#include <numeric>
#include <thread>

#include "vory/base/runtime.h"

namespace vory {
namespace {

using testing_support::pump;

using namespace std::chrono_literals;

template <typename T>
asio::awaitable<void> drain(Receiver<T> rx, std::vector<T>& out) {
  while (auto v = co_await rx.recv()) out.push_back(*v);
}

TEST(Channel, UnboundedKeepsOrderAndEndsWhenSendersAreGone) {
  asio::io_context io;
  std::vector<int> got;
  {
    auto [tx, rx] = unbounded_channel<int>();
    asio::co_spawn(io, drain(rx, got), asio::detached);
    pump(io);  // waiting
    Sender<int> tx2 = tx;
    tx.send(1);
    tx2.send(2);
    tx.send(3);
  }  // every sender gone: the receiver gets the rest, then the end
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, SendFailsOnceReceiversAreGoneOrClosed) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx.send("a"));
  rx.close();
  EXPECT_FALSE(tx.send("b"));
  EXPECT_EQ(rx.try_recv(), "a");  // queued values survive close
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.is_ended());
  auto [tx2, rx2] = unbounded_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(Channel, ManyProducerThreadsOneCoroutineConsumer) {
  AsyncRuntime rt;
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  auto consumer = rt.spawn(drain(rx, got));
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([tx = tx, p]() mutable {
        for (int i = 0; i < 1000; ++i) tx.send(p * 1000 + i);
      });
    }
  }
  { auto last = std::move(tx); }
  consumer.join();
  ASSERT_EQ(got.size(), 4000u);
  std::sort(got.begin(), got.end());
  std::vector<int> want(4000);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got, want);
}

TEST(Channel, BoundedTrySendAndWaitingSend) {
  asio::io_context io;
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::sent);
  EXPECT_EQ(tx.try_send(2), SendStatus::sent);
  EXPECT_EQ(tx.try_send(3), SendStatus::full);
  std::optional<bool> sent;
  asio::co_spawn(
      io, [&, tx = tx]() mutable -> asio::awaitable<void> { sent = co_await tx.send(4); }, asio::detached);
  pump(io);
  EXPECT_FALSE(sent);  // waiting for room
  EXPECT_EQ(rx.try_recv(), 1);
  pump(io);
  EXPECT_EQ(sent, true);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  // A sender waiting when the channel closes gets false.
  tx.try_send(5);
  tx.try_send(6);
  std::optional<bool> refused;
  asio::co_spawn(
      io, [&, tx = tx]() mutable -> asio::awaitable<void> { refused = co_await tx.send(7); }, asio::detached);
  pump(io);
  rx.close();
  pump(io);
  EXPECT_EQ(refused, false);
  EXPECT_EQ(tx.try_send(8), SendStatus::closed);
}

TEST(Channel, BlockingReceiveWithTimeoutOnTheManualClock) {
  ManualClock clock;
  auto [tx, rx] = bounded_channel<int>(4);
  std::optional<int> first, second;
  std::jthread t([&, rx = rx]() mutable {
    first = rx.recv_blocking_for(10s, clock);   // times out
    second = rx.recv_blocking_for(10s, clock);  // gets the value
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));  // the second wait
  tx.try_send(42);
  t.join();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(second, 42);
}

TEST(Channel, BlockingSendWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(1);
  tx.try_send(1);
  std::jthread t([tx = tx]() mutable { EXPECT_TRUE(tx.send_blocking(2)); });
  EXPECT_EQ(rx.recv_blocking(), 1);
  EXPECT_EQ(rx.recv_blocking(), 2);
}

TEST(Channel, AbandonedWakeUpIsPassedOn) {
  // Two receivers wait; one value wakes the first, whose coroutine is then destroyed before it runs.
  // The wake-up moves on to the second receiver, so the value is not stranded.
  auto [tx, rx] = unbounded_channel<int>();
  asio::io_context second_io;
  std::optional<int> got;
  {
    asio::io_context first_io;
    asio::co_spawn(
        first_io, [rx = rx]() mutable -> asio::awaitable<void> { co_await rx.recv(); }, asio::detached);
    pump(first_io);
    asio::co_spawn(
        second_io, [&, rx = rx]() mutable -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
    pump(second_io);
    tx.send(9);
  }
  pump(second_io);
  EXPECT_EQ(got, 9);
}

TEST(Broadcast, LaggingReceiverSkipsToTheOldestKeptValue) {
  auto tx = broadcast_channel<int>(2);
  EXPECT_EQ(tx.send(0), 0u);  // nobody listens: dropped
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(tx.send(i), 2u);  // never waits
  auto r = a.try_recv();
  ASSERT_TRUE(r && r->lagged());
  EXPECT_EQ(r->missed, 3u);
  EXPECT_EQ(a.try_recv()->value, 4);
  EXPECT_EQ(a.try_recv()->value, 5);
  EXPECT_FALSE(a.try_recv());  // nothing yet
  // b has its own cursor.
  EXPECT_EQ(b.try_recv()->missed, 3u);
  EXPECT_EQ(b.try_recv()->value, 4);
  // A new subscriber only sees what comes after it.
  auto c = a.resubscribe();
  tx.send(6);
  EXPECT_EQ(c.try_recv()->value, 6);
}

TEST(Broadcast, ReceiversWakeAndSeeTheEnd) {
  asio::io_context io;
  std::vector<int> got;
  bool closed = false;
  std::optional<BroadcastSender<int>> tx(broadcast_channel<int>(8));
  auto rx = tx->subscribe();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto r = co_await rx.recv();
          if (r.closed()) break;
          if (r.has_value()) got.push_back(*r.value);
        }
        closed = true;
      },
      asio::detached);
  pump(io);
  tx->send(1);
  tx->send(2);
  pump(io);
  tx.reset();
  pump(io);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_TRUE(closed);
}

TEST(Watch, ChangedSeesTheLatestVersion) {
  asio::io_context io;
  auto [tx, rx] = watch_channel<std::string>("idle");
  EXPECT_FALSE(rx.has_changed());
  std::vector<std::string> seen;
  auto w = rx;  // a second watcher with the same cursor
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (co_await w.changed()) seen.push_back(w.borrow());
      },
      asio::detached);
  pump(io);
  tx.send("recording");
  tx.send("paused");  // two changes before the watcher runs: it sees the latest
  pump(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"paused"}));
  EXPECT_FALSE(tx.send_if_modified([](std::string& s) { return s != "paused"; }));
  tx.send_modify([](std::string& s) { s += "!"; });
  pump(io);
  EXPECT_EQ(seen, (std::vector<std::string>{"paused", "paused!"}));
  EXPECT_EQ(tx.version(), 3u);
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(rx.borrow_and_update(), "paused!");
  EXPECT_FALSE(rx.has_changed());
  { auto gone = std::move(tx); }
  pump(io);  // the sender is gone: changed() gives false and the loop ends
  EXPECT_TRUE(io.stopped() || io.poll() == 0);
  EXPECT_EQ(rx.changed_blocking(), false);
}

TEST(Watch, BlockingWatcherOnAThread) {
  ManualClock clock;
  auto [tx, rx] = watch_channel<int>(0);
  std::optional<bool> timed_out, changed;
  int value = -1;
  std::jthread t([&, rx = rx]() mutable {
    timed_out = rx.changed_blocking_for(1s, clock);
    changed = rx.changed_blocking_for(1s, clock);
    value = rx.borrow();
  });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(1s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  tx.send(5);
  t.join();
  EXPECT_EQ(timed_out, std::nullopt);
  EXPECT_EQ(changed, true);
  EXPECT_EQ(value, 5);
}

TEST(Oneshot, ValueOrEnd) {
  {
    auto [tx, rx] = oneshot<int>();
    std::jthread t([tx = std::move(tx)]() mutable { tx.send(3); });
    EXPECT_EQ(rx.recv_blocking(), 3);
  }
  {
    auto [tx, rx] = oneshot<int>();
    asio::io_context io;
    std::optional<int> got = 0;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await rx.recv(); }, asio::detached);
    pump(io);
    { auto gone = std::move(tx); }  // dropped without sending
    pump(io);
    EXPECT_EQ(got, std::nullopt);
    EXPECT_TRUE(rx.is_closed());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
}  // namespace vory
