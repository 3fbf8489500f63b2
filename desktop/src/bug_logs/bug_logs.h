#pragma once
// The recent warnings and errors of the program's own log for a bug report, scrubbed of user names,
// personal addresses and secret-looking values, within a byte budget.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

inline constexpr std::uint64_t kBugLogsBudget = 32'768;
inline constexpr std::uint64_t kBugLogsReadWindow = 524'288;
inline constexpr std::size_t kBugLogsLineChars = 300;
inline constexpr std::size_t kBugLogsMostLines = 200;

// One kept line with personal data taken out. `home`: the home folder, used when longer than one byte.
std::string bug_scrub_line(std::string_view line, std::string_view home);

// The newest "*.log" of the folder, its kept lines scrubbed and fitted into the budget (newest first),
// joined by line feeds; empty on any failure.
std::string bug_report_logs_collect(const std::filesystem::path& log_dir, std::uint64_t budget, std::string_view home);

// HOME, else USERPROFILE (either only when valid UTF-8); empty when neither is usable.
std::string bug_home_folder();

void add_bug_logs_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
