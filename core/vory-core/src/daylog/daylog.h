// The day log: one markdown file per local day in the data folder's `daylog` folder, the grammar of its
// entry lines, the one rewrite every writer goes through, the deletion marks that keep deleted days
// deleted, and the change channel the front end hears as `daylog:changed`.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vory/base/channel.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

class Store;

inline constexpr std::string_view kDaylogFolder = "daylog";
inline constexpr std::string_view kDaylogTarget = "vory_core::daylog";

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

// The text made safe for one line: double quotes become apostrophes, control characters blanks, white
// space runs one blank with none at the ends; longer than `limit` characters: limit - 1 of them and "…".
std::string text_clean_line(std::string_view text, std::size_t limit);

// A "%Y-%m-%d" key of a real calendar date.
bool is_day_key(std::string_view text);
// The local day key of an instant; empty when it has no calendar date.
std::string daylog_local_day(std::int64_t ms);
// The local day of an instant as days from 1970-01-01: equal numbers for two instants mean equal
// daylog_local_day keys, found without formatting either. Nothing when it has no calendar date.
std::optional<std::int64_t> daylog_local_day_number(std::int64_t ms);
// The local zone's offset from UTC in seconds at an instant (Unix seconds), following a change of the
// zone while the program runs; nothing when the C library cannot convert the instant.
std::optional<long> daylog_utc_offset_at(std::int64_t secs);
// The monotonic milliseconds by which the zone file is looked at again (every 100 ms); a test passes its own
// clock, nullptr restores the system's.
void daylog_set_zone_look_clock(std::int64_t (*now_ms)());
// "%H:%M" local time; "00:00" when the instant has no calendar date.
std::string daylog_local_hhmm(std::int64_t ms);
// The day file of a day key, or the error text "not a date: {day}".
std::optional<std::filesystem::path> daylog_day_path(const std::filesystem::path& data_dir, std::string_view day,
                                                     std::string* error = nullptr);
// The local instant of "HH:MM" on the day; nothing for a bad time or day, or a local time that does
// not exist (the earlier instant when it occurs twice).
std::optional<std::int64_t> daylog_parse_hhmm(std::string_view day, std::string_view hhmm);
// The local midnight that starts the day (the earlier one when it occurs twice), or nothing when it
// does not occur.
std::optional<std::int64_t> daylog_local_midnight(std::string_view day);

// One entry line (no line feed).
std::string daylog_format_entry(std::int64_t start_ms, std::int64_t end_ms, std::string_view label,
                                const std::vector<std::string>& titles, const std::optional<std::string>& detail);
// One entry line of the day, or nothing for any other line.
std::optional<DayLogEntry> daylog_parse_line(std::string_view day, std::string_view line);
// The lines of a file text (split on line feeds, one trailing carriage return dropped from each).
std::vector<std::string> daylog_split_lines(std::string_view text);
// The day's entries sorted by start (stable); empty for a bad key or an unreadable file.
std::vector<DayLogEntry> daylog_read_day(const std::filesystem::path& data_dir, std::string_view day);
// The day files (key and size), newest first; empty when the folder is missing or cannot be listed.
std::vector<std::pair<std::string, std::uint64_t>> daylog_list_days(const std::filesystem::path& data_dir);
// Like daylog_list_days, but nothing (instead of an empty list) when the folder exists and cannot be
// listed; `error` then holds the system's text.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> daylog_list_days_checked(
    const std::filesystem::path& data_dir, std::string& error);

// ---- deletion marks and the change channel ----

// The marks of deleted days and of cleared logs, and the mutex every day-file rewrite holds.
struct DaylogMarks {
  Mutex mutex;
  std::map<std::string, std::int64_t, std::less<>> marks VORY_GUARDED_BY(mutex);
};
DaylogMarks& daylog_marks();
std::string daylog_day_mark_key(const std::filesystem::path& data_dir, std::string_view day);
std::string daylog_clear_mark_key(const std::filesystem::path& data_dir);

// A day key when one day changed, nothing when the whole log was cleared. Capacity 32.
using DaylogChange = std::optional<std::string>;
BroadcastSender<DaylogChange>& daylog_change_channel();
void daylog_notify_changed(std::string_view day);

// ---- the rewrite ----

enum class DaylogWrite : std::uint8_t { written, skipped };
// Writes `line` into the day file of `start_ms`'s local day, in start order, after dropping the entries
// `drop` names. Under the marks' mutex; an entry that started before a mark of its day or of the whole
// log is not written (skipped). A day file that is not UTF-8 is renamed aside to
// "{day}.md.unreadable-{ms}" and a new one started; one that cannot be read fails the write. The change
// notice follows a successful rename. Throws vory::Error with the failure's text.
DaylogWrite daylog_write_line(const std::filesystem::path& data_dir, std::int64_t start_ms, std::string_view line,
                              const std::function<bool(const DayLogEntry&)>& drop = {},
                              std::optional<std::int64_t> now_ms = std::nullopt);

// The preference `screen_activity` of the stored settings (true when unset or unreadable).
bool daylog_screen_activity_enabled(Store& store);

// ---- writers ----

// The meeting's line in the day file of its start, merged with a line of the same title (case and
// surrounding blanks aside) starting at most three minutes apart. Nothing while `screen_activity` is off.
// Failures are logged ("daylog: meeting line: …"), never thrown.
void daylog_write_meeting(const std::filesystem::path& data_dir, Store& store, std::string_view title,
                          std::int64_t start_ms, std::int64_t end_ms, const std::vector<std::string>& participants,
                          const std::vector<std::string>& decisions);
// The detail of a meeting line: "with …" and "decided: …", joined with "; "; nothing when both are empty.
std::optional<std::string> daylog_meeting_detail(const std::vector<std::string>& participants,
                                                 const std::vector<std::string>& decisions);

// A dictation's one-time line ("Dictation", the text to 60 characters, "in {app}" to 30). Nothing when the
// day log is off or the text is blank; an app that the privacy list excludes (for a reason other than
// "self") writes nothing. Failures are logged ("daylog: dictation line: …"), never thrown.
void daylog_write_dictation(const std::filesystem::path& data_dir, Store& store, std::int64_t at_ms,
                            std::string_view text, std::optional<std::string_view> app_name, std::uint32_t own_pid);

// ---- the dictated-words tally (.dictated.json) ----

inline constexpr std::string_view kDictatedFile = ".dictated.json";
inline constexpr std::size_t kDictatedDays = 366;
// The number of maximal runs of characters that are not Unicode white space.
std::uint32_t dictated_words(std::string_view text);
// The tally by day; empty when the file is missing, unreadable or not the expected JSON.
std::map<std::string, std::uint32_t> daylog_dictated_counts(const std::filesystem::path& data_dir);
// Adds the text's words to the day of `at_ms` (nothing when it has none). A tally that exists but
// cannot be read is left alone (logged). A failed write is logged.
void daylog_dictated_add(const std::filesystem::path& data_dir, std::int64_t at_ms, std::string_view text);
// Removes the tally under its mutex; failures are ignored.
void daylog_dictated_remove(const std::filesystem::path& data_dir);

}  // namespace vory::core
