#include "meetings/detect.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "vory/platform/fake_audio_sessions.h"
#include "vory/platform/fake_window_list.h"

namespace vory::core {
namespace {

using Opt = std::optional<std::string>;

TEST(Detect, TitleRules) {
  struct Case {
    const char* name;
    std::string process;
    std::string title;
    std::optional<TitleMatch> match;
  };
  const Case cases[] = {
      {"meet_code", "chrome.exe", "Meet - abc-defg-hij - Google Chrome",
       TitleMatch{"Meet - abc-defg-hij", "Meet", "https://meet.google.com/abc-defg-hij"}},
      {"meet_code_without_meet", "chrome.exe", "abc-defg-hij notes", std::nullopt},
      {"meet_tab", "chrome.exe", "Meet \u2013 Weekly sync - Audio playing \U0001F50A - Google Chrome",
       TitleMatch{"Weekly sync", "Meet", std::nullopt}},
      {"meet_tab_home", "chrome.exe", "Meet - Google Meet", std::nullopt},
      {"zoom", "Zoom.exe", "Zoom Meeting", TitleMatch{"Zoom Meeting", "Zoom", std::nullopt}},
      {"zoom_longer", "Zoom.exe", "Zoom Webinar 40 min", TitleMatch{"Zoom Webinar 40 min", "Zoom", std::nullopt}},
      {"zoom_prefix_only", "Zoom.exe", "Zoom Meetings", std::nullopt},
      {"teams_plain", "ms-teams.exe", "Weekly sync | Microsoft Teams", std::nullopt},
      {"teams_meeting", "ms-teams.exe", "Meeting with Ana | Microsoft Teams",
       TitleMatch{"Meeting with Ana", "Teams", std::nullopt}},
      {"teams_tagged", "ms-teams.exe", "(Meeting) (Meeting) Plan | Microsoft Teams (work or school)",
       TitleMatch{"Plan", "Teams", std::nullopt}},
      {"webex", "webex.exe", "Webex Meeting room", TitleMatch{"Webex Meeting room", "Webex", std::nullopt}},
      {"webex_home", "webex.exe", "Webex Home Meeting", std::nullopt},
      {"slack_huddle", "Slack.exe", "Huddle with Ana - Design - Slack",
       TitleMatch{"Huddle with Ana", "Slack", std::nullopt}},
      {"slack_process_needs_exact_name", "Slack.exe", "huddle time", std::nullopt},
      {"slack_process", "slack", "Design | huddle now | x", TitleMatch{"huddle now", "Slack", std::nullopt}},
      {"own_window", "VORY.EXE", "Zoom Meeting", std::nullopt},
      {"electron_is_not_ours", "Electron.exe", "Zoom Meeting", TitleMatch{"Zoom Meeting", "Zoom", std::nullopt}},
      {"blank", "x", "  \U0001F507 ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_meeting_from_title(WindowEntry{c.process, c.title, 1}), c.match);
  }
}

TEST(Detect, AppChoiceByRank) {
  platform::FakeAudioSessions audio;
  platform::FakeWindowList windows;
  auto app = [&](std::vector<platform::AudioSession> sessions) -> Opt {
    audio.set(std::move(sessions));
    auto d = detect_meeting(audio, windows, {}, 0, std::nullopt, std::nullopt, 42);
    return d ? Opt(d->app) : std::nullopt;
  };
  EXPECT_EQ(app({{10, "chrome.exe"}, {11, "Zoom.exe"}}), "Zoom");
  EXPECT_EQ(app({{10, "Teams.exe"}, {11, "ms-teams.exe"}}), "Teams");
  EXPECT_EQ(app({{10, "zoomit.exe"}}), "Zoom");
  EXPECT_EQ(app({{42, "Zoom.exe"}, {0, "zoom"}}), std::nullopt) << "our own process and pid 0 never count";
  EXPECT_EQ(app({{10, "chromium"}}), "Chrome");
  EXPECT_EQ(app({{10, "parecord"}}), std::nullopt);
  const std::size_t listed = windows.listings();
  app({{10, "spotify"}});
  EXPECT_EQ(windows.listings(), listed) << "no meeting app: the windows are not listed";
}

Event event(std::string id, std::int64_t start_s, std::string link) {
  Event e;
  e.id = std::move(id);
  e.start = fmt::format("2026-03-09T10:{:02}:{:02}Z", start_s / 60, start_s % 60);
  e.conference_url = std::move(link);
  e.title = "Event " + *e.id;
  return e;
}

constexpr std::int64_t kTen = 1'773'050'400'000;  // 2026-03-09T10:00:00Z

TEST(Detect, Matching) {
  DetectedMeeting chrome;
  chrome.app = "Chrome";
  chrome.sources = {"audio"};
  const std::vector<WindowEntry> meet_window = {{"chrome.exe", "Inbox - Google Chrome", 1},
                                                {"chrome.exe", "Meet - abc-defg-hij - Google Chrome", 1}};
  std::optional<DetectedMeeting> d = match_detected_meeting(chrome, meet_window, {}, kTen, std::nullopt, std::nullopt);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->app, "Meet");
  EXPECT_EQ(d->process, "Chrome");
  EXPECT_EQ(d->title, "Meet - abc-defg-hij");
  EXPECT_EQ(d->url, "https://meet.google.com/abc-defg-hij");
  EXPECT_EQ(d->sources, (std::vector<std::string>{"audio", "window"}));
  EXPECT_TRUE(d->confirmed);

  DetectedMeeting teams;
  teams.app = "Teams";
  teams.sources = {"audio"};
  d = match_detected_meeting(teams, {{"Zoom.exe", "Zoom Meeting", 2}}, {}, kTen, std::nullopt, std::nullopt);
  EXPECT_EQ(d->sources, std::vector<std::string>{"audio"});
  EXPECT_FALSE(d->confirmed);

  // Event window: 5 minutes before the start to 15 after, both ends included; nearest first; for a
  // non-browser app only an event of its own platform.
  DetectedMeeting zoom;
  zoom.app = "Zoom";
  zoom.sources = {"audio"};
  const Event at5 = event("in5", 5 * 60, "https://zoom.us/j/5");
  const Event late = event("late", 0, "https://zoom.us/j/0");
  Event declined = event("declined", 60, "https://zoom.us/j/1");
  declined.declined = true;
  Event status = event("status", 90, "https://zoom.us/j/2");
  status.status = "Declined";
  EXPECT_EQ(match_detected_meeting(zoom, {}, {at5}, kTen, {}, {})->event_key, "in5");
  EXPECT_FALSE(match_detected_meeting(zoom, {}, {at5}, kTen - 1, {}, {})->event_key);
  EXPECT_EQ(match_detected_meeting(zoom, {}, {late}, kTen + 900'000, {}, {})->event_key, "late");
  EXPECT_FALSE(match_detected_meeting(zoom, {}, {late}, kTen + 900'001, {}, {})->event_key);
  EXPECT_EQ(match_detected_meeting(zoom, {}, {declined, status}, kTen, {}, {})->event_key, "status");
  const Event meet2 = event("meet2", 120, "https://meet.google.com/abc");
  const Event zoom3 = event("zoom3", 180, "https://zoom.us/j/3");
  d = match_detected_meeting(zoom, {}, {zoom3, meet2}, kTen, {}, {});
  EXPECT_EQ(d->event_key, "zoom3");
  EXPECT_EQ(d->url, "https://zoom.us/j/3");
  EXPECT_EQ(d->title, "Event zoom3");
  EXPECT_EQ(d->sources, (std::vector<std::string>{"audio", "calendar"}));
  EXPECT_TRUE(d->confirmed);
  EXPECT_EQ(match_detected_meeting(chrome, {}, {zoom3, meet2}, kTen, {}, {})->event_key, "meet2");

  // No meeting app on the microphone: nothing, whatever the windows and the calendar say.
  EXPECT_FALSE(match_detected_meeting(std::nullopt, {{"Zoom.exe", "Zoom Meeting", 2}}, {zoom3}, kTen, {}, {}));
}

TEST(Detect, OneToOneTitles) {
  using nlohmann::json;
  const std::vector<Attendee> attendees =
      calendar_attendees_from_json({json{{"name", "Ana Lima"}, {"email", "ANA@example.com"}},
                                    json{{"name", "Ben Ortiz"}}, json{{"email", "carla.dias@example.com"}}});
  EXPECT_EQ(rewrite_one_to_one_title("1:1 with ana", attendees, "Ana Lima", "ana@example.com"),
            "1:1 with Ben and Carla");
  EXPECT_EQ(rewrite_one_to_one_title(" call with ana-x ", attendees, std::nullopt, "ana-x.y@example.com"),
            std::nullopt);
  EXPECT_EQ(rewrite_one_to_one_title("call with ana", attendees, std::nullopt, "ana.y@example.com"),
            "Call with Ana, Ben and 1 others");
  EXPECT_EQ(rewrite_one_to_one_title("Catch up with Ana about the new office plan", attendees, "Ana", std::nullopt),
            std::nullopt);
  EXPECT_EQ(rewrite_one_to_one_title("Planning with Ana", attendees, "Ana", std::nullopt), std::nullopt);
  const std::vector<Attendee> many = calendar_attendees_from_json(
      {json{{"name", "Ben"}}, json{{"name", "Cy"}}, json{{"name", "Di"}}, json{{"name", "Ana B"}}});
  EXPECT_EQ(rewrite_one_to_one_title("sync with Ana", many, "Ana", std::nullopt), "Sync with Ben, Cy and 1 others");
}

}  // namespace
}  // namespace vory::core
