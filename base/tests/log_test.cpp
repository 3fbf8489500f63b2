#include "vory/base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "vory/base/error.h"

namespace vory::log {
namespace {

namespace fs = std::filesystem;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vory-log-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    shutdown();
    fs::remove_all(dir_);
  }
  fs::path file() const { return dir_ / "vory.log"; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void init_file() { init(LogSettings{dir_, "vory", false}); }
  static std::size_t line_bytes(std::string_view target, std::string_view level, std::string_view msg) {
    return std::string_view("[2024-01-01][00:00:00]").size() + format_tail(Level::info, target, msg).size() -
           std::string_view("INFO").size() + level.size() + 1;
  }

  fs::path dir_;
};

TEST_F(LogTest, LineFormatLevelsAndUtc) {
  // A zone far from UTC shows that the stamps are not local time.
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  init_file();
  info("vory_core::runtime", "opened {} sessions", 3);
  warn("vory_desktop_lib::updater", "[updater] feed {}", "unreachable");
  error("vory_stt::engine", "vory-stt: {}", "failed");
  debug("vory_core::runtime", "dropped {}", 1);
  flush();
  unsetenv("TZ");
  tzset();

  const std::string text = read();
  const std::regex line(R"(\[(\d{4}-\d{2}-\d{2})\]\[(\d{2}:\d{2}:\d{2})\]\[([^\]]+)\]\[(INFO|WARN|ERROR)\] (.*))");
  std::istringstream in(text);
  std::vector<std::string> tails;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    std::tm tm{};
    ASSERT_NE(strptime((m[1].str() + " " + m[2].str()).c_str(), "%Y-%m-%d %H:%M:%S", &tm), nullptr) << l;
    const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));  // read as UTC
    const auto skew = std::chrono::abs(std::chrono::system_clock::now() - when);
    EXPECT_LT(skew, std::chrono::minutes(5)) << l;
    tails.push_back("[" + m[3].str() + "][" + m[4].str() + "] " + m[5].str());
  }
  EXPECT_EQ(tails, (std::vector<std::string>{
                       "[vory_core::runtime][INFO] opened 3 sessions",
                       "[vory_desktop_lib::updater][WARN] [updater] feed unreachable",
                       "[vory_stt::engine][ERROR] vory-stt: failed",
                   }));
}

// Text from outside cannot end its line, begin a forged one or reach a terminal as codes.
TEST_F(LogTest, ControlCharactersAreWrittenAsEscapesOnOneLine) {
  const struct {
    std::string_view raw, logged;
  } cases[] = {
      {std::string_view("a\0b", 3), "a\\0b"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"one\r\ntwo\tthree", "one\\r\\ntwo\\tthree"},
      {"del\x7f bell\x07", "del\\x7f bell\\x07"},
      {"csi \xc2\x9b nel \xc2\x85 ls \xe2\x80\xa8 ps \xe2\x80\xa9", "csi \\u009b nel \\u0085 ls \\u2028 ps \\u2029"},
      {"caf\xc3\xa9 \xc2\xa0 C:\\dir \xff", "caf\xc3\xa9 \xc2\xa0 C:\\dir \xff"},
  };
  init_file();
  LogCapture capture;
  for (const auto& c : cases) warn("vory_desktop_lib::handoff", "origin {}", c.raw);
  flush();
  const std::string text = read();
  std::size_t lines = 0;
  for (const char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, std::size(cases)) << text;
  for (const auto& c : cases) {
    EXPECT_NE(text.find("[vory_desktop_lib::handoff][WARN] origin " + std::string(c.logged) + "\n"), std::string::npos)
        << c.logged;
    EXPECT_TRUE(capture.contains(Level::warn, "vory_desktop_lib::handoff", "origin " + std::string(c.logged)));
  }
}

TEST_F(LogTest, WriteThatWouldPassTheLimitStartsANewFile) {
  fs::create_directories(dir_);
  const std::string msg = "x";
  const std::size_t one = line_bytes("t", "INFO", msg);
  {
    // Room for exactly one more line: it is appended.
    std::ofstream(file(), std::ios::binary) << std::string(kMaxLogFileBytes - one, 'a');
  }
  init_file();
  info("t", "{}", msg);
  EXPECT_EQ(fs::file_size(file()), kMaxLogFileBytes);
  // The next line would pass the limit: the file is replaced and holds just that line.
  info("t", "second");
  const std::string text = read();
  EXPECT_EQ(text.find('a'), std::string::npos);
  EXPECT_NE(text.find("[t][INFO] second\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  // Only the one file exists.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(LogTest, FullFileIsReplacedAtOpen) {
  fs::create_directories(dir_);
  std::ofstream(file(), std::ios::binary) << std::string(kMaxLogFileBytes, 'a');
  init_file();
  EXPECT_EQ(fs::file_size(file()), 0u);
  shutdown();
  // Below the limit the file is kept and appended to.
  std::ofstream(file(), std::ios::binary) << "old\n";
  init_file();
  info("t", "new");
  EXPECT_EQ(read().rfind("old\n", 0), 0u);
}

TEST_F(LogTest, BeforeInitRecordsAreDroppedButCaptured) {
  LogCapture capture;
  EXPECT_FALSE(initialized());
  warn("vory_core::store", "no logger yet {}", 1);
  debug("vory_core::store", "never");
  EXPECT_TRUE(capture.contains(Level::warn, "vory_core::store", "no logger yet 1"));
  EXPECT_EQ(capture.records().size(), 1u);
  EXPECT_FALSE(fs::exists(file()));
}

TEST(WarnCaught, NamesTheStepAndTheFailure) {
  LogCapture capture;
  try {
    throw Error("disk full");
  } catch (const std::exception&) {
    warn_caught("vory_core::store", "saving {}", "prefs");
  }
  try {
    throw 7;
  } catch (...) {
    warn_caught("vory_core::store", "counting");
  }
  const std::vector<LogCapture::Record> records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::warn);
  EXPECT_EQ(records[0].message, "saving prefs: disk full");
  EXPECT_TRUE(records[1].message.starts_with("counting: ")) << records[1].message;
  EXPECT_GT(records[1].message.size(), std::string_view("counting: ").size());
}

TEST_F(LogTest, UnwritableFolderIsAnError) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocker") << "file, not a folder";
  EXPECT_THROW(init(LogSettings{dir_ / "blocker" / "logs", "vory", false}), Error);
}

}  // namespace
}  // namespace vory::log
