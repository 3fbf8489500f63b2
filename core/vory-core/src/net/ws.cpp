#include "ws.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <vory/base/ascii.h>
#include <vory/base/clock.h>
#include <vory/base/runtime.h>

namespace vory::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;

std::string ws_close_rendering(const WsFrame& frame) {
  if (!frame.close_code) return "no code";
  if (frame.text.empty()) return fmt::format("code {}", *frame.close_code);
  return fmt::format("code {}, reason \"{}\"", *frame.close_code, frame.text);
}

namespace {

asio::ssl::context& tls_context() {
  static asio::ssl::context ctx = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

// Runs `fire` on `ex` once the deadline passes, unless the watchdog is destroyed first.
class Watchdog {
 public:
  template <typename F>
  Watchdog(const asio::any_io_executor& ex, Clock& clock, MonoTime deadline, F fire)
      : handle_(spawn_abortable(ex, run(clock, deadline, std::move(fire)))) {}
  ~Watchdog() { handle_.abort(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  template <typename F>
  static asio::awaitable<void> run(Clock& clock, MonoTime deadline, F fire) {
    co_await clock.async_sleep_until(deadline);
    fire();
  }
  TaskHandle<void> handle_;
};

template <typename Next>
class WsImpl final : public std::enable_shared_from_this<WsImpl<Next>> {
 public:
  template <typename... Args>
  explicit WsImpl(Args&&... args) : ws(std::forward<Args>(args)...) {
    auto [tx, rx] = unbounded_channel<WsFrame>();
    tx_.emplace(std::move(tx));
    rx_.emplace(std::move(rx));
  }

  websocket::stream<Next> ws;

  void close_socket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // Starts the receiving half; it owns the only sender of the frame channel.
  void start_reader() {
    asio::co_spawn(ws.get_executor(), read_loop(this->shared_from_this(), *std::move(tx_)), asio::detached);
    tx_.reset();
  }

  Receiver<WsFrame>& frames() { return *rx_; }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<WsImpl> self, Sender<WsFrame> tx) {
    beast::flat_buffer buffer;
    while (true) {
      auto [ec, n] = co_await self->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (ec == websocket::error::closed) {
        const websocket::close_reason& r = self->ws.reason();
        WsFrame f{WsFrame::Kind::Close, std::string(r.reason.data(), r.reason.size()), std::nullopt};
        if (r.code != websocket::close_code::none) f.close_code = static_cast<std::uint16_t>(r.code);
        tx.send(std::move(f));
        co_return;
      }
      if (ec == asio::error::eof || ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated) {
        tx.send(WsFrame{WsFrame::Kind::Ended, {}, std::nullopt});
        co_return;
      }
      if (ec) {
        tx.send(WsFrame{WsFrame::Kind::Error, ec.message(), std::nullopt});
        co_return;
      }
      const auto data = buffer.data();
      WsFrame f{self->ws.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
                std::string(static_cast<const char*>(data.data()), data.size()), std::nullopt};
      buffer.consume(n);
      tx.send(std::move(f));
    }
  }

  std::optional<Sender<WsFrame>> tx_;
  std::optional<Receiver<WsFrame>> rx_;
};

// The handle callers hold: dropping it drops the connection, which ends the reader.
template <typename Next>
class WsFront final : public WsLink {
 public:
  explicit WsFront(std::shared_ptr<WsImpl<Next>> impl) : impl_(std::move(impl)) {}
  ~WsFront() override { drop(); }

  asio::awaitable<void> send_text(std::string text) override {
    auto impl = impl_;
    impl->ws.text(true);
    co_await impl->ws.async_write(asio::buffer(text), asio::use_awaitable);
  }

  asio::awaitable<void> send_binary(std::string bytes) override {
    auto impl = impl_;
    impl->ws.binary(true);
    co_await impl->ws.async_write(asio::buffer(bytes), asio::use_awaitable);
  }

  Receiver<WsFrame>& frames() override { return impl_->frames(); }

  asio::awaitable<void> close(Clock& clock, std::chrono::milliseconds limit) override {
    auto impl = impl_;
    {
      Watchdog guard(impl->ws.get_executor(), clock, clock.mono_now() + limit, [impl] { impl->close_socket(); });
      co_await impl->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    }
    impl->close_socket();
  }

  void drop() override {
    auto impl = impl_;
    asio::dispatch(impl->ws.get_executor(), [impl] { impl->close_socket(); });
  }

 private:
  std::shared_ptr<WsImpl<Next>> impl_;
};

template <typename Next>
asio::awaitable<WsConnect> open(std::shared_ptr<WsImpl<Next>> impl, std::string host, std::string port,
                                std::string target, bool tls, Clock& clock, MonoTime deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<tcp::resolver>(ex);
  auto expired = std::make_shared<bool>(false);
  Watchdog guard(ex, clock, deadline, [impl, resolver, expired] {
    *expired = true;
    resolver->cancel();
    impl->close_socket();
  });
  auto failed = [&](const beast::error_code& ec) {
    WsConnect out;
    out.timed_out = *expired;
    out.error = ec.message();
    return out;
  };

  auto [rec, results] = co_await resolver->async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rec || *expired) co_return failed(rec);
  auto [cec, endpoint] =
      co_await beast::get_lowest_layer(impl->ws).async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cec || *expired) co_return failed(cec);
  if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
    if (tls) {
      SSL_set_tlsext_host_name(impl->ws.next_layer().native_handle(), host.c_str());
      impl->ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
      auto [hec] = co_await impl->ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                                  asio::as_tuple(asio::use_awaitable));
      if (hec || *expired) co_return failed(hec);
    }
  }
  impl->ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  const std::string host_header = (port == (tls ? "443" : "80")) ? host : host + ":" + port;
  auto [wec] = co_await impl->ws.async_handshake(host_header, target, asio::as_tuple(asio::use_awaitable));
  if (wec || *expired) co_return failed(wec);
  impl->start_reader();
  WsConnect out;
  out.link = std::make_shared<WsFront<Next>>(impl);
  co_return out;
}

}  // namespace

asio::awaitable<WsConnect> ws_connect(std::string url, Clock& clock, std::chrono::milliseconds timeout,
                                      std::optional<std::size_t> read_limit) {
  const MonoTime deadline = clock.mono_now() + timeout;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return WsConnect{nullptr, false, "invalid URL: " + parsed.error().message()};
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "ws" && scheme != "wss") co_return WsConnect{nullptr, false, "unsupported URL scheme: " + scheme};
  const bool tls = scheme == "wss";
  std::string host(parsed->encoded_host());
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) co_return WsConnect{nullptr, false, "invalid URL: no host"};
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (tls ? "443" : "80");
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  auto ex = co_await asio::this_coro::executor;
  if (tls) {
    auto impl = std::make_shared<WsImpl<beast::ssl_stream<beast::tcp_stream>>>(ex, tls_context());
    if (read_limit) impl->ws.read_message_max(*read_limit);
    auto opened = co_await open(std::move(impl), host, port, target, true, clock, deadline);
    co_return opened;
  }
  auto impl = std::make_shared<WsImpl<beast::tcp_stream>>(ex);
  if (read_limit) impl->ws.read_message_max(*read_limit);
  auto opened = co_await open(std::move(impl), host, port, target, false, clock, deadline);
  co_return opened;
}

}  // namespace vory::core
