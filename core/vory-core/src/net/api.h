// The authenticated road to the Vory backend: the signed-in account context (`ApiClient`), its pooled
// HTTP client (libcurl, run on the blocking pool), the five identification headers, the one status rule
// that turns a reply into success or an `ApiError`, and the request functions built on them. Also the
// user fetch and the recording-session start, which have wire formats of their own.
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

// The five backend base addresses (scheme, host, optional port); a route beginning with "/" is
// appended to one of them unchanged.
struct Endpoints {
  std::string api_url;
  std::string stream_url;
  std::string web_url;
  std::string auth_url;
  std::string chat_url;
  bool operator==(const Endpoints&) const = default;
};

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
// The signed-in account context

struct ApiClient {
  Endpoints endpoints;
  std::string token;
  std::string device_id;  // empty when none is known
  std::string version;
  std::shared_ptr<HttpClient> http;
};

// Builds the context with a new HTTP client: 10 s to connect, 60 s for each whole request.
ApiClient api_client_new(Endpoints endpoints, std::string token, std::string device_id, std::string version,
                         boost::asio::any_io_executor blocking_pool);

// "linux" here; the backend knows "darwin" and "win32" for the other systems.
std::string_view api_platform_name();

// Adds Authorization, X-Session-Token, X-Vory-Client-Version, X-Vory-Platform and (when not empty)
// X-Vory-Device-Id, in this order. The two token headers are kept to the request's own origin.
void api_auth_headers(HttpRequest& request, const ApiClient& client);

// A request of that method to that full address with the headers above; callers add their own body,
// headers and time limit, send it with `client.http->send` and check the reply themselves.
HttpRequest api_request_builder(const ApiClient& client, std::string method, std::string url);

// The status rule: the response back for 2xx, else throws the ApiError of its status.
HttpResponse api_check_response(HttpResponse response);

boost::asio::awaitable<nlohmann::json> api_get_json(ApiClient client, std::string route);
// The same, keeping the members of every object in the order the backend wrote them.
boost::asio::awaitable<nlohmann::ordered_json> api_get_ordered_json(ApiClient client, std::string route);
// The body goes out with its members in its own order (a nlohmann::json one: sorted by key).
boost::asio::awaitable<nlohmann::json> api_post_json(ApiClient client, std::string method, std::string route,
                                                     nlohmann::ordered_json body,
                                                     std::optional<std::string> base = std::nullopt);

struct ApiReply {
  std::uint16_t status = 0;
  std::string body;
};
// Every status that arrives is an answer; fails only with Network.
boost::asio::awaitable<ApiReply> api_send(ApiClient client, std::chrono::milliseconds timeout, std::string method,
                                          std::string route, std::optional<std::string> base = std::nullopt,
                                          std::optional<nlohmann::json> body = std::nullopt);

// ---------------------------------------------------------------------------------------------------
// The signed-in user and the session start

struct User {
  std::optional<nlohmann::json> id;  // any JSON value, as it arrived
  std::optional<std::string> email;
  std::optional<std::string> name;
  nlohmann::json extra = nlohmann::json::object();  // every other member, in ascending key order
  bool operator==(const User&) const = default;
};

// {"id":…,"email":…,"name":…} (null for what is absent) followed by the other members in key order.
nlohmann::ordered_json user_to_json(const User& user);

// The user record out of the backend's reply (the member "data" when the reply holds one).
// Throws NotSignedIn for a null user and Network "user json: …" for anything else not a user.
User user_from_reply(const nlohmann::json& reply);

boost::asio::awaitable<User> api_get_user(ApiClient client);
// POST auth_url + "/api/v1/auth/logout" with no body.
boost::asio::awaitable<void> api_logout(ApiClient client);

struct SessionStart {
  std::string session_id;
  std::optional<std::string> upload_token;
  std::optional<std::string> recall_recording_id;
  std::optional<bool> created;
  std::optional<std::uint32_t> next_segment_idx;
  std::optional<std::uint64_t> offset_ms;
  bool operator==(const SessionStart&) const = default;
};

// The request body, members in ascending key order.
nlohmann::json session_start_body(const std::string& title, const std::optional<std::string>& platform,
                                  const std::optional<std::string>& meeting_url,
                                  const std::optional<std::string>& resume_session_id);
// The reply: an object, or an array of the fields in order. Throws Network "error decoding response
// body" for anything else.
SessionStart session_start_from_body(std::string_view body);

boost::asio::awaitable<SessionStart> api_start_session(ApiClient client, std::string title,
                                                       std::optional<std::string> platform,
                                                       std::optional<std::string> meeting_url,
                                                       std::optional<std::string> resume_session_id);

// ---------------------------------------------------------------------------------------------------
// The bodies of the front-end commands `api_request` and `connect_app`. The dispatcher runs them as
// tasks and hands in the command surface's allow-list and failure sentences.

// A command's answer: a JSON value, or a sentence the front end shows unchanged.
struct CommandAnswer {
  std::optional<nlohmann::json> value;
  std::string sentence;
  static CommandAnswer json(nlohmann::json v) { return CommandAnswer{std::move(v), {}}; }
  static CommandAnswer say(std::string s) { return CommandAnswer{std::nullopt, std::move(s)}; }
};

struct BackendCommandRules {
  // The method to use (upper-cased), or none when the request is not allowed.
  std::function<std::optional<std::string>(std::string_view method, std::string_view base, std::string_view path)>
      path_allowed;
  // The sentence for a failed call.
  std::function<std::string(const ApiError&)> error_sentence;
  // The answer for a response that arrived, whatever its status.
  std::function<CommandAnswer(std::uint16_t status, std::string body)> backend_error_text;
};

inline constexpr std::string_view kSentenceNotAllowed = "That request isn't allowed.";
inline constexpr std::string_view kSentenceSignIn = "Sign in to Vory first.";
inline constexpr std::string_view kSentenceNoConnection = "Vory couldn't start that connection.";
// Every request of the two commands gets this long for the whole exchange.
inline constexpr std::chrono::seconds kCommandRequestLimit{25};

// `account`: the signed-in account context, none when nobody is signed in; `endpoints`: the runtime's.
boost::asio::awaitable<CommandAnswer> api_request_command(std::optional<ApiClient> account, Endpoints endpoints,
                                                          std::string method, std::string base, std::string path,
                                                          std::optional<nlohmann::json> body,
                                                          BackendCommandRules rules);
boost::asio::awaitable<CommandAnswer> connect_app_command(std::optional<ApiClient> account, Endpoints endpoints,
                                                          std::string app, std::optional<std::string> toolkit,
                                                          BackendCommandRules rules);

// ---------------------------------------------------------------------------------------------------
// Helpers the other net modules share

// One path segment: A-Z a-z 0-9 - . _ ~ kept, every other byte "%XX", so "/" and "?" cannot end it.
// "." and ".." stay as they are: a caller whose segment may be one of them refuses it, since the HTTP
// client would resolve it against the path before it.
std::string percent_encode_segment(std::string_view bytes);
// application/x-www-form-urlencoded bytes: A-Z a-z 0-9 * - . _ kept, space as "+", the rest "%XX".
std::string form_urlencode(std::string_view bytes);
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
