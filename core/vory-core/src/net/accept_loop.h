#pragma once
// The accept loop of the program's local servers (the control API and the loopback handoff): each
// connection gets a coroutine of its own, and the loop ends when the acceptor is closed.

#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vory/base/clock.h>

namespace vory::core {

// A failing accept (out of descriptors, say) is retried after this pause instead of at once.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// `handle(socket)` answers the awaitable that serves one connection; it is spawned detached.
template <class Handle>
boost::asio::awaitable<void> accept_each(boost::asio::ip::tcp::acceptor& acceptor, Clock& clock, Handle handle) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  while (acceptor.is_open()) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      co_await clock.async_wait_until(ex, clock.mono_now() + kAcceptBackoff, asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(ex, handle(std::move(socket)), asio::detached);
  }
}

}  // namespace vory::core
