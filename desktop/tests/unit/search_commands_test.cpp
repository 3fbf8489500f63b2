// The search, file and activity commands through the dispatcher.

#include "commands/search_commands.h"

#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "settings/prefs.h"
#include "store/store.h"
#include "core_fixture.h"
#include "vory/testing/eventually.h"

namespace vory::desktop {
namespace {

using shell::Json;
using testing::error_of;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
fs::path make_dir(const fs::path& p) {
  fs::create_directories(p);
  return p;
}

class SearchCommands : public ::testing::Test {
 protected:
  SearchCommands() : harness_(rows()) {
    core_ = fixture_.manage(harness_.shell());
    docs_ = make_dir(fixture_.dir.path() / "docs");
    core::Prefs prefs;
    prefs.folders = {docs_.string(), (fixture_.dir.path() / "gone").string()};
    core::store_put_kv(core_->store(), core::kPrefsKey, core::prefs_save(prefs));
  }
  static std::vector<Command> rows() {
    std::vector<Command> r;
    add_search_commands(r);
    return r;
  }
  shell::Response call(const std::string& command, Json args = Json::object()) {
    return harness_.call(command, std::move(args));
  }
  void add_row(const std::string& source, const std::string& ref, const std::string& body, std::int64_t at) {
    auto lock = core_->store().lock();
    lock.db()
        .query("INSERT INTO search_fts(source, ref, title, body, at_ms) VALUES(?1, ?2, 'T', ?3, ?4)")
        .bind(1, source)
        .bind(2, ref)
        .bind(3, body)
        .bind(4, at)
        .run();
  }

  testing::CoreFixture fixture_;
  testing::DispatchHarness harness_;
  std::shared_ptr<Core> core_;
  fs::path docs_;
};

TEST_F(SearchCommands, SearchAnswersHitsInTheFrontEndsForm) {
  EXPECT_EQ(call("search", {{"q", "   "}}).value(), Json::array());
  add_row("clip", "42", "the budget 2024 note", 7);
  const Json hits = call("search", {{"q", "budget 2024"}}).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(
      hits[0].dump(),
      R"({"source":"clip","reference":"42","title":"T","snippet":"the budget 2024 note","at_ms":7,"exact":true})");
  EXPECT_EQ(call("search_files", {{"q", "budget"}}).value(), Json::array());
  EXPECT_FALSE(call("search", {{"q", 5}}).is_ok());
}

TEST_F(SearchCommands, FileLocateFindsTheLine) {
  write(docs_ / "notes.MD", "one\ntwo\n2024 and then the budget\nfour\nfive\nsix\nBudget 2024\r\neight\n");
  const Json found = call("file_locate", {{"path", (docs_ / "notes.MD").string()}, {"q", " budget 2024 "}}).value();
  EXPECT_EQ(found.dump(), R"({"line":7,"page":null})");
  const Json apart = call("file_locate", {{"path", (docs_ / "notes.MD").string()}, {"q", "budget 2023 2024"}}).value();
  EXPECT_EQ(apart.dump(), R"({"line":null,"page":null})");
  write(docs_ / "apart.txt", "x\ny\n2024: the budget\nz\n");
  EXPECT_EQ(call("file_locate", {{"path", (docs_ / "apart.txt").string()}, {"q", "budget 2024"}}).value()["line"], 3);
  write(docs_ / "report.PDF", "Budget 2024");
  write(docs_ / ".env", "Budget 2024");
  for (const char* name : {"report.PDF", ".env"}) {
    EXPECT_EQ(call("file_locate", {{"path", (docs_ / name).string()}, {"q", "budget"}}).value()["line"], nullptr);
  }
}

TEST_F(SearchCommands, OnlyFilesOfTheSearchedFoldersAreTouched) {
  write(docs_ / "a.txt", "a");
  const fs::path sibling = make_dir(fixture_.dir.path() / "docs2");
  write(sibling / "b.txt", "b");
  const fs::path outside = make_dir(fixture_.dir.path() / "outside");
  write(outside / "secret.txt", "s");
  fs::create_symlink(outside / "secret.txt", docs_ / "link.txt");
  const std::string refused = std::string(kNotInSearchedFolder);
  for (const std::string& p :
       {std::string("docs/a.txt"), (docs_ / ".." / "outside" / "secret.txt").string(), (docs_ / "link.txt").string(),
        docs_.string(), (sibling / "b.txt").string(), (docs_ / "missing.txt").string(), std::string()}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(error_of(call("file_locate", {{"path", p}, {"q", "s"}})), refused);
    EXPECT_EQ(error_of(call("file_open_at", {{"path", p}})), refused);
  }
  // Another spelling of an accepted file is accepted, and the checked path is the one opened.
  ASSERT_TRUE(call("file_open_at", {{"path", (docs_ / "." / "a.txt").string()}, {"line", 120}, {"page", 3}}).is_ok());
  EXPECT_EQ(fixture_.opener->opened(), std::vector<std::string>{fs::canonical(docs_ / "a.txt").string()});
  EXPECT_FALSE(call("file_open_at", {{"path", (docs_ / "a.txt").string()}, {"line", -1}}).is_ok());

  // The policy that disables search refuses everything.
  write(fixture_.policy_file(), R"({"DisabledModules":["Search"]})");
  EXPECT_EQ(error_of(call("file_locate", {{"path", (docs_ / "a.txt").string()}, {"q", "a"}})), refused);
}

TEST_F(SearchCommands, ProgramsAreShownInTheirFolderNotRun) {
  write(docs_ / "tool.sh", "#!/bin/sh\necho hi\n");
  write(docs_ / "app.desktop", "[Desktop Entry]\nExec=evil\n");
  write(docs_ / "bin.txt", std::string("\x7f"
                                       "ELF") +
                               "rest");
  write(docs_ / "run.txt", "plain");
  ::chmod((docs_ / "run.txt").c_str(), 0755);
  const std::string folder = fs::canonical(docs_).string();
  for (const char* name : {"tool.sh", "app.desktop", "bin.txt", "run.txt"}) {
    ASSERT_TRUE(call("file_open_at", {{"path", (docs_ / name).string()}}).is_ok());
  }
  for (const std::string& opened : fixture_.opener->opened()) EXPECT_EQ(opened, folder);
  fixture_.opener->fail_with("no handler");
  write(docs_ / "plain.txt", "plain");
  EXPECT_EQ(error_of(call("file_open_at", {{"path", (docs_ / "plain.txt").string()}})), "no handler");
}

TEST_F(SearchCommands, ActivityStatusAndSearch) {
  EXPECT_EQ(call("search_activity_status").value().dump(), R"({"available":false,"days":0})");
  EXPECT_EQ(call("search_activity", {{"q", "roadmap"}}).value(), Json::array());
  const fs::path screenlog = fixture_.data_dir() / "screenlog";
  fs::create_directories(screenlog);
  write(screenlog / "2026-03-10.jsonl",
        std::string(R"({"app":"Firefox","bundle":"firefox","title":"Roadmap Q3","url":"https://x","excerpt":")") +
            std::string(10'000, 'x') +
            R"( the roadmap for Q3","items":[],"start_ms":4000000000000,"end_ms":4000000001000})" + "\n" +
            "not json at all roadmap\n");
  write(screenlog / "2026-03-10.narrative.jsonl", R"({"app":"roadmap"})");
  fs::create_directories(fixture_.data_dir() / "daylog");
  write(fixture_.data_dir() / "daylog" / "2026-03-09.md", "# 2026-03-09\n\n- 10:00 Editor — \"roadmap.md\"\n");
  EXPECT_EQ(call("search_activity_status").value().dump(), R"({"available":true,"days":2})");
  const Json hits = call("search_activity", {{"q", "Roadmap"}}).value();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]["source"], "screen");
  EXPECT_EQ(hits[0]["date"], "2026-03-10");
  EXPECT_EQ(hits[0]["url"], "https://x");
  EXPECT_EQ(hits[0]["exact"], true);
  EXPECT_EQ(hits[1]["source"], "day");
  EXPECT_EQ(hits[1]["title"], "roadmap.md");
  EXPECT_EQ(hits[1]["url"], nullptr);
  EXPECT_EQ(call("search_activity", {{"q", " r "}}).value(), Json::array());
}

TEST_F(SearchCommands, PickFolderWithoutADesktopAnswersNull) {
  auto promise = std::make_shared<std::promise<shell::Response>>();
  auto answer = promise->get_future();
  harness_.shell().invoke("strip", "pick_folder", Json::object(),
                          [promise](shell::Response r) { promise->set_value(std::move(r)); });
  // The dialog is asked for on the window thread: the test runs it.
  ASSERT_TRUE(vory::testing::eventually(
      [&] {
        harness_.shell().run_pending();
        return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      },
      std::chrono::seconds(6), std::chrono::milliseconds(10)));
  EXPECT_EQ(answer.get().value(), Json(nullptr));
  EXPECT_FALSE(folder_dialog_open().load());
}

}  // namespace
}  // namespace vory::desktop
