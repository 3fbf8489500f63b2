// Meeting detection through the built program on a real X server (run under xvfb-run, no window
// manager) and PulseAudio: a copy of parecord named Zoom.exe holds the microphone and a test window of a
// program also named Zoom.exe is titled "Zoom Meeting". The snapshot shows the meeting and its card
// while the recorder runs, and neither once it has ended.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "spawn_support.h"
#include "vory/testing/stand_in_backend.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::Driver;
using vory::desktop::test::spawn;
using vory::desktop::test::spawn_until;
using vory::desktop::test::stop;
using Json = nlohmann::ordered_json;

class MeetingsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display (run inside Xvfb)";
    if (std::system(VORY_START_PULSE " >/dev/null 2>&1") != 0) GTEST_SKIP() << "no PulseAudio server";
    if (std::system("command -v parecord >/dev/null") != 0) GTEST_SKIP() << "parecord is not installed";
    // The program runs with a runtime folder of its own, so it reaches the server by its address.
    pulse_ = vory::desktop::test::pulse_server_address();
    ASSERT_FALSE(pulse_.empty()) << "pactl info names no server";
    char tmpl[] = "/tmp/vory-meetings-x11-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "mic");
  }
  void TearDown() override {
    stop(mic_);
    stop(window_);
    if (!home_.empty()) fs::remove_all(home_);
  }

  fs::path home_;
  std::string pulse_;
  pid_t mic_ = -1, window_ = -1;
};

TEST_F(MeetingsX11, ARecordingZoomWithItsMeetingWindowIsDetectedAndGoesWithTheRecorder) {
  // pacat picks playback or recording from the name it is run by, so the copy named Zoom.exe is told to
  // record.
  const fs::path recorder = home_ / "mic" / "Zoom.exe";
  fs::copy_file("/usr/bin/parecord", recorder);
  mic_ = spawn({recorder.string(), "--record", "--raw", (home_ / "mic" / "heard.raw").string()});
  ASSERT_GT(mic_, 0);
  const fs::path window_program = home_ / "bin" / "Zoom.exe";
  fs::copy_file(VORY_TEST_WINDOW, window_program);
  window_ = spawn_until({window_program.string(), "Zoom Meeting"}, "ready");
  ASSERT_GT(window_, 0);

  vory::core::test::StandInBackend backend;
  Child child = vory::desktop::test::start_signed_in(home_, "tok", backend.url(), backend.server.ws_url() + "/stream",
                                                     {{"DISPLAY", std::getenv("DISPLAY")}, {"PULSE_SERVER", pulse_}});
  ASSERT_TRUE(child.started());
  Driver driver(child);
  ASSERT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();

  Json snap;
  ASSERT_TRUE(vory::testing::eventually(
      [&] {
        snap = driver.ask("snapshot")["ok"];
        return snap["detected"].is_object() && snap["card"].is_object();
      },
      30s, 200ms))
      << snap.dump() << child.err();
  const Json& detected = snap["detected"];
  EXPECT_EQ(detected["app"], "Zoom");
  EXPECT_EQ(detected["title"], "Zoom Meeting");
  EXPECT_EQ(detected["sources"], (Json{"audio", "window"}));
  EXPECT_EQ(detected["confirmed"], true);
  EXPECT_EQ(detected["process"], nullptr);  // only a browser that carries a web meeting is named
  const Json& card = snap["card"];
  EXPECT_EQ(card["id"], "detected::Zoom|Zoom Meeting");
  EXPECT_EQ(card["kind"], "meeting");
  EXPECT_EQ(card["tier"], "detected");
  EXPECT_EQ(card["body"], "Happening now on Zoom");
  EXPECT_EQ(card["primary"], (Json{{"id", "record"}, {"label", "Start recording"}}));

  // The recorder ends; the window stays. Two passes 3 s apart find no meeting app on the microphone.
  stop(mic_);
  mic_ = -1;
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(vory::testing::eventually(
      [&] {
        snap = driver.ask("snapshot")["ok"];
        return snap["detected"].is_null() && snap["card"].is_null();
      },
      20s, 100ms))
      << snap.dump() << child.err();
  EXPECT_LE(std::chrono::steady_clock::now() - ended, 6s);
  EXPECT_EQ(child.finish(), 0) << child.err();
}

}  // namespace
