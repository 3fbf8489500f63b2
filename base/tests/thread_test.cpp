#include "vory/base/thread.h"

#include <pthread.h>

#include <condition_variable>
#include <latch>
#include <mutex>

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

}  // namespace
}  // namespace vory
