#pragma once

#include <string_view>

// The shell's own log lines, under the target vory_shell.
namespace vory::shell::detail {

void log_info(std::string_view message);
void log_warn(std::string_view message);
void log_error(std::string_view message);

}  // namespace vory::shell::detail
