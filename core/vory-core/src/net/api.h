// The authenticated road to the Vory backend: the signed-in account context (`ApiClient`) on the pooled
// HTTP client (http_client.h), the five identification headers, the one status rule that turns a reply
// into success or an `ApiError`, and the request functions built on them. Also the user fetch and the
// recording-session start, which have wire formats of their own, and the bodies of the front-end commands
// that reach the backend.
//
// Nothing here retries, caches or logs: each call makes one attempt and hands its result or its error
// to the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http_client.h"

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

}  // namespace vory::core
