// Bug reports: the scrubbing of log lines, the choice and reading of the log file, and the panel picture.

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bug_logs/bug_logs.h"
#include "bug_shot/bug_shot.h"
#include "meetings/notes.h"
#include "test_support.h"
#include "vory/base/base64.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;

TEST(BugScrub, HidesNamesAddressesAndSecrets) {
  struct Case {
    const char* in;
    const char* home;
    const char* out;
  };
  const Case cases[] = {
      {"open /home/ana/notes.txt failed", "/home/ana", "open ~/notes.txt failed"},
      {"C:\\Users\\bob\\file and /Users/carol/x", "", "C:\\Users\\~\\file and /Users/~/x"},
      {"/home//x and /home/~/y", "", "/home/~/x and /home/~/y"},
      {"Authorization: Bearer abc.def", "", "Authorization: Bearer <redacted>"},
      {"password: hunter2 next", "", "password: <redacted> next"},
      {"password: basic creds", "", "password: basic <redacted>"},
      {"bearer bearer x", "", "bearer <redacted> x"},
      {"password=hunter2 Password:x keyboard=qwerty encode=1 password=", "",
       "password=<redacted> Password=<redacted> keyboard=<redacted> encode=<redacted> password="},
      {"mail ana@example.com @handle user@host", "", "mail <email> @handle user@host"},
      {"(https://x.test/a?q=1). done", "", "(https://x.test/a?<query> done"},
      {"see https://example.com/docs/page", "", "see https://example.com/docs/page"},
      {"hook https://hooks.example.com/services/T000/abcdEFGH1234ijklMNOP5678qrst", "",
       "hook https://hooks.example.com/services/T000/<token>"},
      {"k eyJhbGciOi sk- sk-abc xoxb-1 ghp_x ghp", "", "k <token> sk- <token> <token> <token> ghp"},
      {"md5 d41d8cd98f00b204e9800998ecf8427e uuid 123e4567-e89b-12d3-a456-426614174000", "",
       "md5 <token> uuid <token>"},
      {"abcdefghijklmnopqrstuvwxyz stays", "", "abcdefghijklmnopqrstuvwxyz stays"},
      {"  tabs\tand   spaces  ", "", "tabs and spaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(bug_scrub_line(c.in, c.home), c.out);
  }
  const std::string long_line(400, 'a'), exact(300, 'b');
  EXPECT_EQ(bug_scrub_line("x " + long_line, ""), "x " + std::string(298, 'a') + "\u2026");
  EXPECT_EQ(bug_scrub_line(exact, ""), exact);
}

class BugLogs : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path write(const char* name, const std::string& text) {
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
    return dir_.path() / name;
  }
  std::string collect(std::uint64_t budget = kBugLogsBudget) {
    return bug_report_logs_collect(dir_.path(), budget, "/home/ana");
  }
};

TEST_F(BugLogs, KeepsTheNewestFilesWarningsWithinTheBudget) {
  const fs::path older = write("a.log", "x [ERROR] from the old file\n");
  write("b.log", "1 [INFO] skipped\r\n2 mid [WARN] kept\r\n3 [warn] case matters\n4 [ERROR] /home/ana/x\n");
  write(".log", "[ERROR] not a log file by name\n");
  write("c.txt", "[ERROR] other extension\n");
  fs::last_write_time(older, fs::last_write_time(dir_.path() / "b.log") - std::chrono::hours(1));
  EXPECT_EQ(collect(), "2 mid [WARN] kept\n4 [ERROR] ~/x");
  // The newest line alone: 13 bytes and its line feed.
  EXPECT_EQ(collect(14), "4 [ERROR] ~/x");
  EXPECT_EQ(collect(13), "");
  EXPECT_EQ(collect(0), "");
  // Modified last wins over the name's order.
  fs::last_write_time(older, fs::last_write_time(dir_.path() / "b.log") + std::chrono::hours(1));
  EXPECT_EQ(collect(), "x [ERROR] from the old file");
  EXPECT_EQ(bug_report_logs_collect(dir_.path() / "none", kBugLogsBudget, ""), "");
}

TEST_F(BugLogs, ReadsOnlyTheTailOfAHugeFileAndBoundsLines) {
  std::string text;
  text += "[ERROR] head " + std::string(600'000, 'h') + "\n";  // starts before the read window
  text += "[WARN] bad \xFF\xFE bytes\n";
  text += "[ERROR] " + std::string(2'000'000, 'z') + "\n";
  for (int i = 0; i < 250; ++i) text += "[WARN] line " + std::to_string(i) + "\n";
  write("big.log", text);
  const std::string out = collect(1'000'000);
  EXPECT_EQ(out.find("head"), std::string::npos);
  EXPECT_EQ(out.find("bad"), std::string::npos);
  EXPECT_EQ(out.rfind("[WARN] line 50\n", 0), 0u);
  EXPECT_NE(out.find("[WARN] line 249"), std::string::npos);
  // The invalid bytes and the cut of a long line, as the last lines would show them.
  write("big.log", "[WARN] bad \xFF bytes\n[ERROR] " + std::string(400'000, 'z'));
  EXPECT_EQ(collect(), "[WARN] bad \uFFFD bytes\n[ERROR] " + std::string(292, 'z') + "\u2026");
}

TEST(BugShot, AnswersPngSizesAndTheLimit) {
  platform::Frame f;
  f.width = 40;
  f.height = 30;
  f.rgba.assign(40 * 30 * 4, '\x7f');
  const Json ok = bug_shot_answer(f);
  ASSERT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok.begin().key(), "status");
  std::optional<std::string> png = base64::decode(ok["png"].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(ok["bytes"].get<std::uint64_t>(), png->size());
  EXPECT_EQ(ok["width"], 40);
  EXPECT_EQ(ok["height"], 30);

  f.rgba.resize(10);
  EXPECT_EQ(bug_shot_answer(f).dump(), R"({"status":"unavailable"})");

  // Noise does not compress: 1000 × 600 RGBA is 2.4 MB.
  log::LogCapture logs;
  f.width = 1000;
  f.height = 600;
  f.rgba.resize(1000 * 600 * 4);
  std::uint32_t seed = 1;
  for (char& c : f.rgba) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  const Json big = bug_shot_answer(f);
  EXPECT_EQ(big["status"], "too_large");
  EXPECT_GT(big["bytes"].get<std::uint64_t>(), kBugShotMostBytes);
  EXPECT_TRUE(
      logs.contains(log::Level::info, kBugShotLogTarget,
                    "[bug] screenshot dropped: " + std::to_string(big["bytes"].get<std::uint64_t>()) + " bytes"));
}

}  // namespace
}  // namespace vory::desktop
