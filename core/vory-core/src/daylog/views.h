// What the day-log, history and recent-apps views read and change: one day's text, deleting a day or
// the whole log, the entries of a range of days, the time dictation and recorded meetings saved, and
// the applications used most.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daylog/daylog.h"

namespace vory::core {

class Store;

// The day file's text; empty when it is missing or not UTF-8. Throws vory::Error "not a date: {}".
std::string daylog_get_text(const std::filesystem::path& data_dir, std::string_view date);
// Removes the day's two screen-log files, then the day file, each after marking the day deleted in its
// log (so no writer brings older entries back), then sends the change. Throws vory::Error with
// "not a date: {}" or the system's text.
void daylog_delete_day(const std::filesystem::path& data_dir, std::string_view date, std::int64_t now_ms);
// Removes every screen-log file (the open screen-log entry is dropped and condensing starts from now),
// then every day file, each after marking its whole log cleared; the tally, the capture layer's lock
// and other files stay. Sends one change that names no day. Throws vory::Error with the system's text;
// a screen-log failure leaves the day log untouched.
void daylog_clear_all(const std::filesystem::path& data_dir, std::int64_t now_ms);

// Removes what an interrupted run left in the day-log folder: ".ocr-*" images and "*.md.tmp" files.
void daylog_clean_leftovers(const std::filesystem::path& data_dir);

// Two 10-byte day keys in order, or the error text "not a range: {from}..{to}".
std::optional<std::string> daylog_range_error(std::string_view from, std::string_view to);

// The entries of the 62 newest days of the range, by start. Throws vory::Error for a bad range.
std::vector<DayLogEntry> daylog_stretches(const std::filesystem::path& data_dir, std::string_view from,
                                          std::string_view to);

struct DaySaved {
  std::string date;
  std::uint32_t words = 0;
  std::uint32_t meetings = 0;
  double dictation_min = 0;
  double meeting_min = 0;
  double total_min = 0;
};

// (time of a dictation, its words).
using DictationWords = std::pair<std::int64_t, std::uint32_t>;
std::vector<DaySaved> daylog_saved_stats(const std::filesystem::path& data_dir, std::string_view from,
                                         std::string_view to, const std::vector<DictationWords>& dictations);
// The dictations of the store (at most 100 000, none when the query fails) as pairs.
std::vector<DictationWords> daylog_dictation_words(Store& store);

struct HistoryClearStats {
  std::uint64_t dictations = 0;
  double voice_saved_min = 0;
  std::uint64_t screen_days = 0;
  double screen_saved_min = 0;
};
HistoryClearStats daylog_history_clear_stats(const std::filesystem::path& data_dir, Store& store);
// Every dictation row and its search rows, then the tally. Throws the store's error (the tally stays).
void daylog_voice_history_clear(const std::filesystem::path& data_dir, Store& store);

struct RecentApp {
  std::string name;
  std::optional<std::string> bundle;
  std::int64_t ms = 0;
};
// Answers the lower-cased name when an icon exists for it.
using IconProbe = std::function<std::optional<std::string>(std::string_view name)>;
// The applications of the newest 30 day files by time spent, at most 60, each with a bundle from the
// screen log or an icon. Never fails.
std::vector<RecentApp> daylog_recent_apps_run(const std::filesystem::path& data_dir, const IconProbe& probe);

}  // namespace vory::core
