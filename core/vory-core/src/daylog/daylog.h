// The readers of the day log's markdown files that other features use: the list of day files and the
// entries of one day.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vory::core {

inline constexpr std::string_view kDaylogFolder = "daylog";

enum class DayLogKind : std::uint8_t { screen = 0, meeting = 1, dictation = 2 };

struct DayLogEntry {
  std::string date;
  std::string label;
  std::string title;
  std::vector<std::string> titles;
  std::optional<std::string> detail;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  DayLogKind kind = DayLogKind::screen;
};

// A "%Y-%m-%d" key of a real calendar date.
bool is_day_key(std::string_view text);
// The local instant of "HH:MM" on the day; nothing for a bad time or day, or a local time that does
// not exist (the earlier instant when it occurs twice).
std::optional<std::int64_t> daylog_parse_hhmm(std::string_view day, std::string_view hhmm);
// One entry line of the day, or nothing for any other line.
std::optional<DayLogEntry> daylog_parse_line(std::string_view day, std::string_view line);
// The day's entries sorted by start (stable); empty for a bad key or an unreadable file.
std::vector<DayLogEntry> daylog_read_day(const std::filesystem::path& data_dir, std::string_view day);
// The day files (key and size), newest first; empty when the folder is missing.
std::vector<std::pair<std::string, std::uint64_t>> daylog_list_days(const std::filesystem::path& data_dir);

}  // namespace vory::core
