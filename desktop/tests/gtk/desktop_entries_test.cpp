#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "vory/shell/single_instance.h"
#include "vory/shell/xdg_entries.h"

namespace vory::shell {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vory-entries-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheFirst) {
  TempDir dir;
  const fs::path sock = dir.path() / "run" / "app.sock";
  SingleInstance first(sock);
  ASSERT_TRUE(first.acquire({{"vory"}, "/"}));
  std::mutex m;
  std::condition_variable cv;
  std::vector<SecondInstance> heard;
  first.listen([&](SecondInstance s) {
    std::lock_guard lock(m);
    heard.push_back(std::move(s));
    cv.notify_all();
  });
  EXPECT_EQ(fs::status(sock.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);

  {
    SingleInstance second(sock);
    EXPECT_FALSE(second.acquire({{"vory", "deredodadoz://x?t=1", "caf\xc3\xa9"}, "/home/u"}));
  }
  {
    SingleInstance third(sock);
    EXPECT_FALSE(third.acquire({{"vory"}, "/"}));
  }
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() == 2; }));
  EXPECT_EQ(heard[0].args, (std::vector<std::string>{"vory", "deredodadoz://x?t=1", "caf\xc3\xa9"}));
  EXPECT_EQ(heard[0].cwd, "/home/u");
  EXPECT_EQ(heard[1].args, (std::vector<std::string>{"vory"}));
}

TEST(SingleInstance, TheNextStartAfterTheFirstEndsBecomesTheFirst) {
  TempDir dir;
  const fs::path sock = dir.path() / "app.sock";
  {
    SingleInstance first(sock);
    ASSERT_TRUE(first.acquire({{"vory"}, "/"}));
    first.listen([](SecondInstance) {});
  }
  // A socket file left behind (a crash) is no obstacle either.
  std::ofstream(sock.string()) << "";
  SingleInstance next(sock);
  EXPECT_TRUE(next.acquire({{"vory"}, "/"}));
}

TEST(SingleInstance, ARunningInstanceThatNeverAnswersIsAnError) {
  TempDir dir;
  const fs::path sock = dir.path() / "app.sock";
  SingleInstance first(sock);
  ASSERT_TRUE(first.acquire({{"vory"}, "/"}));
  // It holds the lock but does not listen: the socket is bound, nobody accepts and answers.
  SingleInstance second(sock);
  EXPECT_THROW(second.acquire({{"vory"}, "/"}, std::chrono::milliseconds(200)), std::runtime_error);
}

TEST(SingleInstance, RefusesAFolderOthersCanWrite) {
  TempDir dir;
  const fs::path open_dir = dir.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0777);
  SingleInstance s(open_dir / "app.sock");
  EXPECT_THROW(s.acquire({{"vory"}, "/"}), std::runtime_error);
}

TEST(DeepLinks, LoggedWithoutQueryOrFragment) {
  EXPECT_EQ(link_for_log("deredodadoz://signin?token=abc#x"), "deredodadoz://signin");
  EXPECT_EQ(link_for_log("deredodadoz://record#token=abc"), "deredodadoz://record");
  EXPECT_EQ(link_for_log("deredodadoz://record"), "deredodadoz://record");
  EXPECT_TRUE(is_program_link("deredodadoz://record", "deredodadoz"));
  EXPECT_TRUE(is_program_link("deredodadoz:x", "deredodadoz"));
  EXPECT_FALSE(is_program_link("DEREDODADOZ://record", "deredodadoz"));
  EXPECT_FALSE(is_program_link("deredodadoz", "deredodadoz"));
  EXPECT_FALSE(is_program_link("deredodadozz://x", "deredodadoz"));
}

TEST(DesktopEntries, ExecArgumentsAreQuotedAndEscaped) {
  EXPECT_EQ(desktop_exec_argument("/usr/bin/vory"), "/usr/bin/vory");
  EXPECT_EQ(desktop_exec_argument("/opt/My Apps/vory"), "\"/opt/My Apps/vory\"");
  EXPECT_EQ(desktop_exec_argument("/a$b"), "\"/a\\\\$b\"");  // \$ inside quotes, the backslash escaped again
  EXPECT_EQ(desktop_exec_argument("/100%/vory"), "/100%%/vory");
  EXPECT_EQ(desktop_exec_argument("--autostart"), "--autostart");
  EXPECT_EQ(desktop_exec_argument(""), "\"\"");
}

TEST(DesktopEntries, SchemeHandlerIsRegisteredAndOtherDefaultsKept) {
  TempDir dir;
  const fs::path data = dir.path() / "data", config = dir.path() / "config";
  fs::create_directories(config);
  std::ofstream(config / "mimeapps.list") << "[Added Associations]\ntext/plain=ed.desktop;\n"
                                             "[Default Applications]\ntext/html=web.desktop\n"
                                             "x-scheme-handler/deredodadoz=old.desktop\n";
  const DesktopIdentity id{"com.example.vory-meeting", "Vory", "/opt/vory/vory"};
  ASSERT_TRUE(register_scheme_handler(id, "deredodadoz", data, config));
  const std::string entry = read(data / "applications" / "com.example.vory-meeting.desktop");
  EXPECT_THAT(entry, HasSubstr("Exec=/opt/vory/vory %u\n"));
  EXPECT_THAT(entry, HasSubstr("MimeType=x-scheme-handler/deredodadoz;\n"));
  EXPECT_EQ(read(config / "mimeapps.list"),
            "[Added Associations]\ntext/plain=ed.desktop;\n[Default Applications]\ntext/html=web.desktop\n"
            "x-scheme-handler/deredodadoz=com.example.vory-meeting.desktop\n");
  // Again: nothing changes.
  ASSERT_TRUE(register_scheme_handler(id, "deredodadoz", data, config));
  EXPECT_THAT(read(config / "mimeapps.list"), HasSubstr("deredodadoz=com.example.vory-meeting.desktop\n"));

  // Without a list, one is made.
  TempDir fresh;
  ASSERT_TRUE(register_scheme_handler(id, "deredodadoz", fresh.path() / "d", fresh.path() / "c"));
  EXPECT_EQ(read(fresh.path() / "c" / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/deredodadoz=com.example.vory-meeting.desktop\n");
}

TEST(DesktopEntries, AutostartEntryOnAndOff) {
  TempDir dir;
  XdgAutostart autostart({"com.example.vory-meeting", "Vory", "/opt/vory/vory"}, dir.path(), "--autostart");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  EXPECT_THAT(read(autostart.entry_path()), HasSubstr("Exec=/opt/vory/vory --autostart\n"));
  EXPECT_EQ(autostart.entry_path(), dir.path() / "autostart" / "com.example.vory-meeting.desktop");
  // The desktop's own switch turns it off without removing the entry.
  std::ofstream(autostart.entry_path(), std::ios::app) << "Hidden=true\n";
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable());
  EXPECT_TRUE(autostart.is_enabled());
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable());  // already off
}

}  // namespace
}  // namespace vory::shell
