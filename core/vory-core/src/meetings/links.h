// Meeting links: which texts are links to a meeting, which platform a link belongs to, when two links
// are the same meeting, and how a platform is named to the user. Pure functions; none keeps state or
// throws, whatever the text (empty, huge, not UTF-8).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vory::core {

// The public host of Google Meet, also used to build the link of a meeting code.
inline constexpr std::string_view kGoogleMeetHost = "meet.google.com";

// Opens up to three layers of redirect wrappers (Google's search redirect `q`, Outlook safe links
// `url`); the text itself when there is nothing to open.
std::string meeting_link_unwrap(std::string_view text);
// The trimmed and unwrapped text (as written, not re-serialised) when it is an https link on a meeting
// host or one of its subdomains.
std::optional<std::string> meeting_link_parse(std::string_view text);
// "Zoom", "Meet", "Teams" or "Webex" for a link (any scheme) on those services' hosts.
std::optional<std::string> meeting_platform_from_url(std::string_view text);
// The platform (or nothing) followed by the link's path as a browser serialises it, trailing '/'
// removed and ASCII lower-cased; none for no meeting link or an empty path.
std::optional<std::string> meeting_link_key(std::string_view text);
// Both present, both with a key, and the keys equal.
bool meeting_links_equal(const std::optional<std::string>& a, const std::optional<std::string>& b);
// Trimmed; "Teams" → "Microsoft Teams", "Meet" → "Google Meet"; anything else unchanged.
std::string meeting_platform_display_name(std::string_view platform);

}  // namespace vory::core
