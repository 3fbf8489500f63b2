#pragma once
// The backend addresses of a run: the build's own, replaced by the VORY_* variables of the environment.

#include <optional>
#include <string>
#include <string_view>

#include "net/api.h"

namespace vory::core {

// The build's own addresses; a build without them falls back to the local development defaults.
struct EndpointBuiltins {
  std::optional<std::string> api_url;
  std::optional<std::string> web_url;
  std::optional<std::string> stream_url;
  std::optional<std::string> auth_url;
};

inline constexpr std::string_view kFallbackApiUrl = "http://localhost:8000";
inline constexpr std::string_view kMeetingStreamPath = "/api/v1/meetings/stream";

// Settles the five addresses from VORY_API_URL, VORY_WEB_URL, VORY_CHAT_API_URL, VORY_STREAM_URL and
// VORY_AUTH_URL, the built-in values and the fallbacks; no address ends with "/".
Endpoints endpoints_from_env(const EndpointBuiltins& builtins);
// "https://" -> "wss://", "http://" -> "ws://", then the meeting-stream path.
std::string derived_stream_url(std::string_view api_url);
// Endpoints { api_url: "…", stream_url: "…", web_url: "…", auth_url: "…", chat_url: "…" }
std::string endpoints_debug(const Endpoints& endpoints);

}  // namespace vory::core
