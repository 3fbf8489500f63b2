#include "meetings/cards.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "meetings/calendar.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "vory/base/thread.h"
#include "vory/testing/sqlite_faults.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

constexpr std::uint64_t kDay = 86'400'000;

Card make(std::string id, CardKind kind, std::string tier = "t") {
  Card c;
  c.id = std::move(id);
  c.kind = kind;
  c.tier = std::move(tier);
  c.title = "x";
  return c;
}

TEST(Cards, InsertRefusesDuplicatesAndBlockedIds) {
  std::vector<Card> cards;
  CardState state;
  Card first = make("a", CardKind::system);
  first.title = "first";
  EXPECT_TRUE(cards_insert_dedup(cards, state, first, 10));
  Card second = first;
  second.title = "second";
  EXPECT_FALSE(cards_insert_dedup(cards, state, second, 20));
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].title, "first");
  EXPECT_EQ(cards[0].pushed_ms, 10u);
  EXPECT_FALSE(cards[0].at_ms.has_value()) << "the list stamps pushed_ms, not at_ms";

  // Not-now answers: 3 days, then 14 days, then for ever; an expired entry lets the card in and counts on.
  std::uint64_t now = 1'000;
  const std::uint64_t blocks[] = {kNotNowFirstMs, kNotNowSecondMs};
  for (std::uint64_t block : blocks) {
    ASSERT_TRUE(cards_record_dismissal(cards, state, "a", DismissMode::not_now, now).has_value());
    EXPECT_FALSE(cards_insert_dedup(cards, state, first, now + block - 1));
    EXPECT_TRUE(cards_insert_dedup(cards, state, first, now + block));
    now += block;
  }
  ASSERT_TRUE(cards_record_dismissal(cards, state, "a", DismissMode::not_now, now).has_value());
  EXPECT_EQ(state.backoff["a"], std::make_pair(3u, kForever));
  EXPECT_FALSE(cards_insert_dedup(cards, state, first, kForever - 1));
}

TEST(Cards, IgnoredNudgesBlockTheirTier) {
  std::vector<Card> cards;
  CardState state;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cards_insert_dedup(cards, state, make("n" + std::to_string(i), CardKind::nudge, "nudge:doc"), 5));
    cards_record_dismissal(cards, state, "n" + std::to_string(i), DismissMode::ignored, 100);
  }
  EXPECT_EQ(state.nudge_ignores["nudge:doc"], std::make_pair(0u, 100 + kIgnoredBlockMs));
  EXPECT_FALSE(cards_insert_dedup(cards, state, make("other", CardKind::nudge, "nudge:doc"), 200));
  EXPECT_TRUE(cards_insert_dedup(cards, state, make("sys", CardKind::system, "nudge:doc"), 200));
  EXPECT_TRUE(cards_insert_dedup(cards, state, make("other", CardKind::nudge, "nudge:doc"), 100 + kIgnoredBlockMs));
  // A plain dismissal of a nudge forgets its tier.
  cards_record_dismissal(cards, state, "other", DismissMode::dismiss, 300);
  EXPECT_FALSE(state.nudge_ignores.contains("nudge:doc"));
  // Ignoring a card of another kind remembers nothing; dismissing a missing id changes nothing.
  cards_record_dismissal(cards, state, "sys", DismissMode::ignored, 300);
  EXPECT_TRUE(state.nudge_ignores.empty());
  const CardState before = state;
  EXPECT_FALSE(cards_record_dismissal(cards, state, "missing", DismissMode::not_now, 300).has_value());
  EXPECT_EQ(state, before);
}

TEST(Cards, VisibleCard) {
  CardState state;
  state.installed_ms = 1'000;
  std::vector<Card> cards;
  cards_insert_dedup(cards, state, make("nudge", CardKind::nudge), 1);
  cards_insert_dedup(cards, state, make("sys-old", CardKind::system), 2);
  cards_insert_dedup(cards, state, make("sys-new", CardKind::system), 3);
  EXPECT_EQ(cards_pick_visible(cards, state, false, 10)->id, "sys-old");
  EXPECT_FALSE(cards_pick_visible(cards, state, true, 10).has_value()) << "busy: meeting cards only";

  cards_insert_dedup(cards, state, make("m-old", CardKind::meeting, "t-15"), 4);
  cards_insert_dedup(cards, state, make(std::string(kSilenceAskId), CardKind::meeting, "silence-ask"), 5);
  EXPECT_EQ(cards_pick_visible(cards, state, true, 10)->id, "silence-ask");

  // Promotional cards: none in the first day, then one a day, and the one on show stays eligible.
  std::vector<Card> promo;
  cards_insert_dedup(promo, state, make("tour-1", CardKind::tour), 2'000);
  EXPECT_FALSE(cards_pick_visible(promo, state, false, 1'000 + kDay - 1).has_value());
  const std::uint64_t shown_at = 1'000 + kDay;
  std::optional<Card> v = cards_pick_visible(promo, state, false, shown_at);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->pushed_ms, shown_at);
  EXPECT_EQ(state.last_promo_ms, shown_at);
  cards_insert_dedup(promo, state, make("tour-0", CardKind::whats_new), 0);
  EXPECT_EQ(cards_pick_visible(promo, state, false, shown_at + 10)->id, "tour-1");
  cards_record_dismissal(promo, state, "tour-1", DismissMode::dismiss, shown_at + 20);
  EXPECT_FALSE(cards_pick_visible(promo, state, false, shown_at + kDay - 1).has_value());
  EXPECT_EQ(cards_pick_visible(promo, state, false, shown_at + kDay)->id, "tour-0");
}

Card meeting_card(std::string id, std::string tier, std::optional<std::string> subject,
                  std::optional<std::string> link) {
  Card c = make(std::move(id), CardKind::meeting, std::move(tier));
  c.subject = std::move(subject);
  c.link = std::move(link);
  return c;
}

TEST(Cards, MeetingHelpers) {
  Card c = meeting_card("meeting::k", "t-15", "k", "https://zoom.us/j/1");
  card_add_meeting_actions(c);
  EXPECT_EQ(c.primary, (CardAction{"record", "Start recording"}));
  EXPECT_EQ(c.secondary, (CardAction{"join", "Join now"}));
  c.tier = "detected";
  card_add_meeting_actions(c);
  EXPECT_FALSE(c.secondary.has_value());
  c.tier = "t-15";
  c.link.reset();
  card_add_meeting_actions(c);
  EXPECT_FALSE(c.secondary.has_value());

  DetectionHint hint;
  hint.key = "Zoom|Sync";
  hint.event_key = "ev1";
  hint.link = "https://us02web.zoom.us/j/1?pwd=z";
  std::vector<Card> cards = {
      meeting_card("detected::other", "detected", std::nullopt, std::nullopt),
      meeting_card("meeting::ev1", "t-15", "ev1", std::nullopt),
      meeting_card("meeting::x", "starting-soon", "x", "https://zoom.us/j/1/"),
      meeting_card("meeting::y", "starting-soon", "y", "https://zoom.us/j/2"),
      make("nudge", CardKind::nudge, "t-15"),
  };
  EXPECT_FALSE(cards_same_detected_meeting(hint, cards[0]));
  EXPECT_TRUE(cards_same_detected_meeting(hint, cards[1]));
  EXPECT_TRUE(cards_same_detected_meeting(hint, cards[2]));
  EXPECT_FALSE(cards_same_detected_meeting(hint, cards[3]));
  EXPECT_FALSE(cards_same_detected_meeting(hint, cards[4]));
  EXPECT_TRUE(cards_same_detected_meeting(hint, meeting_card("detected::Zoom|Sync", "detected", {}, {})));

  std::vector<Card> without_ref = cards;
  cards_retain_other_meetings(without_ref, std::nullopt);
  EXPECT_EQ(without_ref.size(), 4u);
  cards_retain_other_meetings(cards, hint);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0].id, "meeting::y");
  EXPECT_EQ(cards[1].id, "nudge");
}

TEST(Cards, DurationText) {
  struct Case {
    std::optional<std::string> end;
    const char* text;
  };
  const Case cases[] = {
      {"2026-03-09T10:30:00Z", "30 min"},        {"2026-03-09T11:00:00Z", "1 h"},
      {"2026-03-09T11:30:00Z", "1 h 30 min"},    {"2026-03-09T10:00:59Z", "0 min"},
      {std::nullopt, "Starting soon"},           {"2026-03-09T10:00:00Z", "Starting soon"},
      {"2026-03-09T09:00:00Z", "Starting soon"}, {"soon", "Starting soon"},
  };
  for (const Case& c : cases) {
    Event e;
    e.start = "2026-03-09T10:00:00Z";
    e.end = c.end;
    EXPECT_EQ(calendar_event_duration_text(e), c.text) << c.end.value_or("<none>");
  }
}

Event event(std::string id, std::int64_t start_ms, std::string link = "https://zoom.us/j/1") {
  Event e;
  e.id = std::move(id);
  const std::time_t t = static_cast<std::time_t>(start_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  e.start = std::string(buf) + "." + std::to_string(1000 + start_ms % 1000).substr(1) + "Z";
  e.title = "Sync " + *e.id;
  e.conference_url = std::move(link);
  return e;
}

constexpr std::int64_t kNow = 1'772'000'000'000;  // a whole second
constexpr std::int64_t kMin = 60'000;

TEST(Cards, UpcomingList) {
  std::vector<Event> events;
  for (int i = 6; i >= 0; --i) events.push_back(event("e" + std::to_string(i), kNow + i * 10 * kMin));
  events.push_back(event("began", kNow - 14 * kMin));
  events.push_back(event("long-ago", kNow - 16 * kMin));
  Event all_day = event("all-day", kNow);
  all_day.all_day = true;
  Event declined = event("declined", kNow);
  declined.declined = true;
  Event status = event("status", kNow);
  status.status = "declined";
  Event no_link = event("no-link", kNow);
  no_link.conference_url.reset();
  Event untitled = event("untitled", kNow + 1);
  untitled.title.reset();
  untitled.platform = "hangouts";
  events.insert(events.end(), {all_day, declined, status, no_link, untitled});

  const std::vector<UpcomingEvent> got = cards_upcoming(events, kNow);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].key, "began");
  EXPECT_EQ(got[1].key, "e0");
  EXPECT_EQ(got[2].key, "untitled");
  EXPECT_EQ(got[2].title, "(no title)");
  EXPECT_EQ(got[2].platform, "hangouts");
  EXPECT_EQ(got[1].platform, "Zoom");
  EXPECT_EQ(got[4].key, "e2");
}

TEST(Cards, StateJsonIsCompactAndReadsBack) {
  CardState s;
  s.installed_ms = 5;
  s.last_promo_ms = 6;
  s.backoff["meeting::a\"b"] = {2, kForever};
  s.nudge_ignores["nudge:doc"] = {1, 0};
  s.fired["k::t-15"] = 7;
  const std::string text = card_state_json(s);
  EXPECT_EQ(text, R"({"installed_ms":5,"last_promo_ms":6,"backoff":{"meeting::a\"b":[2,18446744073709551615]},)"
                  R"("nudge_ignores":{"nudge:doc":[1,0]},"fired":{"k::t-15":7}})");
  EXPECT_EQ(card_state_parse(text), s);
  EXPECT_EQ(card_state_json(CardState{}),
            R"({"installed_ms":0,"last_promo_ms":0,"backoff":{},"nudge_ignores":{},"fired":{}})");
}

// ---- the calendar's card pass ----

struct Pass {
  std::vector<Card> cards;
  CardState state;
  std::optional<DetectionHint> ref;
  void run(const std::vector<Event>& events, std::int64_t now) { calendar_card_pass(cards, state, ref, events, now); }
  const Card* find(std::string_view id) const {
    for (const Card& c : cards) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
};

TEST(CalendarCards, ReminderWindows) {
  struct Case {
    const char* name;
    std::int64_t lead_ms;
    const char* tier;  // nullptr: no card
  };
  const Case cases[] = {
      {"16_min", 16 * kMin, nullptr},
      {"15_min", 15 * kMin, "t-15"},
      {"just_over_1_min", kMin + 1, "t-15"},
      {"1_min", kMin, "starting-soon"},
      {"began_119999", -119'999, "starting-soon"},
      {"began_2_min", -120'000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pass p;
    p.run({event("ev", kNow + c.lead_ms)}, kNow);
    const Card* card = p.find("meeting::ev");
    if (!c.tier) {
      EXPECT_EQ(card, nullptr);
      continue;
    }
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->tier, c.tier);
  }
}

TEST(CalendarCards, T15BecomesStartingSoonInPlace) {
  Pass p;
  Event e = event("ev", kNow + 10 * kMin);
  e.end = event("x", kNow + 40 * kMin).start;
  p.cards.push_back(make("first", CardKind::system));
  p.run({e}, kNow);
  const Card* c = p.find("meeting::ev");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tier, "t-15");
  EXPECT_EQ(c->body, "Zoom \u00b7 30 min");
  EXPECT_EQ(c->primary, (CardAction{"record", "Start recording"}));
  EXPECT_EQ(c->secondary, (CardAction{"join", "Join now"}));
  EXPECT_EQ(c->subject, "ev");
  EXPECT_EQ(c->ref_id, "ev");
  EXPECT_EQ(c->at_ms, kNow + 10 * kMin);
  const std::uint64_t pushed = c->pushed_ms;

  p.run({e}, kNow + 30'000);
  EXPECT_EQ(p.cards.size(), 2u) << "the same event in two passes gives one card";

  p.run({e}, kNow + 9 * kMin);
  ASSERT_EQ(p.cards.size(), 2u);
  EXPECT_EQ(p.cards[1].id, "meeting::ev");
  EXPECT_EQ(p.cards[1].tier, "starting-soon");
  EXPECT_EQ(p.cards[1].body, "Starting now on Zoom");
  EXPECT_EQ(p.cards[1].pushed_ms, pushed);
  EXPECT_TRUE(p.state.fired.contains("ev::t-15"));
  EXPECT_TRUE(p.state.fired.contains("ev::starting-soon"));

  // Two hours after the start the starting-soon card goes, even once the event has left the calendar.
  p.run({}, kNow + 10 * kMin + 119 * kMin);
  EXPECT_NE(p.find("meeting::ev"), nullptr);
  p.run({}, kNow + 10 * kMin + 120 * kMin);
  EXPECT_EQ(p.find("meeting::ev"), nullptr);
  // A day later the reminders are forgotten.
  p.run({}, kNow + 9 * kMin + static_cast<std::int64_t>(kFiredKeepMs) + 1);
  EXPECT_TRUE(p.state.fired.empty());
}

TEST(CalendarCards, RetiresT15CardsOfGoneOrStartedMeetings) {
  Pass p;
  const Event e = event("ev", kNow + 10 * kMin);
  p.run({e}, kNow);
  ASSERT_NE(p.find("meeting::ev"), nullptr);
  Event declined = e;
  declined.status = "declined";
  p.run({declined}, kNow + 1000);
  EXPECT_EQ(p.find("meeting::ev"), nullptr);

  Pass q;
  q.run({e}, kNow);
  q.state.fired.clear();
  q.cards[0].at_ms = kNow - 119'999;
  q.run({e}, kNow);
  EXPECT_NE(q.find("meeting::ev"), nullptr) << "started 119999 ms ago";
  q.cards[0].at_ms = kNow - 120'000;
  q.run({e}, kNow);
  EXPECT_EQ(q.find("meeting::ev"), nullptr);
}

TEST(CalendarCards, DetectedMeetings) {
  // A detected card of the same link takes the calendar's title and start; no upcoming card is made.
  Pass p;
  Card d = meeting_card("detected::Teams|x", "detected", std::nullopt, "https://teams.microsoft.com/l/meetup/1");
  d.body = "Happening now";
  p.cards.push_back(d);
  Event e = event("ev", kNow + 30'000, "https://teams.microsoft.com/l/meetup/1/");
  p.run({e}, kNow);
  ASSERT_EQ(p.cards.size(), 1u);
  EXPECT_EQ(p.cards[0].title, "Sync ev");
  EXPECT_EQ(p.cards[0].at_ms, kNow + 30'000);
  EXPECT_EQ(p.cards[0].app, "Microsoft Teams");
  EXPECT_EQ(p.cards[0].body, "Happening now on Microsoft Teams");
  EXPECT_EQ(p.cards[0].subject, "ev");

  // A meeting already in detected_ref gets no card, and its reminder still counts as given.
  Pass q;
  q.ref = DetectionHint{"Zoom|x", "x", "ev", std::nullopt, "Zoom", kNow};
  q.run({event("ev", kNow + 5 * kMin)}, kNow);
  EXPECT_TRUE(q.cards.empty());
  EXPECT_TRUE(q.state.fired.contains("ev::t-15"));
}

TEST(CalendarCards, TitlesBodiesAndPlatformWords) {
  struct Case {
    const char* name;
    std::optional<std::string> title;
    std::string link;
    std::optional<std::string> platform;
    const char* shown_title;
    const char* body;
  };
  const Case cases[] = {
      {"spaces_title", "   ", "https://zoom.us/j/1", std::nullopt, "(no title)", "Zoom \u00b7 Starting soon"},
      {"spaced_title", " Sync ", "https://zoom.us/j/1", std::nullopt, " Sync ", "Zoom \u00b7 Starting soon"},
      {"google_meet_words", "a", "https://meet.jit.si/x", "Google Meet", "a", "Google Meet \u00b7 Starting soon"},
      {"ms_teams", "a", "https://meet.jit.si/x", "MS-Teams", "a", "Microsoft Teams \u00b7 Starting soon"},
      {"underscores", "a", "https://meet.jit.si/x", "skype_for_business", "a",
       "Skype for business \u00b7 Starting soon"},
      {"first_letter_full_case", "a", "https://meet.jit.si/x", "\u00dfkype_x", "a", "SSkype x \u00b7 Starting soon"},
      {"skype", "a", "https://meet.jit.si/x", "Skype", "a", "Skype \u00b7 Starting soon"},
      {"unknown", "a", "https://meet.jit.si/x", "unknown", "a", "Starting soon"},
      {"link_wins", "a", "https://meet.google.com/abc", "zoom", "a", "Google Meet \u00b7 Starting soon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = event("ev", kNow + 5 * kMin, c.link);
    e.title = c.title;
    e.platform = c.platform;
    Pass p;
    p.run({e}, kNow);
    ASSERT_EQ(p.cards.size(), 1u);
    EXPECT_EQ(p.cards[0].title, c.shown_title);
    EXPECT_EQ(p.cards[0].body, c.body);
  }
  // Without an id the key is start|title, and a repeated id gives one card per tier.
  Event a = event("x", kNow + 5 * kMin);
  a.id.reset();
  Pass p;
  p.run({a, event("dup", kNow + 5 * kMin), event("dup", kNow + 6 * kMin)}, kNow);
  ASSERT_EQ(p.cards.size(), 2u);
  EXPECT_EQ(p.cards[0].id, "meeting::" + *a.start + "|Sync x");
  EXPECT_EQ(p.cards[1].at_ms, kNow + 5 * kMin);
}

TEST(CalendarCards, NotNowBlocksTheCard) {
  Pass p;
  p.state.backoff["meeting::ev"] = {1, static_cast<std::uint64_t>(kNow) + kNotNowFirstMs};
  p.run({event("ev", kNow + 5 * kMin)}, kNow);
  EXPECT_TRUE(p.cards.empty());
  EXPECT_TRUE(p.state.fired.contains("ev::t-15"));
}

// Pushes, dismissals, removals and refreshes from eight threads at once: whatever order they land in,
// the status ends with the card a refresh of the final list picks, never an older pick.
TEST(CardsPart, ConcurrentChangesEndWithTheFinalListsCard) {
  testing::TempDir dir;
  ManualClock clock(kNow);
  auto [status, watch] = watch_channel(RuntimeStatus{});
  CalendarEvents calendar;
  Cards cards(Cards::Setup{clock, Store::open(dir.path() / "vory.db"), status, calendar}, CardState{1, 0, {}, {}, {}});
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.push_back(spawn_named("cards-" + std::to_string(t), [&cards, t] {
        for (int i = 0; i < 60; ++i) {
          Card c;
          c.id = "nudge::" + std::to_string((t * 7 + i) % 12);
          c.kind = i % 4 == 0 ? CardKind::meeting : CardKind::nudge;
          c.tier = "nudge:doc";
          c.title = "card " + std::to_string(t) + "/" + std::to_string(i);
          cards.push(c);
          if (i % 3 == 1) cards.dismiss(c.id, DismissMode::dismiss);
          if (i % 5 == 2) cards.remove("nudge::" + std::to_string(i % 12));
          if (i % 2 == 0) cards.refresh();
        }
      }));
    }
  }
  const std::optional<Card> expected = cards.with_block([&](CardBlock& b) {
    return cards_pick_visible(b.cards, b.state, false, static_cast<std::uint64_t>(clock.now_ms()));
  });
  EXPECT_EQ(watch.borrow().card, expected);
  cards.refresh();
  EXPECT_EQ(watch.borrow().card, expected);
}

// A stored state that could not be read at the opening is not written over by the refreshes of that run;
// once it reads again it is kept, with this run's answers laid over it.
TEST(CardsPart, AStateThatCouldNotBeReadIsNotWrittenOver) {
  testing::TempDir dir;
  ManualClock clock(kNow);
  auto [status, watch] = watch_channel(RuntimeStatus{});
  CalendarEvents calendar;
  std::shared_ptr<Store> store = Store::open(dir.path() / "vory.db");
  const std::string stored =
      R"({"installed_ms":5,"last_promo_ms":6,"backoff":{"meeting::x":[2,99]},"nudge_ignores":{},"fired":{"f":9}})";
  store_put_kv(*store, kCardStateKey, stored);

  std::optional<vory::testing::RefusedColumnRead> refused;
  refused.emplace(store->lock().db().handle(), "kv", "v");
  const std::optional<CardState> read = card_state_read(*store, kNow);
  EXPECT_FALSE(read.has_value());
  Cards cards(Cards::Setup{clock, store, status, calendar}, read);
  cards.push(make("nudge::a", CardKind::nudge));
  cards.dismiss("nudge::a", DismissMode::not_now);
  cards.refresh();
  EXPECT_EQ(cards.state().installed_ms, static_cast<std::uint64_t>(kNow));
  refused.reset();
  EXPECT_EQ(store_get_kv(*store, kCardStateKey), stored);

  cards.refresh();
  const CardState after = card_state_load(*store, kNow);
  EXPECT_EQ(after, cards.state());
  EXPECT_EQ(after.installed_ms, 5u);
  EXPECT_EQ(after.last_promo_ms, 6u);
  EXPECT_EQ(after.fired, (std::map<std::string, std::uint64_t>{{"f", 9}}));
  EXPECT_EQ(after.backoff.at("meeting::x"), (std::pair<std::uint32_t, std::uint64_t>{2, 99}));
  EXPECT_EQ(after.backoff.at("nudge::a").first, 1u);
}

}  // namespace
}  // namespace vory::core
