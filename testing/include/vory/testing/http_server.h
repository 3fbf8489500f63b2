// A scriptable HTTP/1.1 and WebSocket server on 127.0.0.1 for tests: the stand-in for the backend, the
// model hub and every other outside service.
//
//   HttpServer server;
//   server.route("GET", "/api/v1/auth/session", [](const HttpRequest& r) {
//     return HttpResponse::json(200, R"({"id":1})");
//   });
//   server.inject("POST", "/api/v1/meetings/segments", Fault::respond(503).times(2));
//   ... the code under test talks to server.base_url() ...
//   EXPECT_EQ(server.requests_to("/api/v1/auth/session").size(), 1u);
//
// The server runs on threads of its own: accepting and WebSocket I/O on one, and each connection's
// requests on a thread per connection, so a handler may block (on a latch the test controls, say)
// without holding up other connections. Handlers run without any server lock held and may call the
// server (inject a fault, change a route). The destructor stops everything and joins its threads;
// a handler still blocked in its own code at that point must be released by the test.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vory::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// First header of that name, compared without case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method;  // "GET"
  std::string target;  // "/path?query" as sent
  std::string path;    // "/path"
  std::string query;   // "a=1&b=2" (without "?"), raw
  Headers headers;
  std::string body;
  int64_t at_ms = 0;       // the server's clock (Options::now_ms) when the request had been read
  bool websocket = false;  // a WebSocket upgrade request

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // First query parameter of that name, percent-decoded ("+" is a space); nullopt when absent.
  std::optional<std::string> query_param(std::string_view name) const;
};

// Given to a streamed response's producer; each write goes out as one chunk at once.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // False when the client is gone, a fault cut the connection, or the server is stopping.
  virtual bool write(std::string_view data) = 0;
  virtual bool stopping() const = 0;
  // Ends the connection here, without the rest of the body: the client sees the answer break off.
  virtual void cut() {}
};

struct HttpResponse {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, `body` is ignored and the producer writes the body on the connection's thread: sent with
  // Transfer-Encoding: chunked, or as raw bytes when `headers` holds a Content-Length.
  std::function<void(BodyWriter&)> stream;

  static HttpResponse text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
  static HttpResponse json(int status, std::string body);
  // A chunked body sent as these pieces, one chunk each.
  static HttpResponse chunked(int status, std::vector<std::string> chunks,
                              std::string content_type = "application/octet-stream");
  HttpResponse& with_header(std::string name, std::string value);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Serves `data` as a download: 200 with all of it (and Accept-Ranges: bytes), 206 Partial Content with
// Content-Range for one satisfiable "bytes=" range (a-b, a-, -n), 416 with "bytes */size" for a range
// that starts past the end. Several ranges or a malformed Range header get the whole body, as a server
// may answer.
HttpResponse serve_bytes(const HttpRequest& request, std::string_view data,
                         std::string content_type = "application/octet-stream");

// A misbehaviour injected into answers. One fault applies to one request; `times` limits how many it
// hits (by default every one). On a WebSocket route: a status refuses the upgrade with it, delay and
// stall hold the handshake, and the drops end the connection before it.
struct Fault {
  int status = 0;                           // answer with this status (and a short text body) instead
  std::chrono::milliseconds delay{0};       // wait this long (real time: it stands for the network) first
  bool stall = false;                       // hold the answer until release_stalled() or the server stops
  bool drop_before_response = false;        // read the request, then close without a byte of answer
  bool drop_mid_body = false;               // send the head and half the body (one chunk when streamed), close
  std::optional<size_t> close_after_bytes;  // send at most this many bytes of the answer, head included
  int remaining = -1;                       // requests it still hits; -1 for no limit

  static Fault respond(int status);
  static Fault delay_by(std::chrono::milliseconds delay);
  static Fault hold();
  static Fault drop();
  static Fault drop_body_midway();
  static Fault close_after(size_t bytes);
  Fault& times(int n);
};

struct WsMessage {
  bool binary = false;
  std::string data;
  bool operator==(const WsMessage&) const = default;
};

// One accepted WebSocket connection, handed to its route's handler on the connection's own thread.
// Reading goes on in the background, so the client's close and pings are answered while the handler
// works; sends may come from any thread.
class WsConnection {
 public:
  virtual ~WsConnection() = default;
  virtual const HttpRequest& request() const = 0;  // the upgrade request (query, headers)
  // The next message; nullopt once the connection has ended (client close, drop, server stop).
  virtual std::optional<WsMessage> receive() = 0;
  // As receive, but also nullopt when nothing came within `timeout` (ended() tells the two apart).
  virtual std::optional<WsMessage> receive_for(std::chrono::milliseconds timeout) = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view data) = 0;
  // Sends a close frame with this code and waits (bounded) for the client's reply.
  virtual void close(uint16_t code = 1000, std::string_view reason = {}) = 0;
  // Ends the TCP connection without a close frame.
  virtual void drop() = 0;
  virtual bool ended() const = 0;
  // The code of the client's close frame, once one came.
  virtual std::optional<uint16_t> peer_close_code() const = 0;
};

// Runs for each connection; when it returns on a live connection the server closes it with 1000.
using WsHandler = std::function<void(WsConnection&)>;

class HttpServer {
 public:
  struct Options {
    // Clock for HttpRequest::at_ms; by default the system clock in Unix ms. Tests on a manual clock
    // pass theirs, so request times follow simulated time.
    std::function<int64_t()> now_ms;
    // Larger request bodies are refused with 413; uploads in tests are far smaller.
    size_t max_body_bytes = 64u << 20;
    // Speak HTTPS with a certificate for 127.0.0.1 signed by an authority made for this server
    // (ca_file()). WebSocket routes are served on plain servers only.
    bool tls = false;
  };

  HttpServer();
  explicit HttpServer(Options options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT", or "https://…" with Options::tls
  // The PEM of the authority that signed the TLS certificate; empty without Options::tls.
  const std::filesystem::path& ca_file() const;
  std::string ws_url() const;  // "ws://127.0.0.1:PORT"

  // Routes. `method` "*" matches any method; a `path` ending in "*" matches every path with that
  // prefix. An exact path wins over a prefix, a longer prefix over a shorter; registering the same
  // method and path again replaces the handler. An unmatched request gets 404.
  void route(std::string method, std::string path, HttpHandler handler);
  void websocket(std::string path, WsHandler handler);

  // Faults: per route (same matching as routes) or for every request. Route faults are tried first,
  // then global ones, each list in the order injected.
  void inject(Fault fault);
  void inject(std::string method, std::string path, Fault fault);
  void clear_faults();
  // Lets every request held by Fault::hold() go on (later ones are held again).
  void release_stalled();

  // Every request read so far, in arrival order.
  std::vector<HttpRequest> requests() const;
  std::vector<HttpRequest> requests_to(std::string_view path) const;
  size_t request_count() const;
  void clear_requests();
  // Waits until at least `count` requests have been recorded; false when `timeout` (real time, a
  // safety bound only) passed first.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // TCP connections accepted so far.
  size_t connections_accepted() const;

  // Stops accepting, ends every connection and joins all threads. Idempotent; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vory::testing
