#pragma once

// The narrow door through which the front end reaches the backend with the user's credentials: a
// request passes only when its method, its base and its path pass a fixed list of routes.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

namespace vory::desktop {

inline constexpr std::string_view kRequestNotAllowed = "That request isn't allowed.";
inline constexpr std::size_t kRequestPathMaxBytes = 2048;

// The backend address a request goes to: the API itself, or the chat service.
inline constexpr std::string_view kBaseApi = "api";
inline constexpr std::string_view kBaseChat = "chat";

struct ApiRoute {
  std::string_view base;
  std::string_view prefix;
};

// A request matches when any row matches; rows carry no method.
inline constexpr std::array<ApiRoute, 27> api_request_routes{{
    {kBaseApi, "/api/v1/calendar/upcoming"},
    {kBaseApi, "/api/v1/intelligence/"},
    {kBaseChat, "/api/v1/inbox/"},
    {kBaseChat, "/api/v1/email-archive/"},
    {kBaseChat, "/api/v1/email/send"},
    {kBaseChat, "/api/v1/email/forward"},
    {kBaseChat, "/api/v1/compose/compose"},
    {kBaseChat, "/api/v1/drafts/"},
    {kBaseChat, "/api/v1/sent/"},
    {kBaseChat, "/api/v1/mark-read/"},
    {kBaseChat, "/api/v1/threads/"},
    {kBaseChat, "/api/v1/archive/"},
    {kBaseChat, "/api/v1/contacts/autocomplete"},
    {kBaseChat, "/api/v1/aurinko/calendar/"},
    {kBaseChat, "/api/v1/tasks/"},
    {kBaseChat, "/api/v1/notifications"},
    {kBaseChat, "/api/v1/pulse/"},
    {kBaseChat, "/api/v1/chat/desktop/suggestions/"},
    {kBaseChat, "/api/v1/chat/mentions/search"},
    {kBaseChat, "/api/v1/chat/threads"},
    {kBaseChat, "/api/v1/integrations/composio/status"},
    {kBaseChat, "/api/v1/integrations/composio/catalog"},
    {kBaseChat, "/api/v1/integrations/composio/toolkits"},
    {kBaseChat, "/api/v1/integrations/email/status"},
    {kBaseChat, "/api/v1/chat/email/draft-reply"},
    {kBaseChat, "/api/v1/chat/bug-report"},
    {kBaseChat, "/api/v1/chat/task-agent/"},
}};

// The method to send (upper case), or the refusal sentence. Which check refused is not told: the page
// learns nothing about the list by probing it.
struct RequestCheck {
  std::variant<std::string, std::string_view> result;  // the method, or kRequestNotAllowed
  bool allowed() const { return result.index() == 0; }
  const std::string& method() const { return std::get<0>(result); }
  std::string_view refusal() const { return std::get<1>(result); }
};
RequestCheck api_request_path_allowed(std::string_view method, std::string_view base, std::string_view path);

// `route` is the path without its query.
bool api_request_route_listed(std::string_view base, std::string_view route);
// POST on chat to /api/v1/integrations/composio/<identifier>/disconnect; `method` already upper case.
bool api_request_disconnect_allowed(std::string_view method, std::string_view base, std::string_view route);

}  // namespace vory::desktop
