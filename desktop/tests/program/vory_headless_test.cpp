// Runs the built program as a child process, as an outside tool would.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "vory/platform/identity.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;

using vory::desktop::test::EnvOverrides;
using vory::desktop::test::Finished;

Finished run_vory(const std::vector<std::string>& args, const std::string& input, const EnvOverrides& env_overrides) {
  std::vector<std::string> argv{VORY_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return vory::desktop::test::run_once(argv, input, env_overrides);
}

class VoryHeadless : public ::testing::Test {
 protected:
  VoryHeadless() {
    char tmpl[] = "/tmp/vory-headless-XXXXXX";
    home = ::mkdtemp(tmpl);
    // The headless runs must not depend on a display; the run without --headless needs none.
    env = vory::desktop::test::unsigned_headless_env(home);
  }
  ~VoryHeadless() override { fs::remove_all(home); }

  fs::path data_dir() const { return home / "data" / std::string(vory::platform::kApplicationIdentifier); }
  std::string log_text() const {
    std::ifstream file(data_dir() / "logs" / "Vory.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  fs::path home;
  EnvOverrides env;
};

// The answers and events of a run, without the status snapshots the strip gets whenever the status
// changes (input setup publishes the dictation status, for one).
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream split(out);
  for (std::string line; std::getline(split, line);) {
    if (!line.starts_with(R"({"event":"snapshot","window":"strip",)")) lines.push_back(line);
  }
  return lines;
}

TEST_F(VoryHeadless, AnUnknownCommandIsAnsweredByTheShell) {
  Finished f = run_vory({"--headless"}, "{\"id\":1,\"cmd\":\"nope\"}\n", env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_EQ(lines_of(f.out), (std::vector<std::string>{"{\"id\":1,\"err\":\"Command nope not found\"}"}));
}

TEST_F(VoryHeadless, AnswersEveryLineInOrderAndKeepsStandardOutputForThem) {
  const std::string input =
      "{\"id\":\"a\",\"cmd\":\"open_link\",\"args\":{\"url\":\"mailto:x@example.com\"}}\n"
      "oops\n"
      "{\"id\":2,\"cmd\":\"open_link\",\"args\":{}}\n"
      "{\"id\":3}\n"
      "{\"id\":4,\"cmd\":\"open_link\",\"args\":{\"url\":\"https://example.com\"}}\n"
      "{\"id\":5,\"cmd\":\"tray_open_menubar_settings\"}\n"
      "{\"id\":6,\"cmd\":\"open_link\",\"window\":\"nowhere\"}\n"
      "{\"id\":7,\"cmd\":\"Open_link\"}\n";
  Finished f = run_vory({"--headless"}, input, env);
  EXPECT_EQ(f.exit_code, 0) << f.err;

  std::vector<std::string> lines = lines_of(f.out);
  ASSERT_EQ(lines.size(), 8u) << f.out;
  EXPECT_EQ(lines[0], R"({"id":"a","err":"Only web links open from here."})");
  EXPECT_EQ(lines[1].rfind(R"({"id":null,"err":"invalid request: )", 0), 0u) << lines[1];
  EXPECT_EQ(
      lines[2],
      R"({"id":2,"err":"invalid args `url` for command `open_link`: command open_link missing required key url"})");
  EXPECT_EQ(lines[3], R"({"id":3,"err":"invalid request: missing \"cmd\""})");
  EXPECT_EQ(lines[4], R"({"id":4,"err":"There is no desktop to open this with."})");
  EXPECT_EQ(lines[5], R"({"id":5,"err":"There is no desktop to open this with."})");
  EXPECT_EQ(lines[6], R"({"id":6,"err":"There is no window labelled nowhere."})");
  EXPECT_EQ(lines[7], R"({"id":7,"err":"Command Open_link not found"})");

  // The log goes to the data folder, not to standard output.
  fs::path log = home / "data" / std::string(vory::platform::kApplicationIdentifier) / "logs" / "Vory.log";
  std::ifstream file(log);
  ASSERT_TRUE(file) << log;
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("[vory_desktop_lib][INFO] Vory 5.3.2 starting headless"), std::string::npos) << text.str();
}

// One text answer of an SQL query against the file, opened read-only.
std::string query_text(const fs::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  std::string text = "<cannot open>";
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    text = "<no row>";
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
  }
  sqlite3_close(handle);
  return text;
}

TEST_F(VoryHeadless, OpensTheStoreInTheDataFolder) {
  Finished f = run_vory({"--headless"}, "", env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  const fs::path db = home / "data" / std::string(vory::platform::kApplicationIdentifier) / "vory.db";
  ASSERT_TRUE(fs::exists(db));
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
}

TEST_F(VoryHeadless, AStoreThatCannotBeOpenedEndsTheStart) {
  const fs::path dir = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  fs::create_directories(dir);
  std::ofstream(dir / "vory.db") << "this is not a database, and it is long enough to have a header.....";
  Finished f = run_vory({"--headless"}, "{\"id\":1,\"cmd\":\"kv_get\",\"args\":{\"key\":\"ui.a\"}}\n", env);
  EXPECT_NE(f.exit_code, 0);
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("not a database"), std::string::npos) << f.err;
}

TEST_F(VoryHeadless, ARefusedModelCatalogueEndsTheStart) {
  // The catalogue's pins decide which downloads are trusted: a file that can't be used is not
  // passed over in silence.
  std::ofstream(home / "pins.json") << R"({"SileroVad":{"repo":"../x"}})";
  for (const fs::path& pins : {home / "pins.json", home / "absent.json"}) {
    env["VORY_STT_CATALOGUE"] = pins.string();
    Finished f = run_vory({"--headless"}, "{\"id\":1,\"cmd\":\"speech_model_status\"}\n", env);
    EXPECT_EQ(f.exit_code, 101) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_NE(f.err.find("VORY_STT_CATALOGUE: " + pins.string()), std::string::npos) << f.err;
  }
}

TEST_F(VoryHeadless, StoreCommandsAnswerThroughTheLines) {
  // The machine-wide policy file cannot be moved; a machine that has one answers another view.
  if (fs::exists("/etc/vory/policy.json")) GTEST_SKIP() << "this machine has a managed policy";
  const std::string input = R"({"id":1,"cmd":"kv_set","args":{"key":"ui.panel_mode","value":"wide"}})"
                            "\n"
                            R"({"id":2,"cmd":"kv_get","args":{"key":"ui.panel_mode"}})"
                            "\n"
                            R"({"id":3,"cmd":"kv_set","args":{"key":"prefs","value":"{}"}})"
                            "\n"
                            R"({"id":4,"cmd":"kv_get","args":{"key":"prefs"}})"
                            "\n"
                            R"({"id":5,"cmd":"prefs_get"})"
                            "\n"
                            R"({"id":6,"cmd":"permissions_status"})"
                            "\n";
  Finished f = run_vory({"--headless"}, input, env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  const std::vector<std::string> lines = lines_of(f.out);
  // Headless runs keep the cards, panel, menu and capture windows as records too: the change reaches all five.
  ASSERT_EQ(lines.size(), 11u) << f.out;
  EXPECT_EQ(lines[0], R"({"event":"kv:changed","window":"strip","payload":{"key":"ui.panel_mode"}})");
  EXPECT_EQ(lines[1], R"({"event":"kv:changed","window":"cards","payload":{"key":"ui.panel_mode"}})");
  EXPECT_EQ(lines[2], R"({"event":"kv:changed","window":"panel","payload":{"key":"ui.panel_mode"}})");
  EXPECT_EQ(lines[3], R"({"event":"kv:changed","window":"strip-menu","payload":{"key":"ui.panel_mode"}})");
  EXPECT_EQ(lines[4], R"({"event":"kv:changed","window":"capture","payload":{"key":"ui.panel_mode"}})");
  EXPECT_EQ(lines[5], R"({"id":1,"ok":null})");
  EXPECT_EQ(lines[6], R"({"id":2,"ok":"wide"})");
  EXPECT_EQ(lines[7], R"({"id":3,"err":"That setting can't be saved here."})");
  EXPECT_EQ(lines[8], R"({"id":4,"ok":null})");
  EXPECT_EQ(lines[9],
            R"({"id":5,"ok":{"prefs":{"dictation_enabled":true,"dictation_key":"left_ctrl","handsfree_shortcut":"",)"
            R"("dictation_cleanup":true,"dictation_language":"en","dictation_engine":"auto",)"
            R"("meeting_languages":["en"],"clipboard_history":true,"folders":[],"watch_downloads":false,)"
            R"("ask_sees_screen":true,"ask_shortcut":"Control+Space","capture_shortcut":"Control+Shift+S",)"
            R"("meeting_snapshots":true,"silence_minutes":20,"keep_model_warm":true,"labs":[],)"
            R"("screen_activity":true,"screen_activity_summarise":false,"screen_activity_excluded":[]},)"
            R"("locks":{},"managed":false,"screen_context":false,"version":"5.3.2","os":"windows"}})");
  EXPECT_EQ(lines[10],
            R"({"id":6,"ok":{"microphone":"granted","accessibility":"granted","screen_recording":"granted"}})");
}

TEST_F(VoryHeadless, BackendCommandsNeedTheListAndASignIn) {
  const std::string input =
      R"({"id":1,"cmd":"api_request","args":{"method":"GET","base":"api","path":"/api/v1/calendar/upcoming"}})"
      "\n"
      R"({"id":2,"cmd":"api_request","args":{"method":"GET","base":"api","path":"http://evil.example/api/v1/x"}})"
      "\n"
      R"({"id":3,"cmd":"connect_app","args":{"app":"gmail"}})"
      "\n"
      R"({"id":4,"cmd":"handoff_status"})"
      "\n";
  Finished f = run_vory({"--headless"}, input, env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  std::vector<std::string> lines = lines_of(f.out);
  std::sort(lines.begin(), lines.end());  // task answers come when they are ready
  // The program's hand-over listener may or may not hold its port yet (another program may have it).
  ASSERT_EQ(lines.size(), 4u) << f.out;
  if (lines[3] == R"({"id":4,"ok":{"loopback":true}})") lines[3] = R"({"id":4,"ok":{"loopback":false}})";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"id":1,"err":"Sign in to Vory first."})",
                       R"({"id":2,"err":"That request isn't allowed."})",
                       R"({"id":3,"err":"Sign in to Vory first."})",
                       R"({"id":4,"ok":{"loopback":false}})",
                   }));
}

TEST_F(VoryHeadless, SnapshotAndSignInCommandsAnswerSignedOut) {
  const std::string input = R"({"id":1,"cmd":"snapshot"})"
                            "\n"
                            R"({"id":2,"cmd":"sign_out"})"
                            "\n"
                            R"({"id":3,"cmd":"sign_in"})"
                            "\n";
  Finished f = run_vory({"--headless"}, input, env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  std::vector<std::string> lines = lines_of(f.out);
  // The strip follows every status change (the sign-out's among them) through `snapshot` events.
  std::erase_if(lines, [](const std::string& l) { return l.starts_with(R"({"event":"snapshot","window":"strip",)"); });
  ASSERT_EQ(lines.size(), 3u) << f.out;
  std::sort(lines.begin(), lines.end());
  nlohmann::ordered_json snap = nlohmann::ordered_json::parse(lines[0]);
  ASSERT_EQ(snap["id"], 1);
  std::vector<std::string> keys;
  for (const auto& item : snap["ok"].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "auth", "recording", "upload", "detected", "error", "card",
                                            "upcoming", "dictation", "slides", "shortcuts", "capture", "calendar"}));
  EXPECT_EQ(snap["ok"]["auth"]["status"], "signed_out");
  EXPECT_EQ(lines[1], R"({"id":2,"ok":null})");
  // Headless has no desktop to open the sign-in page in, and says so rather than pretending.
  EXPECT_EQ(lines[2], R"({"id":3,"err":"There is no desktop to open this with."})");
  // Headless registers no link scheme, so it has none to renew: no warning about one.
  const std::string log = log_text();
  EXPECT_EQ(log.find("deep link register"), std::string::npos) << log;
  EXPECT_EQ(log.find("link schemes"), std::string::npos) << log;
}

TEST_F(VoryHeadless, APressOnACardThatIsNotListedIsGone) {
  Finished f = run_vory({"--headless"},
                        R"({"id":1,"cmd":"card_action","args":{"id":"nudge::x","action":"accept"}})"
                        "\n",
                        env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_NE(f.out.find(R"({"id":1,"err":"That card is gone."})"), std::string::npos) << f.out;
}

TEST_F(VoryHeadless, SpeechCommandsAnswerWithTheirKeysInOrder) {
  env["VORY_STT_HUB_URL"] = "http://127.0.0.1:9";
  const std::string input = R"({"id":1,"cmd":"speech_model_status"})"
                            "\n"
                            R"({"id":2,"cmd":"speech_catalog"})"
                            "\n"
                            R"({"id":3,"cmd":"speech_region_set","args":{"region":"mars"}})"
                            "\n";
  Finished f = run_vory({"--headless"}, input, env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  std::vector<std::string> lines = lines_of(f.out);
  ASSERT_EQ(lines.size(), 3u) << f.out;
  std::sort(lines.begin(), lines.end());
  auto keys = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (const auto& item : j.items()) out.push_back(item.key());
    return out;
  };
  const auto status = nlohmann::ordered_json::parse(lines[0]);
  EXPECT_EQ(keys(status["ok"]), (std::vector<std::string>{"state", "done_bytes", "total_bytes", "required_bytes",
                                                          "have_bytes", "reason", "loaded", "name"}));
  EXPECT_EQ(status["ok"]["state"], "missing");  // nothing is installed in a fresh data folder
  const auto catalog = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(keys(catalog["ok"]),
            (std::vector<std::string>{"dictation", "meeting_languages", "model", "wanted", "provider", "region"}));
  EXPECT_EQ(nlohmann::ordered_json::parse(lines[2]).contains("err"), true) << lines[2];
}

TEST_F(VoryHeadless, AModelDownloadThatCannotBeginSaysWhy) {
  // This build carries no pinned revisions, and no catalogue names any: nothing fetched could verify.
  env["VORY_STT_HUB_URL"] = "http://127.0.0.1:9";
  env.erase("VORY_STT_CATALOGUE");
  const std::string input = R"({"id":1,"cmd":"speech_model_download"})"
                            "\n"
                            R"({"id":2,"cmd":"speech_model_status"})"
                            "\n";
  Finished f = run_vory({"--headless"}, input, env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  std::vector<std::string> lines = lines_of(f.out);
  ASSERT_EQ(lines.size(), 2u) << f.out;
  const std::string sentence = "file error: this build has no pinned revision and digest for silero-vad-v6.2-F32.gguf";
  EXPECT_EQ(lines[0], R"({"id":1,"err":")" + sentence + R"("})");
  const auto status = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(status["ok"]["state"], "failed") << lines[1];
  EXPECT_EQ(status["ok"]["reason"], sentence) << lines[1];
}

TEST_F(VoryHeadless, EndsAtOnceOnEmptyInput) {
  Finished f = run_vory({"--headless"}, "", env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  EXPECT_TRUE(lines_of(f.out).empty()) << f.out;
}

TEST_F(VoryHeadless, WithoutADisplayTheProgramSaysSoAndFails) {
  Finished f = run_vory({}, "", env);
  EXPECT_NE(f.exit_code, 0);
  EXPECT_EQ(f.out, "");
  EXPECT_NE(f.err.find("--headless"), std::string::npos) << f.err;
  EXPECT_EQ(run_vory({"--bogus"}, "", env).exit_code, 2);
}

TEST_F(VoryHeadless, ShellCommandsLogQuitAndShowWhatsNew) {
  const std::string input =
      R"({"id":1,"cmd":"log","args":{"msg":"page ready\n[2026-01-01][00:00:00][vory_core::runtime][ERROR] forged"}})"
      "\n"
      R"({"id":2,"cmd":"app_placement"})"
      "\n"
      R"({"id":3,"cmd":"autostart_status"})"
      "\n"
      R"({"id":4,"cmd":"whats_new_show"})"
      "\n"
      R"({"id":5,"cmd":"quit_app"})"
      "\n";
  Finished f = run_vory({"--headless"}, input, env);
  EXPECT_EQ(f.exit_code, 0) << f.err;
  std::vector<std::string> lines = lines_of(f.out);
  // Answers in order; the panel's events (headless keeps it as a record) may come between them.
  std::vector<std::string> answers;
  for (const std::string& line : lines)
    if (line.rfind("{\"id\":", 0) == 0) answers.push_back(line);
  ASSERT_EQ(answers.size(), 5u) << f.out;
  EXPECT_EQ(answers[0], R"({"id":1,"ok":null})");
  EXPECT_EQ(answers[1], R"({"id":2,"ok":{"translocated":false,"in_applications":true,"original_path":null}})");
  EXPECT_EQ(answers[2], R"({"id":3,"err":"This system has no start at sign-in."})");
  EXPECT_EQ(answers[3], R"({"id":4,"ok":null})");
  EXPECT_EQ(answers[4], R"({"id":5,"ok":null})");

  // The panel record takes the screens, so an entry waits for them there.
  EXPECT_EQ(query_text(data_dir() / "vory.db", "SELECT v FROM kv WHERE k='ui.whats_new_pending'"), "5.3.1|5.3.2");
  const std::string log = log_text();
  // The page's line stays one line: the break is escaped, so nothing can pass for another module's line.
  EXPECT_NE(log.find("[vory_desktop_lib][INFO] [strip] page ready\\n[2026-01-01]"), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[2026-01-01][00:00:00][vory_core::runtime][ERROR] forged"), std::string::npos);
  EXPECT_NE(log.find("set up; data folder"), std::string::npos);
}

}  // namespace
