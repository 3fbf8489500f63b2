// The task list, the suggestion pass, the suggestion and activity actions and the resolved-check card task
// of a signed-in runtime, against the stand-in backend's task routes, on the manual clock.

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "activity/actions.h"
#include "activity/checks.h"
#include "activity/feed.h"
#include "activity/items.h"
#include "meetings/cards.h"
#include "meetings/naming.h"
#include "recording_fixture.h"
#include "store/store.h"
#include "task_activity/actions.h"
#include "task_activity/evidence.h"
#include "task_activity/suggest.h"
#include "task_activity/tasks.h"
#include "vory/base/log.h"
#include "vory/testing/eventually.h"

namespace vory::core::test {
namespace {

namespace th = vory::testing;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kListPath = "/api/v1/tasks/";

struct TaskActivityTest : RecordingFixture, ::testing::Test {
  std::shared_ptr<Runtime> rt;
  BroadcastReceiver<std::string> evidence_events = task_evidence_channel().subscribe();
  BroadcastReceiver<ActivityChanged> activity_events = activity_changed_channel().subscribe();

  void SetUp() override {
    task_list_cache_clear();
    backend.set_tasks(json::array({
        {{"id", "t1"}, {"status", "open"}, {"title", "Send invoice 7781 to ACME"}, {"code", "7781"}},
        {{"id", 2}, {"status", "waiting"}, {"title", "Quote for Globex"}, {"ref", "PO 4500123"}},
        {{"id", "t3"}, {"status", "done"}, {"title", "Old"}, {"code", "9999"}},
    }));
    rt = open_runtime();
    sign_in(rt);
  }
  std::size_t list_requests() { return backend.server.requests_to(kListPath).size() - list_before_; }
  void mark_lists() { list_before_ = backend.server.requests_to(kListPath).size(); }
  void pass(EvidenceSource source) { async.spawn(task_suggest_pass(rt, std::move(source))).join(); }
  std::optional<std::string> act(std::int64_t id, const std::string& action) {
    return async.spawn(task_suggestion_apply_action(rt, id, action)).join();
  }
  ActivityAnswer activity(const std::string& id, const std::string& action) {
    return async.spawn(activity_apply_action(rt, id, action)).join();
  }
  std::vector<TaskEvidence> rows() {
    Store::Lock lock = rt->store().lock();
    auto q =
        lock.db().query(std::string("SELECT ") + std::string(kTaskEvidenceColumns) + " FROM task_evidence ORDER BY id");
    return task_evidence_list(q);
  }
  std::vector<std::string> drained_evidence() {
    std::vector<std::string> out;
    while (auto r = evidence_events.try_recv()) {
      if (r->has_value()) out.push_back(*r->value);
    }
    return out;
  }
  MailEvidence invoice_mail() { return MailEvidence{"Invoice 7781", {"ann@acme.test", "bo@acme.test"}, {}}; }

  std::size_t list_before_ = 0;
};

TEST_F(TaskActivityTest, TheListIsCachedPerAccountForFiveMinutes) {
  ApiClient account = *rt->account().account_context();
  mark_lists();
  auto fetch = [&](bool may) { return async.spawn(fetch_open_tasks(account, may, clock)).join(); };
  EXPECT_TRUE(fetch(false).empty());  // nothing cached, no fetching: no request
  EXPECT_EQ(list_requests(), 0u);
  std::vector<BackendTask> tasks = fetch(true);
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(backend.server.requests_to(kListPath).back().target, "/api/v1/tasks/?scope=mine&limit=100");
  EXPECT_EQ(backend.server.requests_to(kListPath).back().header("Accept"), "application/json");
  clock.advance(299s);
  EXPECT_EQ(fetch(true).size(), 2u);
  EXPECT_EQ(list_requests(), 1u);
  clock.advance(1s);
  backend.set_tasks_reply(401, "{}");
  EXPECT_TRUE(fetch(true).empty());  // refused: logged, the cached list stays
  EXPECT_EQ(list_requests(), 2u);
  EXPECT_EQ(fetch(false).size(), 2u);
  backend.set_tasks_reply(200, "not json");
  EXPECT_TRUE(fetch(true).empty());
  backend.set_tasks_reply(200, R"({"items": []})");
  EXPECT_TRUE(fetch(true).empty());  // the wrong shape is an empty list, and cached
  EXPECT_TRUE(fetch(false).empty());
  EXPECT_EQ(list_requests(), 4u);
  ApiClient other = account;
  other.token = "someone-else";
  EXPECT_TRUE(async.spawn(fetch_open_tasks(other, false, clock)).join().empty());
  EXPECT_TRUE(task_list_cache_belongs_to(account.token));
}

TEST_F(TaskActivityTest, ASentMailBecomesEvidenceAndOneCardADay) {
  mark_lists();
  pass(invoice_mail());
  std::vector<TaskEvidence> r = rows();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].task_id, "t1");
  EXPECT_EQ(r[0].kind, "mail");
  EXPECT_EQ(r[0].label, "Invoice 7781");
  EXPECT_EQ(r[0].detail, "Sent to ann@acme.test and bo@acme.test");
  EXPECT_EQ(r[0].suggestion, "done");
  EXPECT_EQ(r[0].prior_status, "open");
  EXPECT_EQ(drained_evidence(), (std::vector<std::string>{"t1"}));
  const std::string card_id = "nudge::task::" + std::to_string(r[0].id);
  std::optional<Card> card = listed_card(*rt, card_id);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Mark \u201cSend invoice 7781 to ACME\u201d done?");
  EXPECT_EQ(card->body, "Sent to ann@acme.test and bo@acme.test.");
  EXPECT_EQ(card->tier, "nudge:task");
  EXPECT_EQ(card->suggestion_id, r[0].id);

  clock.advance(2min);
  pass(MailEvidence{"  ", {}, {"Invoice 7781.pdf"}});
  r = rows();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].label, "(no subject)");
  EXPECT_EQ(r[1].detail, "Sent to the recipients");
  EXPECT_EQ(r[1].suggestion, "done");
  EXPECT_FALSE(listed_card(*rt, "nudge::task::" + std::to_string(r[1].id)));
  EXPECT_EQ(list_requests(), 1u);

  // A weaker link gives a note, never a card; a task on the never list a row without suggestion.
  pass(MailEvidence{"Globex PO 4500123 question", {"x"}, {}});
  EXPECT_EQ(rows().back().task_id, "2");
  EXPECT_EQ(rows().back().suggestion, "note");
  store_put_kv(rt->store(), kTaskSuggestNeverKey, R"(["t1"])");
  clock.advance(25h);
  pass(invoice_mail());
  EXPECT_EQ(rows().back().suggestion, std::nullopt);
}

// A stored time far in the past lets a card show and leaves the map at the next card; a time that is no
// 64-bit integer makes the whole map unreadable, so it counts as empty.
TEST_F(TaskActivityTest, LastCardTimesAtTheEndsOfTheRangeNeitherBlockACardNorStay) {
  const std::int64_t now = clock.now_ms();
  const std::string recent = std::to_string(now - 1000);
  const std::string old = std::to_string(now - 25 * 3'600'000);
  const struct {
    std::string stored;
    bool may_show;
  } cases[] = {
      {R"({"t1":)" + recent + R"(,"t2":)" + old + "}", false},
      {R"({"t1":-9223372036854775808})", true},
      {R"({"t2":-9223372036854775808,"t1":)" + recent + "}", false},
      {R"({"t2":9223372036854775808,"t1":)" + recent + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store_put_kv(rt->store(), kTaskSuggestLastCardKey, c.stored);
    EXPECT_EQ(may_show_task_card(rt->store(), "t1", now), c.may_show);
    note_task_card_shown(rt->store(), "t1", now);
    EXPECT_EQ(json::parse(kv(*rt, kTaskSuggestLastCardKey).value_or("")), (json{{"t1", now}}));
  }
}

TEST_F(TaskActivityTest, AFailedPruneIsLoggedAndThePassGoesOn) {
  task_evidence_add(rt->store(), "t1", "T", "mail", "old", "Sent to x", clock.now_ms() - kEvidenceKeepMs - 1, "done",
                    "open");
  {
    Store::Lock lock = rt->store().lock();
    lock.db().exec(
        "CREATE TRIGGER refuse_prune BEFORE DELETE ON task_evidence BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  }
  log::LogCapture logged;
  pass(invoice_mail());
  EXPECT_TRUE(logged.contains(log::Level::warn, kTaskActivityTarget, "pruning the task evidence"));
  EXPECT_TRUE(logged.contains(log::Level::warn, kTaskActivityTarget, "disk full"));
  ASSERT_EQ(rows().size(), 2u);  // the old row stays for the next pass
  EXPECT_EQ(rows()[1].label, "Invoice 7781");
}

TEST_F(TaskActivityTest, AFileIsNotRecordedTwiceWithinTenMinutes) {
  const FileEvidence file{"Invoice_7781.pdf", "downloads", std::string("amount due")};
  pass(file);
  clock.advance(9min + 59s);
  pass(file);
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].detail, "Saved in Downloads");
  EXPECT_EQ(rows()[0].suggestion, std::nullopt);
  clock.advance(1s);
  pass(FileEvidence{"Invoice_7781.pdf", "chosen", std::nullopt});
  ASSERT_EQ(rows().size(), 2u);
  EXPECT_EQ(rows()[1].detail, "Saved in a watched folder");
}

TEST_F(TaskActivityTest, AFinishedMeetingWithAFallbackTitleIsNotMatched) {
  rt->suggest_tasks_after_meeting(PostMeetingInput{"s1", "Meeting at 10:00", std::nullopt, 0});
  rt->suggest_tasks_after_meeting(PostMeetingInput{"s2", "Microsoft Teams, 10:00 7781", "Microsoft Teams", 0});
  rt->suggest_tasks_after_meeting(PostMeetingInput{"s3", "Invoice 7781 review", "Zoom", 0});
  ASSERT_TRUE(th::eventually([&] { return !rows().empty(); }));
  EXPECT_EQ(rows()[0].label, "Invoice 7781 review");
  EXPECT_EQ(rows()[0].detail, "Recorded meeting");
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(TaskActivityTest, AcceptMarksDoneWithANoteAndUndoPutsItBack) {
  pass(invoice_mail());
  const std::int64_t id = rows()[0].id;
  drained_evidence();
  EXPECT_EQ(act(id, "accept"), std::nullopt);
  std::vector<StandInBackend::TaskCall> calls = backend.task_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "PATCH");
  EXPECT_EQ(calls[0].path, "/api/v1/tasks/t1");
  EXPECT_EQ(calls[0].body, (json{{"status", "done"}}));
  EXPECT_EQ(calls[1].path, "/api/v1/tasks/t1/activity");
  EXPECT_EQ(calls[1].body, (json{{"content",
                                  "Marked done from the desktop: \u201cInvoice 7781\u201d was sent to "
                                  "ann@acme.test and bo@acme.test at " +
                                      format_local_hhmm(rows()[0].at_ms) + "."}}));
  EXPECT_EQ(rows()[0].state, "accepted");
  EXPECT_FALSE(listed_card(*rt, "nudge::task::" + std::to_string(id)));
  const std::string done_id = "nudge-done::task::" + std::to_string(id);
  ASSERT_TRUE(listed_card(*rt, done_id));
  EXPECT_EQ(listed_card(*rt, done_id)->body, "\u201cSend invoice 7781 to ACME\u201d marked done");
  EXPECT_EQ(drained_evidence(), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(act(id, "accept"), "That suggestion was already handled.");

  clock.advance(30s);
  EXPECT_EQ(act(id, "undo"), std::nullopt);
  calls = backend.task_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].body, (json{{"status", "open"}}));
  EXPECT_EQ(rows()[0].state, "dismissed");
  EXPECT_FALSE(listed_card(*rt, done_id));
  EXPECT_EQ(act(id, "undo"), "There's nothing to undo.");
}

TEST_F(TaskActivityTest, UndoAfterThirtySecondsIsTooLateAndTheDoneCardLeaves) {
  pass(invoice_mail());
  const std::int64_t id = rows()[0].id;
  ASSERT_EQ(act(id, "accept"), std::nullopt);
  const std::string done_id = "nudge-done::task::" + std::to_string(id);
  EXPECT_TRUE(th::eventually(
      clock, 1s, [&] { return !listed_card(*rt, done_id); }, 40s));
  clock.advance(1ms);
  EXPECT_EQ(act(id, "undo"), "It's too late to undo that here. Change the task in Tasks.");
  EXPECT_EQ(backend.task_calls().size(), 2u);
  // A resolution stored at the start of the time range is long past, not in the future.
  task_evidence_set_state(rt->store(), id, "accepted", std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(act(id, "undo"), "It's too late to undo that here. Change the task in Tasks.");
  EXPECT_EQ(backend.task_calls().size(), 2u);
}

TEST_F(TaskActivityTest, TwoAcceptsAtOnceSendOnePatch) {
  pass(invoice_mail());
  const std::int64_t id = rows()[0].id;
  backend.server.inject("PATCH", "/api/v1/tasks/*", th::Fault::delay_by(200ms).times(1));
  auto first = async.spawn(task_suggestion_apply_action(rt, id, "accept"));
  auto second = async.spawn(task_suggestion_apply_action(rt, id, "accept"));
  std::optional<std::string> a = first.join();
  std::optional<std::string> b = second.join();
  EXPECT_EQ(a.has_value() + b.has_value(), 1);
  EXPECT_EQ(a ? *a : *b, "That suggestion was already handled.");
  std::size_t patches = 0;
  for (const auto& c : backend.task_calls()) patches += c.method == "PATCH";
  EXPECT_EQ(patches, 1u);
}

TEST_F(TaskActivityTest, FailedRequestsChangeNothing) {
  pass(MailEvidence{"Globex PO 4500123 question", {"x"}, {}});
  const std::int64_t note = rows()[0].id;
  backend.set_task_change_reply(409, "{}");
  EXPECT_EQ(act(note, "accept"), "That task changed in the meantime.");
  EXPECT_EQ(rows()[0].state, "open");
  backend.set_task_change_reply(403, "{}");
  EXPECT_EQ(act(note, "accept"), "You can't change that task.");
  EXPECT_EQ(act(note, "Accept"), "Unknown action Accept.");
  EXPECT_EQ(act(424242, "anything"), "That suggestion is gone.");
  EXPECT_EQ(act(note, "dismiss"), std::nullopt);
  EXPECT_EQ(rows()[0].state, "dismissed");
  EXPECT_EQ(act(note, "dismiss"), std::nullopt);  // already handled: still fine
}

// A backend task id is one path segment of every task route: "/" and "?" are escaped, and the ids the
// HTTP client would resolve to the parent route are refused before any request.
TEST_F(TaskActivityTest, NoTaskIdLeavesItsRoute) {
  const auto evidence = [&](const std::string& task_id, const std::string& state) {
    const std::int64_t id =
        task_evidence_add(rt->store(), task_id, "T", "mail", "L", "Sent to x", clock.now_ms(), "done", "open");
    if (state != "open") task_evidence_set_state(rt->store(), id, state, clock.now_ms());
    return id;
  };
  const auto check = [&](const std::string& row_id, const std::string& task_id) {
    Store::Lock lock = rt->store().lock();
    auto q = lock.db().query(
        "INSERT INTO activity_item(id, kind, at_ms, title, state, task_id) "
        "VALUES(?1,'resolved_check',5,'C','open',?2)");
    q.bind(1, row_id).bind(2, task_id);
    q.run();
  };
  // Task changes wherever they went: the parent routes are not the stand-in's task routes.
  const auto changes = [&] {
    std::size_t n = 0;
    for (const th::HttpRequest& r : backend.server.requests())
      n += r.method == "PATCH" || r.path.ends_with("/activity");
    return n;
  };
  const std::size_t changes_before = changes();
  for (const std::string bad : {"", ".", ".."}) {
    SCOPED_TRACE("id \"" + bad + "\"");
    const std::int64_t open = evidence(bad, "open");
    const std::int64_t accepted = evidence(bad, "accepted");
    EXPECT_EQ(act(open, "accept"), kBadTaskId);
    EXPECT_EQ(act(accepted, "undo"), kBadTaskId);
    EXPECT_EQ(task_evidence_get(rt->store(), open)->state, "open");
    EXPECT_EQ(task_evidence_get(rt->store(), accepted)->state, "accepted");
    check("rc:" + bad, bad);
    const ActivityAnswer answered = activity("rc:" + bad, "accept");
    ASSERT_TRUE(std::holds_alternative<std::string>(answered));
    EXPECT_EQ(std::get<std::string>(answered), kBadTaskId);
    EXPECT_EQ(activity_item_load(rt->store(), "rc:" + bad)->state, "open");
  }
  EXPECT_EQ(changes(), changes_before);

  EXPECT_EQ(act(evidence("../a/b?c=1", "open"), "accept"), std::nullopt);
  EXPECT_EQ(act(evidence("a b+~*", "accepted"), "undo"), std::nullopt);
  check("rc:odd", "../x");
  activity("rc:odd", "accept");
  EXPECT_EQ(activity_item_load(rt->store(), "rc:odd")->state, "done");
  std::vector<std::string> paths;
  for (const StandInBackend::TaskCall& c : backend.task_calls()) paths.push_back(c.method + " " + c.path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "PATCH /api/v1/tasks/..%2Fa%2Fb%3Fc%3D1",
                       "POST /api/v1/tasks/..%2Fa%2Fb%3Fc%3D1/activity",
                       "PATCH /api/v1/tasks/a+b%2B%7E*",
                       "PATCH /api/v1/tasks/..%2Fx",
                       "POST /api/v1/tasks/..%2Fx/activity",
                   }));
}

// The row is written after the task changed at the backend: a write that fails is tried once more, and
// one that fails again is answered with the store's text and logged as leaving the backend change made.
TEST_F(TaskActivityTest, AStoreWriteAfterTheBackendChangeIsTriedOnceMore) {
  const auto exec = [&](const std::string& sql) {
    Store::Lock lock = rt->store().lock();
    lock.db().exec(sql);
  };
  pass(invoice_mail());
  clock.advance(25h);
  pass(invoice_mail());
  const std::int64_t first = rows()[0].id;
  const std::int64_t second = rows()[1].id;
  exec(
      "CREATE TABLE refusals(n INTEGER); INSERT INTO refusals VALUES(1);"
      "CREATE TRIGGER refuse_once BEFORE UPDATE OF state ON task_evidence WHEN (SELECT COUNT(*) FROM refusals) > 0 "
      "BEGIN DELETE FROM refusals; SELECT RAISE(FAIL, 'disk I/O error'); END");
  EXPECT_EQ(act(first, "accept"), std::nullopt);
  EXPECT_EQ(rows()[0].state, "accepted");
  {
    Store::Lock lock = rt->store().lock();
    auto left = lock.db().query("SELECT COUNT(*) FROM refusals");
    ASSERT_TRUE(left.step());
    EXPECT_EQ(left.int64(0), 0);  // the first write was refused
  }

  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE OF state ON task_evidence BEGIN SELECT RAISE(ABORT, 'disk I/O error'); "
      "END");
  log::LogCapture capture;
  const std::size_t calls = backend.task_calls().size();
  std::optional<std::string> answer = act(second, "accept");
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("disk I/O error"), std::string::npos) << *answer;
  EXPECT_EQ(backend.task_calls().size(), calls + 2);  // marked done and noted once, not again
  EXPECT_EQ(rows()[1].state, "open");
  EXPECT_TRUE(capture.contains(log::Level::warn, "vory_core::task_activity",
                               "task evidence " + std::to_string(second) + ": the backend change stands"));
}

// Real time: the request limit is the HTTP client's own 25 s.
TEST_F(TaskActivityTest, AHungBackendTimesOutWhileOtherRowsAnswer) {
  pass(invoice_mail());
  pass(MailEvidence{"Globex PO 4500123 question", {"x"}, {}});
  const std::int64_t hung = rows()[0].id;
  const std::int64_t other = rows()[1].id;
  backend.server.inject("PATCH", "/api/v1/tasks/*", th::Fault::hold());
  const std::size_t before = backend.server.request_count();
  const auto t0 = std::chrono::steady_clock::now();
  auto waiting = async.spawn(task_suggestion_apply_action(rt, hung, "accept"));
  ASSERT_TRUE(backend.server.wait_for_requests(before + 1));
  EXPECT_EQ(act(other, "dismiss"), std::nullopt);
  EXPECT_EQ(activity_feed(rt->store(), 40, std::nullopt, clock.now_ms()).size(), 2u);
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(waiting.join(), "Can't reach Vory. Check the connection.");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 24s);
  EXPECT_EQ(rows()[0].state, "open");
  backend.server.release_stalled();
}

TEST_F(TaskActivityTest, NeverSilencesTheTask) {
  pass(invoice_mail());
  clock.advance(25h);
  pass(invoice_mail());
  const std::int64_t id = rows()[1].id;
  EXPECT_EQ(act(id, "never"), std::nullopt);
  EXPECT_EQ(kv(*rt, kTaskSuggestNeverKey), R"(["t1"])");
  EXPECT_EQ(rows()[0].state, "dismissed");
  EXPECT_EQ(act(id, "never"), std::nullopt);
  EXPECT_EQ(kv(*rt, kTaskSuggestNeverKey), R"(["t1"])");
}

TEST_F(TaskActivityTest, ADecisionBecomesATask) {
  {
    Store::Lock lock = rt->store().lock();
    lock.db().exec(
        "INSERT INTO activity_item(id, kind, at_ms, title, source_name, meeting_id, state) VALUES"
        "('fu:m1:0','decision',5,'Ship the beta','Weekly sync','m1','open'),"
        "('fu:m1:1','decision',5,'Blank source','   ','m1','open')");
  }
  ActivityAnswer a = activity("fu:m1:0", "make_task");
  ASSERT_TRUE(std::holds_alternative<ActivityFeedItem>(a)) << std::get<std::string>(a);
  EXPECT_EQ(std::get<ActivityFeedItem>(a).state, "tasked");
  EXPECT_EQ(std::get<ActivityFeedItem>(a).task_id, "t-new-1");
  std::vector<StandInBackend::TaskCall> calls = backend.task_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/api/v1/tasks/");
  EXPECT_EQ(calls[0].body,
            (json{{"title", "Ship the beta"}, {"source", "meeting"}, {"description", "From Weekly sync."}}));
  EXPECT_EQ(std::get<std::string>(activity("fu:m1:0", "make_task")), "That was already handled.");
  EXPECT_EQ(std::get<ActivityFeedItem>(activity("fu:m1:0", "dismiss")).state, "tasked");

  backend.set_task_create_reply(201, R"({"id":""})");
  EXPECT_EQ(std::get<std::string>(activity("fu:m1:1", "make_task")),
            "The task was made, but Vory couldn't link it here.");
  EXPECT_EQ(backend.task_calls().back().body, (json{{"title", "Blank source"}, {"source", "meeting"}}));
  EXPECT_EQ(activity_item_load(rt->store(), "fu:m1:1")->state, "open");
  backend.set_task_create_reply(500, "{}");
  EXPECT_EQ(std::get<std::string>(activity("fu:m1:1", "make_task")), "Couldn't make the task. Try again.");
  EXPECT_EQ(std::get<std::string>(activity("fu:m1:1", "frobnicate")), "Unknown action frobnicate.");
  EXPECT_EQ(std::get<std::string>(activity("ev:12", "not_now")), "Unknown action not_now.");
  EXPECT_EQ(std::get<std::string>(activity("ev:12", "accept")), "That suggestion is gone.");
  EXPECT_EQ(std::get<std::string>(activity("ev:x", "accept")), "That item is gone.");
  EXPECT_EQ(std::get<std::string>(activity("rec:", "make_task")), "That item is gone.");
}

TEST_F(TaskActivityTest, ATaskedDecisionGetsItsCheckCardAtTheFirstCycle) {
  const std::int64_t five_days_ago = clock.now_ms() - 5 * 86'400'000LL;
  {
    Store::Lock lock = rt->store().lock();
    auto q = lock.db().query(
        "INSERT INTO activity_item(id, kind, at_ms, title, source_name, meeting_id, state, task_id, resolved_ms) "
        "VALUES('fu:m1:0','decision',?1,'Send invoice','Weekly sync','m1','tasked','t1',?1)");
    q.bind(1, five_days_ago);
    q.run();
  }
  const std::size_t sleepers = clock.sleeper_count();
  activity_checks_spawn(rt);
  ASSERT_TRUE(clock.wait_for_sleepers(sleepers + 1));
  const std::string card_id = "nudge::check::rc:fu:m1:0";
  clock.advance(59s);
  EXPECT_FALSE(th::eventually([&] { return listed_card(*rt, card_id).has_value(); }, 200ms));
  clock.advance(1s);
  ASSERT_TRUE(th::eventually([&] { return listed_card(*rt, card_id).has_value(); }));
  EXPECT_EQ(listed_card(*rt, card_id)->body, "Made a task from Weekly sync.");
  ASSERT_TRUE(th::eventually([&] {
    auto r = activity_events.try_recv();
    return r && r->has_value();
  }));

  // "Yes, mark done" through the card: the task is marked done with the note, the card goes.
  CardActionResult pressed = async.spawn(cards_handle_action(rt, card_id, "accept")).join();
  ASSERT_TRUE(pressed.ok) << pressed.error;
  EXPECT_FALSE(listed_card(*rt, card_id));
  std::vector<StandInBackend::TaskCall> calls = backend.task_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].body, (json{{"content", std::string(kCheckNote)}}));
  EXPECT_EQ(activity_item_load(rt->store(), "rc:fu:m1:0")->state, "done");

  // The next cycle shows nothing.
  clock.advance(600s);
  EXPECT_FALSE(th::eventually([&] { return listed_card(*rt, card_id).has_value(); }, 300ms));
}

}  // namespace
}  // namespace vory::core::test
