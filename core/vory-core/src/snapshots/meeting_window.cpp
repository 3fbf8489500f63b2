#include "snapshots/meeting_window.h"

#include "search/search.h"
#include "text/text.h"

namespace vory::core {

namespace {

constexpr double kMinWidth = 320;
constexpr double kMinHeight = 200;

const std::vector<std::string_view> kMeetingTitleMarkers = {"meet -", "meet \u2013", "google meet", "zoom",
                                                            "teams",  "webex",       "whereby",     "jitsi"};

struct ShareRow {
  std::string_view label;
  std::vector<std::string_view> markers;
};

const std::vector<ShareRow>& share_markers() {
  static const std::vector<ShareRow> rows = [] {
    const std::vector<std::string_view> browser = {"is presenting", "(presenting)", "presentation"};
    std::vector<ShareRow> r = {
        {"Zoom", {"'s screen", "\u2019s screen", "screen share", "is sharing", "screen sharing"}},
        {"Teams", {"is presenting", "is sharing", "sharing content", "'s screen", "\u2019s screen"}},
        {"Webex", {"is sharing", "sharing content", "shared content"}},
        {"Slack", {"is sharing", "'s screen", "\u2019s screen"}},
        {"FaceTime", {"shareplay", "screen sharing"}},
        {"Discord", {"is streaming", "'s screen", "\u2019s screen"}},
    };
    for (std::string_view b : {"Chrome", "Edge", "Safari", "Firefox", "Arc", "Brave"}) r.push_back({b, browser});
    return r;
  }();
  return rows;
}

bool contains_any(const std::string& lowered, const std::vector<std::string_view>& markers) {
  for (std::string_view m : markers) {
    if (lowered.find(m) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The Linux image names follow each row's own names, so a Windows name still matches first.
const std::vector<AppWindows>& app_window_table() {
  static const std::vector<AppWindows> table = {
      {"Zoom", {"us.zoom.xos"}, {"Zoom.exe", "zoom", "zoom.real"}},
      {"Teams", {"com.microsoft.teams"}, {"ms-teams.exe", "Teams.exe", "teams", "teams-for-linux"}},
      {"Webex",
       {"com.cisco.webexmeetingsapp", "Cisco-Systems.Spark"},
       {"CiscoCollabHost.exe", "webexmta.exe", "atmgr.exe", "webex", "CiscoCollabHost"}},
      {"Slack", {"com.tinyspeck.slackmacgap"}, {"slack.exe", "slack"}},
      {"Discord", {"com.hnc.Discord"}, {"Discord.exe", "Discord", "discord"}},
      {"FaceTime", {"com.apple.FaceTime"}, {}},
      {"Chrome", {"com.google.Chrome"}, {"chrome.exe", "chrome", "google-chrome", "chromium"}},
      {"Edge", {"com.microsoft.edgemac"}, {"msedge.exe", "msedge", "microsoft-edge"}},
      {"Safari", {"com.apple.Safari"}, {}},
      {"Firefox", {"org.mozilla.firefox"}, {"firefox.exe", "firefox", "firefox-esr", "firefox-bin"}},
      {"Arc", {"company.thebrowser.Browser"}, {"Arc.exe"}},
      {"Brave", {"com.brave.Browser"}, {"brave.exe", "brave", "brave-browser"}},
  };
  return table;
}

std::vector<platform::CaptureWindow> windows_of_app(const std::vector<platform::CaptureWindow>& windows,
                                                    const AppWindows& row) {
  std::vector<platform::CaptureWindow> out;
  for (const platform::CaptureWindow& w : windows) {
    bool match = false;
    for (std::string_view p : row.prefixes) match = match || w.process.starts_with(p);
    for (std::string_view n : row.processes) match = match || ascii_iequals(w.process, n);
    if (match) out.push_back(w);
  }
  return out;
}

bool is_meeting_title(std::string_view title) { return contains_any(unicode_lower(title), kMeetingTitleMarkers); }

bool share_in_titles(std::string_view label, const std::vector<std::string>& titles) {
  for (const ShareRow& row : share_markers()) {
    if (!ascii_iequals(row.label, label)) continue;
    for (const std::string& t : titles) {
      if (contains_any(unicode_lower(t), row.markers)) return true;
    }
    return false;
  }
  return false;
}

WindowChoice choose_meeting_window(std::string_view label, const std::vector<platform::CaptureWindow>& windows) {
  WindowChoice out;
  for (const AppWindows& row : app_window_table()) {
    if (row.label == label) {
      out.candidates = windows_of_app(windows, row);
      break;
    }
  }
  const platform::CaptureWindow* best_titled = nullptr;
  const platform::CaptureWindow* best = nullptr;
  for (const platform::CaptureWindow& w : out.candidates) {
    if (w.width < kMinWidth || w.height < kMinHeight) continue;
    const double area = w.width * w.height;
    if (!best || area >= best->width * best->height) best = &w;
    if (is_meeting_title(w.title) && (!best_titled || area >= best_titled->width * best_titled->height))
      best_titled = &w;
  }
  if (best_titled)
    out.chosen = *best_titled;
  else if (best)
    out.chosen = *best;
  return out;
}

}  // namespace vory::core
