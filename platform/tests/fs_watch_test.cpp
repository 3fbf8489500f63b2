#include "vory/platform/fs_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "vory/base/thread_annotations.h"
#include "vory/platform/idle.h"
#include "vory/testing/temp_dir.h"

namespace vory::platform {
namespace {

using vory::testing::TempDir;
namespace fs = std::filesystem;

// Collects what the watcher reports, so a test can wait for a path to show up.
class Seen {
 public:
  void add(const FsEvent& e) {
    MutexLock lock(mutex_);
    for (const fs::path& p : e.paths) events_.insert({e.kind, p});
    cv_.notify_all();
  }
  // Waits (in real time; inotify is the kernel's) until the event arrives, at most 5 s.
  bool wait_for(FsEvent::Kind kind, const fs::path& p) {
    MutexUniqueLock lock(mutex_);
    return cv_.wait_for(lock.native(), std::chrono::seconds(5), [&] {
      mutex_.assert_held();
      return events_.count({kind, p}) > 0;
    });
  }
  // Either kind: a file made before its folder's watch took hold is reported as created by the scan.
  bool wait_for_file(const fs::path& p) {
    MutexUniqueLock lock(mutex_);
    return cv_.wait_for(lock.native(), std::chrono::seconds(5), [&] {
      mutex_.assert_held();
      return events_.count({FsEvent::Kind::created, p}) + events_.count({FsEvent::Kind::modified, p}) > 0;
    });
  }
  bool has(FsEvent::Kind kind, const fs::path& p) {
    MutexLock lock(mutex_);
    return events_.count({kind, p}) > 0;
  }

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  std::set<std::pair<FsEvent::Kind, fs::path>> events_ VORY_GUARDED_BY(mutex_);
};

void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

TEST(InotifyWatcher, CreatedModifiedAndRenamed) {
  TempDir dir;
  Seen seen;
  auto watcher = make_fs_watcher([&](const FsEvent& e) { seen.add(e); });
  watcher->watch(dir.path(), false);
  write(dir / "a.txt", "hello");
  EXPECT_TRUE(seen.wait_for(FsEvent::Kind::created, dir / "a.txt"));
  EXPECT_TRUE(seen.wait_for(FsEvent::Kind::modified, dir / "a.txt"));
  fs::rename(dir / "a.txt", dir / "b.txt");
  EXPECT_TRUE(seen.wait_for(FsEvent::Kind::modified, dir / "b.txt"));
  EXPECT_TRUE(seen.has(FsEvent::Kind::modified, dir / "a.txt"));  // the old name, which the loop drops
}

// A folder that does not exist yet (a Downloads folder made after its watch was switched on) is watched
// from the moment it is made; what happens beside it on the way is not reported.
TEST(InotifyWatcher, AFolderMadeLaterIsWatchedFromThen) {
  TempDir dir;
  const fs::path later = dir / "home" / "Downloads";
  Seen seen;
  auto watcher = make_fs_watcher([&](const FsEvent& e) { seen.add(e); });
  watcher->watch(later, false);
  fs::create_directories(dir / "home");
  write(dir / "home" / "beside.txt", "x");
  fs::create_directories(later);
  write(later / "early.pdf", "made with the folder");
  EXPECT_TRUE(seen.wait_for_file(later / "early.pdf"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  write(later / "file.pdf", "pdf");
  EXPECT_TRUE(seen.wait_for(FsEvent::Kind::modified, later / "file.pdf"));
  EXPECT_FALSE(seen.has(FsEvent::Kind::created, dir / "home" / "beside.txt"));
  EXPECT_FALSE(seen.has(FsEvent::Kind::modified, dir / "home" / "beside.txt"));
  EXPECT_FALSE(seen.has(FsEvent::Kind::created, later));

  // Taken away and made again: watched again.
  fs::remove_all(dir / "home");
  fs::create_directories(later);
  write(later / "again.pdf", "pdf");
  EXPECT_TRUE(seen.wait_for_file(later / "again.pdf"));
}

TEST(InotifyWatcher, RecursionRule) {
  TempDir dir;
  const fs::path flat = dir.make_dir("flat");
  const fs::path deep = dir.make_dir("deep");
  fs::create_directories(flat / "sub");
  fs::create_directories(deep / "old" / "older");
  Seen seen;
  auto watcher = make_fs_watcher([&](const FsEvent& e) { seen.add(e); });
  watcher->watch(flat, false);
  watcher->watch(deep, true);
  write(deep / "old" / "older" / "x.md", "x");
  EXPECT_TRUE(seen.wait_for(FsEvent::Kind::modified, deep / "old" / "older" / "x.md"));
  // A tree made at once: its files are found although they may predate their folder's watch.
  fs::create_directories(deep / "new" / "inner");
  write(deep / "new" / "inner" / "y.md", "y");
  EXPECT_TRUE(seen.wait_for(FsEvent::Kind::created, deep / "new" / "inner" / "y.md") ||
              seen.has(FsEvent::Kind::modified, deep / "new" / "inner" / "y.md"));
  write(flat / "sub" / "z.md", "z");
  write(flat / "top.md", "t");
  EXPECT_TRUE(seen.wait_for(FsEvent::Kind::modified, flat / "top.md"));
  EXPECT_FALSE(seen.has(FsEvent::Kind::created, flat / "sub" / "z.md"));
  EXPECT_FALSE(seen.has(FsEvent::Kind::modified, flat / "sub" / "z.md"));
}

TEST(InotifyWatcher, AFileIsAnErrorAndAMissingFolderIsWaitedFor) {
  TempDir dir;
  auto watcher = make_fs_watcher([](const FsEvent&) {});
  EXPECT_NO_THROW(watcher->watch(dir / "missing", true));
  write(dir / "file", "x");
  EXPECT_THROW(watcher->watch(dir / "file", false), FsWatchError);
}

TEST(XcbIdleMonitor, NoDisplayIsNoAnswer) {
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  EXPECT_EQ(make_idle_monitor()->idle_time(), std::nullopt);
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace vory::platform
