// The activity and task commands end to end: the built program, signed in to the stand-in backend with
// seeded tasks, driven through its JSON lines, its database seeded and read with the sqlite3 program.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "vory/testing/stand_in_backend.h"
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

// What the sqlite3 program prints for the statement.
std::string sqlite3_out(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The program itself among the descendants of `root` (the signed-in run starts it under a keyring
// session), found by its process name; 0 when it is not there.
pid_t program_under(pid_t root) {
  std::vector<pid_t> frontier = {root};
  while (!frontier.empty()) {
    const pid_t parent = frontier.back();
    frontier.pop_back();
    for (pid_t pid : vory::desktop::test::children_of(parent)) {
      std::string name;
      std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
      if (name == "vory") return pid;
      frontier.push_back(pid);
    }
  }
  return 0;
}

// A home of its own and the stand-in backend with one open task.
class VoryActivity : public ::testing::Test {
 protected:
  VoryActivity() {
    backend.set_tasks(
        Json::array({{{"id", "t1"}, {"status", "open"}, {"title", "Send invoice 7781"}, {"code", "7781"}}}));
  }
  ~VoryActivity() override { fs::remove_all(home); }
  static fs::path made_home() {
    char tmpl[] = "/tmp/vory-activity-XXXXXX";
    return ::mkdtemp(tmpl);
  }

  const fs::path home = made_home();
  const fs::path db = home / "data" / std::string(vory::platform::kApplicationIdentifier) / "vory.db";
  vory::core::test::StandInBackend backend;
};

TEST_F(VoryActivity, MailEvidenceSuggestionAndTheFeedThroughTheDriver) {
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
}

// A kill while a suggestion pass waits for the task list, and another while an accept waits for its
// PATCH: after each restart every row reads back whole and in one of its states, and the interrupted
// accept can be given again.
TEST_F(VoryActivity, KilledDuringAPassAndDuringAnAcceptEveryRowStaysWhole) {
  // One run of the program, signed in; `body` ends it.
  const auto run = [&](const std::function<void(Child&, Driver&)>& body) {
    Child child = vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream");
    ASSERT_TRUE(child.started());
    Driver d(child);
    ASSERT_TRUE(d.wait_signed_in_and_streaming()) << child.err();
    body(child, d);
  };
  const auto kill_program = [&](Child& child) {
    const pid_t vory = program_under(child.pid());
    ASSERT_GT(vory, 0);
    ASSERT_EQ(::kill(vory, SIGKILL), 0);
    child.finish();
    backend.server.clear_faults();
    backend.server.release_stalled();
  };
  const Json mail = {{"kind", "mail_sent"}, {"subject", "Invoice 7781"}, {"to", {"ann@x.test"}}};

  run([&](Child& child, Driver& d) {
    backend.server.inject("GET", "/api/v1/tasks/*", vory::testing::Fault::hold());
    const std::size_t lists = backend.server.requests_to("/api/v1/tasks/").size();
    EXPECT_EQ(d.ask("activity_report", mail)["ok"], nullptr);
    ASSERT_TRUE(vory::testing::eventually([&] { return backend.server.requests_to("/api/v1/tasks/").size() > lists; },
                                          20s, 50ms));
    kill_program(child);
  });
  std::string id;
  run([&](Child& child, Driver& d) {
    EXPECT_EQ(d.ask("activity_feed")["ok"], Json::array());
    EXPECT_EQ(d.ask("activity_report", mail)["ok"], nullptr);
    ASSERT_TRUE(d.wait_event("task:evidence", 20s)) << child.err();
    id = d.ask("activity_feed")["ok"][0]["id"];
    backend.server.inject("PATCH", "/api/v1/tasks/*", vory::testing::Fault::hold());
    const std::size_t before = backend.server.request_count();
    child.send(Json{{"id", 9000}, {"cmd", "activity_resolve"}, {"args", {{"id", id}, {"action", "accept"}}}}.dump());
    ASSERT_TRUE(backend.server.wait_for_requests(before + 1));
    kill_program(child);
  });
  ASSERT_FALSE(id.empty());

  EXPECT_EQ(sqlite3_out(db, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite3_out(
                db, "SELECT state || '|' || IFNULL(suggestion,'') || '|' || IFNULL(resolved_ms,'') FROM task_evidence"),
            "open|done|\n");
  run([&](Child& child, Driver& d) {
    Json feed = d.ask("activity_feed")["ok"];
    ASSERT_EQ(feed.size(), 1u) << feed.dump();
    EXPECT_EQ(feed[0]["state"], "open");
    EXPECT_EQ(feed[0]["actions"].size(), 2u);
    Json accepted = d.ask("activity_resolve", {{"id", id}, {"action", "accept"}});
    ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
    EXPECT_EQ(accepted["ok"]["state"], "accepted");
    EXPECT_EQ(child.finish(), 0);
  });
}

}  // namespace
