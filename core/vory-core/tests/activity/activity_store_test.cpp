// The task evidence and activity item stores, the activity feed over them and the recorded meetings, and
// the resolved-check pass, on a real vory.db.

#include <gtest/gtest.h>

#include <limits>

#include <ctime>
#include <set>

#include "activity/actions.h"
#include "activity/checks.h"
#include "activity/feed.h"
#include "activity/items.h"
#include "meetings/cards.h"
#include "store/store.h"
#include "task_activity/evidence.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;

class Zone {
 public:
  explicit Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
};

struct ActivityStoreTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");

  void exec(const std::string& sql) {
    Store::Lock lock = store->lock();
    lock.db().exec(sql);
  }
  void decision(const std::string& id, std::int64_t at, const std::string& state = "open",
                std::optional<std::string> task = std::nullopt, std::optional<std::int64_t> resolved = std::nullopt) {
    Store::Lock lock = store->lock();
    auto q = lock.db().query(
        "INSERT INTO activity_item(id, kind, at_ms, title, source_name, meeting_id, state, task_id, resolved_ms) "
        "VALUES(?1,'decision',?2,?3,'Weekly sync','m1',?4,?5,?6)");
    q.bind(1, id).bind(2, at).bind(3, "Decide " + id).bind(4, state).bind(5, task).bind(6, resolved);
    q.run();
  }
  void session(const std::string& id, std::int64_t start, std::int64_t end, const std::string& platform = "Teams",
               const std::string& title = "Budget", const std::string& status = "ended") {
    Store::Lock lock = store->lock();
    auto q = lock.db().query(
        "INSERT INTO session(id, title, platform, status, started_at_ms, ended_at_ms, dir) "
        "VALUES(?1,?2,?3,?4,?5,?6,'d')");
    q.bind(1, id).bind(2, title).bind(3, platform).bind(4, status).bind(5, start).bind(6, end);
    q.run();
  }
  std::int64_t evidence(const std::string& task, std::int64_t at, std::optional<std::string> suggestion = std::nullopt,
                        const std::string& kind = "mail", const std::string& label = "Quote 12") {
    return task_evidence_add(*store, task, "Task " + task, kind, label, "Sent to Ann", at, suggestion, "open");
  }
  std::vector<std::string> ids(const std::vector<ActivityFeedItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.id);
    return out;
  }
  std::string state_of(const std::string& id) { return activity_item_load(*store, id)->state; }
};

TEST_F(ActivityStoreTest, EvidenceRows) {
  const std::int64_t a = evidence("t1", 1000);
  const std::int64_t b = task_evidence_add(*store, "t1", "", "file", "a.pdf", "", 2000, "note", std::nullopt);
  EXPECT_GT(b, a);
  std::optional<TaskEvidence> row = task_evidence_get(*store, b);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->task_title, "");
  EXPECT_EQ(row->detail, "");
  EXPECT_EQ(row->suggestion, "note");
  EXPECT_EQ(row->prior_status, std::nullopt);
  EXPECT_EQ(row->state, "open");
  EXPECT_EQ(row->resolved_ms, std::nullopt);
  EXPECT_EQ(task_evidence_get(*store, 999), std::nullopt);

  task_evidence_add(*store, "t1", "", "file", "b.pdf", "", 1999, std::nullopt, std::nullopt);
  task_evidence_add(*store, "t1", "", "file", "c.pdf", "", 3000, std::nullopt, std::nullopt);
  EXPECT_EQ(task_evidence_recent_files(*store, "t1", 2000),
            (std::vector<std::pair<std::string, std::int64_t>>{{"c.pdf", 3000}, {"a.pdf", 2000}}));

  const std::int64_t other = evidence("t2", 1500, "done");
  const std::int64_t accepted = evidence("t1", 1600, "done");
  task_evidence_set_state(*store, accepted, "accepted", 5);
  task_evidence_set_state(*store, 12345, "accepted", 5);  // no row: no error
  task_evidence_dismiss_open_suggestions(*store, "t1", 7);
  EXPECT_EQ(task_evidence_get(*store, a)->state, "open");  // no suggestion
  EXPECT_EQ(task_evidence_get(*store, b)->state, "dismissed");
  EXPECT_EQ(task_evidence_get(*store, b)->resolved_ms, 7);
  EXPECT_EQ(task_evidence_get(*store, accepted)->state, "accepted");
  EXPECT_EQ(task_evidence_get(*store, other)->state, "open");

  EXPECT_EQ(task_evidence_prune(*store, 1500), 1);  // a, at 1000; the row at 1500 stays
  EXPECT_FALSE(task_evidence_get(*store, a));
  EXPECT_TRUE(task_evidence_get(*store, other));
  EXPECT_EQ(task_evidence_prune(*store, 0), 0);
}

TEST_F(ActivityStoreTest, CheckStateRule) {
  struct Case {
    const char* state;
    const char* action;
    std::optional<CheckStep> next;
  };
  const Case cases[] = {
      {"open", "accept", CheckStep{"done", std::nullopt}},
      {"open", "not_now", CheckStep{"not_now", 5 + 172'800'000}},
      {"open", "never", CheckStep{"never", std::nullopt}},
      {"open", "Accept", std::nullopt},
      {"open", "dismiss", std::nullopt},
      {"not_now", "accept", CheckStep{"done", std::nullopt}},
      {"not_now", "not_now", std::nullopt},
      {"not_now", "never", CheckStep{"never", std::nullopt}},
      {"done", "accept", std::nullopt},
      {"never", "never", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.action);
    EXPECT_EQ(activity_check_next_state(c.state, c.action, 5), c.next);
  }
}

TEST_F(ActivityStoreTest, ItemsLoadAndSetState) {
  decision("fu:m1:0", 100);
  std::optional<ActivityItem> d = activity_item_load(*store, "fu:m1:0");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, "decision");
  EXPECT_EQ(d->detail, std::nullopt);
  EXPECT_EQ(d->ref, std::nullopt);
  EXPECT_EQ(d->carded_ms, std::nullopt);
  EXPECT_EQ(activity_item_load(*store, "nope"), std::nullopt);
  activity_item_set_state(*store, "nope", "dismissed", std::nullopt, 1);
  activity_item_set_state(*store, "fu:m1:0", "dismissed", 42, 9);
  d = activity_item_load(*store, "fu:m1:0");
  EXPECT_EQ(d->state, "dismissed");
  EXPECT_EQ(d->until_ms, 42);
  EXPECT_EQ(d->resolved_ms, 9);
  // A broken row is an error, not an empty answer.
  exec("INSERT INTO activity_item(id, kind, at_ms, title) VALUES('bad','decision','not a number','t')");
  EXPECT_THROW(activity_item_load(*store, "bad"), std::exception);
}

TEST_F(ActivityStoreTest, FeedOrderLimitsAndShapes) {
  Zone zone("UTC");
  decision("fu:m1:0", 5000);
  exec(
      "INSERT INTO activity_item(id, kind, at_ms, title, ref, origin, state, source_name, task_id) VALUES"
      "('rc:fu:m1:0','resolved_check',5000,'Decide','fu:m1:0','mail','open','Weekly sync','t9')");
  const std::int64_t ev9 = evidence("t1", 5000);
  session("s1", 5000 - 90'000, 5000);
  for (int i = 0; i < 6; ++i) evidence("t1", 4000);  // ev ids 2..7 share a time
  std::vector<ActivityFeedItem> page = activity_feed(*store, std::nullopt, std::nullopt, 0);
  ASSERT_GE(page.size(), 4u);
  EXPECT_EQ(ids(page).at(0), "rec:s1");
  EXPECT_EQ(ids(page).at(1), "rc:fu:m1:0");
  EXPECT_EQ(ids(page).at(2), "fu:m1:0");
  EXPECT_EQ(ids(page).at(3), "ev:" + std::to_string(ev9));
  // ev:7 before ev:10 would be "ev:7" > "ev:10" as bytes; here ev:7 … ev:2, bytes descending.
  EXPECT_EQ(ids(page).at(4), "ev:7");
  EXPECT_EQ(activity_feed(*store, 0, std::nullopt, 0).size(), 4u);  // 1 item, and its tied run of three more
  EXPECT_EQ(activity_feed(*store, 1000, std::nullopt, 0).size(), 10u);
  EXPECT_TRUE(activity_feed(*store, 5, 0, 0).empty());

  const ActivityFeedItem& rec = page.at(0);
  EXPECT_EQ(activity_feed_item_json(rec).dump(),
            R"({"id":"rec:s1","kind":"work","at_ms":5000,"title":"Budget","detail":"Recorded, 2 min",)"
            R"("source":{"kind":"meeting","app":"Microsoft Teams","name":"Budget"},"task_id":null,"task_title":null,)"
            R"("meeting_id":"s1","state":"done","prompt":null,"actions":[]})");
  EXPECT_EQ(
      activity_feed_item_json(page.at(1)).dump(),
      R"({"id":"rc:fu:m1:0","kind":"resolved_check","at_ms":5000,"title":"Decide","detail":null,)"
      R"("source":{"kind":"mail"},"task_id":"t9","task_title":"Decide","meeting_id":null,"state":"open",)"
      R"("prompt":"Was this resolved?","actions":[{"id":"accept","label":"Yes, mark done","primary":true},)"
      R"({"id":"not_now","label":"Not yet","primary":false},{"id":"never","label":"Stop asking","primary":false}]})");
}

TEST_F(ActivityStoreTest, PagesNeverLoseATiedRun) {
  // Seven decisions of one meeting share a time; pages of 3 must still list every one exactly once.
  for (int i = 0; i < 7; ++i) decision("fu:m1:" + std::to_string(i), 9000);
  decision("fu:m0:0", 8000);
  evidence("t1", 9000);
  std::set<std::string> seen;
  std::optional<std::int64_t> before;
  for (int guard = 0; guard < 10; ++guard) {
    std::vector<ActivityFeedItem> page = activity_feed(*store, 3, before, 0);
    if (page.empty()) break;
    for (const auto& i : page) EXPECT_TRUE(seen.insert(i.id).second) << i.id;
    before = page.back().at_ms;
  }
  EXPECT_EQ(seen.size(), 9u);
}

TEST_F(ActivityStoreTest, MeetingDurationsAndTitles) {
  Zone zone("UTC");
  struct Case {
    const char* name;
    std::int64_t length;
    const char* detail;
  };
  const Case cases[] = {{"short", 29'999, "Recorded"},
                        {"half_minute", 30'000, "Recorded, 1 min"},
                        {"almost_two", 89'999, "Recorded, 1 min"},
                        {"two", 90'000, "Recorded, 2 min"},
                        {"backwards", -5'000, "Recorded"}};
  std::int64_t end = 1'000'000;
  for (const Case& c : cases) {
    session(c.name, end - c.length, end);
    std::optional<ActivityFeedItem> item = activity_item_get(*store, std::string("rec:") + c.name, 0);
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->detail, c.detail);
    end += 1000;
  }
  session("u", 0, 60'000, "unknown", "(no title)");
  std::optional<ActivityFeedItem> u = activity_item_get(*store, "rec:u", 0);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->title, "Meeting at 00:00");
  EXPECT_EQ(u->source->app, std::nullopt);
  // Stored times at the two ends of the range make the longest meeting there is, not a negative one.
  session("far", std::numeric_limits<std::int64_t>::min(), 50'000);
  std::optional<ActivityFeedItem> far = activity_item_get(*store, "rec:far", 0);
  ASSERT_TRUE(far);
  EXPECT_TRUE(far->detail.value_or("").starts_with("Recorded, ")) << far->detail.value_or("");
  session("live", 0, 60'000, "Zoom", "Live", "recording");
  EXPECT_FALSE(activity_item_get(*store, "rec:live", 0));
  EXPECT_FALSE(activity_item_get(*store, "rec:", 0));
  EXPECT_FALSE(activity_item_get(*store, "rec:missing", 0));
}

TEST_F(ActivityStoreTest, EvidenceItemsAndIds) {
  const std::int64_t done = evidence("t1", 1000, "done", "file", "Invoice 7781.PDF");
  task_evidence_set_state(*store, done, "accepted", 2000);
  std::optional<ActivityFeedItem> item = activity_item_get(*store, "ev:" + std::to_string(done), 31'999);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->kind, "completed");
  EXPECT_EQ(item->source, (ActivityFeedSource{"file", std::nullopt, std::nullopt, "Invoice 7781.PDF", "pdf"}));
  EXPECT_EQ(item->actions, (std::vector<ActivityFeedAction>{{"undo", "Undo", false}}));
  EXPECT_EQ(item->undo_until_ms, 32'000);
  item = activity_item_get(*store, "ev:+" + std::to_string(done), 32'000);
  EXPECT_TRUE(item->actions.empty());
  EXPECT_FALSE(activity_feed_item_json(*item).contains("undo_until_ms"));
  // A resolution stored at the end of the range keeps its Undo instead of wrapping round.
  const std::int64_t late = evidence("t4", 1000, "done");
  task_evidence_set_state(*store, late, "accepted", std::numeric_limits<std::int64_t>::max() - 10);
  item = activity_item_get(*store, "ev:" + std::to_string(late), 0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->undo_until_ms, std::numeric_limits<std::int64_t>::max());

  const std::int64_t note = evidence("t2", 1000, "note");
  item = activity_item_get(*store, "ev:" + std::to_string(note), 0);
  EXPECT_EQ(item->kind, "work");
  EXPECT_EQ(item->prompt, std::nullopt);
  EXPECT_EQ(item->actions,
            (std::vector<ActivityFeedAction>{{"accept", "Add to task", true}, {"dismiss", "Dismiss", false}}));
  const std::int64_t blank = task_evidence_add(*store, "t3", "   ", "mail", "Hi", "x", 5, "done", std::nullopt);
  item = activity_item_get(*store, "ev:" + std::to_string(blank), 0);
  EXPECT_EQ(item->task_title, std::nullopt);
  EXPECT_EQ(item->prompt, "Mark \u201cHi\u201d done?");

  EXPECT_EQ(feed_evidence_id("ev:-3"), -3);
  EXPECT_EQ(feed_evidence_id("ev:x"), std::nullopt);
  EXPECT_EQ(feed_evidence_id("ev:+"), std::nullopt);
  EXPECT_EQ(feed_evidence_id("ev:99999999999999999999"), std::nullopt);
  EXPECT_FALSE(activity_item_get(*store, "ev:x", 0));
  EXPECT_FALSE(activity_item_get(*store, "ev:424242", 0));

  for (auto [name, ext] : {std::pair<const char*, std::optional<std::string>>{"report.PDF", "pdf"},
                           {"archive.tar.gz", "gz"},
                           {".bashrc", std::nullopt},
                           {"notes.backup", std::nullopt},
                           {"a.b-c", std::nullopt}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(feed_file_ext(name), ext);
  }
}

TEST_F(ActivityStoreTest, OpenEvidenceOfATask) {
  evidence("t1", 1, std::nullopt);
  const std::int64_t s = evidence("t2", 2, "note");
  task_evidence_set_state(*store, evidence("t2", 3, "done"), "dismissed", 4);
  EXPECT_EQ(task_evidence_open_json(*store, std::string("t1")).size(), 1u);
  const auto all = task_evidence_open_json(*store, std::string(""));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].dump(), R"({"id":)" + std::to_string(s) +
                               R"(,"task_id":"t2","kind":"mail","label":"Quote 12","detail":"Sent to Ann","at_ms":2,)"
                               R"("suggestion":"note"})");
  EXPECT_EQ(task_evidence_open_json(*store, std::nullopt), all);
}

TEST(CheckDueTime, TwoWeekdaysInBerlin) {
  Zone zone("Europe/Berlin");
  // 2026-03-02 is a Monday; 10:00 Berlin is 09:00 UTC.
  const std::int64_t monday = 1772442000000;
  const std::int32_t offset = local_utc_offset_s(monday);
  EXPECT_EQ(offset, 3600);
  struct Case {
    const char* name;
    int day;     // days after the Monday
    int due_in;  // days until due
  };
  const Case cases[] = {{"monday", 0, 2}, {"thursday", 3, 4}, {"friday", 4, 4}, {"saturday", 5, 3}, {"sunday", 6, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t base = monday + c.day * kDay;
    EXPECT_EQ(check_due_time(base, offset), base + c.due_in * kDay);
  }
}

struct ChecksTest : ActivityStoreTest {
  TaskIdSet tasks{"t1", "t2", "t3", "t4", "t5"};
  std::string kv(std::string_view key) { return store_get_kv(*store, key).value_or(""); }
};

TEST_F(ChecksTest, AReopenQueryThatCannotBePreparedEndsThePassWithNothing) {
  const std::int64_t now = 1772442000000 + 7 * kDay;
  evidence("t4", now - kDay, "note");
  // Only the reopening reads this column; the note's check could still be written.
  exec("ALTER TABLE activity_item DROP COLUMN until_ms");
  const ResolvedCheckOutcome out = activity_checks_pass(*store, now, false, tasks, 3600);
  EXPECT_TRUE(out.reopened.empty());
  EXPECT_TRUE(out.added.empty());
  EXPECT_EQ(out.card, std::nullopt);
  EXPECT_EQ(kv(kLastCheckCardKey), "");
}

TEST_F(ChecksTest, ALastCardTimeAtTheEndsOfTheRangeStillLetsACardShow) {
  const std::int64_t now = 1772442000000 + 7 * kDay;
  evidence("t4", now - kDay, "note");
  exec("INSERT INTO kv(k,v) VALUES('" + std::string(kLastCheckCardKey) + "','-9223372036854775808')");
  EXPECT_TRUE(activity_checks_pass(*store, now, false, tasks, 3600).card.has_value());
}

TEST_F(ChecksTest, TaskedDecisionsAndOldNotesBecomeChecks) {
  const std::int64_t now = 1772442000000 + 7 * kDay;  // a Monday
  decision("fu:m1:0", 1, "tasked", "t1", now - 5 * kDay);
  decision("fu:m1:1", 1, "tasked", "t2", now - kHour);       // not due yet
  decision("fu:m1:2", 1, "tasked", "gone", now - 5 * kDay);  // no longer a task
  const std::int64_t young = evidence("t3", now - 23 * kHour, "note");
  const std::int64_t old = evidence("t4", now - kDay, "note");
  exec("UPDATE task_evidence SET task_title='   ' WHERE id=" + std::to_string(old));

  EXPECT_TRUE(activity_checks_pass(*store, now, false, std::nullopt, 3600).added.empty());
  EXPECT_TRUE(activity_checks_pass(*store, now, false, TaskIdSet{}, 3600).added.empty());
  ResolvedCheckOutcome out = activity_checks_pass(*store, now, false, tasks, 3600);
  const std::string ev = "ev:" + std::to_string(old);
  EXPECT_EQ(out.added, (std::vector<std::string>{"rc:fu:m1:0", "rc:" + ev}));
  EXPECT_EQ(out.card, "rc:" + ev);  // both made now: the smaller id first
  std::optional<ActivityItem> check = activity_item_load(*store, "rc:" + ev);
  EXPECT_EQ(check->title, "Quote 12");
  EXPECT_EQ(check->detail, "Quote 12: Sent to Ann.");
  EXPECT_EQ(check->origin, "mail");
  EXPECT_EQ(check->ref, ev);
  EXPECT_EQ(activity_item_load(*store, "rc:fu:m1:0")->detail, "Made a task from Weekly sync.");
  EXPECT_EQ(kv(kLastCheckCardKey), std::to_string(now));

  // A second pass adds nothing (one check per ref, whatever became of it) and shows no card today.
  activity_item_set_state(*store, "rc:fu:m1:0", "never", std::nullopt, now);
  out = activity_checks_pass(*store, now + kHour / 2, false, tasks, 3600);
  EXPECT_TRUE(out.added.empty());
  EXPECT_EQ(out.card, std::nullopt);
  // The younger note comes of age an hour later.
  EXPECT_EQ(activity_checks_pass(*store, now + kHour, false, tasks, 3600).added,
            (std::vector<std::string>{"rc:ev:" + std::to_string(young)}));
  // Busy: nothing added, no card.
  EXPECT_TRUE(activity_checks_pass(*store, now + 2 * kDay, true, tasks, 3600).card == std::nullopt);
}

TEST_F(ChecksTest, PacingAndTheLimitOfThree) {
  const std::int64_t now = 1772442000000 + 7 * kDay;
  for (int i = 0; i < 5; ++i)
    decision("fu:m" + std::to_string(i) + ":0", 1, "tasked", "t" + std::to_string(i + 1), now - 5 * kDay);
  store_put_kv(*store, kLastCheckCardKey, std::to_string(now - kDay + 60'000));
  ResolvedCheckOutcome out = activity_checks_pass(*store, now, false, tasks, 3600);
  EXPECT_EQ(out.added.size(), 3u);
  EXPECT_EQ(activity_checks_open_count(*store), 3);
  EXPECT_EQ(out.card, std::nullopt);  // 23 h 59 min since the last card
  out = activity_checks_pass(*store, now + 60'000, false, tasks, 3600);
  EXPECT_TRUE(out.added.empty());
  EXPECT_TRUE(out.card);

  // Put off: back after 48 hours, carded_ms cleared, at most three open.
  activity_item_set_state(*store, *out.card, "not_now", now + 60'000 + kCheckNotNowMs, now + 60'000);
  out = activity_checks_pass(*store, now + 60'000 + kCheckNotNowMs - 1, false, tasks, 3600);
  EXPECT_TRUE(out.reopened.empty());
  EXPECT_EQ(out.added.size(), 1u);  // the freed place goes to the fourth decision
  out = activity_checks_pass(*store, now + 60'000 + kCheckNotNowMs, false, tasks, 3600);
  EXPECT_TRUE(out.reopened.empty());  // three are open again

  store_put_kv(*store, kLastCheckCardKey, "soon");  // not a number: counts as never
  EXPECT_TRUE(activity_checks_pass(*store, now + 3 * kDay, false, tasks, 3600).card);
}

// A store that refuses a write: the check is named for a card only when both its mark and the day's key
// were written, and a put-off check whose reopening did not take is not reported as reopened.
TEST_F(ChecksTest, AFailingStoreNamesNoCardAndReportsNoReopening) {
  const std::int64_t now = 1772442000000 + 7 * kDay;
  decision("fu:m1:0", 1, "tasked", "t1", now - 5 * kDay);
  exec(
      "CREATE TRIGGER kv_refused BEFORE INSERT ON kv WHEN NEW.k='activity.last_check_card' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  ResolvedCheckOutcome out = activity_checks_pass(*store, now, false, tasks, 3600);
  EXPECT_EQ(out.added, (std::vector<std::string>{"rc:fu:m1:0"}));
  EXPECT_EQ(out.card, std::nullopt);
  EXPECT_EQ(activity_item_load(*store, "rc:fu:m1:0")->carded_ms, std::nullopt);  // still to be shown
  exec("DROP TRIGGER kv_refused");
  exec(
      "CREATE TRIGGER carded_refused BEFORE UPDATE OF carded_ms ON activity_item "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_EQ(activity_checks_pass(*store, now + 600'000, false, tasks, 3600).card, std::nullopt);
  EXPECT_EQ(kv(kLastCheckCardKey), "");
  exec("DROP TRIGGER carded_refused");
  EXPECT_EQ(activity_checks_pass(*store, now + 1'200'000, false, tasks, 3600).card, "rc:fu:m1:0");

  activity_item_set_state(*store, "rc:fu:m1:0", "not_now", now, now);
  exec(
      "CREATE TRIGGER reopen_ignored BEFORE UPDATE OF state ON activity_item "
      "BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_TRUE(activity_checks_pass(*store, now + kDay, false, tasks, 3600).reopened.empty());
  exec("DROP TRIGGER reopen_ignored");
  EXPECT_EQ(activity_checks_pass(*store, now + kDay, false, tasks, 3600).reopened,
            (std::vector<std::string>{"rc:fu:m1:0"}));
}

TEST_F(ChecksTest, TenDays) {
  Zone zone("Europe/Berlin");
  const std::int64_t start = 1772442000000;
  for (int i = 0; i < 12; ++i)
    decision("fu:d" + std::to_string(i) + ":0", 1, "tasked", "t" + std::to_string(i % 5 + 1), start + i * 6 * kHour);
  std::set<std::string> cards;
  std::map<std::string, std::int64_t> card_day;
  std::int64_t last_card = -kDay;
  for (std::int64_t t = start; t < start + 10 * kDay; t += 600'000) {
    ResolvedCheckOutcome out = activity_checks_pass(*store, t, false, tasks, local_utc_offset_s(t));
    ASSERT_LE(activity_checks_open_count(*store), 3);
    if (out.card) {
      ASSERT_GE(t - last_card, kDay);
      last_card = t;
      // The user answers "Not yet" at once.
      std::optional<CheckStep> next = activity_check_next_state("open", "not_now", t);
      activity_item_set_state(*store, *out.card, next->state, next->until_ms, t);
      card_day[*out.card] = t;
    }
    for (const std::string& id : out.reopened) EXPECT_GE(t - card_day[id], kCheckNotNowMs);
  }
  EXPECT_GE(card_day.size(), 3u);
}

TEST(CheckCard, Fields) {
  ActivityItem item;
  item.id = "rc:fu:m:0";
  item.title = "Ship it";
  item.task_id = "t1";
  const Card card = check_card(item);
  EXPECT_EQ(card.id, "nudge::check::rc:fu:m:0");
  EXPECT_EQ(card.tier, "nudge:check");
  EXPECT_EQ(card.body, "Was this resolved?");
  EXPECT_EQ(card.primary, (CardAction{"accept", "Yes, mark done"}));
  EXPECT_EQ(card.secondary, (CardAction{"not_now", "Not yet"}));
  EXPECT_EQ(card.task_id, "t1");
  EXPECT_EQ(card.task_label, "Ship it");
}

TEST(CreatedTaskId, Forms) {
  EXPECT_EQ(created_task_id(R"({"task":{"id":42}})"), "42");
  EXPECT_EQ(created_task_id(R"({"id":"t-1","task":{"id":42}})"), "t-1");
  EXPECT_EQ(created_task_id(R"({"id":""})"), std::nullopt);
  EXPECT_EQ(created_task_id(R"({"id":null})"), std::nullopt);
  EXPECT_EQ(created_task_id("not json"), std::nullopt);
  EXPECT_EQ(created_task_id("[1]"), std::nullopt);
}

}  // namespace
}  // namespace vory::core
