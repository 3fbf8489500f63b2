// Which window shows the meeting and whether somebody in it shares a screen or presents, from the
// meeting's app label and the windows' process names and titles alone. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vory/platform/capture.h"

namespace vory::core {

// One row of the app table: identifier prefixes of other systems (byte prefixes) and process names
// (compared ignoring ASCII case).
struct AppWindows {
  std::string_view label;
  std::vector<std::string_view> prefixes;
  std::vector<std::string_view> processes;
};
const std::vector<AppWindows>& app_window_table();

// The windows of the list whose process belongs to the row, in list order.
std::vector<platform::CaptureWindow> windows_of_app(const std::vector<platform::CaptureWindow>& windows,
                                                    const AppWindows& row);
bool is_meeting_title(std::string_view title);
// `label` compared ignoring ASCII case.
bool share_in_titles(std::string_view label, const std::vector<std::string>& titles);

struct WindowChoice {
  std::optional<platform::CaptureWindow> chosen;
  std::vector<platform::CaptureWindow> candidates;  // the app's windows before the size filter
};
// `windows` front to back.
WindowChoice choose_meeting_window(std::string_view label, const std::vector<platform::CaptureWindow>& windows);

}  // namespace vory::core
