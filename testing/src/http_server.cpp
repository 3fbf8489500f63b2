#include "vory/testing/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <type_traits>

#include "test_tls.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/testing/temp_dir.h"

namespace vory::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;

namespace {

// How long close() waits for the client's answer to our close frame. Loopback answers in
// milliseconds; the bound only keeps a client that never answers from hanging a test.
constexpr auto kCloseHandshakeWait = std::chrono::seconds(5);

bool is_http_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string reason_phrase(int status) {
  const auto text = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return text == "<unknown-status>" ? std::string("Status") : std::string(text);
}

// Match score of a route or fault pattern; -1 when it does not match. Exact paths beat prefixes, longer
// prefixes beat shorter ones, and a named method beats "*".
int match_score(const std::string& method_pattern, const std::string& path_pattern, std::string_view method,
                std::string_view path) {
  const bool any_method = method_pattern == "*";
  if (!any_method && method_pattern != method) return -1;
  int score;
  if (!path_pattern.empty() && path_pattern.back() == '*') {
    const std::string_view prefix(path_pattern.data(), path_pattern.size() - 1);
    if (path.substr(0, prefix.size()) != prefix) return -1;
    score = static_cast<int>(prefix.size()) * 2;
  } else {
    if (path_pattern != path) return -1;
    score = (1 << 24) + static_cast<int>(path.size()) * 2;
  }
  return score + (any_method ? 0 : 1);
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpRequest::query_param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    const auto amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

HttpResponse HttpResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

HttpResponse HttpResponse::chunked(int status, std::vector<std::string> chunks, std::string content_type) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.stream = [chunks = std::move(chunks)](BodyWriter& w) {
    for (const auto& c : chunks) {
      if (!w.write(c)) return;
    }
  };
  return r;
}

HttpResponse& HttpResponse::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

HttpResponse serve_bytes(const HttpRequest& request, std::string_view data, std::string content_type) {
  const uint64_t size = data.size();
  auto whole = [&] {
    HttpResponse r = HttpResponse::text(200, std::string(data), content_type);
    r.with_header("Accept-Ranges", "bytes");
    return r;
  };
  const auto range = request.header("Range");
  if (!range || range->rfind("bytes=", 0) != 0) return whole();
  const std::string spec = range->substr(6);
  if (spec.find(',') != std::string::npos) return whole();
  const auto dash = spec.find('-');
  if (dash == std::string::npos) return whole();
  auto parse = [](std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t first = 0;
  uint64_t last = size == 0 ? 0 : size - 1;
  const std::string_view a(spec.data(), dash);
  const std::string_view b(spec.data() + dash + 1, spec.size() - dash - 1);
  bool satisfiable = true;
  if (a.empty()) {  // the final n bytes
    uint64_t n = 0;
    if (!parse(b, n)) return whole();
    if (n == 0 || size == 0) {
      satisfiable = false;
    } else {
      first = n >= size ? 0 : size - n;
    }
  } else {
    if (!parse(a, first)) return whole();
    if (!b.empty()) {
      uint64_t end = 0;
      if (!parse(b, end) || end < first) return whole();
      last = std::min(end, last);
    }
    satisfiable = first < size;
  }
  if (!satisfiable) {
    HttpResponse r = HttpResponse::text(416, "");
    r.with_header("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  HttpResponse r = HttpResponse::text(206, std::string(data.substr(first, last - first + 1)), content_type);
  r.with_header("Accept-Ranges", "bytes");
  r.with_header("Content-Range",
                "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
  return r;
}

Fault Fault::respond(int status) {
  Fault f;
  f.status = status;
  return f;
}
Fault Fault::delay_by(std::chrono::milliseconds delay) {
  Fault f;
  f.delay = delay;
  return f;
}
Fault Fault::hold() {
  Fault f;
  f.stall = true;
  return f;
}
Fault Fault::drop() {
  Fault f;
  f.drop_before_response = true;
  return f;
}
Fault Fault::drop_body_midway() {
  Fault f;
  f.drop_mid_body = true;
  return f;
}
Fault Fault::close_after(size_t bytes) {
  Fault f;
  f.close_after_bytes = bytes;
  return f;
}
Fault& Fault::times(int n) {
  remaining = n;
  return *this;
}

// ---------------------------------------------------------------------------------------------------------

namespace {

class WsImpl final : public WsConnection, public std::enable_shared_from_this<WsImpl> {
 public:
  WsImpl(tcp::socket socket, HttpRequest request) : ws_(std::move(socket)), request_(std::move(request)) {}

  websocket::stream<tcp::socket>& stream() { return ws_; }

  void start_reading() {
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->do_read(); });
  }

  const HttpRequest& request() const override { return request_; }

  std::optional<WsMessage> receive() override {
    MutexUniqueLock lock(m_);
    cv_.wait(lock.native(), [&] {
      m_.assert_held();
      return !inbox_.empty() || ended_;
    });
    return pop_locked();
  }

  std::optional<WsMessage> receive_for(std::chrono::milliseconds timeout) override {
    MutexUniqueLock lock(m_);
    cv_.wait_for(lock.native(), timeout, [&] {
      m_.assert_held();
      return !inbox_.empty() || ended_;
    });
    return pop_locked();
  }

  bool send_text(std::string_view text) override { return send(Out::Kind::Text, std::string(text), 0); }
  bool send_binary(std::string_view data) override { return send(Out::Kind::Binary, std::string(data), 0); }

  void close(uint16_t code, std::string_view reason) override {
    send(Out::Kind::Close, std::string(reason), code);
    MutexUniqueLock lock(m_);
    if (!cv_.wait_for(lock.native(), kCloseHandshakeWait, [&] {
          m_.assert_held();
          return ended_;
        })) {
      lock.unlock();
      drop();
    }
  }

  // The socket is closed on the I/O thread, where its pending operations live; that ends the read.
  void drop() override {
    {
      MutexLock lock(m_);
      ended_ = true;
    }
    cv_.notify_all();
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_socket(); });
  }

  bool ended() const override {
    MutexLock lock(m_);
    return ended_;
  }

  std::optional<uint16_t> peer_close_code() const override {
    MutexLock lock(m_);
    return peer_code_;
  }

  void wait_ended(std::chrono::milliseconds bound) {
    MutexUniqueLock lock(m_);
    cv_.wait_for(lock.native(), bound, [&] {
      m_.assert_held();
      return ended_;
    });
  }

 private:
  struct Out {
    enum class Kind { Text, Binary, Close } kind;
    std::string data;
    uint16_t code = 0;
    std::promise<bool> done;
  };

  std::optional<WsMessage> pop_locked() VORY_REQUIRES(m_) {
    if (inbox_.empty()) return std::nullopt;
    WsMessage msg = std::move(inbox_.front());
    inbox_.pop_front();
    return msg;
  }

  bool send(Out::Kind kind, std::string data, uint16_t code) {
    if (ended()) return false;
    auto out = std::make_shared<Out>();
    out->kind = kind;
    out->data = std::move(data);
    out->code = code;
    auto done = out->done.get_future();
    net::post(ws_.get_executor(), [self = shared_from_this(), out] { self->enqueue(out); });
    return done.get();
  }

  // --- on the I/O thread (the socket's strand) only ---
  void do_read() {
    ws_.async_read(rbuf_, [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_read(ec, n); });
  }

  void on_read(beast::error_code ec, size_t n) {
    if (ec) {
      {
        MutexLock lock(m_);
        if (ec == websocket::error::closed) peer_code_ = ws_.reason().code;
        ended_ = true;
      }
      cv_.notify_all();
      close_socket();
      fail_outbox();
      return;
    }
    WsMessage msg{ws_.got_binary(), beast::buffers_to_string(rbuf_.data())};
    rbuf_.consume(n);
    {
      MutexLock lock(m_);
      inbox_.push_back(std::move(msg));
    }
    cv_.notify_all();
    do_read();
  }

  void enqueue(const std::shared_ptr<Out>& out) {
    if (closing_ || ended()) {
      out->done.set_value(false);
      return;
    }
    if (out->kind == Out::Kind::Close) closing_ = true;
    outbox_.push_back(out);
    if (!writing_) write_next();
  }

  void write_next() {
    if (outbox_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    const auto& front = outbox_.front();
    auto on_done = [self = shared_from_this()](beast::error_code ec, size_t = 0) {
      auto o = self->outbox_.front();
      self->outbox_.pop_front();
      o->done.set_value(!ec);
      if (ec) {
        self->fail_outbox();
        self->writing_ = false;
        return;
      }
      self->write_next();
    };
    if (front->kind == Out::Kind::Close) {
      websocket::close_reason reason;
      reason.code = front->code;
      reason.reason = front->data.substr(0, reason.reason.max_size());
      ws_.async_close(reason, [on_done](beast::error_code ec) { on_done(ec); });
    } else {
      ws_.text(front->kind == Out::Kind::Text);
      ws_.async_write(net::buffer(front->data), on_done);
    }
  }

  void close_socket() {
    auto& socket = beast::get_lowest_layer(ws_);
    if (!socket.is_open()) return;
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  void fail_outbox() {
    // The front entry of a write in flight is answered by its own completion.
    const size_t keep = writing_ ? 1 : 0;
    while (outbox_.size() > keep) {
      outbox_.back()->done.set_value(false);
      outbox_.pop_back();
    }
  }

  websocket::stream<tcp::socket> ws_;
  HttpRequest request_;

  mutable Mutex m_;
  std::condition_variable cv_;
  std::deque<WsMessage> inbox_ VORY_GUARDED_BY(m_);
  bool ended_ VORY_GUARDED_BY(m_) = false;
  std::optional<uint16_t> peer_code_ VORY_GUARDED_BY(m_);

  // I/O thread only.
  beast::flat_buffer rbuf_;
  std::deque<std::shared_ptr<Out>> outbox_;
  bool writing_ = false;
  bool closing_ = false;
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {}
  tcp::socket socket;  // used by its thread only, until handed to `ws`
  const int fd;
  std::jthread thread;
  std::atomic<bool> done{false};
  Mutex m;
  std::shared_ptr<WsImpl> ws VORY_GUARDED_BY(m);  // set when the connection became a WebSocket
};

struct HttpRoute {
  std::string method, path;
  HttpHandler handler;
};
struct WsRoute {
  std::string path;
  WsHandler handler;
};
struct FaultEntry {
  std::string method, path;  // empty method: a global fault
  Fault fault;
};

}  // namespace

struct HttpServer::Impl {
  Options options;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  uint16_t port = 0;
  std::jthread io_thread;
  std::atomic<bool> stopping{false};

  Mutex conns_m;
  std::list<std::unique_ptr<Connection>> conns VORY_GUARDED_BY(conns_m);
  size_t accepted VORY_GUARDED_BY(conns_m) = 0;

  Mutex routes_m;
  std::vector<HttpRoute> http_routes VORY_GUARDED_BY(routes_m);
  std::vector<WsRoute> ws_routes VORY_GUARDED_BY(routes_m);

  Mutex faults_m;  // hold_cv waits on it
  std::vector<FaultEntry> route_faults VORY_GUARDED_BY(faults_m);
  std::vector<FaultEntry> global_faults VORY_GUARDED_BY(faults_m);
  uint64_t release_generation VORY_GUARDED_BY(faults_m) = 0;
  std::condition_variable hold_cv;

  mutable Mutex requests_m;
  mutable std::condition_variable requests_cv;
  std::vector<HttpRequest> requests VORY_GUARDED_BY(requests_m);

  std::optional<TempDir> tls_dir;
  std::filesystem::path ca_path;
  std::optional<ssl::context> ssl_ctx_holder;
  ssl::context* ssl_ctx = nullptr;

  explicit Impl(Options o) : options(std::move(o)) {
    if (!options.now_ms) options.now_ms = system_now_ms;
    if (options.tls) {
      tls_dir.emplace("vory-http-tls");
      ca_path = tls_dir->path() / "ca.pem";
      ssl_ctx_holder.emplace(detail::make_test_tls({"IP:127.0.0.1", "DNS:localhost"}, ca_path));
      ssl_ctx = &*ssl_ctx_holder;
    }
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    do_accept();
    io_thread = spawn_named("stand-in-io", [this] { ioc.run(); });
  }

  void do_accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec != net::error::operation_aborted && !stopping) do_accept();
        return;
      }
      on_accept(std::move(socket));
      do_accept();
    });
  }

  void on_accept(tcp::socket socket) {
    MutexLock lock(conns_m);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
    if (stopping) return;
    beast::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    auto conn = std::make_unique<Connection>(std::move(socket));
    Connection* c = conn.get();
    ++accepted;
    conns.push_back(std::move(conn));
    c->thread = spawn_named("stand-in-conn", [this, c] {
      serve(*c);
      c->done = true;
    });
  }

  void stop() {
    if (stopping.exchange(true)) return;
    {
      MutexLock lock(faults_m);
      ++release_generation;
    }
    hold_cv.notify_all();
    net::post(ioc, [this] {
      beast::error_code ec;
      acceptor.close(ec);
    });
    std::vector<Connection*> live;
    {
      MutexLock lock(conns_m);
      for (auto& c : conns) {
        MutexLock cl(c->m);
        if (c->ws) {
          c->ws->drop();
        } else {
          ::shutdown(c->fd, SHUT_RDWR);
        }
        live.push_back(c.get());
      }
    }
    for (Connection* c : live) c->thread.join();
    {
      MutexLock lock(conns_m);
      conns.clear();
    }
    work.reset();
    ioc.stop();
    io_thread.join();
    // The close posted above may not have run before the loop stopped; a listening socket left open
    // would take connections into its backlog and leave those clients waiting for an answer forever.
    beast::error_code ec;
    acceptor.close(ec);
  }

  // --- recording and faults ---

  void record(const HttpRequest& r) {
    {
      MutexLock lock(requests_m);
      requests.push_back(r);
    }
    requests_cv.notify_all();
  }

  std::optional<Fault> take_fault(std::string_view method, std::string_view path) {
    MutexLock lock(faults_m);
    auto take = [&](std::vector<FaultEntry>& list, bool global) -> std::optional<Fault> {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (!global && match_score(it->method, it->path, method, path) < 0) continue;
        Fault f = it->fault;
        if (it->fault.remaining > 0 && --it->fault.remaining == 0) list.erase(it);
        return f;
      }
      return std::nullopt;
    };
    if (auto f = take(route_faults, false)) return f;
    return take(global_faults, true);
  }

  uint64_t current_release_generation() {
    MutexLock lock(faults_m);
    return release_generation;
  }

  // Waits out a fault's delay and hold; false when the server began stopping meanwhile. `gen` is the
  // release count from before the request was recorded: a test that sees the request and releases it
  // at once must not find the hold starting only after its release.
  bool wait_fault(const Fault& f, uint64_t gen) {
    MutexUniqueLock lock(faults_m);
    if (f.delay.count() > 0) hold_cv.wait_for(lock.native(), f.delay, [&] { return stopping.load(); });
    if (f.stall) {
      hold_cv.wait(lock.native(), [&] {
        faults_m.assert_held();
        return stopping || release_generation != gen;
      });
    }
    return !stopping;
  }

  std::optional<HttpHandler> find_http(std::string_view method, std::string_view path) {
    MutexLock lock(routes_m);
    const HttpRoute* best = nullptr;
    int best_score = -1;
    for (const auto& r : http_routes) {
      const int s = match_score(r.method, r.path, method, path);
      if (s > best_score) best_score = s, best = &r;
    }
    if (best == nullptr) return std::nullopt;
    return best->handler;
  }

  std::optional<WsHandler> find_ws(std::string_view path) {
    MutexLock lock(routes_m);
    const WsRoute* best = nullptr;
    int best_score = -1;
    for (const auto& r : ws_routes) {
      const int s = match_score("*", r.path, "GET", path);
      if (s > best_score) best_score = s, best = &r;
    }
    if (best == nullptr) return std::nullopt;
    return best->handler;
  }

  // --- one connection ---

  HttpRequest to_request(const http::request<http::string_body>& req) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    const auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    r.websocket = websocket::is_upgrade(req);
    r.at_ms = options.now_ms();
    return r;
  }

  // Writes through a byte budget (Fault::close_after_bytes); false once the budget ran out or the
  // client is gone.
  template <class Stream>
  struct Sender {
    Stream& socket;
    std::optional<size_t> budget;
    bool ok = true;
    bool send(std::string_view data) {
      if (!ok) return false;
      size_t n = data.size();
      if (budget) {
        n = std::min(n, *budget);
        *budget -= n;
      }
      beast::error_code ec;
      net::write(socket, net::buffer(data.data(), n), ec);
      if (ec || n < data.size()) ok = false;
      if (budget && *budget == 0) ok = false;
      return ok;
    }
  };

  template <class Stream>
  class StreamWriter final : public BodyWriter {
   public:
    StreamWriter(Sender<Stream>& out, bool chunked, bool cut_after_first, const std::atomic<bool>& stopping)
        : out_(out), chunked_(chunked), cut_after_first_(cut_after_first), stopping_(stopping) {}
    bool write(std::string_view data) override {
      if (cut_ || stopping_ || !out_.ok) return false;
      if (data.empty()) return true;  // an empty chunk would end the body
      bool ok;
      if (chunked_) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        std::string frame = size;
        frame.append(data);
        frame += "\r\n";
        ok = out_.send(frame);
      } else {
        ok = out_.send(data);
      }
      if (cut_after_first_) cut_ = true;
      return ok && !cut_;
    }
    bool stopping() const override { return stopping_; }
    void cut() override { cut_ = true; }
    bool was_cut() const { return cut_; }

   private:
    Sender<Stream>& out_;
    bool chunked_;
    bool cut_after_first_;
    bool cut_ = false;
    const std::atomic<bool>& stopping_;
  };

  // Sends the response; false when the connection must close afterwards.
  template <class Stream>
  bool write_response(Stream& socket, const HttpRequest& req, HttpResponse& resp, bool keep_alive,
                      const std::optional<Fault>& fault) {
    Sender<Stream> out{socket, fault ? fault->close_after_bytes : std::nullopt};
    const bool mid_body = fault && fault->drop_mid_body;
    const bool no_body =
        req.method == "HEAD" || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
    const bool has_length = find_header(resp.headers, "Content-Length").has_value();
    const bool chunked = resp.stream && !has_length && !no_body;

    std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " + reason_phrase(resp.status) + "\r\n";
    for (const auto& [k, v] : resp.headers) head += k + ": " + v + "\r\n";
    if (!resp.stream && !has_length && resp.status >= 200 && resp.status != 204 && resp.status != 304) {
      head += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    }
    if (chunked) head += "Transfer-Encoding: chunked\r\n";
    if (!keep_alive && !find_header(resp.headers, "Connection")) head += "Connection: close\r\n";
    head += "\r\n";

    if (no_body) return out.send(head) && keep_alive;
    if (!resp.stream) {
      if (mid_body) {
        out.send(head);
        out.send(std::string_view(resp.body).substr(0, resp.body.size() / 2));
        return false;
      }
      return out.send(head + resp.body) && keep_alive;
    }
    if (!out.send(head)) return false;
    StreamWriter<Stream> writer(out, chunked, mid_body, stopping);
    try {
      resp.stream(writer);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "HttpServer: streamed body of %s %s threw: %s\n", req.method.c_str(), req.target.c_str(),
                   e.what());
      return false;
    }
    if (writer.was_cut() || !out.ok || stopping) return false;
    if (chunked && !out.send("0\r\n\r\n")) return false;
    return keep_alive;
  }

  template <class Stream>
  void send_simple(Stream& socket, int status, std::string_view text) {
    std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
                      "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\nConnection: close\r\n\r\n" + std::string(text);
    beast::error_code ec;
    net::write(socket, net::buffer(msg), ec);
  }

  HttpResponse call_handler(const HttpHandler& handler, const HttpRequest& r) {
    try {
      return handler(r);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "HttpServer: handler for %s %s threw: %s\n", r.method.c_str(), r.target.c_str(), e.what());
      return HttpResponse::text(500, std::string("handler threw: ") + e.what());
    }
  }

  void serve(Connection& c) {
    if (ssl_ctx == nullptr) {
      serve_on(c, c.socket);
    } else {
      // TLS connections answer HTTP only; a WebSocket upgrade gets an ordinary answer.
      ssl::stream<tcp::socket&> tls(c.socket, *ssl_ctx);
      beast::error_code ec;
      tls.handshake(ssl::stream_base::server, ec);
      if (!ec) serve_on(c, tls);
    }
    beast::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
  }

  template <class Stream>
  void serve_on(Connection& c, Stream& socket) {
    constexpr bool plain = std::is_same_v<Stream, tcp::socket>;
    beast::flat_buffer buffer;
    while (!stopping) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(options.max_body_bytes);
      beast::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec) {
        if (is_http_error(ec) && ec != http::error::end_of_stream) {
          send_simple(socket, 400, "bad request: " + ec.message());
        }
        break;
      }
      if (iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::write(socket, net::buffer(kContinue), ec);
        if (ec) break;
      }
      http::read(socket, buffer, parser, ec);
      if (ec == http::error::body_limit) {
        send_simple(socket, 413, "request body too large");
        break;
      }
      if (ec) {
        if (is_http_error(ec)) {
          send_simple(socket, 400, "bad request: " + ec.message());
        }
        break;
      }
      http::request<http::string_body> req = parser.release();
      HttpRequest r = to_request(req);
      const uint64_t release_gen = current_release_generation();
      record(r);

      const std::optional<Fault> fault = take_fault(r.method, r.path);
      if (fault && !wait_fault(*fault, release_gen)) break;
      if (fault && fault->drop_before_response) break;

      if constexpr (plain) {
        if (r.websocket && (!fault || fault->status == 0)) {
          if (auto handler = find_ws(r.path)) {
            if (fault && (fault->drop_mid_body || fault->close_after_bytes)) break;
            serve_websocket(c, std::move(req), std::move(r), *handler);
            return;
          }
        }
      }

      HttpResponse resp;
      if (fault && fault->status != 0) {
        resp = HttpResponse::text(fault->status, reason_phrase(fault->status));
      } else if (auto handler = find_http(r.method, r.path)) {
        resp = call_handler(*handler, r);
      } else if (find_ws(r.path)) {
        resp = HttpResponse::text(426, "this route takes WebSocket connections only");
        resp.with_header("Upgrade", "websocket");
      } else {
        resp = HttpResponse::text(404, "no route for " + r.method + " " + r.path);
      }
      if (!write_response(socket, r, resp, req.keep_alive(), fault)) break;
    }
  }

  void serve_websocket(Connection& c, http::request<http::string_body> req, HttpRequest r, const WsHandler& handler) {
    auto ws = std::make_shared<WsImpl>(std::move(c.socket), std::move(r));
    // The handshake runs here, synchronously; until it is done stop() may still shut the raw descriptor
    // down. Afterwards the socket belongs to the I/O thread and stop() goes through drop().
    beast::error_code ec;
    ws->stream().accept(req, ec);
    {
      MutexLock lock(c.m);
      c.ws = ws;
    }
    if (ec || stopping) {
      ws->drop();
      return;
    }
    ws->start_reading();
    try {
      handler(*ws);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "HttpServer: WebSocket handler for %s threw: %s\n", ws->request().target.c_str(), e.what());
    }
    if (!ws->ended()) ws->close(1000, {});
    ws->wait_ended(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseHandshakeWait));
  }
};

HttpServer::HttpServer() : HttpServer(Options{}) {}
HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
HttpServer::~HttpServer() { stop(); }

uint16_t HttpServer::port() const { return impl_->port; }
std::string HttpServer::base_url() const {
  return (impl_->ssl_ctx ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}
const std::filesystem::path& HttpServer::ca_file() const { return impl_->ca_path; }
std::string HttpServer::ws_url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }

void HttpServer::route(std::string method, std::string path, HttpHandler handler) {
  MutexLock lock(impl_->routes_m);
  for (auto& r : impl_->http_routes) {
    if (r.method == method && r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  impl_->http_routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void HttpServer::websocket(std::string path, WsHandler handler) {
  MutexLock lock(impl_->routes_m);
  for (auto& r : impl_->ws_routes) {
    if (r.path == path) {
      r.handler = std::move(handler);
      return;
    }
  }
  impl_->ws_routes.push_back({std::move(path), std::move(handler)});
}

void HttpServer::inject(Fault fault) {
  if (fault.remaining == 0) return;
  MutexLock lock(impl_->faults_m);
  impl_->global_faults.push_back({"", "", fault});
}

void HttpServer::inject(std::string method, std::string path, Fault fault) {
  if (fault.remaining == 0) return;
  MutexLock lock(impl_->faults_m);
  impl_->route_faults.push_back({std::move(method), std::move(path), fault});
}

void HttpServer::clear_faults() {
  MutexLock lock(impl_->faults_m);
  impl_->route_faults.clear();
  impl_->global_faults.clear();
}

void HttpServer::release_stalled() {
  {
    MutexLock lock(impl_->faults_m);
    ++impl_->release_generation;
  }
  impl_->hold_cv.notify_all();
}

std::vector<HttpRequest> HttpServer::requests() const {
  MutexLock lock(impl_->requests_m);
  return impl_->requests;
}

std::vector<HttpRequest> HttpServer::requests_to(std::string_view path) const {
  MutexLock lock(impl_->requests_m);
  std::vector<HttpRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

size_t HttpServer::request_count() const {
  MutexLock lock(impl_->requests_m);
  return impl_->requests.size();
}

void HttpServer::clear_requests() {
  MutexLock lock(impl_->requests_m);
  impl_->requests.clear();
}

bool HttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  MutexUniqueLock lock(impl_->requests_m);
  return impl_->requests_cv.wait_for(lock.native(), timeout, [&] {
    impl_->requests_m.assert_held();
    return impl_->requests.size() >= count;
  });
}

size_t HttpServer::connections_accepted() const {
  MutexLock lock(impl_->conns_m);
  return impl_->accepted;
}

void HttpServer::stop() { impl_->stop(); }

}  // namespace vory::testing
