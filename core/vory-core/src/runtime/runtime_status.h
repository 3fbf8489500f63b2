// RuntimeStatus: everything the front end and the control server show about the runtime, as one value.
// The runtime keeps the live value in its state holder; readers get deep copies of it (every member is a
// value type, so copying the record copies everything). serialize_runtime_status writes the JSON form
// that the `snapshot` command and event carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "meetings/cards.h"
#include "net/api.h"

namespace vory::core {

struct AuthStatus {
  std::string status = "signed_out";  // "signed_out", "validating", "signed_in", "offline"
  std::optional<User> user;
  bool operator==(const AuthStatus&) const = default;
};

namespace auth_status {
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kValidating = "validating";
inline constexpr std::string_view kSignedIn = "signed_in";
inline constexpr std::string_view kOffline = "offline";
}  // namespace auth_status

struct RecentLine {
  std::string who;  // "You" (microphone) or "Them" (system audio)
  std::string text;
  bool operator==(const RecentLine&) const = default;
};

// The last transcript lines kept in the status.
inline constexpr std::size_t kRecentLines = 6;

struct RecordingStatus {
  std::string state = "idle";  // "idle", "starting", "recording", "paused", "finishing"
  std::optional<std::string> session_id;
  std::optional<std::string> title;
  std::optional<std::string> platform;
  std::optional<std::int64_t> started_at_ms;
  std::uint64_t elapsed_ms = 0;  // recorded time without paused spans, up to running_since_ms
  std::optional<std::int64_t> running_since_ms;
  std::string system_audio = "off";  // "off", "ok", "denied", "unavailable"
  std::string live = "down";         // "down", "connecting", "on", "local"
  std::optional<std::string> live_reason;
  bool stream_connected = false;
  std::vector<RecentLine> recent;  // oldest first, at most kRecentLines

  // Appends a line, dropping the oldest beyond kRecentLines.
  void push_recent(RecentLine line);
  bool operator==(const RecordingStatus&) const = default;
};

struct Vitals {
  std::uint64_t pending_segments = 0;
  std::optional<std::string> last_error;
  std::optional<bool> backend_supports_native;
  bool operator==(const Vitals&) const = default;
};

struct DetectedMeeting {
  std::string app;
  std::optional<std::string> title;
  std::optional<std::string> url;
  std::vector<std::string> sources;
  bool confirmed = false;
  std::optional<std::string> event_title;
  std::optional<std::string> process;
  std::optional<std::string> event_key;  // kept in memory only; the JSON form leaves it out
  bool operator==(const DetectedMeeting&) const = default;
};

struct DictationStatus {
  std::string state = "idle";        // "off", "idle", "listening", "transcribing", "inserting", "error"
  std::optional<std::string> mode;   // "hold" or "locked" while a dictation runs
  std::optional<std::string> route;  // "local", "cloud" or "local+cloud"
  std::string model = "missing";
  std::optional<float> model_progress;  // 0..1; written as null when not finite
  std::optional<std::uint64_t> model_bytes;
  std::optional<std::string> last_outcome;
  std::optional<std::string> last_text;
  bool needs_accessibility = false;
  bool operator==(const DictationStatus&) const = default;
};

enum class SlidesPermission : std::uint8_t { granted, denied, unsupported };
std::string_view slides_permission_name(SlidesPermission permission);

struct SlidesStatus {
  std::optional<std::string> session_id;
  std::optional<std::string> window_title;
  std::optional<std::string> last_error;
  std::uint32_t frames_kept = 0;
  bool share_detected = false;
  bool slide_like = false;
  bool force = false;
  SlidesPermission permission = SlidesPermission::granted;
  bool operator==(const SlidesStatus&) const = default;
};

struct ShortcutStatus {
  std::string dictation_key;
  std::string handsfree_shortcut;
  std::string ask_shortcut;
  std::string ask_shortcut_active;  // empty until the registration reports
  bool ask_shortcut_fallback = false;
  std::string capture_shortcut;
  bool operator==(const ShortcutStatus&) const = default;
};

struct VideoCapture {
  std::string title;
  std::int64_t started_ms = 0;
  bool operator==(const VideoCapture&) const = default;
};

struct CaptureStatus {
  std::optional<VideoCapture> video;
  bool operator==(const CaptureStatus&) const = default;
};

struct CalendarStatus {
  std::vector<nlohmann::ordered_json> providers;  // as the backend describes them, members in its order
  std::optional<bool> connected;                  // unknown until the first calendar poll
  bool operator==(const CalendarStatus&) const = default;
};

struct RuntimeStatus {
  std::string version;
  AuthStatus auth;
  RecordingStatus recording;
  Vitals upload;
  std::optional<DetectedMeeting> detected;
  std::optional<std::string> error;
  std::optional<Card> card;
  std::vector<UpcomingEvent> upcoming;
  DictationStatus dictation;
  std::optional<SlidesStatus> slides;
  ShortcutStatus shortcuts;
  CaptureStatus capture;
  CalendarStatus calendar;
  bool operator==(const RuntimeStatus&) const = default;
};

// The JSON form: 13 keys in declaration order, nested records inline, absent values as null (the ten
// optional card fields are left out instead).
nlohmann::ordered_json runtime_status_json(const RuntimeStatus& status);
// The same as compact text.
std::string serialize_runtime_status(const RuntimeStatus& status);

}  // namespace vory::core
