#pragma once
// Commands that put text on the clipboard through the program's own writes, which the clipboard
// history does not record.

#include <cstddef>
#include <string>
#include <vector>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

// 2 MiB of UTF-8: more than anything the front end copies on purpose.
inline constexpr std::size_t kCopyTextMaxBytes = 2'097'152;

shell::Response copy_text(const CommandCall& call, std::string text);

void add_clipboard_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
