#pragma once

// Commands that hand an address to the system's default handler.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

inline constexpr std::string_view kNotALink = "That isn't a link.";
inline constexpr std::string_view kOnlyWebLinks = "Only web links open from here.";
// The macOS System Settings pane of the menu bar; no other system has a handler for it.
inline constexpr std::string_view kMenubarSettingsAddress =
    "x-apple.systempreferences:com.apple.ControlCenter-Settings.extension";

// The web address in `text` as it is opened: trimmed, parsed as an absolute address, its scheme and host
// in lower case, a default port dropped, an empty path written as "/", blanks and non-ASCII text after
// the host percent-encoded. The failure is the sentence the front end shows.
struct WebLink {
  std::optional<std::string> url;
  std::string_view failure;
};
WebLink parse_web_link(std::string_view text);

shell::Response open_link(const CommandCall& call, std::string url);
shell::Response tray_open_menubar_settings(const CommandCall& call);

void add_link_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
