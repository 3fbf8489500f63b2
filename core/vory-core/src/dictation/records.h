#pragma once
// What a finished dictation leaves behind: the day's dictated-word total in the day-log folder, a line
// in the day log (through the day log's writer, once one is installed), the history row with its search
// row and the 7-day retention of both, and the "Copied" card when the text only reached the clipboard.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vory::core {

class Store;
class Runtime;

inline constexpr std::string_view kDictatedFileName = ".dictated.json";
inline constexpr std::size_t kDictatedDaysKept = 366;
inline constexpr std::int64_t kDictationRetentionMs = 604'800'000;
inline constexpr std::string_view kCopiedCardPrefix = "dictation-copied::";

// Serialises every writer of .dictated.json (the dictation records and the voice-history clearing).
std::mutex& dictated_words_mutex();
std::filesystem::path dictated_words_path(const std::filesystem::path& data_dir);
// The local calendar day "%Y-%m-%d" of Unix milliseconds.
std::string dictation_local_day(std::int64_t at_ms);
// The file's map; nothing when it exists but cannot be read (an absent or invalid file is empty).
std::optional<std::map<std::string, std::uint32_t>> dictated_words_read(const std::filesystem::path& data_dir);
// Adds the words to the day of at_ms; failures are ignored, and a file that exists but cannot be read
// is left alone rather than replaced.
void dictated_words_add(const std::filesystem::path& data_dir, std::int64_t at_ms, std::size_t words);

struct DictationHistoryRow {
  std::string raw;
  std::string cleaned;
  std::optional<std::string> app;
  std::string lang;
  std::string route;
  std::string outcome;
  std::int64_t keyup_to_text_ms = 0;
  std::int64_t total_ms = 0;
  std::int64_t at_ms = 0;
};
// The history row, its search row and the retention; the first failing statement ends it silently.
void dictation_store_history(Store& store, const DictationHistoryRow& row);

// The day log's side of a dictation: the cleaned text, the frontmost application when known, the time.
// The day log cuts the texts, applies its privacy exclusion list and writes the line.
struct DictationDaylogLine {
  std::filesystem::path data_dir;
  std::string text;
  std::optional<std::string> app;
  std::int64_t at_ms = 0;
};
using DictationDaylogWriter = std::function<void(const DictationDaylogLine&)>;
// Installed by the day log when it starts; until then no line is written.
void dictation_set_daylog_writer(DictationDaylogWriter writer);
DictationDaylogWriter dictation_daylog_writer();

// The four records in their order.
void dictation_record(Runtime& runtime, const DictationHistoryRow& row, bool screen_activity);

}  // namespace vory::core
