// What the screen-log tests share: a fixed time zone, a data folder, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "screenlog/screenlog.h"
#include "vory/testing/temp_dir.h"

namespace vory::core::screenlog_test {

namespace fs = std::filesystem;

// 2026-03-10T09:00:00Z
inline constexpr std::int64_t kNine = 1'773'133'200'000;
inline constexpr std::int64_t kMin = 60'000;

class ScreenlogTest : public ::testing::Test {
 protected:
  ScreenlogTest() {
    setenv("TZ", "UTC", 1);
    tzset();
    // A capture layer that goes away must not take the test with it.
    std::signal(SIGPIPE, SIG_IGN);
  }
  const fs::path& data() const { return dir_.path(); }
  fs::path folder() const { return dir_.path() / "screenlog"; }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

 private:
  vory::testing::TempDir dir_{"vory-screenlog"};
};

inline Entry entry(std::int64_t start, std::int64_t end, std::string app = "Code", std::string title = "main.cpp",
                   double dwell = 30) {
  Entry e;
  e.start_ms = start;
  e.end_ms = end;
  e.app = std::move(app);
  e.bundle = "code";
  e.title = std::move(title);
  e.dwell_s = dwell;
  return e;
}

}  // namespace vory::core::screenlog_test
