#include "backfill/backfill.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "settings/prefs.h"
#include "search/search.h"
#include "vory/base/log.h"
#include "vory/platform/fake_idle.h"
#include "vory/platform/fake_known_folders.h"
#include "vory/testing/eventually.h"
#include "vory/testing/sqlite_faults.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;
using vory::testing::TempDir;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

class BackfillTest : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path docs = dir.make_dir("docs");
  std::shared_ptr<Store> store = Store::open(dir / "vory.db");
  ManualClock clock;
  std::shared_ptr<platform::fake::FakeIdleMonitor> idle = std::make_shared<platform::fake::FakeIdleMonitor>();
  std::shared_ptr<platform::fake::FakeKnownFolders> known =
      std::make_shared<platform::fake::FakeKnownFolders>(dir / "root");
  BackfillWalk walk{store, BackfillServices{&clock, idle, known}};

  void set_folders(const std::vector<fs::path>& folders, bool downloads = false) {
    Prefs prefs;
    for (const fs::path& f : folders) prefs.folders.push_back(f.string());
    prefs.watch_downloads = downloads;
    store_put_kv(*store, kPrefsKey, prefs_save(prefs));
  }
  std::int64_t rows() {
    auto lock = store->lock();
    auto q = lock.db().query("SELECT count(*) FROM file_index");
    EXPECT_TRUE(q.step());
    return q.int64(0);
  }
  std::int64_t search_rows() {
    auto lock = store->lock();
    auto q = lock.db().query("SELECT count(*) FROM search_fts WHERE source='file'");
    EXPECT_TRUE(q.step());
    return q.int64(0);
  }
  std::int64_t newest_indexed_ms() {
    auto lock = store->lock();
    auto q = lock.db().query("SELECT coalesce(max(indexed_ms), 0) FROM file_index");
    EXPECT_TRUE(q.step());
    return q.int64(0);
  }
  // Steps until the walk completes; the row counts after each batch.
  std::vector<std::int64_t> walk_to_completion() {
    std::vector<std::int64_t> counts;
    for (int i = 0; i < 100; ++i) {
      const Duration pause = walk.step();
      counts.push_back(rows());
      clock.advance(pause);
      if (pause == kBackfillNap) break;
    }
    return counts;
  }
};

TEST_F(BackfillTest, WaitsForTheIdleUserThenRecordsInBatches) {
  for (int i = 0; i < 30; ++i) write(docs / ("f" + std::to_string(i) + ".txt"), "file " + std::to_string(i));
  set_folders({docs});
  idle->set_idle(5s);  // typing
  EXPECT_EQ(walk.step(), kBackfillNap);
  EXPECT_EQ(rows(), 0);
  idle->set_idle(std::nullopt);  // the query fails: active
  EXPECT_EQ(walk.step(), kBackfillNap);
  EXPECT_EQ(rows(), 0);

  idle->set_idle(121s);
  log::LogCapture logs;
  const std::vector<std::int64_t> counts = walk_to_completion();
  // 12, 12, 6, then the completing batch finds nothing left, then the nap.
  ASSERT_GE(counts.size(), 4u);
  EXPECT_EQ(counts[0], 12);
  EXPECT_EQ(counts[1], 24);
  EXPECT_EQ(counts[2], 30);
  EXPECT_EQ(search_rows(), 30);
  int completions = 0;
  for (const auto& r : logs.records()) completions += r.message == "backfill: walk complete";
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(search_query(*store, "file 7").at(0).ref, (docs / "f7.txt").string());
}

TEST_F(BackfillTest, RepeatAfterSixHoursSkipsUnchangedFiles) {
  for (int i = 0; i < 500; ++i) write(docs / ("f" + std::to_string(i) + ".md"), "x");
  set_folders({docs});
  idle->set_idle(200s);
  walk_to_completion();
  ASSERT_EQ(rows(), 500);
  const std::int64_t first = newest_indexed_ms();
  clock.advance(1h);
  EXPECT_EQ(walk.step(), kBackfillNap);  // not due yet
  clock.advance(5h);
  walk_to_completion();
  EXPECT_EQ(newest_indexed_ms(), first);  // nothing written again
}

TEST_F(BackfillTest, WhatTheWalkEntersAndTakes) {
  const auto exact = docs / "exact.log";
  const auto over = docs / "over.log";
  for (const auto& [p, size] : {std::pair{exact, 52'428'800L}, std::pair{over, 52'428'801L}}) {
    write(p, "");
    fs::resize_file(p, static_cast<std::uintmax_t>(size));
  }
  write(docs / "empty.txt", "");
  for (const char* d : {"node_modules", ".git", "Library", "__pycache__", "Photos.photoslibrary", "Tool.app",
                        "Plugin.bundle", "library", "build2", "Dist"}) {
    fs::create_directories(docs / d);
    write(docs / d / "inside.txt", d);
  }
  fs::path deep = docs;
  for (int depth = 1; depth <= 10; ++depth) {
    deep /= "d" + std::to_string(depth);
    fs::create_directories(deep);
    write(deep / "at.txt", std::to_string(depth));
  }
  const fs::path outside = dir.make_dir("outside");
  write(outside / "secret.txt", "outside");
  fs::create_directory_symlink(outside, docs / "link-to-outside");
  fs::create_symlink(outside / "secret.txt", docs / "file-link.txt");
  ASSERT_EQ(::mkfifo((docs / "notes.txt").c_str(), 0600), 0);
  write(docs / "~$lock.xlsx", "x");
  set_folders({docs});
  idle->set_idle(200s);
  walk_to_completion();

  std::set<std::string> recorded;
  {
    auto lock = store->lock();
    auto q = lock.db().query("SELECT path FROM file_index");
    while (q.step()) recorded.insert(fs::path(q.text(0)).lexically_relative(docs).string());
  }
  std::set<std::string> want = {"exact.log", "empty.txt", "library/inside.txt", "build2/inside.txt", "Dist/inside.txt"};
  std::string rel;
  for (int depth = 1; depth <= 9; ++depth) {
    rel += "d" + std::to_string(depth) + "/";
    want.insert(rel + "at.txt");
  }
  EXPECT_EQ(recorded, want);
}

TEST_F(BackfillTest, ListChangesAndDeletionsKeepTheIndexHonest) {
  const fs::path other = dir.make_dir("other");
  for (int i = 0; i < 30; ++i) write(docs / ("a" + std::to_string(i) + ".txt"), "alpha");
  write(other / "b.txt", "beta");
  set_folders({docs});
  idle->set_idle(200s);
  walk.step();
  EXPECT_EQ(rows(), 12);
  // A folder added during the walk: the walk starts over, on the whole new list.
  set_folders({other, docs});
  walk.step();
  EXPECT_EQ(rows(), 24);  // other/b.txt first, then 11 more of docs (the 12 recorded ones are skipped)
  EXPECT_EQ(search_query(*store, "beta").size(), 1u);
  walk_to_completion();
  EXPECT_EQ(rows(), 31);

  fs::remove(docs / "a3.txt");
  clock.advance(kBackfillRepeat);
  walk_to_completion();
  EXPECT_EQ(rows(), 30);
  EXPECT_EQ(search_rows(), 30);

  set_folders({other});  // docs removed from the settings
  walk.step();
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(search_query(*store, "alpha").empty());
  set_folders({});
  walk.step();
  EXPECT_EQ(rows(), 0);
}

// Forgetting files is idle-time work like the walk, and settings that cannot be read are no list to
// judge the index by: their defaults would forget every file.
TEST_F(BackfillTest, StaleFilesAreForgottenOnlyWhenIdleAndOnlyByAListReadFromTheSettings) {
  for (int i = 0; i < 3; ++i) write(docs / ("a" + std::to_string(i) + ".txt"), "alpha");
  set_folders({docs});
  idle->set_idle(200s);
  walk_to_completion();
  ASSERT_EQ(rows(), 3);

  {
    vory::testing::RefusedColumnRead refused(store->lock().db().handle(), "kv", "v");
    walk.step();
    clock.advance(kBackfillRepeat);
    walk.step();
  }
  EXPECT_EQ(rows(), 3) << "a failed read of the settings";
  store_put_kv(*store, kPrefsKey, "{\"folders\":");
  walk.step();
  EXPECT_EQ(rows(), 3) << "damaged settings";
  set_folders({docs});
  walk_to_completion();
  EXPECT_EQ(rows(), 3);

  set_folders({});
  idle->set_idle(5s);  // typing
  walk.step();
  walk.step();
  EXPECT_EQ(rows(), 3);
  idle->set_idle(200s);
  EXPECT_EQ(walk.step(), kBackfillNap);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(search_rows(), 0);
}

// A name that is not UTF-8 is recorded under its text (U+FFFD for the bytes) and stays recorded while the
// file is there.
TEST_F(BackfillTest, AFileWhoseNameIsNotUtf8IsIndexedAndKept) {
  const fs::path latin = docs / "d\xe9p\xf4t";
  fs::create_directories(latin);
  write(latin / "caf\xe9.log", "espresso");
  write(latin / "plain.log", "plain");
  set_folders({docs});
  idle->set_idle(200s);
  walk_to_completion();
  clock.advance(kBackfillRepeat);
  walk_to_completion();
  EXPECT_EQ(rows(), 2);
  const std::vector<SearchHit> hits = search_query(*store, "espresso");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].title, "caf\uFFFD.log");

  fs::remove(latin / "caf\xe9.log");
  clock.advance(kBackfillRepeat);
  walk_to_completion();
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(search_query(*store, "espresso").empty());
}

TEST_F(BackfillTest, DownloadsSubfoldersAreWalked) {
  const fs::path downloads = known->downloads();
  fs::create_directories(downloads / "sub");
  write(downloads / "sub" / "ticket.txt", "ticket");
  set_folders({}, true);
  idle->set_idle(200s);
  walk_to_completion();
  auto lock = store->lock();
  auto q = lock.db().query("SELECT folder FROM file_index WHERE path=?1");
  q.bind(1, (downloads / "sub" / "ticket.txt").string());
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.text(0), "downloads");
}

TEST_F(BackfillTest, StopsInItsSleep) {
  set_folders({docs});
  idle->set_idle(1s);
  std::jthread t([&](std::stop_token stop) { walk.run(stop); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  t.request_stop();
  t.join();  // returns without the clock moving
}

// A walk killed between any two statements (SIGKILL, no unwinding) leaves a sound store: every recorded
// file has its search row, and the next run's walk finishes the folder.
TEST(BackfillKill, AWalkKilledMidwayLeavesASoundIndexAndTheNextWalkFinishes) {
  TempDir dir;
  const fs::path docs = dir.make_dir("docs");
  for (int d = 0; d < 50; ++d) {
    const fs::path sub = docs / ("d" + std::to_string(d));
    fs::create_directories(sub);
    for (int i = 0; i < 100; ++i) write(sub / ("n" + std::to_string(i) + ".txt"), "note " + std::to_string(i));
  }
  const fs::path db = dir / "vory.db";
  {
    Prefs prefs;
    prefs.folders.push_back(docs.string());
    store_put_kv(*Store::open(db), kPrefsKey, prefs_save(prefs));
  }
  auto known = std::make_shared<platform::fake::FakeKnownFolders>(dir / "root");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The walk at full speed: the pauses between batches are skipped.
    auto idle = std::make_shared<platform::fake::FakeIdleMonitor>();
    idle->set_idle(std::chrono::hours(1));
    ManualClock clock;
    BackfillWalk walk(Store::open(db), BackfillServices{&clock, idle, known});
    for (;;) clock.advance(walk.step());
  }
  std::shared_ptr<Store> store = Store::open(db);
  auto count = [&](std::string_view sql) {
    auto lock = store->lock();
    auto q = lock.db().query(sql);
    EXPECT_TRUE(q.step());
    return q.int64(0);
  };
  // The child is killed whether or not it got that far; the count after the kill is checked below.
  (void)testing::eventually([&] { return count("SELECT count(*) FROM file_index") >= 1500; }, 60s, 2ms);
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  store.reset();

  store = Store::open(db);
  const std::int64_t recorded = count("SELECT count(*) FROM file_index");
  EXPECT_GE(recorded, 1500);
  EXPECT_LT(recorded, 5000);
  {
    auto lock = store->lock();
    auto q = lock.db().query("PRAGMA integrity_check");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.text(0), "ok");
    EXPECT_NO_THROW(lock.db().exec("INSERT INTO search_fts(search_fts) VALUES('integrity-check')"));
  }
  auto rows_match = [&] {
    EXPECT_EQ(count("SELECT count(*) FROM search_fts WHERE source='file'"), count("SELECT count(*) FROM file_index"));
    EXPECT_EQ(count("SELECT count(*) FROM file_index WHERE path NOT IN (SELECT ref FROM search_fts WHERE "
                    "source='file')"),
              0);
  };
  rows_match();

  auto idle = std::make_shared<platform::fake::FakeIdleMonitor>();
  idle->set_idle(std::chrono::hours(1));
  ManualClock clock;
  BackfillWalk walk(store, BackfillServices{&clock, idle, known});
  log::LogCapture logs;
  for (int i = 0; i < 2000 && !logs.contains(log::Level::info, kBackfillLogTarget, "backfill: walk complete"); ++i)
    clock.advance(walk.step());
  EXPECT_TRUE(logs.contains(log::Level::info, kBackfillLogTarget, "backfill: walk complete"));
  EXPECT_EQ(count("SELECT count(*) FROM file_index"), 5000);
  rows_match();
}

}  // namespace
}  // namespace vory::core
