// What the runtime tests share: a temporary home, an async runtime, a fake credential store, and a
// runtime opened on them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/platform/fake_audio_sessions.h"
#include "vory/platform/fake_capture.h"
#include "vory/platform/fake_credential_store.h"
#include "vory/platform/fake_ocr.h"
#include "vory/platform/fake_window_list.h"
#include "vory/testing/temp_dir.h"

namespace vory::core::test {

struct RuntimeFixture {
  RuntimeFixture();
  ~RuntimeFixture();

  std::filesystem::path data_dir() const { return homes.data_home() / "vory"; }
  // Opens the runtime on data_dir() with the manual clock; rethrows what the opening threw.
  std::shared_ptr<Runtime> open();
  // Waits in real time (a safety bound only) until the status satisfies pred.
  bool wait_status(const std::shared_ptr<Runtime>& rt, const std::function<bool(const RuntimeStatus&)>& pred,
                   std::chrono::milliseconds bound = std::chrono::seconds(10));

  testing::TestHomes homes;
  ManualClock clock;
  std::shared_ptr<platform::fake::FakeCredentialStore> credentials =
      std::make_shared<platform::fake::FakeCredentialStore>();
  // What the snapshot threads see: no windows and no text until a test sets them.
  std::shared_ptr<platform::FakeWindowCapture> capture = std::make_shared<platform::FakeWindowCapture>();
  std::shared_ptr<platform::FakeTextReader> reader = std::make_shared<platform::FakeTextReader>();
  // What meeting detection sees unless a test scripts it: no audio sessions and no windows. The machine's
  // own would make a test depend on what else runs beside it (another test's "Zoom.exe" recorder, say).
  std::shared_ptr<platform::FakeAudioSessions> quiet_sessions = std::make_shared<platform::FakeAudioSessions>();
  std::shared_ptr<platform::FakeWindowList> quiet_windows = std::make_shared<platform::FakeWindowList>();
  // Fills in the fakes above for every layer of the machine a test left unset.
  void isolate(RuntimeServices& services);
  AsyncRuntime async;
};

std::optional<std::string> kv(Runtime& rt, std::string_view key);
// A copy of the listed card with that id.
std::optional<Card> listed_card(Runtime& rt, std::string_view id);

// Starts `program` with `args`, waits until it writes "ready" on its standard output, then kills it
// with SIGKILL and reaps it, as a crash would end it. Fails the test when the child never gets ready
// or does not end by that signal.
void kill_when_ready(const char* program, const std::vector<std::string>& args);

}  // namespace vory::core::test
