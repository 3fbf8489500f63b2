// The day log through the built program's JSON lines: the day-log commands over a prepared data folder,
// and the meeting line a recording adds when it ends.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "vory/testing/stand_in_backend.h"
#include "vory/platform/identity.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;
using vory::desktop::test::EnvOverrides;
using Json = nlohmann::ordered_json;

using vory::desktop::test::read_file;
using vory::desktop::test::write_file;

class VoryDaylog : public ::testing::Test {
 protected:
  VoryDaylog() {
    char tmpl[] = "/tmp/vory-daylog-XXXXXX";
    home = ::mkdtemp(tmpl);
    env = vory::desktop::test::unsigned_headless_env(home);
    env["TZ"] = "UTC0";
  }
  ~VoryDaylog() override { fs::remove_all(home); }
  fs::path data() const { return home / "data" / std::string(vory::platform::kApplicationIdentifier); }
  fs::path daylog() const { return data() / "daylog"; }

  fs::path home;
  EnvOverrides env;
};

TEST_F(VoryDaylog, TheCommandsThroughTheDriver) {
  write_file(
      daylog() / "2026-03-09.md",
      "# 2026-03-09\n\n- 10:00\u201310:30 (30 min) Slack \u2014 \"general\"\n- 11:00 Meeting \u2014 \"Weekly\"\n");
  write_file(daylog() / "2026-03-10.md", "# 2026-03-10\n\n- 09:00\u201310:00 (1 h) Editor \u2014 \"a.md\" (invoice)\n");
  write_file(daylog() / ".dictated.json", R"({"2026-03-09":600})");
  write_file(daylog() / "2026-03-10.md.tmp", "half");
  write_file(daylog() / ".ocr-1234.jpg", "x");
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);

  EXPECT_EQ(d.ask("daylog_days")["ok"],
            Json::parse(R"([{"date":"2026-03-10","bytes":64},{"date":"2026-03-09","bytes":88}])"));
  // Leftovers of an earlier run are gone once the program is up.
  EXPECT_FALSE(fs::exists(daylog() / "2026-03-10.md.tmp"));
  EXPECT_FALSE(fs::exists(daylog() / ".ocr-1234.jpg"));
  EXPECT_EQ(d.ask("daylog_get", {{"date", "2026-03-10"}})["ok"], read_file(daylog() / "2026-03-10.md"));
  EXPECT_EQ(d.ask("daylog_get", {{"date", "2026-3-9"}})["err"], "not a date: 2026-3-9");
  EXPECT_EQ(d.ask("daylog_get", {{"date", "2026-03-11"}})["ok"], "");
  EXPECT_EQ(d.ask("daylog_dir")["ok"], daylog().string());

  const Json stretches = d.ask("daylog_stretches", {{"from", "2026-03-09"}, {"to", "2026-03-10"}});
  ASSERT_EQ(stretches["ok"].size(), 3u) << stretches.dump();
  EXPECT_EQ(stretches["ok"][0], Json::parse(R"({"date":"2026-03-09","start_ms":1773050400000,"end_ms":1773052200000,
      "kind":"screen","label":"Slack","title":"general","titles":["general"],"detail":null})"));
  EXPECT_EQ(stretches["ok"][1]["kind"], "meeting");
  EXPECT_EQ(stretches["ok"][2]["detail"], "invoice");
  EXPECT_EQ(d.ask("daylog_stretches", {{"from", "2026-03-10"}, {"to", "2026-03-09"}})["err"],
            "not a range: 2026-03-10..2026-03-09");
  EXPECT_EQ(d.ask("daylog_saved", {{"from", "2026-03-09"}, {"to", "2026-03-10"}})["ok"],
            Json::parse(R"([{"date":"2026-03-09","words":600,"meetings":1,"dictation_min":11.0,"meeting_min":15.0,
                "total_min":26.0}])"));
  EXPECT_EQ(d.ask("history_clear_stats")["ok"],
            Json::parse(R"({"dictations":0,"voice_saved_min":11.0,"screen_days":2,"screen_saved_min":15.0})"));
  // Slack and Editor have neither a screen-log bundle nor an icon on this machine.
  EXPECT_EQ(d.ask("daylog_recent_apps")["ok"], Json::array());

  EXPECT_EQ(d.ask("daylog_delete", {{"date", "2026-03-10"}})["ok"], nullptr);
  EXPECT_FALSE(fs::exists(daylog() / "2026-03-10.md"));
  ASSERT_TRUE(d.wait_event("daylog:changed", 10s));
  EXPECT_EQ(d.events.back()["payload"], Json::parse(R"({"date":"2026-03-10"})"));
  EXPECT_EQ(d.ask("daylog_delete", {{"date", "2026-02-30"}})["err"], "not a date: 2026-02-30");

  d.events.clear();
  EXPECT_EQ(d.ask("daylog_clear")["ok"], nullptr);
  EXPECT_TRUE(d.wait_event("daylog:changed", Json::parse(R"({"date":null})"), 10s));
  EXPECT_EQ(d.ask("daylog_days")["ok"], Json::array());
  EXPECT_TRUE(fs::exists(daylog() / ".dictated.json"));

  EXPECT_EQ(d.ask("voice_history_clear")["ok"], nullptr);
  EXPECT_FALSE(fs::exists(daylog() / ".dictated.json"));
  EXPECT_EQ(d.ask("voice_history_clear")["ok"], nullptr);
  EXPECT_EQ(d.ask("history_clear_stats")["ok"],
            Json::parse(R"({"dictations":0,"voice_saved_min":0.0,"screen_days":0,"screen_saved_min":0.0})"));

  // An icon the system's themes hold answers a PNG data URL (Debian's hicolor theme has none by
  // default; the test installs one of its own).
  const fs::path icons = home / "data" / "icons" / "hicolor" / "48x48" / "apps";
  fs::create_directories(icons);
  ASSERT_EQ(std::system(("convert -size 48x48 xc:red " + (icons / "vorytestapp.png").string()).c_str()), 0);
  const Json icon = d.ask("app_icon", {{"name", "vorytestapp"}});
  ASSERT_TRUE(icon["ok"].is_string()) << icon.dump();
  EXPECT_EQ(icon["ok"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_EQ(d.ask("app_icon", {{"name", ""}})["ok"], nullptr);
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST_F(VoryDaylog, RecentAppsKeepANameWithAnIconWhateverItsCase) {
  // Éditeur has an icon under its fully lower-cased name, Zed under its own.
  const fs::path icons = home / "data" / "icons" / "hicolor" / "48x48" / "apps";
  fs::create_directories(icons);
  for (const char* name : {"\u00e9diteur", "zed"})
    ASSERT_EQ(
        std::system(("convert -size 48x48 xc:red '" + (icons / (std::string(name) + ".png")).string() + "'").c_str()),
        0);
  write_file(daylog() / "2026-03-10.md",
             "# 2026-03-10\n\n- 09:00\u201309:30 (30 min) \u00c9diteur \u2014 \"a.txt\"\n"
             "- 10:00\u201310:10 (10 min) Zed \u2014 \"main.rs\"\n");
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  EXPECT_TRUE(d.ask("app_icon", {{"name", "\u00c9diteur"}})["ok"].is_string());
  EXPECT_EQ(
      d.ask("daylog_recent_apps")["ok"],
      Json::parse(R"([{"name":"\u00c9diteur","ms":1800000,"bundle":null},{"name":"Zed","ms":600000,"bundle":null}])"));
  EXPECT_EQ(child.finish(), 0) << child.err();
  // A clean exit closes the database: its write-ahead log is taken in and removed.
  EXPECT_TRUE(fs::exists(data() / "vory.db"));
  EXPECT_FALSE(fs::exists(data() / "vory.db-wal"));
  EXPECT_FALSE(fs::exists(data() / "vory.db-shm"));
}

TEST_F(VoryDaylog, AnErasedDayLeavesNoCopyOfItBehind) {
  // A day file that was not UTF-8 is kept aside by the writer; erasing the day erases that copy too.
  for (const char* name : {"2026-03-10.md", "2026-03-10.md.unreadable-1", "2026-03-10.md.unreadable-2",
                           "2026-03-09.md.unreadable-3", ".dictated.json", "notes.md"})
    write_file(daylog() / name, "- 12:30 caf\xe9\n");
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  const auto left = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(daylog())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(d.ask("daylog_delete", {{"date", "2026-03-10"}})["ok"], nullptr);
  EXPECT_EQ(left(), (std::vector<std::string>{".dictated.json", "2026-03-09.md.unreadable-3", "notes.md"}));
  EXPECT_EQ(d.ask("daylog_clear")["ok"], nullptr);
  EXPECT_EQ(left(), (std::vector<std::string>{".dictated.json", "notes.md"}));
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST_F(VoryDaylog, FailuresAnswerTheSystemsTextWithoutTheDataFolder) {
  // Directories with something inside stand where files are removed: no removal can take them, even
  // for a test run by the superuser.
  write_file(daylog() / "2026-03-10.md" / "inside", "x");
  write_file(data() / "screenlog" / "2026-03-09.jsonl" / "inside", "x");
  Child child({VORY_EXECUTABLE, "--headless"}, env);
  ASSERT_TRUE(child.started());
  Driver d(child);
  EXPECT_EQ(d.ask("daylog_delete", {{"date", "2026-03-10"}})["err"], "Directory not empty");
  EXPECT_EQ(d.ask("daylog_delete", {{"date", "2026-03-09"}})["err"], "Directory not empty");
  EXPECT_EQ(d.ask("daylog_clear")["err"], "Directory not empty");
  fs::remove_all(daylog());
  write_file(daylog(), "a file where the folder belongs");
  EXPECT_EQ(d.ask("daylog_reveal")["err"], "Not a directory");
  EXPECT_EQ(child.finish(), 0) << child.err();
}

// A 65-second recording ends with its meeting line under the day file's header and a change event.
TEST(VoryDaylogRecording, AFinishedRecordingWritesItsMeetingLine) {
  char tmpl[] = "/tmp/vory-daylog-rec-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  const fs::path data = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  const fs::path wav = home / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 80.0);
  vory::core::test::StandInBackend backend;
  {
    Child child = vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                                       {{"VORY_AUDIO_FIXTURE", wav.string()}, {"TZ", "UTC0"}});
    ASSERT_TRUE(child.started());
    Driver driver(child);
    ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
    const Json started = driver.ask("start_recording", {{"title", "Budget \"Q3\" review (draft)"}});
    ASSERT_TRUE(started.contains("ok")) << started.dump() << child.err();
    driver.read_for(65s);
    driver.events.clear();  // the day-file change to look at is the one the stop makes
    driver.ask("stop_recording");
    ASSERT_TRUE(driver.wait_event("daylog:changed", 30s)) << child.err();
    // Other events (the recording's own) can arrive after the change notice and before this reads them.
    const auto change_at = std::find_if(driver.events.rbegin(), driver.events.rend(),
                                        [](const auto& e) { return e["event"] == "daylog:changed"; });
    ASSERT_NE(change_at, driver.events.rend());
    const Json change = *change_at;
    const std::string day = change["payload"]["date"].get<std::string>();
    const std::string text = read_file(data / "daylog" / (day + ".md"));
    const std::string header = "# " + day + "\n\n- ";
    ASSERT_EQ(text.rfind(header, 0), 0u) << text;
    const std::string line = text.substr(header.size() - 2);
    // "- HH:MM–HH:MM (1 min) Meeting — "…"": the times depend on when the test runs.
    EXPECT_EQ(line.size(),
              std::string("- 00:00\u201300:01 (1 min) Meeting \u2014 \"Budget 'Q3' review (draft)\"\n").size())
        << line;
    EXPECT_NE(line.find("\u2013"), std::string::npos) << line;
    EXPECT_NE(line.find(" (1 min) Meeting \u2014 \"Budget 'Q3' review (draft)\"\n"), std::string::npos) << line;
    EXPECT_EQ(child.finish(), 0) << child.err();
  }
  fs::remove_all(home);
}

}  // namespace
