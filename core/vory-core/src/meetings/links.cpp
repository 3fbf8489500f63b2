#include "meetings/links.h"

#include <array>
#include <vector>

#include "meetings/whatwg_url.h"
#include "net/api.h"
#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace {

struct HostRow {
  std::string_view host;
  std::optional<std::string_view> platform;
};

// Tested in this order; a host matches itself and any of its subdomains.
constexpr std::array<HostRow, 14> kMeetingHosts = {{
    {kGoogleMeetHost, "Meet"},
    {"teams.microsoft.com", "Teams"},
    {"teams.live.com", "Teams"},
    {"zoom.us", "Zoom"},
    {"zoom.com", "Zoom"},
    {"zoomgov.com", "Zoom"},
    {"webex.com", "Webex"},
    {"meet.jit.si", std::nullopt},
    {"whereby.com", std::nullopt},
    {"gotomeeting.com", std::nullopt},
    {"goto.com", std::nullopt},
    {"chime.aws", std::nullopt},
    {"bluejeans.com", std::nullopt},
    {"8x8.vc", std::nullopt},
}};

// The platform hosts in the order the platform is looked up: Zoom first, then Meet, Teams, Webex.
constexpr std::array<std::size_t, 7> kPlatformOrder = {3, 4, 5, 0, 1, 2, 6};

constexpr std::string_view kGoogleSearchHost = "google.com";
constexpr std::string_view kSafeLinksSuffix = ".safelinks.protection.outlook.com";
// Layers of redirect wrappers opened at most; a fourth stays wrapped.
constexpr int kMaxUnwrapLayers = 3;

bool host_matches(std::string_view host, std::string_view row) {
  if (host == row) return true;
  return host.size() > row.size() && host.ends_with(row) && host[host.size() - row.size() - 1] == '.';
}

using ParsedLink = WhatwgUrl;

// A link as the browser that opens it reads it; one without a host is none.
std::optional<ParsedLink> parse_link(std::string_view text) {
  std::optional<WhatwgUrl> url = whatwg_url_parse(text);
  if (!url || url->host.empty()) return std::nullopt;
  return url;
}

// application/x-www-form-urlencoded, invalid UTF-8 in the result replaced.
std::string form_decode(std::string_view text) { return utf8::make_valid(form_urldecode(text)); }

std::optional<std::string> query_value(std::string_view query, std::string_view wanted) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (form_decode(name) == wanted) return form_decode(value);
  }
  return std::nullopt;
}

}  // namespace

std::string meeting_link_unwrap(std::string_view text) {
  std::string current(text);
  for (int layer = 0; layer < kMaxUnwrapLayers; ++layer) {
    const std::optional<ParsedLink> link = parse_link(current);
    if (!link) break;
    std::string_view wanted;
    if (link->host == kGoogleSearchHost || link->host == "www." + std::string(kGoogleSearchHost)) {
      wanted = "q";
    } else if (link->host.ends_with(kSafeLinksSuffix)) {
      wanted = "url";
    } else {
      break;
    }
    if (!link->query) break;
    std::optional<std::string> target = query_value(*link->query, wanted);
    if (!target) break;
    current = std::move(*target);
  }
  return current;
}

std::optional<std::string> meeting_link_parse(std::string_view text) {
  // A wrapped link can come out with the blank a '+' stood for; the browser drops it, and so does the answer,
  // so a link read again is itself.
  std::string unwrapped(trim_unicode(meeting_link_unwrap(trim_unicode(text))));
  const std::optional<ParsedLink> link = parse_link(unwrapped);
  if (!link || link->scheme != "https") return std::nullopt;
  for (const HostRow& row : kMeetingHosts) {
    if (host_matches(link->host, row.host)) return unwrapped;
  }
  return std::nullopt;
}

std::optional<std::string> meeting_platform_from_url(std::string_view text) {
  const std::optional<ParsedLink> link = parse_link(meeting_link_unwrap(text));
  if (!link) return std::nullopt;
  for (std::size_t row : kPlatformOrder) {
    if (host_matches(link->host, kMeetingHosts[row].host)) return std::string(*kMeetingHosts[row].platform);
  }
  return std::nullopt;
}

std::optional<std::string> meeting_link_key(std::string_view text) {
  const std::optional<std::string> meeting = meeting_link_parse(text);
  if (!meeting) return std::nullopt;
  const std::optional<ParsedLink> link = parse_link(*meeting);
  if (!link) return std::nullopt;
  std::string path = link->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) return std::nullopt;
  return meeting_platform_from_url(*meeting).value_or("") + ascii_lower(path);
}

bool meeting_links_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return false;
  const std::optional<std::string> ka = meeting_link_key(*a);
  if (!ka) return false;
  const std::optional<std::string> kb = meeting_link_key(*b);
  return kb && *ka == *kb;
}

std::string meeting_platform_display_name(std::string_view platform) {
  const std::string t(trim_unicode(platform));
  if (t == "Teams") return "Microsoft Teams";
  if (t == "Meet") return "Google Meet";
  return t;
}

}  // namespace vory::core
