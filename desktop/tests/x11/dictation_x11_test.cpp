// Dictation through the built program on a real X server (run under xvfb-run) and the PulseAudio test
// server: xdotool holds left Ctrl over speech that espeak-ng says into the test sink, which the
// dictation microphone hears, and the text lands in a focused `zenity --entry`. On the local route the
// program downloads generated models from a stand-in hub; on the cloud route (no models) a stand-in
// backend answers the dictation stream. A dictionary saved through the driver cleans a recording's
// transcript lines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "focused_entry.h"
#include "model_hub.h"
#include "spawn_support.h"
#include "vory/testing/stand_in_backend.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory_child.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::db_rows;
using vory::desktop::test::Driver;
using vory::desktop::test::EnvOverrides;
using vory::desktop::test::FocusedEntry;
using vory::desktop::test::output_of;
using vory::desktop::test::read_file;
using Json = nlohmann::ordered_json;

class DictationX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run inside Xvfb)";
    if (std::system(VORY_START_PULSE " >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PulseAudio server";
    for (const char* tool : {"zenity", "xdotool", "espeak-ng", "paplay"})
      if (std::system(("command -v " + std::string(tool) + " >/dev/null").c_str()) != 0)
        GTEST_SKIP() << tool << " is not installed";
    // The program runs with a runtime folder of its own, so it reaches the server by its address.
    pulse_ = vory::desktop::test::pulse_server_address();
    ASSERT_FALSE(pulse_.empty()) << output_of("pactl info");
    char tmpl[] = "/tmp/vory-dictation-x11-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    data_ = home_ / "data" / std::string(vory::platform::kApplicationIdentifier);
    speech_ = home_ / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w " + speech_.string() + " 'we should go to the meeting now'").c_str()), 0);
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  Child start(vory::core::test::StandInBackend& backend, EnvOverrides extra = {}) {
    extra["DISPLAY"] = std::getenv("DISPLAY");
    extra["PULSE_SERVER"] = pulse_;
    return vory::desktop::test::start_signed_in(home_, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                                extra);
  }
  static Json dictation(Driver& driver) { return driver.ask("snapshot")["ok"]["dictation"]; }

  // Plays the speech into the test sink and collects the dictation states seen meanwhile.
  void speak(Driver& driver, std::set<std::string>& states) {
    std::atomic<bool> playing{true};
    std::thread player([&] {
      EXPECT_EQ(std::system(("paplay --device=vory_test_sink " + speech_.string()).c_str()), 0);
      playing = false;
    });
    while (playing) {
      states.insert(dictation(driver).value("state", ""));
      std::this_thread::sleep_for(100ms);
    }
    player.join();
  }
  // Left Ctrl held (xdotool) over the speech, then let go.
  void hold_left_ctrl_over_speech(Driver& driver, std::set<std::string>& states) {
    ASSERT_EQ(std::system("xdotool keydown Control_L"), 0);
    std::this_thread::sleep_for(400ms);  // past the hold delay; the microphone opens
    speak(driver, states);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(std::system("xdotool keyup Control_L"), 0);
  }
  // Waits until the dictation in flight has an outcome; the states seen meanwhile are added.
  Json wait_outcome(Driver& driver, std::set<std::string>& states, const Json& before = Json()) {
    Json d;
    vory::testing::eventually(
        [&] {
          d = dictation(driver);
          states.insert(d.value("state", ""));
          return d["state"] == "idle" && d.contains("last_outcome") && !d["last_outcome"].is_null() &&
                 (before.is_null() || d != before);
        },
        60s, 50ms);
    return d;
  }
  std::vector<std::vector<std::string>> dictation_rows() {
    return db_rows(data_ / "vory.db", "SELECT id,raw,cleaned,route,outcome,app FROM dictation WHERE ?1=?1 ORDER BY id",
                   "");
  }

  fs::path home_, data_, speech_;
  std::string pulse_;
};

TEST_F(DictationX11, HoldingLeftCtrlOverSpeechPastesTheLocalTranscriptAndRecordsIt) {
  vory::desktop::test::GeneratedModelHub models(home_);
  vory::core::test::StandInBackend backend;
  Child child = start(backend, models.env());
  ASSERT_TRUE(child.started());
  Driver driver(child);
  ASSERT_EQ(driver.ask("speech_model_download")["ok"], true) << child.err();
  ASSERT_TRUE(vory::testing::eventually(
      [&] {
        const Json s = driver.ask("speech_model_status")["ok"];
        return s["state"] == "ready" && s["loaded"] == true;
      },
      60s, 100ms))
      << child.err();
  EXPECT_EQ(dictation(driver)["needs_accessibility"], false);

  FocusedEntry entry(home_, "VoryDictationLocal");
  ASSERT_TRUE(entry.focused());
  std::set<std::string> states;
  hold_left_ctrl_over_speech(driver, states);
  const Json done = wait_outcome(driver, states);
  EXPECT_EQ(done["last_outcome"], "unconfirmed") << done.dump() << child.err();
  EXPECT_EQ(done["route"], "local");
  EXPECT_TRUE(states.count("listening")) << Json(states).dump();
  EXPECT_TRUE(states.count("idle"));

  // The engine hears "the" in every frame: the cleaned text starts with a capital.
  const auto rows = dictation_rows();
  ASSERT_EQ(rows.size(), 1u) << child.err();
  EXPECT_EQ(rows[0][1].substr(0, 3), "the") << rows[0][1];
  const std::string cleaned = rows[0][2];
  EXPECT_EQ(cleaned.substr(0, 3), "The") << cleaned;
  EXPECT_EQ(rows[0][3], "local");
  EXPECT_EQ(rows[0][5], "zenity");
  EXPECT_EQ(done["last_text"], cleaned.substr(0, 140));
  EXPECT_EQ(entry.submit(), cleaned + "\n");

  const auto search_rows =
      db_rows(data_ / "vory.db", "SELECT body FROM search_fts WHERE source='dictation' AND ref=?1", rows[0][0]);
  ASSERT_EQ(search_rows.size(), 1u);
  const Json listed = driver.ask("dictations")["ok"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["cleaned"], cleaned);
  EXPECT_NE(driver.ask("search", {{"q", "the"}}).dump().find("dictation"), std::string::npos);

  // The day's tally counts the words.
  const Json tally = Json::parse(read_file(data_ / "daylog" / ".dictated.json"), nullptr, false);
  ASSERT_TRUE(tally.is_object()) << read_file(data_ / "daylog" / ".dictated.json");
  std::size_t words = 0;
  for (std::size_t at = 0; at < cleaned.size();) {
    const std::size_t start = cleaned.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    ++words;
    at = cleaned.find(' ', start);
    if (at == std::string::npos) break;
  }
  ASSERT_EQ(tally.size(), 1u) << tally.dump();
  EXPECT_EQ(tally.begin().value(), words) << tally.dump();
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST_F(DictationX11, TheCloudRouteWithoutModelsPastesTheStandInsTextAndReportsAClosedStream) {
  // Before the stand-in: its handlers use these until it has stopped.
  std::mutex m;
  std::vector<std::string> first_frames;
  std::atomic<int> connections{0};
  vory::core::test::StandInBackend backend;
  backend.server.websocket("/api/v1/chat/transcribe/stream", [&](vory::testing::WsConnection& c) {
    const int n = connections++;
    std::optional<vory::testing::WsMessage> start = c.receive();
    if (!start) return;
    {
      std::lock_guard lock(m);
      first_frames.push_back(start->data);
    }
    c.send_text(R"({"type":"ready"})");
    while (auto msg = c.receive())
      if (!msg->binary && msg->data == R"({"type":"stop"})") break;
    if (n == 1) {  // the second dictation's stream is closed by the backend
      c.close(4001, "session expired");
      return;
    }
    c.send_text(R"({"type":"completed","text":"um so I think, uh, we should go","language":"en"})");
    c.send_text(R"({"type":"closed"})");
  });
  Child child = start(backend);
  ASSERT_TRUE(child.started());
  Driver driver(child);
  ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
  EXPECT_EQ(dictation(driver)["model"], "missing");

  FocusedEntry entry(home_, "VoryDictationCloud");
  ASSERT_TRUE(entry.focused());
  std::set<std::string> states;
  hold_left_ctrl_over_speech(driver, states);
  const Json done = wait_outcome(driver, states);
  EXPECT_EQ(done["last_outcome"], "unconfirmed") << done.dump() << child.err();
  EXPECT_EQ(done["route"], "cloud");
  EXPECT_EQ(done["last_text"], "So I think, we should go");
  {
    std::lock_guard lock(m);
    ASSERT_EQ(first_frames.size(), 1u);
    EXPECT_EQ(first_frames[0], R"({"languages":["en"],"type":"start"})");
  }
  EXPECT_EQ(entry.submit(), "So I think, we should go\n");

  // The toggle starts and stops a dictation; this stream is closed with 4001.
  EXPECT_EQ(driver.ask("dictation_toggle")["ok"], "listening");
  speak(driver, states);
  EXPECT_EQ(driver.ask("dictation_toggle")["ok"], "stopped");
  const Json failed = wait_outcome(driver, states, done);
  EXPECT_EQ(failed["last_outcome"], "error") << failed.dump();
  EXPECT_EQ(driver.ask("snapshot")["ok"]["error"], "Dictation didn't come through. Try again.");

  // A cancelled dictation leaves no row.
  EXPECT_EQ(driver.ask("dictation_toggle")["ok"], "listening");
  speak(driver, states);
  EXPECT_TRUE(driver.ask("dictation_cancel").contains("ok"));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(dictation(driver)["state"], "idle");
  EXPECT_EQ(dictation_rows().size(), 1u);
  EXPECT_EQ(child.finish(), 0) << child.err();
}

TEST_F(DictationX11, ASavedDictionaryCleansTheRecordingsTranscriptLines) {
  const fs::path wav = home_ / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 30.0);
  vory::core::test::StandInBackend backend;
  backend.script_live({{"we use zed  ex today"}});
  Child child = start(backend, {{"VORY_AUDIO_FIXTURE", wav.string()}});
  ASSERT_TRUE(child.started());
  Driver driver(child);
  const Json fresh = driver.ask("dictionary_get")["ok"];
  EXPECT_EQ(fresh.size(), 6u) << fresh.dump();
  EXPECT_TRUE(driver.ask("dictionary_set", {{"entries", Json::array({Json{{"from", "zed ex"}, {"to", "ZedEx"}}})}})
                  .contains("ok"));
  ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();
  ASSERT_EQ(driver.ask("start_recording", {{"title", "Dictionary"}})["ok"], "s-1") << child.err();
  const fs::path db = data_ / "vory.db";
  const bool stored = vory::testing::eventually(
      [&] {
        driver.read_for(1s);
        return !db_rows(db, "SELECT text FROM transcript WHERE session_id=?1", "s-1").empty();
      },
      30s, 100ms);
  ASSERT_TRUE(stored) << child.err();
  EXPECT_FALSE(driver.ask("stop_recording").contains("err"));
  const auto lines = db_rows(db, "SELECT text FROM transcript WHERE session_id=?1", "s-1");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0][0], "we use ZedEx today");
  EXPECT_EQ(child.finish(), 0) << child.err();
}

// A cloud dictation stream that answers every stop with `text`.
void answer_every_stream(vory::core::test::StandInBackend& backend, std::string text) {
  backend.server.websocket("/api/v1/chat/transcribe/stream", [text](vory::testing::WsConnection& c) {
    if (!c.receive()) return;
    c.send_text(R"({"type":"ready"})");
    while (auto msg = c.receive())
      if (!msg->binary && msg->data == R"({"type":"stop"})") break;
    c.send_text(Json{{"type", "completed"}, {"text", text}, {"language", "en"}}.dump());
    c.send_text(R"({"type":"closed"})");
  });
}

TEST_F(DictationX11, ADoubleTapLatchesTheDictationAndTheStatusSaysLocked) {
  vory::core::test::StandInBackend backend;
  answer_every_stream(backend, "latched words");
  Child child = start(backend);
  ASSERT_TRUE(child.started());
  Driver driver(child);
  ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();

  FocusedEntry entry(home_, "VoryDictationLock");
  ASSERT_TRUE(entry.focused());
  ASSERT_EQ(std::system("xdotool key --delay 120 Control_L Control_L"), 0);
  Json d;
  const bool locked = vory::testing::eventually(
      [&] {
        d = dictation(driver);
        return d["state"] == "listening" && d["mode"] == "locked";
      },
      10s, 50ms);
  EXPECT_TRUE(locked) << d.dump() << child.err();
  std::set<std::string> states;
  speak(driver, states);
  EXPECT_EQ(dictation(driver)["mode"], "locked");      // latched: no key is held, and it keeps listening
  ASSERT_EQ(std::system("xdotool key Control_L"), 0);  // a tap stops it
  const Json done = wait_outcome(driver, states);
  EXPECT_EQ(done["last_outcome"], "unconfirmed") << done.dump() << child.err();
  EXPECT_EQ(entry.submit(), "Latched words\n");
  EXPECT_EQ(child.finish(), 0) << child.err();
}

// Without a display there is no clipboard to borrow or to leave the text on: the dictation is a
// failure kept in the history, not "copied" with a card that says to paste it.
TEST_F(DictationX11, ADictationThatReachesNoClipboardIsAFailureKeptInTheHistory) {
  vory::core::test::StandInBackend backend;
  answer_every_stream(backend, "nowhere to go");
  Child child = vory::desktop::test::start_signed_in(home_, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                                     {{"PULSE_SERVER", pulse_}});
  ASSERT_TRUE(child.started());
  Driver driver(child);
  ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();

  std::set<std::string> states;
  EXPECT_EQ(driver.ask("dictation_toggle")["ok"], "listening");
  speak(driver, states);
  EXPECT_EQ(driver.ask("dictation_toggle")["ok"], "stopped");
  const Json done = wait_outcome(driver, states);
  EXPECT_EQ(done["last_outcome"], "error") << done.dump() << child.err();
  const auto rows = dictation_rows();
  ASSERT_EQ(rows.size(), 1u) << child.err();
  EXPECT_EQ(rows[0][2], "Nowhere to go");
  EXPECT_EQ(rows[0][4], "error");
  const Json snap = driver.ask("snapshot")["ok"];
  EXPECT_EQ(snap.dump().find("Paste with Ctrl+V."), std::string::npos) << snap.dump();
  EXPECT_EQ(child.finish(), 0) << child.err();
}
}  // namespace
