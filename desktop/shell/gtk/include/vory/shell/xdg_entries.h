#pragma once
// The program's entries in the freedesktop.org desktop: the handler of its URL scheme (a desktop entry
// under $XDG_DATA_HOME/applications made the default for x-scheme-handler/<scheme> in
// $XDG_CONFIG_HOME/mimeapps.list) and the start at sign-in (an entry under $XDG_CONFIG_HOME/autostart).

#include <filesystem>
#include <string>
#include <string_view>

#include "vory/shell/outcome.h"

namespace vory::shell {

// A link as it may be logged: cut at its first "?" or "#", which may carry a token.
std::string link_for_log(std::string_view link);
// Whether `text` begins with "<scheme>:" exactly (case matters).
bool is_program_link(std::string_view text, std::string_view scheme);

// One argument of an Exec line, quoted and escaped as the Desktop Entry rules ask.
std::string desktop_exec_argument(std::string_view arg);

struct DesktopIdentity {
  std::string identifier;  // names the entry files: <identifier>.desktop
  std::string name;        // shown to the user
  std::filesystem::path executable;
};

std::string scheme_handler_entry(const DesktopIdentity& id, std::string_view scheme);
std::string autostart_entry(const DesktopIdentity& id, std::string_view argument);

// Writes the scheme handler's entry and makes it the default handler of the scheme for this user.
Outcome register_scheme_handler(const DesktopIdentity& id, std::string_view scheme,
                                const std::filesystem::path& data_home, const std::filesystem::path& config_home);

// The start at sign-in with one argument ("--autostart").
class XdgAutostart {
 public:
  XdgAutostart(DesktopIdentity id, std::filesystem::path config_home, std::string argument);
  Outcome enable();
  Outcome disable();
  // True when the entry exists and is not switched off (Hidden=true, X-GNOME-Autostart-enabled=false).
  bool is_enabled() const;
  std::filesystem::path entry_path() const;

 private:
  DesktopIdentity id_;
  std::filesystem::path config_home_;
  std::string argument_;
};

// Replaces a file by a new one through a temporary file and a rename.
Outcome write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace vory::shell
