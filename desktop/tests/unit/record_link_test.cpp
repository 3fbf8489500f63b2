// A record deep link through the program's hand-over glue against the stand-in backend: the call opens
// with the desktop's opener, and a fixture recording starts titled by the link and tied to its meeting.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/deep_links.h"
#include "recording/recording.h"
#include "store/sessions.h"
#include "vory/testing/stand_in_backend.h"
#include "core_fixture.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"

namespace vory::desktop {
namespace {

using namespace std::chrono_literals;

struct RecordLink : ::testing::Test {
  RecordLink() {
    fixture.endpoints =
        core::EndpointBuiltins{backend.url(), backend.url(), backend.server.ws_url() + "/stream", backend.url()};
    fixture.credentials->write(platform::kApplicationIdentifier, platform::kSessionTokenAccount, "tok");
    const std::filesystem::path wav = fixture.dir.path() / "fixture.wav";
    core::test::write_stereo_wav(wav, 30.0);
    ::setenv("VORY_AUDIO_FIXTURE", wav.c_str(), 1);
    harness.shell().set_opener([this](std::string_view url) {
      std::lock_guard lock(mutex);
      opened.emplace_back(url);
      return shell::Outcome::success();
    });
  }
  // The runtime's tasks stop before the app, the shell and the opener's list they use go away.
  ~RecordLink() override {
    fixture.async.shutdown();
    ::unsetenv("VORY_AUDIO_FIXTURE");
  }

  core::test::StandInBackend backend;
  std::mutex mutex;
  std::vector<std::string> opened;
  // The runtime outlives the shell: the shell's end lets go of the core, whose task handles still name
  // the runtime's strands.
  testing::CoreFixture fixture;
  testing::DispatchHarness harness{std::vector<Command>{}};
  std::unique_ptr<App> app;
};

TEST_F(RecordLink, OpensTheCallAndRecordsTheMeetingOfItsZoomLink) {
  std::shared_ptr<Core> core = fixture.manage(harness.shell());
  app = std::make_unique<App>(harness.shell(), fixture.async, SystemClock::instance(), AppPlatform{}, "1.2.3");
  harness.shell().manage(std::shared_ptr<App>(app.get(), [](App*) {}));
  deep_links_setup(*app, std::make_shared<DesktopHandoffHost>(*app, core->runtime_handle()));

  // Sent before the sign-in from the keyring has finished: the link waits for it.
  handle_deep_link(*app, "deredodadoz://record?url=https%3A%2F%2Fzoom.us%2Fj%2F123456789&title=Standup+call");
  ASSERT_TRUE(vory::testing::eventually([&] { return core->runtime().status().recording.state == "recording"; }, 20s))
      << core->runtime().status().recording.state;
  const core::RecordingStatus recording = core->runtime().status().recording;
  EXPECT_EQ(recording.title, "Standup call");
  EXPECT_EQ(recording.platform, "Zoom");
  ASSERT_TRUE(recording.session_id);
  const std::optional<core::SessionRow> row = core::store_get_session(core->store(), *recording.session_id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->meeting_url, "https://zoom.us/j/123456789");
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(opened, std::vector<std::string>{"https://zoom.us/j/123456789"});
  }

  fixture.async.spawn(core->runtime().recorder().stop_recording(core::StopReason::user)).join();
  EXPECT_EQ(core->runtime().status().recording.state, "idle");
}

}  // namespace
}  // namespace vory::desktop
