// A recording transcribed on the device: the runtime's frame sink feeds the engine's live transcription
// through the desktop's provider, and both channels' lines (the last words, handed over at the stop,
// included) become transcript rows. The speech model is a scripted one; the recording runs in real time
// on the fixture source for a few seconds.

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/speech_engine.h"
#include "engine.h"
#include "engine_shared.h"
#include "recording/recording.h"
#include "vory/testing/stand_in_backend.h"
#include "stt_test_support.h"
#include "test_recogniser.h"
#include "core_fixture.h"
#include "vory/platform/credential_store.h"
#include "vory/platform/identity.h"
#include "vory/testing/eventually.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"

namespace vory::desktop {
namespace {

using namespace std::chrono_literals;

struct Row {
  std::string channel, text;
  std::int64_t end_ms;
};

std::vector<Row> transcript(core::Runtime& rt, const std::string& session) {
  std::vector<Row> out;
  auto lock = rt.store().lock();
  auto q = lock.db().query("SELECT channel,text,end_ms FROM transcript WHERE session_id=?1 ORDER BY seq");
  q.bind(1, session);
  while (q.step()) out.push_back(Row{q.text(0), q.text(1), q.int64(2)});
  return out;
}

TEST(LiveLocalRecording, BothChannelsAndTheLastWordsBecomeRows) {
  core::test::StandInBackend backend;  // no cloud lines: every row is the device's
  vory::testing::ScopedEnv env;
  testing::CoreFixture fixture;
  const auto wav = fixture.dir.path() / "fixture.wav";
  core::test::write_stereo_wav(wav, 10.0, true);
  env.set("VORY_AUDIO_FIXTURE", wav.string());
  fixture.endpoints =
      core::EndpointBuiltins{backend.url(), backend.url(), backend.server.ws_url() + "/stream", backend.url()};
  fixture.credentials->write(platform::kApplicationIdentifier, platform::kSessionTokenAccount, "tok");
  testing::DispatchHarness harness{{}};
  std::shared_ptr<Core> core = fixture.manage(harness.shell());
  std::shared_ptr<core::Runtime> rt = core->runtime_handle();
  vory::testing::eventually([&] { return rt->status().auth.status == "signed_in"; });
  ASSERT_EQ(rt->status().auth.status, "signed_in");

  // The engine with all four models "installed" and a scripted speech model that names each chunk.
  auto script = std::make_shared<stt::test::RecogniserScript>();
  script->answer = [](std::span<const float> s) {
    const std::uint64_t ms = s.size() * 1000 / 16000;
    return stt::RunTranscript{"heard " + std::to_string(ms) + " ms.", {{"heard.", 0, ms}}, std::nullopt};
  };
  const std::array<std::string, stt::kModelCount> contents{"en", "eu", "vad", "langid"};
  stt::ModelsFolder folder{fixture.dir.path() / "models", stt::test::catalog_for(contents)};
  std::filesystem::create_directories(folder.dir);
  for (std::size_t i = 0; i < stt::kModelCount; ++i) {
    stt::test::write_file(folder.model_path(static_cast<stt::ModelId>(i)), contents[i]);
    stt::models_write_receipt(folder, static_cast<stt::ModelId>(i));
  }
  stt::EngineConfig config;
  config.models = folder;
  auto shared = std::make_shared<stt::EngineShared>(std::move(config));
  {
    std::lock_guard lock(shared->handover_mutex);
    shared->handover_slot = std::make_unique<stt::test::ScriptedModel>(stt::ModelId::ParakeetUnifiedEn, script);
  }
  std::shared_ptr<stt::EngineHandle> engine = stt::EngineHandle::start(shared);
  rt->recorder().set_live_local_provider(stt_live_local_provider(engine));
  ASSERT_TRUE(rt->recorder().has_live_local_provider());

  core::StartOutcome started =
      fixture.async.spawn(rt->recorder().start_recording(core::StartRequest{"On device", {}, {}})).join();
  ASSERT_TRUE(started.ok) << started.error;
  std::this_thread::sleep_for(4s);
  fixture.async.spawn(rt->recorder().stop_recording(core::StopReason::user)).join();

  // Ingest runs beside the stop; the rows follow shortly.
  // The words of the last moments come out of the stop's finish: the latest line ends near the end of
  // the four seconds of audio, not at the last whole chunk the segmenter had cut before.
  std::vector<Row> rows;
  std::set<std::string> channels;
  std::int64_t latest = 0;
  vory::testing::eventually([&] {
    rows = transcript(*rt, started.session_id);
    channels.clear();
    latest = 0;
    for (const Row& r : rows) {
      channels.insert(r.channel);
      latest = std::max(latest, r.end_ms);
    }
    return channels.size() == 2 && latest >= 3'500;
  });
  EXPECT_EQ(channels, (std::set<std::string>{"me", "them"}));
  EXPECT_GE(latest, 3'500) << rows.size() << " rows";

  stt::engine_shutdown(*engine);
}

}  // namespace
}  // namespace vory::desktop
