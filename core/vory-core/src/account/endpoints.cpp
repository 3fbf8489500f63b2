#include "endpoints.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/api.h"
#include "vory/base/env.h"

namespace vory::core {

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return std::string_view(*v);
}

}  // namespace

std::string derived_stream_url(std::string_view api_url) {
  std::string url = replace_all(std::string(api_url), "https://", "wss://");
  url = replace_all(std::move(url), "http://", "ws://");
  return url + std::string(kMeetingStreamPath);
}

Endpoints endpoints_from_env(const EndpointBuiltins& builtins) {
  Endpoints e;
  e.api_url = env_or_default("VORY_API_URL", view(builtins.api_url), kFallbackApiUrl);
  const std::string derived = derived_stream_url(e.api_url);
  e.web_url = env_or_default("VORY_WEB_URL", view(builtins.web_url), builtins.web_url.value_or(""));
  e.chat_url = env_or_default("VORY_CHAT_API_URL", std::nullopt, e.web_url);
  e.stream_url = env_or_default("VORY_STREAM_URL", view(builtins.stream_url), derived);
  e.auth_url = env_or_default("VORY_AUTH_URL", view(builtins.auth_url), e.api_url);
  return e;
}

std::string endpoints_debug(const Endpoints& e) {
  auto q = [](const std::string& s) { return nlohmann::json(s).dump(); };
  return fmt::format("Endpoints {{ api_url: {}, stream_url: {}, web_url: {}, auth_url: {}, chat_url: {} }}",
                     q(e.api_url), q(e.stream_url), q(e.web_url), q(e.auth_url), q(e.chat_url));
}

}  // namespace vory::core
