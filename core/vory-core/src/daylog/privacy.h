// Which windows the day log, the screen log, dictation and the assistant may look at, and how a window's
// title becomes the day log's label and title.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vory::core {

struct Prefs;

struct FrontmostWindow {
  std::string app_id;
  std::string app_name;
  std::optional<std::string> title;
  std::optional<std::uint32_t> pid;
};

struct ExclusionVerdict {
  // Empty when the window is included; else "unknown", "self", "password-manager", "excluded" or
  // "private-window".
  std::string reason;
  bool media = false;  // an included window of a video or music service
  bool excluded() const { return !reason.empty(); }
};

// Trimmed of Unicode white space and Unicode lower-cased.
std::string daylog_normalise(std::string_view text);

// (`screen_activity`, `screen_activity_excluded`) of the settings' JSON form.
std::pair<bool, std::vector<std::string>> daylog_screen_settings(const Prefs& prefs);

ExclusionVerdict daylog_excluded_apps(const FrontmostWindow& window, const std::vector<std::string>& excluded,
                                      std::uint32_t own_pid);

bool daylog_is_browser(const FrontmostWindow& window);
// The page or document (first piece) and the site (last piece that is not the browser or app itself).
std::pair<std::string, std::optional<std::string>> daylog_split_title(std::string_view title,
                                                                      std::string_view app_name);
// (label at most 40 characters, title at most 80, possibly empty).
std::pair<std::string, std::string> daylog_clean_window_title(const FrontmostWindow& window);

}  // namespace vory::core
