#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "vory/platform/fake_known_folders.h"
#include "vory/platform/identity.h"
#include "vory/platform/known_folders.h"
#include "vory/testing/temp_dir.h"

namespace vory::platform {
namespace {

namespace fs = std::filesystem;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(XdgKnownFolders, BaseDirectories) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<fs::path> passwd;
    fs::path data, config;
  };
  const Case kCases[] = {
      {"defaults", {{"HOME", "/h"}}, std::nullopt, "/h/.local/share", "/h/.config"},
      {"xdg_set", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CONFIG_HOME", "/c"}}, std::nullopt, "/d", "/c"},
      {"xdg_relative_ignored",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}, {"XDG_CONFIG_HOME", "./c"}},
       std::nullopt,
       "/h/.local/share",
       "/h/.config"},
      {"xdg_empty_ignored", {{"HOME", "/h"}, {"XDG_DATA_HOME", ""}}, std::nullopt, "/h/.local/share", "/h/.config"},
      {"home_from_passwd", {}, fs::path("/p"), "/p/.local/share", "/p/.config"},
      {"empty_home_uses_passwd", {{"HOME", ""}}, fs::path("/p"), "/p/.local/share", "/p/.config"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto f = make_xdg_known_folders(env_of(c.env), c.passwd);
    EXPECT_EQ(f->data_home(), c.data);
    EXPECT_EQ(f->config_home(), c.config);
    EXPECT_EQ(app_data_dir(*f), c.data / std::string(kApplicationIdentifier));
    EXPECT_EQ(app_config_dir(*f), c.config / std::string(kApplicationIdentifier));
  }
  const auto homeless = make_xdg_known_folders(env_of({}), std::nullopt);
  EXPECT_THROW(homeless->data_home(), KnownFolderError);
  EXPECT_THROW(homeless->downloads(), KnownFolderError);
}

TEST(XdgKnownFolders, UserDirectoriesFromUserDirsFile) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no user-dirs.dirs at all
    fs::path downloads, videos;
  };
  const Case kCases[] = {
      {"no_file", nullptr, "/h/Downloads", "/h/Videos"},
      {"home_relative_and_absolute",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\nXDG_VIDEOS_DIR=\"/media/vids\"\n", "/h/Dl",
       "/media/vids"},
      {"invalid_entries_skipped",
       "#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\nXDG_DOWNLOAD_DIR=$HOME/unquoted\nXDG_VIDEOS_DIR=\"relative\"\n"
       "XDG_VIDEOS_DIR=\"$HOMEX/v\"\n",
       "/h/Downloads", "/h/Videos"},
      {"home_itself", "XDG_DOWNLOAD_DIR=\"$HOME/\"\nXDG_VIDEOS_DIR=\"$HOME\"\n", "/h", "/h"},
      {"later_line_wins_and_escapes",
       "XDG_DOWNLOAD_DIR=\"$HOME/a\"\n  XDG_DOWNLOAD_DIR = \"$HOME/My \\\"Files\\\"\"\r\n", "/h/My \"Files\"",
       "/h/Videos"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempDir config;
    if (c.file) std::ofstream(config / "user-dirs.dirs") << c.file;
    const auto f =
        make_xdg_known_folders(env_of({{"HOME", "/h"}, {"XDG_CONFIG_HOME", config.path().string()}}), std::nullopt);
    EXPECT_EQ(f->downloads(), c.downloads);
    EXPECT_EQ(f->videos(), c.videos);
  }
}

TEST(XdgKnownFolders, SystemFoldersFollowTheTestsEnvironment) {
  testing::TestHomes homes;
  const auto f = make_known_folders();
  EXPECT_EQ(f->home(), homes.home());
  EXPECT_EQ(f->data_home(), homes.data_home());
  EXPECT_EQ(f->config_home(), homes.config_home());
  EXPECT_EQ(f->downloads(), homes.home() / "Downloads");
}

TEST(FakeKnownFolders, AnswersWhatTheTestSet) {
  fake::FakeKnownFolders f("/root");
  fake::KnownFoldersScript& script = f;
  const KnownFolders& folders = f;
  EXPECT_EQ(folders.data_home(), "/root/data");
  EXPECT_EQ(folders.downloads(), "/root/home/Downloads");
  script.set_downloads("/elsewhere");
  EXPECT_EQ(folders.downloads(), "/elsewhere");
  script.fail_with("no profile folder");
  EXPECT_THROW(folders.videos(), KnownFolderError);
  script.fail_with(std::nullopt);
  EXPECT_EQ(folders.videos(), "/root/home/Videos");
}

}  // namespace
}  // namespace vory::platform
