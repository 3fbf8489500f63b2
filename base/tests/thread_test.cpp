#include "vory/base/thread.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

namespace vory {
namespace {

TEST(Thread, OsNamesAreCutOnCharacterBoundaries) {
  struct Case {
    const char* name;
    std::string_view full;
    std::string_view os;
  };
  const Case kCases[] = {
      {"short", "snap-capture", "snap-capture"},
      {"exactly_15", "vory-stt-engine", "vory-stt-engine"},
      {"long_ascii", "vory-backfill-worker", "vory-backfill-w"},
      {"two_byte_chars", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
       "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},
      {"four_byte_char_at_cut", "vory-stt-eng\xF0\x9F\x8E\xA4", "vory-stt-eng"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(os_thread_name(c.full), c.os);
  }
}

TEST(Thread, SpawnNamedKeepsTheFullNameAndGivesTheOsTheCutOne) {
  std::string seen;
  char os[32] = {};
  bool stop_seen = false;
  {
    std::latch started(1);
    std::jthread t = spawn_named("vory-stt-engine-worker", [&](std::stop_token stop) {
      seen = current_thread_name();
      pthread_getname_np(pthread_self(), os, sizeof os);
      started.count_down();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      stop_seen = cv.wait(lock, stop, [] { return false; }) == false && stop.stop_requested();
    });
    started.wait();
  }  // the jthread requests stop and joins
  EXPECT_EQ(seen, "vory-stt-engine-worker");
  EXPECT_STREQ(os, "vory-stt-engine");
  EXPECT_TRUE(stop_seen);
}

TEST(Thread, UnnamedThreads) {
  EXPECT_EQ(current_thread_name(), "main");  // tests run on the process's first thread
  std::string name;
  std::thread([&] { name = current_thread_name(); }).join();
  EXPECT_EQ(name, "unnamed");
  std::string plain;
  spawn_named("plain", [&] { plain = current_thread_name(); }).join();
  EXPECT_EQ(plain, "plain");
}

// Blocks until stop is requested; true when it was.
bool wait_for_stop(const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
  return stop.stop_requested();
}

TEST(ThreadGroup, TheOwnersEndStopsAndJoinsEveryMember) {
  std::atomic<int> stopped{0};
  std::atomic<int> plain_done{0};
  std::mutex names_mutex;
  std::set<std::string> names;
  auto held = std::make_shared<int>(0);
  {
    ThreadGroup group;
    std::latch started(3);
    for (const char* name : {"vory-group-a", "vory-group-b"}) {
      group.spawn(name, [&, held](std::stop_token stop) {
        {
          std::lock_guard lock(names_mutex);
          names.insert(current_thread_name());
        }
        started.count_down();
        if (wait_for_stop(stop)) ++stopped;
      });
    }
    // A member without a token ends on its own.
    group.spawn("vory-group-c", [&, held] {
      started.count_down();
      ++plain_done;
    });
    started.wait();
    EXPECT_EQ(group.size(), 3u);
  }
  EXPECT_EQ(stopped.load(), 2);
  EXPECT_EQ(plain_done.load(), 1);
  EXPECT_EQ(names, (std::set<std::string>{"vory-group-a", "vory-group-b"}));
  EXPECT_EQ(held.use_count(), 1);  // every member's captures are gone
}

TEST(ThreadGroup, JoinWaitsForTheMembersStartedSoFarAndTheGroupGoesOn) {
  ThreadGroup group;
  std::atomic<bool> first{false};
  group.spawn("vory-group-1", [&] { first = true; });
  group.join();
  EXPECT_TRUE(first.load());
  EXPECT_EQ(group.size(), 0u);
  std::atomic<bool> second{false};
  group.spawn("vory-group-2", [&] { second = true; });
  group.join();
  EXPECT_TRUE(second.load());
}

TEST(ThreadGroup, MembersThatEndedAreDroppedAtTheNextSpawn) {
  ThreadGroup group;
  std::latch blocker_started(1);
  group.spawn("vory-group-long", [&](std::stop_token stop) {
    blocker_started.count_down();
    wait_for_stop(stop);
  });
  blocker_started.wait();
  // Each short member has run its body before the next spawn; without the clean-up all of them would
  // still be held.
  constexpr int kSpawns = 200;
  for (int i = 0; i < kSpawns; ++i) {
    auto ran = std::make_shared<std::latch>(1);
    group.spawn("vory-group-short", [ran] { ran->count_down(); });
    ran->wait();
  }
  EXPECT_LT(group.size(), static_cast<std::size_t>(kSpawns / 2));
  EXPECT_GE(group.size(), 1u);  // the one still running stays
}

}  // namespace
}  // namespace vory
