// What the net tests share: an io_context on a thread of its own driven by a manual clock, and a raw TCP
// client for the local servers (which must cope with requests in pieces, or with no request at all).
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <vory/base/clock.h>

namespace vory::core::test {

namespace asio = boost::asio;

// An io_context run by one thread for the life of the object.
class IoThread {
 public:
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs the coroutine on the io thread and waits (real time, a safety bound) for its end.
  template <typename T>
  T run(asio::awaitable<T> task, std::chrono::seconds bound = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(io_, std::move(task), asio::use_future);
    if (fut.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish");
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A blocking client connection to 127.0.0.1:port.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) { socket_.connect({asio::ip::address_v4::loopback(), port}); }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Everything until the server closes the connection.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
};

// One request on a fresh connection; the whole reply.
inline std::string http_exchange(std::uint16_t port, std::string_view request) {
  RawClient c(port);
  c.send(request);
  return c.read_all();
}

// The body after the blank line of a reply.
inline std::string reply_body(const std::string& reply) {
  const auto pos = reply.find("\r\n\r\n");
  return pos == std::string::npos ? std::string() : reply.substr(pos + 4);
}

inline std::string status_line(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

}  // namespace vory::core::test
