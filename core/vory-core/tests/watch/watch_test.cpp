#include "watch/watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "vory/base/log.h"
#include "vory/platform/fake_fs_watch.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;
using platform::FsEvent;
using vory::testing::TempDir;
namespace fs = std::filesystem;

void write(const fs::path& p, const std::string& s, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(p, std::ios::binary | std::ios::out | mode) << s;
}

FsEvent event(FsEvent::Kind kind, fs::path p) {
  FsEvent e;
  e.kind = kind;
  e.paths = {std::move(p)};
  return e;
}

TEST(WatchOnChanges, LabelsAndFilters) {
  auto [tx, rx] = unbounded_channel<ChangeNotice>();
  const std::vector<WatchedFolder> folders = {{"/home/u/Downloads", "downloads"}, {"/home/u", "chosen"}};
  watch_on_changes(folders, tx, event(FsEvent::Kind::created, "/home/u/Downloads/a.pdf"));
  watch_on_changes(folders, tx, event(FsEvent::Kind::modified, "/home/u/docs/b.md"));
  watch_on_changes(folders, tx, event(FsEvent::Kind::modified, "/elsewhere/c.md"));
  watch_on_changes(folders, tx, event(FsEvent::Kind::modified, "/home/u/Downloads/x.crdownload"));
  watch_on_changes(folders, tx, event(FsEvent::Kind::removed, "/home/u/d.md"));
  FsEvent error;
  error.error = "queue overflow";
  watch_on_changes(folders, tx, error);
  std::vector<std::pair<std::string, std::string>> got;
  while (auto n = rx.try_recv()) got.emplace_back(n->path.string(), n->label);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/home/u/Downloads/a.pdf", "downloads"}, {"/home/u/docs/b.md", "chosen"}, {"/elsewhere/c.md", "chosen"}};
  EXPECT_EQ(got, want);
}

// The loop on a thread of its own, driven by a manual clock.
class WatchLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [ntx, nrx] = unbounded_channel<ChangeNotice>();
    auto [ctx, crx] = unbounded_channel<FileChange>();
    notices.emplace(std::move(ntx));
    changes.emplace(std::move(crx));
    loop = std::jthread([this, nrx = std::move(nrx), ctx = std::move(ctx)](std::stop_token stop) mutable {
      watch_index_loop(std::move(nrx), std::move(ctx), clock, stop);
    });
  }
  void TearDown() override {
    notices.reset();
    if (loop.joinable()) loop.join();
  }

  void notice(const fs::path& p, const std::string& label = "chosen") {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    notices->send(ChangeNotice{p, label});
    ASSERT_TRUE(clock.wait_for_sleepers(1));  // taken in
  }
  // Moves the clock on in small steps, letting the loop finish each turn.
  void run_for(Duration d) {
    for (Duration done{}; done < d; done += 100ms) {
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(100ms);
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1));
  }
  std::vector<FileChange> taken() {
    std::vector<FileChange> out;
    while (auto c = changes->try_recv()) out.push_back(std::move(*c));
    return out;
  }

  TempDir dir;
  ManualClock clock;
  std::optional<Sender<ChangeNotice>> notices;
  std::optional<Receiver<FileChange>> changes;
  std::jthread loop;
};

TEST_F(WatchLoopTest, SettlesOnceAfterTheLastNotice) {
  const fs::path p = dir / "notes.md";
  write(p, "Budget 2024");
  notice(p);
  run_for(300ms);
  notice(p);
  run_for(300ms);
  notice(p);
  run_for(1800ms);
  EXPECT_TRUE(taken().empty());  // 1.8 s after the last notice
  run_for(800ms);
  const std::vector<FileChange> got = taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, p);
  EXPECT_EQ(got[0].text, "Budget 2024");
  EXPECT_EQ(got[0].label, "chosen");
  EXPECT_EQ(got[0].size, 11u);
  run_for(5s);
  EXPECT_TRUE(taken().empty());
}

TEST_F(WatchLoopTest, GrowingFileOnceItsSizeHolds) {
  const fs::path p = dir / "download.log";
  write(p, "part one;");
  notice(p);
  for (int i = 0; i < 4; ++i) {
    run_for(1500ms);
    write(p, "more;", std::ios::app);  // grows without a notice
  }
  EXPECT_TRUE(taken().empty());
  run_for(5s);
  const std::vector<FileChange> got = taken();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size, fs::file_size(p));
}

TEST_F(WatchLoopTest, RepeatGuard) {
  const fs::path p = dir / "a.txt";
  write(p, "same");
  notice(p);
  run_for(3s);
  ASSERT_EQ(taken().size(), 1u);
  notice(p);  // saved again, same size, within 60 s
  run_for(3s);
  EXPECT_TRUE(taken().empty());
  write(p, "other size");
  notice(p);
  run_for(3s);
  EXPECT_EQ(taken().size(), 1u);
  run_for(61s);
  notice(p);
  run_for(3s);
  EXPECT_EQ(taken().size(), 1u);
}

TEST_F(WatchLoopTest, WhatIsNeverHandedOver) {
  write(dir / "empty.txt", "");
  fs::create_directory(dir / "folder");
  {
    std::ofstream big(dir / "big.csv", std::ios::binary);
    big.seekp(60'000'000);
    big << 'x';
  }
  write(dir / "short-lived.txt", "x");
  write(dir / "old-name.txt", "renamed");
  fs::create_symlink(dir / "old-name.txt", dir / "link.txt");
  write(dir / "photo.png", "\x89PNG");
  for (const char* name :
       {"empty.txt", "folder", "big.csv", "short-lived.txt", "old-name.txt", "link.txt", "photo.png"})
    notice(dir / name);
  fs::remove(dir / "short-lived.txt");
  fs::rename(dir / "old-name.txt", dir / "new-name.txt");
  notice(dir / "new-name.txt");
  run_for(3s);
  std::map<std::string, std::optional<std::string>> got;
  for (FileChange& c : taken()) got[c.path.filename().string()] = c.text;
  const std::map<std::string, std::optional<std::string>> want = {{"new-name.txt", "renamed"},
                                                                  {"photo.png", std::nullopt}};
  EXPECT_EQ(got, want);
}

TEST_F(WatchLoopTest, BurstOfTwoThousandFilesOnceEach) {
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  for (int i = 0; i < 2000; ++i) {
    const fs::path p = dir / ("f" + std::to_string(i) + ".txt");
    write(p, "file " + std::to_string(i));
    notices->send(ChangeNotice{p, "chosen"});
    notices->send(ChangeNotice{p, "chosen"});
  }
  run_for(3s);
  std::set<fs::path> seen;
  for (FileChange& c : taken()) EXPECT_TRUE(seen.insert(c.path).second) << c.path;
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(WatchThreadRun, WatchesEveryFolderAndStopsWhenDropped) {
  TempDir dir;
  ManualClock clock;
  auto script = std::make_shared<platform::fake::FsWatchScript>();
  script->fails[dir / "gone"] = "No space left on device";
  const std::vector<WatchedFolder> folders = {
      {dir / "Downloads", "downloads"}, {dir / "gone", "chosen"}, {dir / "docs", "chosen"}};
  log::LogCapture logs;
  std::unique_ptr<FolderWatch> watch = watch_thread_run(
      folders,
      [&](platform::FsEventHandler h) { return std::make_unique<platform::fake::FakeFsWatcher>(script, std::move(h)); },
      clock);
  EXPECT_TRUE(logs.contains(log::Level::warn, "vory_core::watch",
                            "watch " + (dir / "gone").string() + ": No space left on device"));
  ASSERT_EQ(script->watched.size(), 2u);
  EXPECT_FALSE(script->watched[0].recursive);  // Downloads alone
  EXPECT_TRUE(script->watched[1].recursive);

  fs::create_directories(dir / "docs");
  write(dir / "docs" / "a.md", "alpha");
  EXPECT_TRUE(script->emit(event(FsEvent::Kind::created, dir / "docs" / "a.md")));
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(500ms);
  }
  std::optional<FileChange> change = watch->changes().recv_blocking_for(5s);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->text, "alpha");
  watch.reset();  // joins vory-watch
  EXPECT_FALSE(script->emit(event(FsEvent::Kind::created, dir / "docs" / "a.md")));
}

}  // namespace
}  // namespace vory::core
