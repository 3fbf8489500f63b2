#include "commands/allow_list.h"

#include <optional>

#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::string_view kDisconnectHead = "/api/v1/integrations/composio/";
constexpr std::string_view kDisconnectTail = "/disconnect";
constexpr std::size_t kDisconnectIdMax = 64;

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Control characters and white space would change how the request line is read further along; text
// that is not UTF-8 at all is refused for the same reason.
bool has_control_or_space(std::string_view path) {
  for (std::size_t pos = 0; pos < path.size();) {
    std::optional<char32_t> c = utf8::decode_at(path, pos);
    if (!c || is_control(*c) || utf8::is_white_space(*c)) return true;
  }
  return false;
}

bool id_char_ok(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

bool api_request_route_listed(std::string_view base, std::string_view route) {
  for (const ApiRoute& row : api_request_routes) {
    if (row.base != base) continue;
    const std::string_view prefix = row.prefix;
    if (prefix.ends_with('/')) {
      if (route == prefix.substr(0, prefix.size() - 1) || route.starts_with(prefix)) return true;
    } else {
      if (route == prefix) return true;
      if (route.size() > prefix.size() && route.starts_with(prefix) && route[prefix.size()] == '/') return true;
    }
  }
  return false;
}

bool api_request_disconnect_allowed(std::string_view method, std::string_view base, std::string_view route) {
  if (method != "POST" || base != kBaseChat) return false;
  const std::size_t min = kDisconnectHead.size() + 1 + kDisconnectTail.size();
  const std::size_t max = kDisconnectHead.size() + kDisconnectIdMax + kDisconnectTail.size();
  if (route.size() < min || route.size() > max) return false;
  if (!route.starts_with(kDisconnectHead) || !route.ends_with(kDisconnectTail)) return false;
  const std::string_view id =
      route.substr(kDisconnectHead.size(), route.size() - kDisconnectHead.size() - kDisconnectTail.size());
  for (char c : id)
    if (!id_char_ok(c)) return false;
  return true;
}

RequestCheck api_request_path_allowed(std::string_view method, std::string_view base, std::string_view path) {
  const RequestCheck refused{kRequestNotAllowed};
  std::string upper = ascii_upper(method);
  bool known = false;
  for (std::string_view m : kMethods) known |= (upper == m);
  if (!known) return refused;
  if (base != kBaseApi && base != kBaseChat) return refused;
  if (path.empty() || path.front() != '/') return refused;
  if (path.find("..") != std::string_view::npos || path.find("//") != std::string_view::npos ||
      path.find_first_of("\\#@") != std::string_view::npos)
    return refused;
  if (has_control_or_space(path)) return refused;
  const std::string lower = vory::ascii_lower(path);
  for (std::string_view escape : {"%2e", "%2f", "%5c", "%00"})
    if (lower.find(escape) != std::string::npos) return refused;
  if (path.size() > kRequestPathMaxBytes) return refused;
  const std::string_view route = path.substr(0, path.find('?'));
  if (!api_request_route_listed(base, route) && !api_request_disconnect_allowed(upper, base, route)) return refused;
  return RequestCheck{std::move(upper)};
}

}  // namespace vory::desktop
