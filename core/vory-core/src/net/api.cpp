#include "api.h"

#include <array>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <vory/base/ascii.h>
#include "vory/base/json_helpers.h"

namespace vory::core {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------------------------------
// The account context and the request functions

ApiClient api_client_new(Endpoints endpoints, std::string token, std::string device_id, std::string version,
                         asio::any_io_executor blocking_pool) {
  HttpClient::Options options;
  options.connect_timeout = std::chrono::seconds(10);
  options.request_timeout = std::chrono::seconds(60);
  return ApiClient{std::move(endpoints), std::move(token), std::move(device_id), std::move(version),
                   std::make_shared<HttpClient>(std::move(blocking_pool), options)};
}

std::string_view api_platform_name() { return "linux"; }

void api_auth_headers(HttpRequest& request, const ApiClient& client) {
  request.headers.emplace_back("Authorization", "Bearer " + client.token);
  request.headers.emplace_back("X-Session-Token", client.token);
  request.headers.emplace_back("X-Vory-Client-Version", client.version);
  request.headers.emplace_back("X-Vory-Platform", std::string(api_platform_name()));
  if (!client.device_id.empty()) request.headers.emplace_back("X-Vory-Device-Id", client.device_id);
  request.origin_only_headers.push_back("Authorization");
  request.origin_only_headers.push_back("X-Session-Token");
}

HttpRequest api_request_builder(const ApiClient& client, std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  api_auth_headers(request, client);
  return request;
}

namespace {

constexpr std::size_t kHttpBodyChars = 300;

std::string answering_path(const std::string& url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "/";
  std::string path(parsed->encoded_path());
  return path.empty() ? "/" : path;
}

void set_json_body(HttpRequest& request, std::string text) {
  request.body = std::move(text);
  request.headers.emplace_back("Content-Type", "application/json");
}
void set_json_body(HttpRequest& request, const nlohmann::json& body) { set_json_body(request, json_compact(body)); }
void set_json_body(HttpRequest& request, const nlohmann::ordered_json& body) {
  set_json_body(request, vory::json::dump_compact(body));
}

std::string route_url(const ApiClient& client, const std::optional<std::string>& base, std::string_view route) {
  return (base ? *base : client.endpoints.api_url) + std::string(route);
}

}  // namespace

HttpResponse api_check_response(HttpResponse response) {
  const std::uint16_t s = response.status;
  if (s >= 200 && s <= 299) return response;
  if (s == 404 || s == 405) {
    throw ApiError::missing_route(fmt::format("{} {}", s, answering_path(response.url)));
  }
  if (s == 401) throw ApiError::not_signed_in();
  if (s == 409) throw ApiError::conflict(response.text());
  throw ApiError::http(s, utf8_prefix(response.text(), kHttpBodyChars));
}

namespace {

template <typename J>
asio::awaitable<J> get_json_as(ApiClient client, std::string route) {
  HttpRequest request = api_request_builder(client, "GET", client.endpoints.api_url + route);
  HttpResponse reply = co_await client.http->send(std::move(request));
  HttpResponse response = api_check_response(std::move(reply));
  std::optional<J> value;
  if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
    value = vory::json::try_parse_ordered(response.body);
  } else {
    value = vory::json::try_parse(response.body);
  }
  if (!value) throw ApiError::network("error decoding response body");
  co_return std::move(*value);
}

}  // namespace

asio::awaitable<nlohmann::json> api_get_json(ApiClient client, std::string route) {
  return get_json_as<nlohmann::json>(std::move(client), std::move(route));
}

asio::awaitable<nlohmann::ordered_json> api_get_ordered_json(ApiClient client, std::string route) {
  return get_json_as<nlohmann::ordered_json>(std::move(client), std::move(route));
}

asio::awaitable<nlohmann::json> api_post_json(ApiClient client, std::string method, std::string route,
                                              nlohmann::ordered_json body, std::optional<std::string> base) {
  HttpRequest request = api_request_builder(client, std::move(method), route_url(client, base, route));
  set_json_body(request, body);
  HttpResponse reply = co_await client.http->send(std::move(request));
  HttpResponse response = api_check_response(std::move(reply));
  const std::string text = response.text();
  if (text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return nullptr;
  try {
    co_return vory::json::parse(text);
  } catch (const Error& e) {
    throw ApiError::network(std::string("json: ") + e.what());
  }
}

asio::awaitable<ApiReply> api_send(ApiClient client, std::chrono::milliseconds timeout, std::string method,
                                   std::string route, std::optional<std::string> base,
                                   std::optional<nlohmann::json> body) {
  HttpRequest request = api_request_builder(client, std::move(method), route_url(client, base, route));
  request.headers.emplace_back("Accept", "application/json");
  request.timeout = timeout;
  if (body) set_json_body(request, *body);
  body.reset();  // the request holds the text; the document would double a large body
  HttpResponse response = co_await client.http->send(std::move(request));
  co_return ApiReply{response.status, response.text()};
}

// ---------------------------------------------------------------------------------------------------
// User

nlohmann::ordered_json user_to_json(const User& user) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = user.id ? nlohmann::ordered_json(*user.id) : nlohmann::ordered_json(nullptr);
  out["email"] = user.email ? nlohmann::ordered_json(*user.email) : nlohmann::ordered_json(nullptr);
  out["name"] = user.name ? nlohmann::ordered_json(*user.name) : nlohmann::ordered_json(nullptr);
  for (const auto& [key, value] : user.extra.items()) out[key] = nlohmann::ordered_json(value);
  return out;
}

namespace {

std::string json_type_phrase(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + v.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key, const char* expectation) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    throw ApiError::network(
        fmt::format("user json: invalid type: {}, expected {}", json_type_phrase(*it), expectation));
  }
  return it->get<std::string>();
}

}  // namespace

User user_from_reply(const nlohmann::json& reply) {
  const nlohmann::json* value = &reply;
  if (reply.is_object()) {
    if (auto it = reply.find("data"); it != reply.end()) value = &*it;
  }
  if (value->is_null()) throw ApiError::not_signed_in();
  if (!value->is_object()) {
    throw ApiError::network(fmt::format("user json: invalid type: {}, expected struct User", json_type_phrase(*value)));
  }
  User user;
  if (auto it = value->find("id"); it != value->end() && !it->is_null()) user.id = *it;
  user.email = optional_text(*value, "email", "a string");
  user.name = optional_text(*value, "name", "a string");
  for (const auto& [key, member] : value->items()) {
    if (key != "id" && key != "email" && key != "name") user.extra[key] = member;
  }
  return user;
}

asio::awaitable<User> api_get_user(ApiClient client) {
  HttpRequest request = api_request_builder(client, "GET", client.endpoints.auth_url + "/api/v1/auth/session");
  HttpResponse reply = co_await client.http->send(std::move(request));
  HttpResponse response = api_check_response(std::move(reply));
  auto value = vory::json::parse_or_discarded(response.body);
  if (value.is_discarded()) throw ApiError::network("error decoding response body");
  co_return user_from_reply(value);
}

asio::awaitable<void> api_logout(ApiClient client) {
  HttpRequest request = api_request_builder(client, "POST", client.endpoints.auth_url + "/api/v1/auth/logout");
  HttpResponse reply = co_await client.http->send(std::move(request));
  api_check_response(std::move(reply));
}

// ---------------------------------------------------------------------------------------------------
// Session start

nlohmann::json session_start_body(const std::string& title, const std::optional<std::string>& platform,
                                  const std::optional<std::string>& meeting_url,
                                  const std::optional<std::string>& resume_session_id) {
  nlohmann::json body = nlohmann::json::object();
  body["engine"] = "native";
  body["meeting_url"] = meeting_url ? nlohmann::json(*meeting_url) : nlohmann::json(nullptr);
  body["platform"] = platform ? *platform : std::string("Unknown");
  if (resume_session_id) body["resume_session_id"] = *resume_session_id;
  body["title"] = title;
  return body;
}

namespace {

struct DecodeFailure {};

std::optional<std::string> opt_string(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) throw DecodeFailure{};
  return v->get<std::string>();
}

std::optional<bool> opt_bool(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) throw DecodeFailure{};
  return v->get<bool>();
}

std::optional<std::uint64_t> opt_unsigned(const nlohmann::json* v, std::uint64_t max) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer()) {
    const auto i = v->get<std::int64_t>();
    if (i < 0) throw DecodeFailure{};
    n = static_cast<std::uint64_t>(i);
  } else {
    throw DecodeFailure{};  // fractions and every other type
  }
  if (n > max) throw DecodeFailure{};
  return n;
}

// A member under its snake_case name, else its camelCase name; null when neither is there.
const nlohmann::json* member(const nlohmann::json& object, const char* snake, const char* camel) {
  if (auto it = object.find(snake); it != object.end()) return &*it;
  if (auto it = object.find(camel); it != object.end()) return &*it;
  return nullptr;
}

}  // namespace

SessionStart session_start_from_body(std::string_view body) {
  try {
    const auto value = vory::json::parse(body);  // throws on trailing text too
    std::array<const nlohmann::json*, 6> fields{};
    if (value.is_object()) {
      fields = {member(value, "session_id", "sessionId"),
                member(value, "upload_token", "uploadToken"),
                member(value, "recall_recording_id", "recallRecordingId"),
                member(value, "created", "created"),
                member(value, "next_segment_idx", "nextSegmentIdx"),
                member(value, "offset_ms", "offsetMs")};
    } else if (value.is_array()) {
      if (value.empty() || value.size() > fields.size()) throw DecodeFailure{};
      for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    } else {
      throw DecodeFailure{};
    }
    if (fields[0] == nullptr || !fields[0]->is_string()) throw DecodeFailure{};
    SessionStart out;
    out.session_id = fields[0]->get<std::string>();
    out.upload_token = opt_string(fields[1]);
    out.recall_recording_id = opt_string(fields[2]);
    out.created = opt_bool(fields[3]);
    if (auto n = opt_unsigned(fields[4], 0xFFFFFFFFull)) out.next_segment_idx = static_cast<std::uint32_t>(*n);
    out.offset_ms = opt_unsigned(fields[5], ~0ull);
    return out;
  } catch (const DecodeFailure&) {
    throw ApiError::network("error decoding response body");
  } catch (const Error&) {
    throw ApiError::network("error decoding response body");
  }
}

asio::awaitable<SessionStart> api_start_session(ApiClient client, std::string title,
                                                std::optional<std::string> platform,
                                                std::optional<std::string> meeting_url,
                                                std::optional<std::string> resume_session_id) {
  HttpRequest request =
      api_request_builder(client, "POST", client.endpoints.api_url + "/api/v1/meetings/session/start");
  set_json_body(request, session_start_body(title, platform, meeting_url, resume_session_id));
  HttpResponse reply = co_await client.http->send(std::move(request));
  HttpResponse response = api_check_response(std::move(reply));
  co_return session_start_from_body(response.body);
}

// ---------------------------------------------------------------------------------------------------
// Commands

asio::awaitable<CommandAnswer> api_request_command(std::optional<ApiClient> account, Endpoints endpoints,
                                                   std::string method, std::string base, std::string path,
                                                   std::optional<nlohmann::json> body, BackendCommandRules rules) {
  // The allow-list comes first: a refused request says so whoever is signed in.
  const std::optional<std::string> use = rules.path_allowed(method, base, path);
  if (!use) co_return CommandAnswer::say(std::string(kSentenceNotAllowed));
  if (!account) co_return CommandAnswer::say(std::string(kSentenceSignIn));
  std::optional<std::string> address;
  if (base == "chat") address = endpoints.chat_url;
  if (body && body->is_null()) body.reset();
  ApiReply reply;
  try {
    reply = co_await api_send(*std::move(account), kCommandRequestLimit, *use, std::move(path), std::move(address),
                              std::move(body));
  } catch (const ApiError& e) {
    co_return CommandAnswer::say(rules.error_sentence(e));
  }
  co_return rules.backend_error_text(reply.status, std::move(reply.body));
}

namespace {

bool toolkit_ok(const std::string& toolkit) {
  return !toolkit.empty() && toolkit.size() <= 64 && std::all_of(toolkit.begin(), toolkit.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

asio::awaitable<CommandAnswer> connect_app_command(std::optional<ApiClient> account, Endpoints endpoints,
                                                   std::string app, std::optional<std::string> toolkit,
                                                   BackendCommandRules rules) {
  if (!account) co_return CommandAnswer::say(std::string(kSentenceSignIn));
  std::string redirect = endpoints.web_url;
  while (!redirect.empty() && redirect.back() == '/') redirect.pop_back();
  const std::string chat = endpoints.chat_url;

  std::string path;
  nlohmann::json body = nlohmann::json::object();
  if (app == "gmail" || app == "outlook") {
    path = "/api/v1/integrations/" + std::string(app == "gmail" ? "google" : "microsoft") +
           "/email/start?redirect_uri=" + form_encode(redirect);
  } else if (app == "composio" && toolkit && toolkit_ok(*toolkit)) {
    path = "/api/v1/integrations/composio/" + *toolkit + "/connect";
    body = nlohmann::json{{"popup", false}, {"redirect_base", redirect}};
  } else {
    co_return CommandAnswer::say(std::string(kSentenceNotAllowed));
  }

  ApiReply reply;
  try {
    reply =
        co_await api_send(*std::move(account), kCommandRequestLimit, "POST", std::move(path), chat, std::move(body));
  } catch (const ApiError& e) {
    co_return CommandAnswer::say(rules.error_sentence(e));
  }
  CommandAnswer answer = rules.backend_error_text(reply.status, std::move(reply.body));
  if (!answer.value) co_return answer;
  const nlohmann::json* v = &*answer.value;
  if (v->is_object()) {
    if (auto it = v->find("data"); it != v->end()) v = &*it;
  }
  if (v->is_object()) {
    if (auto it = v->find("already_connected"); it != v->end() && it->is_boolean() && it->get<bool>()) {
      co_return CommandAnswer::json(nlohmann::json{{"already_connected", true}});
    }
    if (auto it = v->find("auth_url");
        it != v->end() && it->is_string() && it->get_ref<const std::string&>().starts_with("https://")) {
      co_return CommandAnswer::json(nlohmann::json{{"auth_url", *it}});
    }
  }
  co_return CommandAnswer::say(std::string(kSentenceNoConnection));
}

}  // namespace vory::core
