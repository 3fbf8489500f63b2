// The calendar's meeting cards through the built program, as an outside tool sees them: the snapshot over
// the line driver, card presses over the local control server with curl, and the card state in vory.db,
// across a restart of the program. The backend is the stand-in on 127.0.0.1; time is the real clock.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "meetings/links.h"
#include "spawn_support.h"
#include "vory/testing/stand_in_backend.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::db_rows;
using vory::desktop::test::Driver;
using vory::desktop::test::read_file;
using Json = nlohmann::ordered_json;

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string iso(std::int64_t ms) {
  // fmt formats a system_clock time point in the local zone: the text must be UTC whatever TZ says.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", fmt::gmtime(static_cast<std::time_t>(ms / 1000)));
}

struct Pressed {
  int status = 0;
  nlohmann::json body;
};

// One POST of /card/action by curl with the token the program wrote to control.json.
Pressed press(const fs::path& data, const std::string& id, const std::string& action) {
  const auto info = nlohmann::json::parse(read_file(data / "control.json"), nullptr, false);
  if (!info.is_object()) return {};
  const std::string body = nlohmann::json{{"id", id}, {"action", action}}.dump();
  const std::string command = fmt::format(
      "curl -sS --max-time 20 -o - -w '\\n%{{http_code}}' -X POST -H 'Authorization: Bearer {}' --data '{}' "
      "http://127.0.0.1:{}/card/action",
      info.value("token", std::string()), body, info.value("port", 0));
  const std::string out = vory::desktop::test::output_of(command);
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return {};
  return {std::atoi(out.c_str() + nl + 1), nlohmann::json::parse(out.substr(0, nl), nullptr, false)};
}

// The stored card state, or an empty object while there is none.
nlohmann::json card_state(const fs::path& data) {
  const auto rows = db_rows(data / "vory.db", "SELECT v FROM kv WHERE k=?1", "cards");
  if (rows.empty()) return nlohmann::json::object();
  return nlohmann::json::parse(rows[0][0], nullptr, false);
}

std::string log_text(const fs::path& data) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data / "logs", ec)) all += read_file(e.path());
  return all;
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST(VoryMeetings, CalendarCardsFireOnceOverARestartAndAnswerTheControlRoute) {
  char tmpl[] = "/tmp/vory-meetings-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path data = home / "data" / std::string(vory::platform::kApplicationIdentifier);

  const std::int64_t now = wall_ms();
  const std::string zoom_link = "https://zoom.us/j/123456789";
  // A later meeting listed first, so the upcoming list's order is the program's; a Zoom meeting in 10
  // minutes and a Meet one in 12 (two cards); an all-day, a declined and a numeric-id event.
  nlohmann::json events = nlohmann::json::array(
      {{{"id", "ev-late"},
        {"title", "Retro"},
        {"start", iso(now + 60 * 60'000)},
        {"end", iso(now + 90 * 60'000)},
        {"conference_url", "https://meet.google.com/abc-defg-hij"}},
       {{"id", "ev-zoom"},
        {"title", "Planning"},
        {"start", iso(now + 10 * 60'000)},
        {"end", iso(now + 40 * 60'000)},
        {"conference_url", zoom_link},
        {"attendees", {{{"name", "Ada"}, {"email", "ada@example.com"}}}}},
       {{"id", "ev-meet"},
        {"title", "Design"},
        {"start", iso(now + 12 * 60'000)},
        {"end", iso(now + 42 * 60'000)},
        {"conference_url", "https://meet.google.com/xyz-abcd-efg"}},
       {{"id", "ev-day"}, {"title", "Offsite"}, {"start", iso(now + 5 * 60'000)}, {"all_day", true}},
       {{"id", "ev-no"},
        {"title", "Skipped"},
        {"start", iso(now + 8 * 60'000)},
        {"conference_url", "https://zoom.us/j/5"},
        {"declined", true}},
       {{"id", 7}, {"title", "Numbered"}, {"start", iso(now + 11 * 60'000)}}});
  vory::core::test::StandInBackend backend;
  backend.set_calendar(nlohmann::json{{"events", events}, {"connected", true}}.dump());

  auto start = [&] {
    return vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream");
  };
  std::uint64_t fired_zoom = 0;
  {
    Child child = start();
    ASSERT_TRUE(child.started());
    Driver driver(child);
    ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
    const auto signed_in = std::chrono::steady_clock::now();

    // The first card pass after the sign-in fetches the calendar: within its 30 s (and a loaded machine's
    // margin), the Zoom meeting's reminder is the visible card.
    Json snap;
    ASSERT_TRUE(vory::testing::eventually(
        [&] {
          snap = driver.ask("snapshot")["ok"];
          return snap["card"].is_object() && snap["card"]["id"] == "meeting::ev-zoom";
        },
        45s, 250ms))
        << snap.dump() << child.err();
    EXPECT_LE(std::chrono::steady_clock::now() - signed_in, 35s);
    const Json& card = snap["card"];
    EXPECT_EQ(card["tier"], "t-15");
    EXPECT_EQ(card["title"], "Planning");
    EXPECT_EQ(card["body"], "Zoom \u00b7 30 min");
    EXPECT_EQ(card["secondary"], (Json{{"id", "join"}, {"label", "Join now"}}));
    EXPECT_EQ(card["primary"], (Json{{"id", "record"}, {"label", "Start recording"}}));
    std::vector<std::string> upcoming;
    for (const Json& u : snap["upcoming"]) upcoming.push_back(u["key"]);
    EXPECT_EQ(upcoming, (std::vector<std::string>{"ev-zoom", "ev-meet", "ev-late"})) << snap["upcoming"].dump();
    EXPECT_EQ(snap["calendar"], (Json{{"connected", true}, {"providers", Json::array()}}));

    // Both reminders are stored as fired; the all-day and the declined event have none.
    nlohmann::json state;
    ASSERT_TRUE(vory::testing::eventually(
        [&] {
          state = card_state(data);
          return state.contains("fired") && state["fired"].contains("ev-meet::t-15");
        },
        10s))
        << state.dump();
    ASSERT_TRUE(state["fired"].contains("ev-zoom::t-15")) << state.dump();
    fired_zoom = state["fired"]["ev-zoom::t-15"].get<std::uint64_t>();
    EXPECT_EQ(state["fired"].size(), 2u) << state.dump();

    // Presses from outside: an unknown card, an action a meeting card doesn't know, then join and not-now.
    Pressed gone = press(data, "meeting::nope", "join");
    EXPECT_EQ(gone.status, 409);
    EXPECT_EQ(gone.body["error"], "That card is gone.");
    Pressed never = press(data, "meeting::ev-zoom", "never");
    EXPECT_EQ(never.status, 409);
    EXPECT_EQ(never.body["error"], "unknown action never");
    Pressed joined = press(data, "meeting::ev-zoom", "join");
    EXPECT_EQ(joined.status, 200) << joined.body.dump();
    EXPECT_EQ(joined.body["open"], *vory::core::meeting_link_parse(zoom_link));
    EXPECT_EQ(driver.ask("snapshot")["ok"]["card"]["id"], "meeting::ev-meet");
    const std::int64_t before_not_now = wall_ms();
    Pressed later = press(data, "meeting::ev-meet", "not_now");
    EXPECT_EQ(later.status, 200) << later.body.dump();
    const std::int64_t after_not_now = wall_ms();
    EXPECT_EQ(driver.ask("snapshot")["ok"]["card"], nullptr);
    state = card_state(data);
    ASSERT_TRUE(state["backoff"].contains("meeting::ev-meet")) << state.dump();
    const nlohmann::json backoff = state["backoff"]["meeting::ev-meet"];
    EXPECT_EQ(backoff[0], 1);
    EXPECT_GE(backoff[1].get<std::int64_t>(), before_not_now + 259'200'000);
    EXPECT_LE(backoff[1].get<std::int64_t>(), after_not_now + 259'200'000);
    EXPECT_EQ(child.finish(), 0) << child.err();
  }
  EXPECT_EQ(count_of(log_text(data), "calendar: dropped one event:"), 1u) << log_text(data);

  // After a restart the same calendar gives no second reminder: the fetch and its pass come (the
  // upcoming list fills), and no card goes up.
  {
    Child child = start();
    ASSERT_TRUE(child.started());
    Driver driver(child);
    ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
    Json snap;
    ASSERT_TRUE(vory::testing::eventually(
        [&] {
          snap = driver.ask("snapshot")["ok"];
          return snap["upcoming"].size() == 3;
        },
        45s, 250ms))
        << snap.dump() << child.err();
    driver.read_for(2s);
    EXPECT_EQ(driver.ask("snapshot")["ok"]["card"], nullptr);
    const nlohmann::json state = card_state(data);
    EXPECT_EQ(state["fired"].size(), 2u) << state.dump();
    EXPECT_EQ(state["fired"]["ev-zoom::t-15"], fired_zoom) << "the reminder was given again";
    EXPECT_EQ(child.finish(), 0) << child.err();
  }
  fs::remove_all(home);
}

}  // namespace
