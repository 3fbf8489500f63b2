// One meeting-detection pass: is the user in a meeting now, in which app, and which calendar event is
// it. A meeting is detected only when a known meeting application holds an active microphone session;
// window titles and the calendar name it, give it a link, tie it to an event and confirm it.
//
// A pass keeps no state and touches nothing shared: the caller hands in copies and gets the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar.h"
#include "runtime/runtime_status.h"
#include "vory/platform/audio_sessions.h"
#include "vory/platform/window_list.h"

namespace vory::core {

// One visible top-level window with a title.
struct WindowEntry {
  std::string process;  // process image name with its extension; empty when unknown
  std::string title;
  std::uint32_t pid = 0;
};

// What the title rules find in one window.
struct TitleMatch {
  std::string title;
  std::string platform;  // "Zoom", "Meet", "Teams", "Webex" or "Slack"
  std::optional<std::string> link;
  bool operator==(const TitleMatch&) const = default;
};

// The meeting app of a lower-cased process name (".exe" removed): its display name and rank (the table
// row, plus 100 for a browser); none when no row's key is a prefix of the name.
struct MeetingApp {
  std::string_view display;
  int rank = 0;
};
std::optional<MeetingApp> meeting_app_for(std::string_view name);
bool meeting_app_is_browser(std::string_view display);

// The lower-cased name with every trailing ".exe" removed.
std::string detect_process_key(std::string_view process);

std::optional<TitleMatch> detect_meeting_from_title(const WindowEntry& window);

// The audio hit (an app-only detection) merged with the first title match and the calendar event
// nearest to now (from 5 minutes before its start to 15 after).
std::optional<DetectedMeeting> match_detected_meeting(const std::optional<DetectedMeeting>& audio_hit,
                                                      const std::vector<WindowEntry>& windows,
                                                      const std::vector<Event>& events, std::int64_t now_ms,
                                                      const std::optional<std::string>& user_name,
                                                      const std::optional<std::string>& user_email);

// "1:1 with Ana" (naming the user) becomes the names of the other attendees; none when the rule does
// not apply.
std::optional<std::string> rewrite_one_to_one_title(std::string_view event_title,
                                                    const std::vector<Attendee>& attendees,
                                                    const std::optional<std::string>& user_name,
                                                    const std::optional<std::string>& user_email);

// The whole pass: the audio sessions first, and the windows only when a meeting app holds the
// microphone. Sessions of process 0 and of `own_pid` never count.
std::optional<DetectedMeeting> detect_meeting(platform::AudioSessions& audio, platform::WindowList& windows,
                                              const std::vector<Event>& events, std::int64_t now_ms,
                                              const std::optional<std::string>& user_name,
                                              const std::optional<std::string>& user_email, std::uint32_t own_pid);

// The windows as detection reads them.
std::vector<WindowEntry> list_titled_windows(platform::WindowList& windows);

}  // namespace vory::core
