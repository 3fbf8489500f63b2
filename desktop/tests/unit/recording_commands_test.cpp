// The recording commands through the dispatcher against a stand-in backend, and through the headless
// program's line driver.

#include "commands/recording_commands.h"

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch/command_args.h"
#include "vory/testing/stand_in_backend.h"
#include "core_fixture.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"
#include "vory_child.h"

namespace vory::desktop {
namespace {

using shell::Json;
using testing::error_of;
namespace th = vory::testing;
using namespace std::chrono_literals;

class RecordingCommands : public ::testing::Test {
 protected:
  RecordingCommands() : harness_(rows()) {
    server_.route("GET", "/api/v1/auth/session", [](const th::HttpRequest&) {
      return th::HttpResponse::json(200, R"({"data":{"id":"u-1","email":"ada@example.com"}})");
    });
    server_.route("POST", "/api/v1/meetings/session/start",
                  [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"session_id":"d-1"})"); });
    server_.route("POST", "/api/v1/meetings/live-token",
                  [](const th::HttpRequest&) { return th::HttpResponse::json(503, "{}"); });
    server_.route("*", "/api/v1/meetings/*",
                  [](const th::HttpRequest&) { return th::HttpResponse::json(200, R"({"held":[]})"); });
    server_.websocket("/stream", [](th::WsConnection& c) {
      while (c.receive()) {}
    });
    env_.unset_prefixed("VORY_");
    vory::core::test::write_stereo_wav(fixture_.dir.path() / "tone.wav", 1.0);
    env_.set("VORY_AUDIO_FIXTURE", (fixture_.dir.path() / "tone.wav").string());
    env_.set("VORY_AUDIO_FIXTURE_LOOP", "1");
    fixture_.endpoints = core::EndpointBuiltins{server_.base_url(), server_.base_url(), server_.ws_url() + "/stream",
                                                server_.base_url()};
  }
  ~RecordingCommands() override {
    core_.reset();
    fixture_.async.shutdown();
    server_.stop();
  }

  static std::vector<Command> rows() {
    std::vector<Command> r;
    add_recording_commands(r);
    return r;
  }
  void open(bool signed_in) {
    if (signed_in) fixture_.credentials->write(platform::kApplicationIdentifier, platform::kSessionTokenAccount, "tok");
    core_ = fixture_.manage(harness_.shell());
    if (!signed_in) return;
    th::eventually([&] { return core_->runtime().status().auth.status == "signed_in"; });
    ASSERT_EQ(core_->runtime().status().auth.status, "signed_in");
  }
  shell::Response call(const std::string& command, Json args = Json::object()) {
    return harness_.call(command, std::move(args));
  }

  th::HttpServer server_;
  th::ScopedEnv env_;
  testing::CoreFixture fixture_;
  testing::DispatchHarness harness_;
  std::shared_ptr<Core> core_;
};

TEST_F(RecordingCommands, StartPauseResumeStopAndTakingUpASession) {
  open(true);
  shell::Response started = call("start_recording", {{"title", "Design review"}});
  ASSERT_TRUE(started.is_ok()) << error_of(started);
  EXPECT_EQ(started.value(), Json("d-1"));
  EXPECT_EQ(core_->runtime().status().recording.state, "recording");

  // Taking up a session while one runs is the start's refusal.
  EXPECT_EQ(error_of(call("recording_resume", {{"id", "d-0"}})), "already recording");

  EXPECT_EQ(call("pause_recording").value(), Json(nullptr));
  EXPECT_EQ(core_->runtime().status().recording.state, "paused");
  EXPECT_EQ(call("resume_recording").value(), Json(nullptr));
  EXPECT_EQ(core_->runtime().status().recording.state, "recording");

  EXPECT_EQ(call("stop_recording").value(), Json(nullptr));
  EXPECT_EQ(core_->runtime().status().recording.state, "idle");

  // The backend answers the take-up with the same session: reopened in place.
  shell::Response resumed = call("recording_resume", {{"id", "d-1"}});
  ASSERT_TRUE(resumed.is_ok()) << error_of(resumed);
  EXPECT_EQ(resumed.value().dump(), R"({"session_id":"d-1","resumed":true})");
  EXPECT_EQ(call("stop_recording").value(), Json(nullptr));
}

TEST_F(RecordingCommands, SignedOutAndNothingToDo) {
  open(false);
  EXPECT_EQ(error_of(call("start_recording")), "Sign in to record.");
  EXPECT_EQ(error_of(call("recording_resume", {{"id", "d-1"}, {"title", "x"}})), "Sign in to record.");
  EXPECT_EQ(error_of(call("recording_resume")),
            invalid_args_text("id", "recording_resume", missing_key_reason("recording_resume", "id")));
  EXPECT_EQ(call("pause_recording").value(), Json(nullptr));
  EXPECT_EQ(call("resume_recording").value(), Json(nullptr));
  EXPECT_EQ(call("stop_recording").value(), Json(nullptr));
}

// ---- through the program ----

using vory::desktop::test::Finished;

// The program with none of the test's own settings: only `extra_env` ("NAME=value" entries) is added.
Finished run_headless(const std::string& input, const std::vector<std::string>& extra_env) {
  vory::desktop::test::EnvOverrides env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (name.starts_with("VORY_") || name == "DISPLAY" || name == "WAYLAND_DISPLAY" ||
        name == "DBUS_SESSION_BUS_ADDRESS" || name == "HOME" || name.starts_with("XDG_"))
      env[name] = std::nullopt;
  }
  for (const std::string& entry : extra_env) {
    const std::size_t eq = entry.find('=');
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return vory::desktop::test::run_once({VORY_EXECUTABLE, "--headless"}, input, env);
}

TEST(RecordingCommandsHeadless, TheRowsAnswerThroughTheLineDriver) {
  th::TempDir home;
  const std::string input = R"({"id":1,"cmd":"start_recording","args":{"title":"Standup"}})"
                            "\n"
                            R"({"id":2,"cmd":"pause_recording"})"
                            "\n"
                            R"({"id":3,"cmd":"resume_recording"})"
                            "\n"
                            R"({"id":4,"cmd":"stop_recording"})"
                            "\n"
                            R"({"id":5,"cmd":"recording_resume","args":{"title":"Standup"}})"
                            "\n"
                            R"({"id":6,"cmd":"recording_resume","args":{"id":"s-1"}})"
                            "\n"
                            R"({"id":7,"cmd":"start_recording","args":{"title":7}})"
                            "\n";
  Finished f = run_headless(
      input, {"HOME=" + (home.path() / "home").string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
              "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "VORY_API_URL=http://127.0.0.1:9",
              "VORY_STREAM_URL=ws://127.0.0.1:9"});
  EXPECT_EQ(f.exit_code, 0) << f.err;
  std::vector<std::string> replies;
  std::size_t pos = 0;
  while (pos < f.out.size()) {
    const std::size_t end = f.out.find('\n', pos);
    const std::string line = f.out.substr(pos, end - pos);
    if (line.starts_with("{\"id\":")) replies.push_back(line);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  ASSERT_EQ(replies.size(), 7u) << f.out;
  std::sort(replies.begin(), replies.end());  // task rows may answer out of order
  EXPECT_EQ(replies[0], R"({"id":1,"err":"Sign in to record."})");
  EXPECT_EQ(replies[1], R"({"id":2,"ok":null})");
  EXPECT_EQ(replies[2], R"({"id":3,"ok":null})");
  EXPECT_EQ(replies[3], R"({"id":4,"ok":null})");
  const Json missing_id = {
      {"id", 5}, {"err", invalid_args_text("id", "recording_resume", missing_key_reason("recording_resume", "id"))}};
  EXPECT_EQ(replies[4], missing_id.dump());
  EXPECT_EQ(replies[5], R"({"id":6,"err":"Sign in to record."})");
  const Json wrong_title = {
      {"id", 7}, {"err", invalid_args_text("title", "start_recording", invalid_type_reason(Json(7), "a string"))}};
  EXPECT_EQ(replies[6], wrong_title.dump());
}

}  // namespace
}  // namespace vory::desktop
