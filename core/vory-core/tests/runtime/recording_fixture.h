// What the recording tests share: a stand-in backend (sign-in, session start, live token, the meeting
// stream, the Live API and the audio routes), a signed-in runtime on the manual clock, a WAV fixture
// written by the test, and the stepping of simulated time past the timeline pump.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "recording/recording.h"
#include "vory/testing/stand_in_backend.h"

namespace vory::core::test {

struct RecordingFixture : RuntimeFixture {
  RecordingFixture();
  ~RecordingFixture();

  // Opens the runtime against the stand-in; with the fixture source playing `wav` unless it is empty.
  std::shared_ptr<Runtime> open_runtime(RuntimeServices extra = {});
  void sign_in(const std::shared_ptr<Runtime>& rt);
  StartOutcome start(const std::shared_ptr<Runtime>& rt, StartRequest request = {});
  // Moves simulated time on in steps of at most 1 s, each time waiting until the pump sleeps again.
  void run_for(Duration d);
  // Runs the stop to its end, moving simulated time through its settling wait.
  void stop(const std::shared_ptr<Runtime>& rt, StopReason reason = StopReason::user);

  std::filesystem::path wav;
  StandInBackend backend;
};

}  // namespace vory::core::test
