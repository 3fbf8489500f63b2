// The web view's screen recording: the file slot and its three commands through the dispatcher.

#include "commands/web_recording.h"

#include <signal.h>
#include <sys/resource.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pump.h"
#include "core_fixture.h"
#include "vory/base/clock.h"
#include "vory/base/log.h"
#include "capture/screenshot.h"
#include "vory/platform/fake_capture.h"
#include "vory/platform/fake_known_folders.h"
#include "vory/platform/fake_screen.h"

namespace vory::desktop {
namespace {

namespace fs = std::filesystem;
using shell::Bytes;
using testing::error_of;

std::vector<Command> recording_rows() {
  std::vector<Command> rows;
  add_web_recording_commands(rows);
  return rows;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// 14:05 local time on 2024-03-01, whatever the machine's time zone.
std::int64_t local_1405_ms() {
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 1;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 30;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t)) * 1000 + 250;
}

class WebRecordingCommands : public ::testing::Test {
 public:  // the refusal table's arrangements reach in
  WebRecordingCommands() : harness_(recording_rows()), clock_(local_1405_ms()) {
    core_ = fixture_.manage(harness_.shell());
    folders_ = std::make_shared<platform::fake::FakeKnownFolders>(fixture_.dir.path() / "user");
    WebRecording::Layers layers;
    layers.folders = folders_;
    layers.clock = &clock_;
    layers.native_recorder_running = [this] { return native_running_; };
    slot_ = std::make_shared<WebRecording>(std::move(layers));
    harness_.shell().manage(slot_);
  }

  // Worked out by the test itself, so it still answers while the fake's folders fail.
  fs::path vory_dir() const { return fixture_.dir.path() / "user" / "home" / "Videos" / "Vory"; }
  std::optional<core::VideoCapture> capture() const { return core_->runtime().status().capture.video; }
  shell::Response start(Json title = nullptr) {
    Json args = Json::object();
    if (!title.is_null()) args["title"] = title;
    return harness_.call("capture_video_web_started", args);
  }
  shell::Response chunk(Bytes bytes) { return harness_.call("capture_video_web_chunk", std::move(bytes)); }

  testing::DispatchHarness harness_;
  testing::CoreFixture fixture_;
  ManualClock clock_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<platform::fake::FakeKnownFolders> folders_;
  std::shared_ptr<WebRecording> slot_;
  bool native_running_ = false;
};

TEST_F(WebRecordingCommands, StartWriteAndFailKeepsWhatWasRecorded) {
  log::LogCapture logs;
  auto started = start("  Standup  ");
  ASSERT_TRUE(started.is_ok()) << error_of(started);
  EXPECT_EQ(started.value().dump(), R"({"started_ms":)" + std::to_string(local_1405_ms()) + R"(,"title":"Standup"})");
  const fs::path file = vory_dir() / "Screen recording 14.05.webm";
  EXPECT_EQ(slot_->path(), file);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(capture(), (core::VideoCapture{"Standup", local_1405_ms()}));
  EXPECT_TRUE(logs.contains(log::Level::info, kCaptureVideoLogTarget, "[capture_video] recording in the webview"));

  // A second start leaves the first recording alone.
  EXPECT_EQ(error_of(start("Other")), kScreenAlreadyRecorded);
  EXPECT_EQ(slot_->path(), file);

  EXPECT_TRUE(chunk(Bytes{'a', 'b', 'c'}).is_ok());
  EXPECT_TRUE(chunk(Bytes{}).is_ok());
  EXPECT_TRUE(chunk(Bytes{'d'}).is_ok());
  EXPECT_EQ(error_of(harness_.call("capture_video_web_chunk", Json::object())), kExpectedRecordingBytes);
  EXPECT_EQ(read_all(file), "abcd");

  auto failed = harness_.call("capture_video_web_failed");
  ASSERT_TRUE(failed.is_ok());
  EXPECT_TRUE(failed.value().is_null());
  EXPECT_EQ(read_all(file), "abcd");  // a file with bytes in it stays
  EXPECT_EQ(capture(), std::nullopt);
  EXPECT_EQ(slot_->path(), std::nullopt);
  EXPECT_EQ(error_of(chunk(Bytes{'e'})), kScreenNotRecorded);
  EXPECT_EQ(read_all(file), "abcd");
}

TEST_F(WebRecordingCommands, FailingAnEmptyRecordingRemovesItsFile) {
  ASSERT_TRUE(start().is_ok());
  const fs::path file = *slot_->path();
  EXPECT_EQ(capture()->title, "Screen");
  ASSERT_TRUE(harness_.call("capture_video_web_failed").is_ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(vory_dir()));

  // With nothing recording it still clears the status and answers null.
  core_->runtime().set_capture_status(core::VideoCapture{"left over", 1});
  auto again = harness_.call("capture_video_web_failed");
  ASSERT_TRUE(again.is_ok());
  EXPECT_EQ(capture(), std::nullopt);
}

TEST_F(WebRecordingCommands, TakenNamesAreSkipped) {
  fs::create_directories(vory_dir() / "Screen recording 14.05 (2).webm");  // a folder counts as taken
  std::ofstream(vory_dir() / "Screen recording 14.05.webm") << "older";
  fs::create_symlink(vory_dir() / "nowhere", vory_dir() / "Screen recording 14.05 (3).webm");  // so does a link
  auto started = start(" \t ");
  ASSERT_TRUE(started.is_ok()) << error_of(started);
  EXPECT_EQ(started.value()["title"], "Screen");
  EXPECT_EQ(slot_->path(), vory_dir() / "Screen recording 14.05 (4).webm");
  EXPECT_EQ(read_all(vory_dir() / "Screen recording 14.05.webm"), "older");
  EXPECT_FALSE(fs::exists(vory_dir() / "nowhere"));
}

TEST_F(WebRecordingCommands, StartRefusals) {
  struct Case {
    const char* name;
    std::function<void(WebRecordingCommands&)> arrange;
    std::string_view answer;
  };
  const Case cases[] = {
      {"native recorder running", [](WebRecordingCommands& t) { t.native_running_ = true; }, kScreenAlreadyRecorded},
      {"no Videos folder", [](WebRecordingCommands& t) { t.folders_->fail_with("no home"); }, kCouldNotStartRecording},
      {"Vory can't be a folder",
       [](WebRecordingCommands& t) {
         fs::create_directories(t.vory_dir().parent_path());
         std::ofstream(t.vory_dir()) << "a file";
       },
       kCouldNotCreateVideosFolder},
      {"every name taken",
       [](WebRecordingCommands& t) {
         fs::create_directories(t.vory_dir());
         std::ofstream(t.vory_dir() / "Screen recording 14.05.webm");
         for (int n = 2; n <= 999; ++n)
           std::ofstream(t.vory_dir() / ("Screen recording 14.05 (" + std::to_string(n) + ").webm"));
       },
       kCouldNotStartRecording},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(fixture_.dir.path() / "user", ec);
    native_running_ = false;
    folders_->fail_with(std::nullopt);
    c.arrange(*this);
    std::size_t before = 0;
    if (fs::is_directory(vory_dir())) before = std::distance(fs::directory_iterator(vory_dir()), {});

    EXPECT_EQ(error_of(start()), c.answer);
    EXPECT_EQ(slot_->path(), std::nullopt);
    EXPECT_EQ(capture(), std::nullopt);
    if (fs::is_directory(vory_dir())) {
      EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(vory_dir()), {})), before);
    }
  }
}

TEST_F(WebRecordingCommands, AFailedWriteKeepsTheRecordingGoing) {
  ASSERT_TRUE(start().is_ok());
  const fs::path file = *slot_->path();
  ASSERT_TRUE(chunk(Bytes{'A', 'B'}).is_ok());
  // The file may not grow past 4 bytes: the next write stops part-way with an error.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  log::LogCapture logs;
  const auto failed = chunk(Bytes{'1', '2', '3', '4'});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  EXPECT_EQ(error_of(failed), kCouldNotSaveRecording);
  EXPECT_TRUE(logs.contains(log::Level::warn, kCaptureVideoWebLogTarget, "[capture_video] write: File too large"));
  // The failed chunk leaves nothing of itself: half a chunk in the stream would spoil what follows.
  EXPECT_TRUE(chunk(Bytes{'5'}).is_ok());
  EXPECT_EQ(read_all(file), "AB5");
  EXPECT_EQ(slot_->path(), file);
}

// The stop handshake: the stop asks the capture window to finish, the page's end releases it.
TEST_F(WebRecordingCommands, StopWaitsForThePageThenSavesAndReveals) {
  std::vector<std::string> opened;
  harness_.shell().set_opener([&opened](std::string_view url) {
    opened.emplace_back(url);
    return shell::Outcome::success();
  });
  shell::WindowProps bar;
  bar.label = "capture";
  bar.visible = false;
  ASSERT_TRUE(harness_.shell().create_window(bar));
  std::vector<std::string> events;
  harness_.shell().listen([&](const shell::EmittedEvent& e) {
    if (e.event == kVideoStopEvent) events.push_back(e.window);
  });
  ASSERT_TRUE(start("Demo").is_ok());
  const fs::path file = *slot_->path();
  ASSERT_TRUE(chunk(Bytes{'w', 'e'}).is_ok());
  auto stop = testing::invoke_async(harness_.shell(), "capture_video_stop");
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // waiting on the page
  EXPECT_EQ(events, std::vector<std::string>{"capture"});
  ASSERT_TRUE(chunk(Bytes{'b', 'm'}).is_ok());  // chunks still land while stopping
  clock_.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(harness_.call("capture_video_web_end").is_ok());
  const shell::Response r = testing::pump_answer(harness_.shell(), stop);
  ASSERT_TRUE(r.is_ok()) << error_of(r);
  EXPECT_EQ(r.value().dump(), R"({"path":")" + file.string() + R"(","duration_ms":1500})");
  EXPECT_EQ(read_all(file), "webm");
  EXPECT_EQ(capture(), std::nullopt);
  EXPECT_EQ(core_->runtime().status().error, std::nullopt);
  // Revealing opens the folder through the shell's opener (a headless shell has no file manager).
  EXPECT_EQ(opened, std::vector<std::string>{vory_dir().string()});
  EXPECT_EQ(error_of(testing::pump_answer(harness_.shell(),
                                          stop = testing::invoke_async(harness_.shell(), "capture_video_stop"))),
            kScreenNotRecorded);
}

TEST_F(WebRecordingCommands, AStopWithoutBytesOrAnswerFromThePage) {
  // The page never answers: after 20 s what was written is kept.
  ASSERT_TRUE(start().is_ok());
  ASSERT_TRUE(chunk(Bytes{'x'}).is_ok());
  log::LogCapture logs;
  auto stop = testing::invoke_async(harness_.shell(), "capture_video_stop");
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(kStopWaitLimit);
  shell::Response r = testing::pump_answer(harness_.shell(), stop);
  ASSERT_TRUE(r.is_ok()) << error_of(r);
  EXPECT_EQ(r.value()["duration_ms"], 20000);
  EXPECT_TRUE(logs.contains(log::Level::warn, kCaptureVideoWebLogTarget,
                            "[capture_video] webview didn't finish the recording in time; keeping what was written"));

  // No chunk at all: no file, and the sentence is the runtime's error too.
  ASSERT_TRUE(start().is_ok());
  const fs::path empty = *slot_->path();
  stop = testing::invoke_async(harness_.shell(), "capture_video_stop");
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  ASSERT_TRUE(harness_.call("capture_video_web_end").is_ok());
  EXPECT_EQ(error_of(testing::pump_answer(harness_.shell(), stop)), kNothingSaved);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_EQ(core_->runtime().status().error, std::string(kNothingSaved));
  EXPECT_EQ(capture(), std::nullopt);

  // With nothing recording the status and the error stay as they are.
  core_->runtime().set_error(std::nullopt);
  EXPECT_EQ(error_of(testing::pump_answer(harness_.shell(),
                                          stop = testing::invoke_async(harness_.shell(), "capture_video_stop"))),
            kScreenNotRecorded);
  EXPECT_EQ(core_->runtime().status().error, std::nullopt);
}

TEST_F(WebRecordingCommands, OfTwoOverlappingStopsTheLoserLeavesNoErrorBanner) {
  ASSERT_TRUE(start().is_ok());
  ASSERT_TRUE(chunk(Bytes{'x'}).is_ok());
  auto first = testing::invoke_async(harness_.shell(), "capture_video_stop");
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  auto second = testing::invoke_async(harness_.shell(), "capture_video_stop");
  // The newer signal replaced the older, so the first stop ends at once and saves.
  const shell::Response saved = testing::pump_answer(harness_.shell(), first);
  ASSERT_TRUE(saved.is_ok()) << error_of(saved);
  // Taking the recording out dropped the second's signal too, so it ends without waiting.
  EXPECT_EQ(error_of(testing::pump_answer(harness_.shell(), second)), kScreenNotRecorded);
  EXPECT_EQ(core_->runtime().status().error, std::nullopt);
}

TEST_F(WebRecordingCommands, ShutdownKeepsBytesAndDropsAnEmptyFile) {
  ASSERT_TRUE(start().is_ok());
  const fs::path kept = *slot_->path();
  ASSERT_TRUE(chunk(Bytes{'k'}).is_ok());
  capture_video_shutdown(harness_.shell());
  EXPECT_EQ(read_all(kept), "k");
  ASSERT_TRUE(start().is_ok());
  const fs::path empty = *slot_->path();
  capture_video_shutdown(harness_.shell());
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(slot_->recording());
}

// A recording of one window is checked against the window list first; a list that cannot be read is a
// failed start, not a window that went away.
TEST_F(WebRecordingCommands, AWindowRecordingIsCheckedAgainstTheList) {
  auto screen = std::make_shared<platform::FakeScreen>();
  screen->set_window_capture(true);
  auto windows = std::make_shared<platform::FakeWindowCapture>();
  auto layers = std::make_shared<CaptureLayers>();
  layers->screen = screen;
  layers->windows = windows;
  harness_.shell().manage(layers);
  platform::CaptureWindow own;
  own.handle = 7;
  own.pid = static_cast<std::uint32_t>(::getpid());
  windows->set_windows({own});

  const struct {
    const char* name;
    std::optional<std::string> list_error;
    std::uint64_t window;
    std::string_view answer;
    std::optional<std::string> line;
  } cases[] = {
      {"list fails", "no X display", 7, kCouldNotStartRecording, "[capture_video] list windows: no X display"},
      {"window gone", std::nullopt, 8, kWindowGone, std::nullopt},
      {"own window", std::nullopt, 7, kOwnWindow, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    windows->fail_listing(c.list_error);
    log::LogCapture logs;
    const shell::Response answer = harness_.call("capture_video_start", Json{{"windowId", c.window}});
    EXPECT_EQ(error_of(answer), c.answer);
    if (c.line) EXPECT_TRUE(logs.contains(log::Level::warn, kCaptureVideoLogTarget, *c.line));
    EXPECT_FALSE(logs.contains(log::Level::warn, kCaptureVideoLogTarget, "[capture_video] spawn"));
  }
}

TEST(CaptureVideoDefaultName, Forms) {
  EXPECT_EQ(capture_video_default_name("14:05", 1), "Screen recording 14.05.mov");
  EXPECT_EQ(capture_video_default_name("14:05", 2), "Screen recording 14.05 (2).mov");
  EXPECT_EQ(capture_video_default_name("", 1), "Screen recording.mov");
  EXPECT_EQ(capture_video_default_name("", 3), "Screen recording (3).mov");
}

}  // namespace
}  // namespace vory::desktop
