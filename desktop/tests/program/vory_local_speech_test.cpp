// The local speech engine through the built program, driven by its JSON lines: generated models are
// served by a stand-in model hub, the program is given their pins in a catalogue file, downloads,
// verifies and loads them, and then transcribes a fixture recording on the device. The recording runs
// in real time on the program's own clock for a few seconds.

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "model_hub.h"
#include "models.h"
#include "vory/testing/stand_in_backend.h"
#include "stt_test_support.h"
#include "vory/platform/credential_store.h"
#include "vory/platform/identity.h"
#include "vory/testing/conformer_asr_model_builders.h"
#include "vory/testing/http_server.h"
#include "vory/testing/lm_asr_model_builders.h"
#include "vory_child.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vory::desktop::test::Child;
using vory::desktop::test::db_rows;
using vory::desktop::test::Driver;
using Json = nlohmann::ordered_json;
namespace stt = vory::stt;

// Downloads the hub's models, waits until they are loaded and records the fixture for six seconds as
// session "s-1"; gives the program's data folder. `check_downloads` looks at which files were fetched.
fs::path record_with_hub_models(const fs::path& home, vory::desktop::test::GeneratedModelHub& models,
                                bool check_downloads) {
  const fs::path data = home / "data" / std::string(vory::platform::kApplicationIdentifier);
  vory::desktop::test::EnvOverrides env = models.env();
  vory::testing::HttpServer& hub = models.hub();

  const fs::path wav = home / "fixture.wav";
  vory::core::test::write_stereo_wav(wav, 30.0, true);
  vory::core::test::StandInBackend backend;  // no cloud lines: every transcript row is the device's
  env["VORY_AUDIO_FIXTURE"] = wav.string();
  Child child =
      vory::desktop::test::start_signed_in(home, "tok", backend.url(), backend.server.ws_url() + "/stream", env);
  EXPECT_TRUE(child.started());
  if (!child.started()) return data;
  Driver driver(child);

  Json status = driver.ask("speech_model_status")["ok"];
  EXPECT_EQ(status["state"], "missing") << status.dump() << child.err();
  EXPECT_EQ(status["loaded"], false);
  EXPECT_EQ(driver.ask("speech_model_download")["ok"], true);

  // Downloaded, verified and loaded: the status says so and stops counting.
  const bool loaded = vory::testing::eventually(
      [&] {
        status = driver.ask("speech_model_status")["ok"];
        return status["state"] == "ready" && status["loaded"] == true;
      },
      60s, 100ms);
  EXPECT_TRUE(loaded) << status.dump() << child.err();
  if (!loaded) return data;
  EXPECT_EQ(status["have_bytes"], status["required_bytes"]) << status.dump();
  if (check_downloads) {
    // The English model, the voice-activity model and the language identifier; the European model
    // is not wanted for English dictation.
    for (std::size_t i : {0u, 2u, 3u}) {
      EXPECT_FALSE(hub.requests_to(models.path(i)).empty()) << models.path(i);
      const fs::path model = data / "models" / stt::ModelCatalog::builtin().entry(static_cast<stt::ModelId>(i)).file;
      EXPECT_EQ(stt::test::read_file(model), models.contents(i)) << model;
      EXPECT_TRUE(fs::exists(model.string() + ".verified.json")) << model;
    }
    EXPECT_TRUE(hub.requests_to(models.path(1)).empty());
  }

  EXPECT_TRUE(driver.wait_signed_in_and_streaming()) << child.err();

  Json started = driver.ask("start_recording", {{"title", "Device transcription"}});
  EXPECT_EQ(started["ok"], "s-1") << started.dump() << child.err();
  std::this_thread::sleep_for(6s);
  // The stop answers once the device has transcribed what was still queued; on a loaded machine that
  // backlog can take a while.
  Json stopped = driver.ask("stop_recording", Json::object(), 180s);
  EXPECT_FALSE(stopped.contains("err")) << stopped.dump();
  EXPECT_TRUE(driver.wait_event("recording:finished", 60s)) << child.err();
  EXPECT_EQ(child.finish(), 0) << child.err();
  return data;
}

TEST(VoryLocalSpeech, ModelsFromTheStandInHubTranscribeARecordingOnTheDevice) {
  char tmpl[] = "/tmp/vory-local-speech-XXXXXX";
  const fs::path home = ::mkdtemp(tmpl);
  // The program downloads its models from the stand-in hub.
  vory::desktop::test::GeneratedModelHub models(home);
  const fs::path data = record_with_hub_models(home, models, true);
  if (HasFailure()) return;

  const fs::path db = data / "vory.db";
  const auto segments = db_rows(db, "SELECT duration_ms FROM segment WHERE session_id=?1", "s-1");
  ASSERT_EQ(segments.size(), 1u);
  const std::int64_t recorded_ms = std::stoll(segments[0][0]);
  EXPECT_GT(recorded_ms, 4'000);

  // Both channels, and on each the words run to the end of the recording: the last ones reach the
  // transcript only when the stop finishes the device's transcription.
  std::map<std::string, std::int64_t> last_end;
  for (const auto& r :
       db_rows(db, "SELECT channel,text,end_ms FROM transcript WHERE session_id=?1 ORDER BY seq", "s-1")) {
    EXPECT_NE(r[1].find("the"), std::string::npos) << r[1];
    last_end[r[0]] = std::max<std::int64_t>(last_end[r[0]], std::stoll(r[2]));
  }
  ASSERT_EQ(last_end.size(), 2u);
  for (const char* channel : {"me", "them"}) {
    ASSERT_TRUE(last_end.count(channel)) << channel;
    EXPECT_GT(last_end[channel], recorded_ms - 1'500) << channel << " of " << recorded_ms << " ms";
  }
  fs::remove_all(home);
}

// The English slot's file decides the family; the engine loads and runs any of them the same way.
// Each model says one piece for a clip and then ends, so every transcript row is that piece.
TEST(VoryLocalSpeech, ACanaryOrVoxtralFileInTheEnglishSlotTranscribesTheRecording) {
  struct Case {
    const char* family;
    std::function<vory::testing::GgufBuilder()> builder;
  };
  const std::vector<Case> cases{
      {"canary",
       [] {
         vory::testing::TinyCanary c;
         c.constant_piece = "\xE2\x96\x81vory";
         c.once = true;
         return vory::testing::canary_builder(c);
       }},
      {"voxtral",
       [] {
         vory::testing::TinyVoxtral v;
         v.constant_piece = "vory";
         v.once = true;
         return vory::testing::voxtral_builder(v);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    char tmpl[] = "/tmp/vory-local-family-XXXXXX";
    const fs::path home = ::mkdtemp(tmpl);
    c.builder().write(home / "english.gguf");
    vory::desktop::test::GeneratedModelHub models(home, stt::test::read_file(home / "english.gguf"));
    const fs::path data = record_with_hub_models(home, models, false);
    if (HasFailure()) return;
    const auto rows = db_rows(data / "vory.db", "SELECT channel,text FROM transcript WHERE session_id=?1", "s-1");
    EXPECT_FALSE(rows.empty());
    for (const auto& r : rows) EXPECT_EQ(r[1], "vory") << r[0];
    fs::remove_all(home);
  }
}

}  // namespace
