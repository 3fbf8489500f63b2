// What follows a recording: the wait for the backend's notes on the manual clock, the title settle,
// the decision rows, the "Notes are ready" card and notes:ready; and the rules these rest on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "meetings/post_meeting.h"
#include "recording_fixture.h"
#include "store/sqlite.h"
#include "vory/testing/eventually.h"
#include "vory/testing/temp_dir.h"

namespace vory::core::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(PostMeetingRules, Readiness) {
  const struct {
    const char* name;
    const char* response;
    bool ready;
  } cases[] = {
      {"data_with_empty_detailed_text", R"({"data":{"detailedSummary":""}})", false},
      {"detailed_summary_null", R"({"data":{"detailedSummary":{"summary":null}}})", false},
      {"detailed_empty_object", R"({"data":{"detailedSummary":{}}})", true},
      {"summary_text_without_data", R"({"summary_text":"done"})", true},
      {"falls_through_to_summary_text", R"({"detailedSummary":null,"detailed_summary":"","summaryText":"s"})", true},
      {"number_is_ready", R"({"detailed_summary":3})", true},
      {"nothing", R"({"title":"x","summary":"top-level summaries don't count"})", false},
      {"data_not_object", R"({"data":"x","summaryText":"s"})", false},
      {"array_root", R"([{"summaryText":"s"}])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post_meeting_notes_ready(post_meeting_root(json::parse(c.response))), c.ready);
  }
}

TEST(PostMeetingRules, TitleAndParticipants) {
  EXPECT_EQ(post_meeting_title(json::parse(R"({"title":"Roadmap review"})")), "Roadmap review");
  EXPECT_EQ(post_meeting_title(json::parse(R"({"title":"untitled meeting"})")), std::nullopt);
  EXPECT_EQ(post_meeting_title(json::parse(R"({"title":5})")), std::nullopt);
  EXPECT_EQ(post_meeting_participants(json::parse(R"({"participants":[7],"attendees":["ann@x.io"]})")),
            std::vector<std::string>{"ann"});
  EXPECT_EQ(post_meeting_participants(json::parse(R"({"speakers":[1],"attendees":"x"})")), std::vector<std::string>{});
  EXPECT_EQ(post_meeting_participants(json::parse(R"({"data":{"participants":[{"name":"Bo"}]},"participants":["x"]})")),
            std::vector<std::string>{"Bo"});
  EXPECT_EQ(iso_to_epoch_ms("2024-01-01T00:00:00Z"), 1'704'067'200'000);
  EXPECT_EQ(iso_to_epoch_ms("soon"), std::nullopt);
}

struct Decisions : ::testing::Test {
  testing::TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir.path() / "vory.db");

  std::vector<std::pair<std::string, std::string>> rows(const std::string& meeting) {
    std::vector<std::pair<std::string, std::string>> out;
    auto lock = store->lock();
    auto q = lock.db().query(
        "SELECT id,title,kind,source_name,state FROM activity_item WHERE meeting_id=?1 ORDER BY at_ms, rowid");
    q.bind(1, meeting);
    while (q.step()) {
      EXPECT_EQ(q.text(2), "decision");
      EXPECT_EQ(q.text(3), "Final");
      EXPECT_EQ(q.text(4), "open");
      out.emplace_back(q.text(0), q.text(1));
    }
    return out;
  }
};

TEST_F(Decisions, AtMostThirtyNumberedWithoutGapsOnceAMeeting) {
  std::vector<std::string> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back(" item " + std::to_string(i) + " ");
    if (i == 1) items.push_back("   ");
  }
  items[0] = std::string(400, 'a');
  EXPECT_EQ(post_meeting_store_decisions(*store, "s-1", items, "Final", 1000), 30u);
  const auto got = rows("s-1");
  ASSERT_EQ(got.size(), 30u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"fu:s-1:0", std::string(300, 'a')}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"fu:s-1:2", "item 2"}));
  EXPECT_EQ(got[29].first, "fu:s-1:29");
  // The same meeting processed again inserts nothing.
  EXPECT_EQ(post_meeting_store_decisions(*store, "s-1", {"another"}, "Final", 2000), 0u);
  EXPECT_EQ(rows("s-1").size(), 30u);
}

TEST_F(Decisions, AFailedInsertLeavesNoRows) {
  // A trigger that fails the third insert stands for a run cut off half-way.
  store->lock().db().exec(
      "CREATE TRIGGER fail_third BEFORE INSERT ON activity_item WHEN NEW.id='fu:s-2:2' "
      "BEGIN SELECT RAISE(ABORT,'disk gone'); END;");
  EXPECT_EQ(post_meeting_store_decisions(*store, "s-2", {"a", "b", "c", "d"}, "Final", 1000), 0u);
  EXPECT_TRUE(rows("s-2").empty());
  store->lock().db().exec("DROP TRIGGER fail_third;");
  EXPECT_EQ(post_meeting_store_decisions(*store, "s-2", {"a", "b", "c", "d"}, "Final", 1000), 4u);
}

// ---- the road ----

std::string ready_meeting(const std::string& title) {
  return json_compact(
      json{{"data",
            {{"sessionId", "s-1"},
             {"title", title},
             {"startTime", "2024-01-01T00:00:00Z"},
             {"detailedSummary",
              {{"summary", "We agreed."}, {"actionItems", json::array({"Send the deck", " ", "Book a room"})}}}}}});
}

struct PostMeetingRoad : RecordingFixture, ::testing::Test {
  PostMeetingRoad() { backend.use_clock(clock); }

  // Records a short meeting and stops it; the wait for its notes has begun when this returns. `ui`
  // hears the runtime's front-end events from before the stop.
  std::shared_ptr<Runtime> record_and_stop(std::optional<BroadcastReceiver<RuntimeEvent>>& ui) {
    auto rt = open_runtime();
    sign_in(rt);
    const StartOutcome started = start(rt, StartRequest{"Weekly sync", std::nullopt, std::nullopt});
    EXPECT_TRUE(started.ok) << started.error;
    run_for(2s);
    ui.emplace(rt->events().subscribe());
    stop(rt);
    stopped_ms = clock.now_ms();
    settled_sleepers = clock.sleeper_count();
    EXPECT_TRUE(rt->post_meeting_sessions().contains("s-1"));
    return rt;
  }

  std::optional<Card> notes_card(Runtime& rt) {
    return rt.cards().with_block([](CardBlock& b) -> std::optional<Card> {
      for (const Card& c : b.cards) {
        if (c.id == "notes-ready::s-1") return c;
      }
      return std::nullopt;
    });
  }

  // Moves simulated time on a second at a time, each time until everything that woke sleeps again
  // (a request in flight keeps its task awake), until `done` holds or `bound` has passed. The count is
  // learnt both ways: a task that starts sleeping after the stop returned raises it (else its first
  // request could still be on its way when time moves on, and arrive a second late), and a sleeper
  // that wakes once and then waits on something else lowers it for good.
  template <typename Pred>
  bool run_until(Pred done, Duration bound) {
    const MonoTime end = clock.mono_now() + bound;
    while (!done()) {
      if (clock.mono_now() >= end) return false;
      settled_sleepers = std::max(settled_sleepers, clock.sleeper_count());
      clock.advance(1s);
      if (!testing::eventually([&] { return clock.sleeper_count() >= settled_sleepers || done(); }, 5s)) {
        settled_sleepers = clock.sleeper_count();
      }
    }
    return true;
  }

  static std::vector<std::string> notes_ready_ids(BroadcastReceiver<RuntimeEvent>& ui) {
    std::vector<std::string> ids;
    while (auto r = ui.try_recv()) {
      if (r->status != BroadcastResult<RuntimeEvent>::Status::value) continue;
      if (const auto* e = std::get_if<NotesReadyEvent>(&*r->value)) ids.push_back(e->session_id);
    }
    return ids;
  }

  std::vector<std::int64_t> gaps_s(const std::vector<std::int64_t>& times) {
    std::vector<std::int64_t> out;
    std::int64_t last = stopped_ms;
    for (std::int64_t t : times) {
      out.push_back((t - last + 999) / 1000);
      last = t;
    }
    return out;
  }

  std::int64_t stopped_ms = 0;
  std::size_t settled_sleepers = 0;
};

TEST_F(PostMeetingRoad, NotesReadyAtTheFirstLookGiveTheCardDecisionsAndTheEvent) {
  backend.script_meeting("s-1", {{200, ready_meeting("Quarterly review")}});
  std::optional<BroadcastReceiver<RuntimeEvent>> ui;
  auto rt = record_and_stop(ui);
  ASSERT_TRUE(run_until([&] { return notes_card(*rt).has_value(); }, 30s));
  EXPECT_EQ(gaps_s(backend.meeting_get_times("s-1")), std::vector<std::int64_t>{5});

  const Card card = *notes_card(*rt);
  EXPECT_EQ(card.kind, CardKind::meeting);
  EXPECT_EQ(card.tier, "notes-ready");
  EXPECT_EQ(card.title, "Quarterly review");
  EXPECT_EQ(card.body, "Notes are ready");
  EXPECT_EQ(card.primary, (CardAction{"open", "Open notes"}));
  EXPECT_EQ(card.secondary, (CardAction{"dismiss", "Close"}));
  EXPECT_EQ(card.decisions, 2u);
  EXPECT_FALSE(card.app);
  ASSERT_TRUE(testing::eventually([&] { return !rt->post_meeting_sessions().contains("s-1"); }));
  EXPECT_EQ(notes_ready_ids(*ui), std::vector<std::string>{"s-1"});

  std::vector<std::string> ids;
  {
    auto lock = rt->store().lock();
    auto q = lock.db().query("SELECT id,title,source_name FROM activity_item WHERE kind='decision' ORDER BY id");
    while (q.step()) ids.push_back(q.text(0) + "=" + q.text(1) + "@" + q.text(2));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"fu:s-1:0=Send the deck@Quarterly review",
                                           "fu:s-1:1=Book a room@Quarterly review"}));
}

TEST_F(PostMeetingRoad, AnUntitledMeetingIsLookedAtThreeMoreTimesThenTakesTheLocalTitle) {
  backend.script_meeting("s-1", {{200, ready_meeting("Untitled")}});
  std::optional<BroadcastReceiver<RuntimeEvent>> ui;
  auto rt = record_and_stop(ui);
  ASSERT_TRUE(run_until([&] { return notes_card(*rt).has_value(); }, 60s));
  EXPECT_EQ(gaps_s(backend.meeting_get_times("s-1")), (std::vector<std::int64_t>{5, 6, 6, 6}));
  EXPECT_EQ(notes_card(*rt)->title, "Weekly sync");
}

TEST_F(PostMeetingRoad, ABackendFailingFourTimesGivesTheCardAtTheFifthLook) {
  backend.script_meeting("s-1", {{503, "{}"},
                                 {500, "{}"},
                                 {200, "not json"},
                                 {200, R"({"data":{"summaryText":""}})"},
                                 {200, ready_meeting("Design crit")}});
  std::optional<BroadcastReceiver<RuntimeEvent>> ui;
  auto rt = record_and_stop(ui);
  ASSERT_TRUE(run_until([&] { return notes_card(*rt).has_value(); }, 120s));
  EXPECT_EQ(gaps_s(backend.meeting_get_times("s-1")), (std::vector<std::int64_t>{5, 10, 15, 20, 30}));
  EXPECT_EQ(notes_card(*rt)->title, "Design crit");
}

TEST_F(PostMeetingRoad, SignedOutDuringTheWaitsNothingIsShown) {
  backend.script_meeting("s-1", {{503, "{}"}});
  std::optional<BroadcastReceiver<RuntimeEvent>> ui;
  auto rt = record_and_stop(ui);
  ASSERT_TRUE(run_until([&] { return backend.meeting_get_times("s-1").size() == 1; }, 30s));
  backend.script_meeting("s-1", {{200, ready_meeting("Too late")}});
  async.spawn(runtime_sign_out(rt)).join();
  ASSERT_TRUE(run_until([&] { return !rt->post_meeting_sessions().contains("s-1"); }, 60s));
  EXPECT_TRUE(backend.meeting_get_times("s-1").empty());
  EXPECT_FALSE(notes_card(*rt));
  EXPECT_TRUE(notes_ready_ids(*ui).empty());
}

TEST_F(PostMeetingRoad, NotesThatNeverComeEndTheWaitAfterFifteenLooks) {
  backend.script_meeting("s-1", {{200, R"({"data":{"detailedSummary":{"summary":null}}})"}});
  std::optional<BroadcastReceiver<RuntimeEvent>> ui;
  auto rt = record_and_stop(ui);
  ASSERT_TRUE(run_until([&] { return !rt->post_meeting_sessions().contains("s-1"); }, 1200s));
  EXPECT_EQ(gaps_s(backend.meeting_get_times("s-1")),
            (std::vector<std::int64_t>{5, 10, 15, 20, 30, 30, 45, 60, 60, 90, 120, 120, 120, 120, 120}));
  EXPECT_FALSE(notes_card(*rt));
}

}  // namespace
}  // namespace vory::core::test
