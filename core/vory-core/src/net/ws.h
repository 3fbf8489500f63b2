// A WebSocket client connection ("ws" plain, "wss" over TLS with certificate verification) for the cloud
// links: the meeting stream and the Live API sessions. The connection is split into a sending half
// (send_text) and a receiving half (frames(), a channel fed by a reader task), so a link can wait on its
// own queues and the socket at once without losing anything.
//
// Every operation of one connection runs on the executor the connection was opened on, which must be a
// strand (or a single-threaded executor): one read and one write may then be outstanding together.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <random>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vory/base/channel.h>
#include <vory/base/clock.h>

namespace vory::core {

struct WsFrame {
  enum class Kind : std::uint8_t {
    Text,
    Binary,
    Close,  // a close frame came: `close_code` (none when the frame had no code) and `text` (the reason)
    Error,  // reading failed: `text` describes it
    Ended,  // the connection ended without a close frame
  };
  Kind kind = Kind::Ended;
  std::string text;
  std::optional<std::uint16_t> close_code;
};

// "code 4001, reason \"bye\"", "code 1000", "no code".
std::string ws_close_rendering(const WsFrame& frame);

class WsLink {
 public:
  virtual ~WsLink() = default;
  // One text frame; completes once it is written. Throws boost::system::system_error on failure.
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
  // One binary frame, the same way.
  virtual boost::asio::awaitable<void> send_binary(std::string bytes) = 0;
  // Frames as they arrive; the last one is Close, Error or Ended, and the channel ends after it.
  virtual Receiver<WsFrame>& frames() = 0;
  // The closing handshake, bounded by `limit` on the clock; errors are ignored. The connection is
  // dropped afterwards.
  virtual boost::asio::awaitable<void> close(Clock& clock, std::chrono::milliseconds limit) = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
};

struct WsConnect {
  std::shared_ptr<WsLink> link;  // set on success
  bool timed_out = false;
  std::string error;  // the failure's text otherwise
};

// Opens the address (TCP, TLS for "wss", the standard client handshake, no extra headers) within
// `timeout` on the clock. Must be awaited on a strand; the connection keeps using that executor. An
// incoming message above `read_limit` bytes (when given) ends the reading with an Error frame.
boost::asio::awaitable<WsConnect> ws_connect(std::string url, Clock& clock, std::chrono::milliseconds timeout,
                                             std::optional<std::size_t> read_limit = std::nullopt);

// ---------------------------------------------------------------------------------------------------
// Waiting on two queues and a deadline at once

// What became ready; each queue's entry holds its value, or an empty optional when the queue ended.
template <typename A, typename B>
struct WaitAnyResult {
  std::optional<std::optional<A>> a;
  std::optional<std::optional<B>> b;
  bool deadline = false;
};

// Waits for the first of: a value (or the end) of `a`, of `b`, the deadline; a null queue or no deadline
// takes no part. When several are ready the one looked at first is chosen at random, so none is always
// preferred; when two complete together both are reported, so nothing taken from a queue is lost.
template <typename A, typename B>
boost::asio::awaitable<WaitAnyResult<A, B>> wait_any(Clock& clock, Receiver<A>* a, Receiver<B>* b,
                                                     std::optional<MonoTime> deadline, std::minstd_rand& rng) {
  WaitAnyResult<A, B> out;
  const unsigned first = static_cast<unsigned>(rng() % 3);
  for (unsigned i = 0; i < 3; ++i) {
    switch ((first + i) % 3) {
      case 0:
        if (a) {
          if (auto v = a->try_recv()) {
            out.a.emplace(std::move(v));
            co_return out;
          }
          if (a->is_ended()) {
            out.a.emplace();
            co_return out;
          }
        }
        break;
      case 1:
        if (b) {
          if (auto v = b->try_recv()) {
            out.b.emplace(std::move(v));
            co_return out;
          }
          if (b->is_ended()) {
            out.b.emplace();
            co_return out;
          }
        }
        break;
      default:
        if (deadline && clock.mono_now() >= *deadline) {
          out.deadline = true;
          co_return out;
        }
    }
  }

  // Nothing ready: wait for all three together. A part that takes no part waits on a queue nobody
  // sends to, until the group cancels it.
  auto ex = co_await boost::asio::this_coro::executor;
  auto [idle_tx, idle_rx] = unbounded_channel<bool>();
  auto take_a = [](Receiver<A>* q, Receiver<bool>* idle) -> boost::asio::awaitable<std::optional<A>> {
    if (q) {
      auto v = co_await q->recv();
      co_return v;
    }
    co_await idle->recv();
    co_return std::nullopt;
  };
  auto take_b = [](Receiver<B>* q, Receiver<bool>* idle) -> boost::asio::awaitable<std::optional<B>> {
    if (q) {
      auto v = co_await q->recv();
      co_return v;
    }
    co_await idle->recv();
    co_return std::nullopt;
  };
  auto sleep = [](Clock& c, std::optional<MonoTime> d, Receiver<bool>* idle) -> boost::asio::awaitable<bool> {
    if (d) {
      co_await c.async_sleep_until(*d);
      co_return true;
    }
    co_await idle->recv();
    co_return false;
  };
  Receiver<bool> idle_a = idle_rx, idle_b = idle_rx;
  auto [order, ea, ra, eb, rb, et, rt] =
      co_await boost::asio::experimental::make_parallel_group(
          boost::asio::co_spawn(ex, take_a(a, &idle_a), boost::asio::deferred),
          boost::asio::co_spawn(ex, take_b(b, &idle_b), boost::asio::deferred),
          boost::asio::co_spawn(ex, sleep(clock, deadline, &idle_rx), boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  (void)order;
  if (!ea && a) out.a.emplace(std::move(ra));
  if (!eb && b) out.b.emplace(std::move(rb));
  if (!et && rt) out.deadline = true;
  co_return out;
}

}  // namespace vory::core
