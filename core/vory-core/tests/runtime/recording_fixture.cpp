#include "recording_fixture.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "net/api.h"
#include "net/live.h"
#include "account/signin.h"
#include "vory/testing/eventually.h"

namespace vory::core::test {

namespace th = vory::testing;
using namespace std::chrono_literals;

RecordingFixture::RecordingFixture() {
  wav = homes.dir() / "fixture.wav";
  write_stereo_wav(wav, 125.0);
  homes.env().set("VORY_AUDIO_FIXTURE", wav.string());
}

// The tasks that talk to the stand-in end before it goes.
RecordingFixture::~RecordingFixture() { async.shutdown(); }

std::shared_ptr<Runtime> RecordingFixture::open_runtime(RuntimeServices extra) {
  RuntimeServices services = std::move(extra);
  services.executor = async.executor();
  services.blocking_pool = async.blocking_executor();
  services.clock = &clock;
  services.credentials = credentials;
  isolate(services);
  services.builtin_endpoints =
      EndpointBuiltins{backend.url(), backend.url(), backend.server.ws_url() + "/stream", backend.url()};
  auto task = async.spawn(Runtime::open(data_dir(), "1.2.3", std::move(services)));
  return task.join();
}

void RecordingFixture::sign_in(const std::shared_ptr<Runtime>& rt) {
  async.spawn_detached(runtime_sign_in(rt, "tok", std::nullopt));
  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) { return s.auth.status == "signed_in"; }));
  // The meeting stream connects on its own; the recording's events should find it up.
  ASSERT_TRUE(wait_status(rt, [](const RuntimeStatus& s) { return s.recording.stream_connected; }));
}

StartOutcome RecordingFixture::start(const std::shared_ptr<Runtime>& rt, StartRequest request) {
  auto task = async.spawn(rt->recorder().start_recording(std::move(request)));
  return task.join();
}

namespace {

// True once the pump (the only sleeper due one tick from now) sleeps again.
bool pump_asleep(ManualClock& clock) {
  return testing::eventually([&] {
    const auto next = clock.next_deadline();
    return next && *next == clock.mono_now() + kTimelineTick;
  });
}

}  // namespace

void RecordingFixture::run_for(Duration d) {
  ASSERT_TRUE(pump_asleep(clock));
  while (d > Duration::zero()) {
    const Duration step = std::min<Duration>(d, 1s);
    clock.advance(step);
    d -= step;
    ASSERT_TRUE(pump_asleep(clock));
  }
}

void RecordingFixture::stop(const std::shared_ptr<Runtime>& rt, StopReason reason) {
  auto task = async.spawn(rt->recorder().stop_recording(reason));
  // Simulated time stands still until the pump is joined, so the recording ends where the test left it.
  testing::eventually(
      [&] { return clock.next_deadline() != std::optional<MonoTime>(clock.mono_now() + kTimelineTick); });
  testing::eventually(
      clock, 100ms, [&] { return task.is_finished(); }, 200s);
  ASSERT_TRUE(task.is_finished());
  task.join();
}

}  // namespace vory::core::test
