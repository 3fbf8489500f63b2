// The activity and task commands end to end: the built program, signed in to the stand-in backend with
// seeded tasks, driven through its JSON lines, its database seeded and read with the sqlite3 program.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "stand_in_backend.h"
#include "vory/platform/identity.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;

int sqlite3_cli(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
  return std::system(cmd.c_str());
}

TEST(VoryActivity, MailEvidenceSuggestionAndTheFeedThroughTheDriver) {
  char tmpl[] = "/tmp/vory-activity-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path db = home / "data" / std::string(vory::platform::kApplicationIdentifier) / "vory.db";
  vory::core::test::StandInBackend backend;
  backend.set_tasks(
      Json::array({{{"id", "t1"}, {"status", "open"}, {"title", "Send invoice 7781"}, {"code", "7781"}}}));
  {
    Child child = vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream");
    ASSERT_TRUE(child.started());
    Driver d(child);
    ASSERT_TRUE(d.wait_signed_in_and_streaming()) << child.err();

    EXPECT_EQ(d.ask("activity_report", {{"kind", "mail_send"}})["err"], "Unknown activity mail_send.");
    EXPECT_EQ(
        d.ask("activity_report",
              {{"kind", "mail_sent"}, {"subject", "Invoice 7781"}, {"to", {"ann@x.test"}}, {"threadId", "th-1"}})["ok"],
        nullptr);
    ASSERT_TRUE(d.wait_event("task:evidence", 20s)) << child.err();
    for (const Json& e : d.events)
      if (e["event"] == "task:evidence") EXPECT_EQ(e["payload"], (Json{{"task_id", "t1"}}));
    Json feed = d.ask("activity_feed", {{"limit", 40}})["ok"];
    ASSERT_EQ(feed.size(), 1u) << feed.dump();
    EXPECT_EQ(feed[0]["kind"], "completed");
    EXPECT_EQ(feed[0]["prompt"], "Mark \u201cSend invoice 7781\u201d done?");
    const std::string id = feed[0]["id"];
    // The card goes up right after the event.
    EXPECT_TRUE(vory::testing::eventually(
        [&] { return d.ask("snapshot")["ok"]["card"]["id"] == "nudge::task::" + id.substr(3); }, 20s, 50ms));

    // A second such mail: a row, no new card, still one list request.
    EXPECT_EQ(d.ask("activity_report", {{"kind", "mail_sent"}, {"subject", "Invoice 7781 again"}})["ok"], nullptr);
    ASSERT_TRUE(vory::testing::eventually([&] { return d.ask("activity_feed")["ok"].size() == 2; }, 20s, 50ms));
    EXPECT_EQ(backend.server.requests_to("/api/v1/tasks/").size(), 1u);
    EXPECT_EQ(d.ask("task_evidence", {{"taskId", "t1"}})["ok"].size(), 2u);

    // Accept through the feed: PATCH and note, the entry answered as it now is, and activity:changed.
    Json accepted = d.ask("activity_resolve", {{"id", id}, {"action", "accept"}});
    ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
    EXPECT_EQ(accepted["ok"]["state"], "accepted");
    EXPECT_EQ(accepted["ok"]["actions"], Json::parse(R"([{"id":"undo","label":"Undo","primary":false}])"));
    EXPECT_TRUE(d.wait_event("activity:changed", 10s));
    ASSERT_EQ(backend.task_calls().size(), 2u);
    EXPECT_EQ(backend.task_calls()[0].body, (nlohmann::json{{"status", "done"}}));
    EXPECT_EQ(d.ask("task_suggestion_resolve", {{"id", std::stoll(id.substr(3))}, {"action", "accept"}})["err"],
              "That suggestion was already handled.");
    EXPECT_EQ(d.ask("task_suggestion_resolve", {{"id", std::stoll(id.substr(3))}, {"action", "undo"}})["ok"], nullptr);
    EXPECT_EQ(d.ask("task_suggestion_resolve", {{"id", "7"}, {"action", "undo"}})["err"].is_string(), true);

    // A decision seeded with the sqlite3 program becomes a task.
    ASSERT_EQ(sqlite3_cli(db,
                          "INSERT INTO activity_item(id, kind, at_ms, title, source_name, meeting_id, state) "
                          "VALUES('fu:m1:0','decision',1,'Ship it','Weekly sync','m1','open')"),
              0);
    Json made = d.ask("activity_resolve", {{"id", "fu:m1:0"}, {"action", "make_task"}});
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    EXPECT_EQ(made["ok"]["state"], "tasked");
    EXPECT_EQ(backend.task_calls().back().body,
              (nlohmann::json{{"title", "Ship it"}, {"source", "meeting"}, {"description", "From Weekly sync."}}));
    EXPECT_EQ(d.ask("activity_resolve", {{"id", "fu:m1:0"}, {"action", "open"}})["ok"]["meeting_id"], "m1");
    EXPECT_EQ(d.ask("activity_feed", {{"limit", -1}})["err"].is_string(), true);
    EXPECT_EQ(child.finish(), 0);
  }
  fs::remove_all(home);
}

}  // namespace
