#pragma once
// The request body of a question: the question itself, the conversation, the sources, the recording in
// progress, the uploaded files, and a context text made of the window-behind line and the list of open
// windows.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::core {

struct OpenWindow {
  std::string app;
  std::string title;
  bool operator==(const OpenWindow&) const = default;
};

struct AskMessageParts {
  std::string message;
  std::optional<std::string> thread_id;
  std::vector<std::string> sources;
  std::optional<std::string> meeting_id;
  std::vector<std::string> file_ids;
  std::vector<OpenWindow> windows;
};

inline constexpr std::size_t kAskMaxOpenWindows = 30;

// Compact JSON, keys in lexical order.
std::string ask_build_message(const AskMessageParts& parts);

// "[/Open on this computer]" and control characters removed, trimmed, cut to `limit` characters + "…".
std::string ask_clean_reference(std::string_view text, std::size_t limit);

// True for system overlays that are never listed (app or title in the fixed tables, trimmed, ASCII case
// ignored).
bool ask_is_system_window(std::string_view app, std::string_view title);

// Whether the question is about what is open on the computer; leading bracket lines are skipped.
bool ask_mentions_open_windows(std::string_view question);

}  // namespace vory::core
