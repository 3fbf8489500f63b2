#pragma once
// The shell's own commands: `log` from the pages, `quit_app`, the placement question (which matters
// only where programs can run from a translocated copy), `whats_new_show`, the autostart setting and
// the icons of other programs.

#include <cstddef>
#include <string>
#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

// A page's log message is kept to one line of at most this many bytes.
inline constexpr std::size_t kPageLogMaxBytes = 2000;
inline constexpr std::string_view kOnlyOnMacos = "Only needed on macOS";

// The message as it is written: line breaks and other control characters escaped (so a page cannot
// make a line that looks like another module's), cut at kPageLogMaxBytes on a character boundary with
// "…" and the number of bytes left out.
std::string page_log_text(std::string_view msg);

Json log_command(const CommandCall& call, std::string msg);
Json quit_app(const CommandCall& call);
Json app_placement(const CommandCall& call);
asio::awaitable<shell::Response> move_to_applications(const CommandCall& call);
shell::Response whats_new_show(const CommandCall& call, Core& core);
shell::Response autostart_status(const CommandCall& call);
shell::Response autostart_set(const CommandCall& call, Core& core, bool enabled);
// The icon of a program as a PNG data URL, or null; looked up on the blocking pool.
asio::awaitable<shell::Response> app_icon(const CommandCall& call, std::string name, std::optional<std::string> bundle);

void add_shell_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
