// The meeting workers of an opened runtime against the stand-in backend and the scripted detection
// layers: the calendar poll and its cards, the detection loop, and a recording started for a calendar
// meeting.
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "meetings/calendar.h"
#include "meetings/cards.h"
#include "recording_fixture.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "vory/platform/fake_audio_sessions.h"
#include "vory/platform/fake_window_list.h"
#include "vory/testing/eventually.h"

namespace vory::core::test {
namespace {

using namespace std::chrono_literals;
namespace th = vory::testing;

std::string iso(std::int64_t ms) {
  // fmt formats a system_clock time point in the local zone: the text must be UTC whatever TZ says.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(static_cast<std::time_t>(ms / 1000)));
}

// Moves simulated time on by `step` at most `steps` times, giving the workers a moment of real time
// after each step, until pred() holds. Slower than racing the clock, but a loaded machine cannot make
// simulated time run past what the test means to check.
bool advance_until(ManualClock& clock, Duration step, int steps, const std::function<bool()>& pred) {
  for (int i = 0;; ++i) {
    if (th::eventually(pred, 300ms)) return true;
    if (i == steps) return false;
    clock.advance(step);
  }
}

std::optional<Card> card_with_id(const Runtime& rt, std::string_view id) {
  return const_cast<Runtime&>(rt).cards().with_block([&](CardBlock& b) -> std::optional<Card> {
    for (const Card& c : b.cards)
      if (c.id == id) return c;
    return std::nullopt;
  });
}

struct MeetingsFixture : RecordingFixture {
  std::shared_ptr<Runtime> open_signed_in() {
    RuntimeServices extra;
    extra.audio_sessions = audio;
    extra.window_list = windows;
    auto rt = open_runtime(std::move(extra));
    sign_in(rt);
    return rt;
  }
  // A Zoom meeting `lead_min` minutes ahead, 30 minutes long, with two attendees; an all-day event, a
  // declined one and one with a numeric id (which the reader drops).
  void serve_calendar(std::int64_t lead_min = 10) {
    const std::int64_t now = clock.now_ms();
    nlohmann::json zoom = {
        {"id", "ev-zoom"},
        {"title", "Planning"},
        {"start", iso(now + lead_min * 60'000)},
        {"end", iso(now + (lead_min + 30) * 60'000)},
        {"conference_url", "https://zoom.us/j/123456789"},
        {"platform", "zoom"},
        {"attendees", {{{"name", "Ada"}, {"email", "ada@example.com"}}, {{"email", "bo@example.com"}}}}};
    nlohmann::json all_day = {
        {"id", "ev-day"}, {"title", "Offsite"}, {"start", iso(now + 5 * 60'000)}, {"all_day", true}};
    nlohmann::json declined = {{"id", "ev-no"},
                               {"title", "Skipped"},
                               {"start", iso(now + 12 * 60'000)},
                               {"conference_url", "https://zoom.us/j/5"},
                               {"declined", true}};
    nlohmann::json numeric = {{"id", 7}, {"title", "Numbered"}, {"start", iso(now + 11 * 60'000)}};
    backend.set_calendar(nlohmann::json{{"events", {zoom, all_day, declined, numeric}}, {"connected", true}}.dump());
  }

  std::shared_ptr<platform::FakeAudioSessions> audio = std::make_shared<platform::FakeAudioSessions>();
  std::shared_ptr<platform::FakeWindowList> windows = std::make_shared<platform::FakeWindowList>();
};

TEST(MeetingWorkers, TheCalendarPollPutsUpTheMeetingCardOnce) {
  MeetingsFixture f;
  log::LogCapture logs;
  f.serve_calendar();
  auto rt = f.open_signed_in();
  // The poll wakes every 30 s of the manual clock; the first pass after sign-in fetches.
  ASSERT_TRUE(advance_until(f.clock, 5s, 24, [&] { return card_with_id(*rt, "meeting::ev-zoom").has_value(); }));
  const Card card = *card_with_id(*rt, "meeting::ev-zoom");
  EXPECT_EQ(card.tier, "t-15");
  EXPECT_EQ(card.body, "Zoom \u00b7 30 min");
  EXPECT_EQ(card.secondary, (CardAction{"join", "Join now"}));
  EXPECT_EQ(card.primary, (CardAction{"record", "Start recording"}));
  EXPECT_FALSE(card_with_id(*rt, "meeting::ev-day")) << "an all-day event gets no card";
  EXPECT_FALSE(card_with_id(*rt, "meeting::ev-no")) << "nor does a declined one";

  ASSERT_TRUE(f.wait_status(rt, [](const RuntimeStatus& s) { return !s.upcoming.empty(); }));
  const RuntimeStatus s = rt->status();
  EXPECT_EQ(s.calendar.connected, true);
  ASSERT_EQ(s.upcoming.size(), 1u) << "only the accepted meeting with a link is upcoming";
  EXPECT_EQ(s.upcoming[0].key, "ev-zoom");
  std::size_t dropped = 0;
  for (const auto& r : logs.records())
    if (r.message.find("calendar: dropped one event:") != std::string::npos) ++dropped;
  EXPECT_EQ(dropped, 1u);

  // The card's firing is stored, so a restart does not put it up again.
  EXPECT_TRUE(th::eventually([&] {
    auto stored = kv(*rt, kCardStateKey);
    return stored && stored->find("ev-zoom::t-15") != std::string::npos;
  }));
  // A restart starts from the stored state with no cards: the same events put up no reminder again.
  std::optional<std::string> stored = kv(*rt, kCardStateKey);
  ASSERT_TRUE(stored);
  std::optional<CardState> reopened = card_state_parse(*stored);
  ASSERT_TRUE(reopened);
  auto has_zoom_card = [](const std::vector<Card>& cards) {
    return std::any_of(cards.begin(), cards.end(), [](const Card& c) { return c.id == "meeting::ev-zoom"; });
  };
  std::vector<Card> fresh;
  calendar_card_pass(fresh, *reopened, std::nullopt, rt->calendar().get(), f.clock.now_ms());
  EXPECT_FALSE(has_zoom_card(fresh));
  CardState blank;  // without the stored firing the same pass would put it up
  calendar_card_pass(fresh, blank, std::nullopt, rt->calendar().get(), f.clock.now_ms());
  EXPECT_TRUE(has_zoom_card(fresh));
}

TEST(MeetingWorkers, AHungCalendarFetchDoesNotHoldUpTheCardPasses) {
  MeetingsFixture f;
  f.backend.server.inject("GET", "/api/v1/calendar/upcoming", th::Fault::hold());
  auto rt = f.open_signed_in();
  // The first fetch after the sign-in hangs; the shared client would end it only after a minute of real
  // time, which the manual clock never reaches here.
  ASSERT_TRUE(advance_until(f.clock, 5s, 12,
                            [&] { return !f.backend.server.requests_to("/api/v1/calendar/upcoming").empty(); }));
  // A reminder of a meeting the (empty) event list does not hold: the next card pass retires it.
  Card stale;
  stale.id = "meeting::gone";
  stale.tier = "t-15";
  stale.title = "Gone";
  stale.subject = "gone";
  stale.at_ms = f.clock.now_ms() + 10 * 60'000;
  ASSERT_TRUE(rt->cards().push(stale));
  EXPECT_TRUE(advance_until(f.clock, 5s, 7, [&] { return !card_with_id(*rt, "meeting::gone"); }))
      << "no card pass came in 30 s while the fetch hung";
  EXPECT_EQ(f.backend.server.requests_to("/api/v1/calendar/upcoming").size(), 1u) << "fetches overlapped";
  f.backend.server.release_stalled();
}

TEST(MeetingWorkers, TheDetectionLoopShowsAndRetiresAMeeting) {
  MeetingsFixture f;
  auto rt = f.open_signed_in();
  f.audio->set({{4242, "Zoom.exe"}});
  f.windows->set({{"Zoom.exe", "Zoom Meeting", 4242}});
  const std::string id = "detected::Zoom|Zoom Meeting";
  ASSERT_TRUE(advance_until(f.clock, 1s, 30,
                            [&] { return rt->status().detected.has_value() && card_with_id(*rt, id).has_value(); }));
  const DetectedMeeting d = *rt->status().detected;
  EXPECT_EQ(d.app, "Zoom");
  EXPECT_TRUE(d.confirmed);
  EXPECT_EQ(d.sources, (std::vector<std::string>{"audio", "window"}));
  EXPECT_EQ(card_with_id(*rt, id)->body, "Happening now on Zoom");

  // The recorder ends: within two passes the detection and its card are gone.
  f.audio->set({});
  f.windows->set({});
  EXPECT_TRUE(advance_until(f.clock, 1s, 6,
                            [&] { return !rt->status().detected.has_value() && !card_with_id(*rt, id).has_value(); }));
}

// A meeting seen before the first calendar fetch after the sign-in (which may come 30 s later) gains its
// event, link and title once the list comes, though app, title and confirmation stay as they were.
TEST(MeetingWorkers, AMeetingDetectedBeforeTheCalendarGainsItsEventWhenTheListComes) {
  MeetingsFixture f;
  f.serve_calendar(4);
  f.backend.server.inject("GET", "/api/v1/calendar/upcoming", th::Fault::hold().times(1));
  auto rt = f.open_signed_in();
  f.audio->set({{4242, "Zoom.exe"}});
  f.windows->set({{"Zoom.exe", "Zoom Meeting", 4242}});
  ASSERT_TRUE(advance_until(f.clock, 1s, 30, [&] {
    const auto d = rt->status().detected;
    return d && d->confirmed;
  }));
  EXPECT_FALSE(rt->status().detected->event_key);
  ASSERT_TRUE(advance_until(f.clock, 5s, 12,
                            [&] { return !f.backend.server.requests_to("/api/v1/calendar/upcoming").empty(); }));
  f.backend.server.release_stalled();
  ASSERT_TRUE(advance_until(f.clock, 1s, 40, [&] { return !rt->calendar_events().empty(); }));
  EXPECT_TRUE(advance_until(f.clock, 1s, 10, [&] {
    const auto d = rt->status().detected;
    return d && d->event_key == "ev-zoom" && d->url == "https://zoom.us/j/123456789";
  })) << "the detection never took the calendar's event";
}

TEST(MeetingWorkers, AStartDuringADetectedCalendarMeetingKeepsItsAttendeesAndDropsItsCards) {
  MeetingsFixture f;
  f.serve_calendar(4);  // close enough for the detection to take the event as the running meeting
  auto rt = f.open_signed_in();
  ASSERT_TRUE(advance_until(f.clock, 5s, 24, [&] { return card_with_id(*rt, "meeting::ev-zoom").has_value(); }));
  f.audio->set({{4242, "Zoom.exe"}});
  f.windows->set({{"Zoom.exe", "Zoom Meeting", 4242}});
  ASSERT_TRUE(advance_until(f.clock, 1s, 30, [&] {
    const auto d = rt->status().detected;
    return d && d->confirmed && d->event_key == "ev-zoom";
  }));

  const StartOutcome started = f.start(rt, {});
  ASSERT_TRUE(started.ok) << started.error;
  const std::optional<std::string> attendees = kv(*rt, "attendees:" + started.session_id);
  ASSERT_TRUE(attendees);
  EXPECT_EQ(
      nlohmann::json::parse(*attendees),
      nlohmann::json::parse(R"([{"name":"Ada","email":"ada@example.com"},{"name":null,"email":"bo@example.com"}])"));
  const bool meeting_cards = rt->cards().with_block([](CardBlock& b) {
    return std::any_of(b.cards.begin(), b.cards.end(), [](const Card& c) { return c.kind == CardKind::meeting; });
  });
  EXPECT_FALSE(meeting_cards) << "the recording answers the meeting's cards";
  f.stop(rt);
}

TEST(MeetingWorkers, AnExpiringCardGoesAfterThirtySeconds) {
  RuntimeFixture f;
  auto rt = f.open();
  Card done;
  done.id = "nudge-done::n1";
  done.kind = CardKind::system;
  done.title = "Done";
  ASSERT_TRUE(rt->cards().push(done));
  const std::size_t sleepers = f.clock.sleeper_count();
  f.async.spawn_detached(cards_expire_after(rt, done.id));
  ASSERT_TRUE(f.clock.wait_for_sleepers(sleepers + 1, 5s));
  f.clock.advance(kNudgeDoneLife - 1ms);
  EXPECT_TRUE(card_with_id(*rt, done.id));
  f.clock.advance(1ms);
  EXPECT_TRUE(th::eventually([&] { return !card_with_id(*rt, done.id); }));
}

}  // namespace
}  // namespace vory::core::test
