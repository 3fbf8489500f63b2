// The HTTP road to the backend and to the web: one pooled libcurl client run on the blocking pool, the
// request and reply it carries, the one error type every backend call throws, and the text helpers the
// net modules share. It knows no account and no route: api.h builds those on it.
//
// Nothing here retries, caches or logs: each call makes one attempt and hands its result or its error
// to the caller.
#pragma once

#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vory/base/error.h>
#include <vory/base/thread_annotations.h>

namespace vory::core {

// ---------------------------------------------------------------------------------------------------
// Errors

class ApiError : public Error {
 public:
  enum class Kind : std::uint8_t { NotSignedIn, MissingRoute, Conflict, Http, Network };

  static ApiError not_signed_in();
  // `detail`: the status in decimal, one space, the path of the answering address.
  static ApiError missing_route(std::string detail);
  static ApiError conflict(std::string body);
  static ApiError http(std::uint16_t status, std::string body);
  static ApiError network(std::string detail);
  // A Network failure because the request's time limit ran out.
  static ApiError timed_out(std::string detail);

  Kind kind() const { return kind_; }
  // Network only: the time limit ran out, as opposed to a refused or broken connection.
  bool is_timeout() const { return timeout_; }
  // The detail of MissingRoute and Network, the body of Conflict and Http; empty for NotSignedIn.
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }  // Http only; 0 otherwise
  // "not signed in", "not supported by this backend (…)", "conflict: …", "http N: …", "network: …".
  std::string display() const { return message(); }

 private:
  ApiError(Kind kind, std::string text, std::uint16_t status, std::string display, bool timeout = false)
      : Error(std::move(display)), kind_(kind), text_(std::move(text)), status_(status), timeout_(timeout) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_;
  bool timeout_;
};

std::string api_error_display(const ApiError& error);

// ---------------------------------------------------------------------------------------------------
// The HTTP client

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Stops a transfer from another thread: the waiting transfer wakes at once and fails. HttpClient::send
// fires it when the awaiting task is aborted; a body callback may read it to stop its own work.
class HttpAbort {
 public:
  void fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }

 private:
  friend class HttpClient;
  std::atomic<bool> fired_{false};
  Mutex mutex_;
  void* multi_ VORY_GUARDED_BY(mutex_) = nullptr;  // the transfer's multi handle while it runs
};

// The program's end: fires the abort of every transfer in flight in the process, and every transfer begun
// after it fails at once with Network, so no server (an answer stream that never ends, an upload the far
// side stalls) holds the exit up. Returns how many transfers were stopped.
std::size_t http_abort_all_transfers();

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  // Header names (compared without case) that are sent only to the origin of `url`: a redirect to
  // another scheme, host or port goes on without them.
  std::vector<std::string> origin_only_headers;
  std::optional<std::string> body;
  // Replaces the client's limit for the whole exchange (connecting to the last byte of the body).
  std::optional<std::chrono::milliseconds> timeout;
  // When set, the body is handed over piece by piece (on a blocking-pool thread) instead of being kept;
  // returning false stops the transfer, which then fails with Network.
  std::function<bool(std::string_view)> on_body;
  // When set, called once with the status and headers of the final response (not of a redirect or an
  // interim 1xx answer) before any of its body is read; returning false stops the transfer, which then
  // fails with Network. Runs where on_body runs.
  std::function<bool(std::uint16_t status, const HeaderList& headers)> on_head;
  // Fired, the transfer stops within moments and fails with Network. send() makes one when none is set.
  std::shared_ptr<HttpAbort> abort;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string url;  // the address that answered, after redirects
  HeaderList headers;
  std::string body;           // raw bytes
  bool body_complete = true;  // false when the client stopped reading early (see HttpClient::Options)

  std::optional<std::string> header(std::string_view name) const;
  // The body decoded by the declared charset (UTF-8 when none), invalid sequences replaced.
  std::string text() const;
};

// One pooled client: connections, TLS sessions and name lookups are shared by every request made
// through it, from any thread. Requests run on the blocking pool handed in at construction.
class HttpClient {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{60'000};
    // Bodies above this many bytes fail with Network instead of growing memory without end.
    std::size_t max_body_bytes = 64u << 20;
    // Redirects followed before the request fails.
    int max_redirects = 10;
    // Only https addresses, the first and every redirect; any other fails with Network.
    bool https_only = false;
    // A PEM bundle of the certificate authorities to trust instead of the system's; empty: the system's.
    std::string ca_file;
  };

  HttpClient(boost::asio::any_io_executor blocking_pool, Options options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const Options& options() const { return options_; }

  // Sends the request on the blocking pool and completes on the awaiting coroutine's executor. Fails
  // only with ApiError::Network (no response, a refused header value, an address that does not parse,
  // an unreadable body; is_timeout() when the time limit ran out). Aborting the awaiting task stops the
  // transfer and ends the wait with operation_aborted.
  boost::asio::awaitable<HttpResponse> send(HttpRequest request);

  // The same exchange, blocking the calling thread.
  HttpResponse perform(const HttpRequest& request);

 private:
  struct Shared;
  boost::asio::any_io_executor pool_;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

// ---------------------------------------------------------------------------------------------------
// Helpers the other net modules share

// One path segment: A-Z a-z 0-9 - . _ ~ kept, every other byte "%XX", so "/" and "?" cannot end it.
// "." and ".." stay as they are: a caller whose segment may be one of them refuses it, since the HTTP
// client would resolve it against the path before it.
std::string percent_encode_segment(std::string_view bytes);
// The reverse: "+" as a space, percent escapes decoded (a broken escape is kept as written).
std::string form_urldecode(std::string_view text);

// Unicode white space removed at both ends.
std::string_view trim_unicode(std::string_view text);

// Every occurrence of `from` (not empty) replaced by `to`, left to right; what was put in is not
// searched again.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// The first `max_chars` Unicode scalar values of a UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// Compact JSON with object members in ascending byte order of their keys.
std::string json_compact(const nlohmann::json& value);

}  // namespace vory::core
