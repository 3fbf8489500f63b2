#pragma once
// What a finished dictation leaves behind: the day's dictated-word total and its line in the day log
// (both written by the day log), the history row with its search row and the 7-day retention of both,
// and the "Copied" card when the text only reached the clipboard.

#include <cstdint>
#include <optional>
#include <string>

namespace vory::core {

class Store;
class Runtime;

inline constexpr std::int64_t kDictationRetentionMs = 604'800'000;
inline constexpr std::string_view kCopiedCardPrefix = "dictation-copied::";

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

// The four records in their order: the day's dictated words, the day-log line, the history rows and,
// when the text only reached the clipboard, the "Copied" card.
void dictation_record(Runtime& runtime, const DictationHistoryRow& row, std::uint32_t own_pid);

}  // namespace vory::core
