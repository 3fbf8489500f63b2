// How a new recording is named: the title asked for, the detected meeting, or the platform's default.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "recording/recording.h"

namespace vory::core {
namespace {

DetectedMeeting detected(std::string app, std::optional<std::string> title, std::optional<std::string> event_title,
                         std::optional<std::string> url) {
  DetectedMeeting d;
  d.app = std::move(app);
  d.title = std::move(title);
  d.event_title = std::move(event_title);
  d.url = std::move(url);
  return d;
}

TEST(RecordingNaming, TitlePlatformAndLink) {
  const std::string zoom = "https://zoom.us/j/1";
  const std::string meet = "https://meet.google.com/abc-defg-hij";
  const std::string teams = "https://teams.microsoft.com/l/meetup-join/1";
  struct Case {
    const char* name;
    StartRequest request;
    std::optional<DetectedMeeting> detected;
    RecordingNaming want;
  };
  const Case cases[] = {
      {"nothing known", {}, std::nullopt, {"Meeting at 09:30", std::nullopt, std::nullopt}},
      {"asked title, trimmed", {"  Standup  ", {}, {}}, std::nullopt, {"Standup", std::nullopt, std::nullopt}},
      {"resume marks the title continued",
       {"Standup", "s1", {}},
       std::nullopt,
       {"Standup (continued)", std::nullopt, std::nullopt}},
      {"placeholder title asked falls through to the default",
       {"(no title)", {}, {}},
       std::nullopt,
       {"Meeting at 09:30", std::nullopt, std::nullopt}},
      {"hint names platform and link",
       {{}, {}, MeetingHint{zoom, {}, {}, {}}},
       std::nullopt,
       {"Zoom, 09:30", "Zoom", zoom}},
      {"hint with an unknown host keeps its link",
       {{}, {}, MeetingHint{"https://example.com/x", {}, {}, {}}},
       std::nullopt,
       {"Meeting at 09:30", std::nullopt, "https://example.com/x"}},
      {"hint wins over the detected app and link",
       {{}, {}, MeetingHint{meet, {}, {}, {}}},
       detected("Teams", "Weekly", std::nullopt, teams),
       {"Weekly", "Meet", meet}},
      {"detected meeting", {}, detected("Teams", "Weekly", std::nullopt, teams), {"Weekly", "Teams", teams}},
      {"detected event title behind a placeholder",
       {},
       detected("Zoom", "(no title)", "Planning", std::nullopt),
       {"Planning", "Zoom", std::nullopt}},
      {"detected meeting without a title",
       {},
       detected("Meet", std::nullopt, std::nullopt, std::nullopt),
       {"Google Meet, 09:30", "Meet", std::nullopt}},
      {"unknown app is no platform",
       {},
       detected("unknown", std::nullopt, std::nullopt, std::nullopt),
       {"Meeting at 09:30", std::nullopt, std::nullopt}},
      {"asked title wins over the detected one",
       {"Mine", {}, {}},
       detected("Teams", "Weekly", std::nullopt, teams),
       {"Mine", "Teams", teams}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordingNaming got = recording_naming(c.request, c.detected, "09:30");
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.platform, c.want.platform);
    EXPECT_EQ(got.link, c.want.link);
  }
}

}  // namespace
}  // namespace vory::core
