// The engine over the real speech library on tiny generated models: the guarded load, the device and
// streaming choices, runs and aborts, and whole dictations (clip and stream) and speech checks through
// the loader's slots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "dictation.h"
#include "engine.h"
#include "engine_checks.h"
#include "model_download.h"
#include "model_loader.h"
#include "native.h"
#include "speech_models.h"
#include "stt_test_support.h"
#include "vory/base/log.h"
#include "vory/testing/conformer_asr_model_builders.h"
#include "vory/testing/eventually.h"
#include "vory/testing/http_server.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

using test::ScopedEnv;

// Loads and runs of the real library on a loaded machine: twice the usual bound.
template <typename F>
bool eventually(F&& f) {
  return testing::eventually(std::forward<F>(f), 2 * testing::kEventuallyBound);
}

// The catalogue's four files generated and installed with receipts.
struct InstalledModels {
  testing::TempDir dir;
  ModelsFolder folder;

  explicit InstalledModels(bool vad_hears_speech = true) {
    const auto scratch = dir.path() / "scratch";
    std::filesystem::create_directories(scratch);
    test::write_parakeet(scratch / "pk.gguf");
    test::write_silero(scratch / "vad.gguf", vad_hears_speech);
    test::write_ecapa(scratch / "lid.gguf", 1);
    const std::string pk = test::read_file(scratch / "pk.gguf");
    const std::array<std::string, kModelCount> contents{pk, pk, test::read_file(scratch / "vad.gguf"),
                                                        test::read_file(scratch / "lid.gguf")};
    folder = ModelsFolder{dir.path() / "models", test::catalog_for(contents)};
    std::filesystem::create_directories(folder.dir);
    for (std::size_t i = 0; i < kModelCount; ++i) {
      const auto id = static_cast<ModelId>(i);
      test::write_file(folder.model_path(id), contents[i]);
      models_write_receipt(folder, id);
    }
  }
};

std::string the_words(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "the" : " the";
  return s;
}

TEST(NativeLoad, StreamingSwitchFollowsTheDeviceType) {
  struct Case {
    bool advertises;
    int type;
    const char* value;
    bool probe;
  };
  const Case cases[] = {{false, 1, nullptr, false}, {true, 1, nullptr, true},  {true, 2, "0", false},
                        {true, 1, "true", true},    {true, 0, nullptr, false}, {true, 0, "1", true},
                        {true, 3, "01", false},     {true, 4, "", false},      {true, 0, "0", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(native_should_probe(c.advertises, c.type, c.value), c.probe)
        << c.advertises << " " << c.type << " " << (c.value ? c.value : "(unset)");
  }
}

TEST(NativeLoad, ThreadCountsLeaveRoomOnASharedMachine) {
  // Processors of the affinity mask and the physical cores among them (0: unknown) -> a meeting's count and
  // dictation's: a meeting leaves a core to the call, at most 8; dictation leaves one too (not on two cores),
  // at most 4; SMT siblings do not count; never below 1.
  struct Case {
    std::int32_t processors, cores, meeting, dictation;
  };
  const Case cases[] = {{1, 1, 1, 1}, {2, 2, 1, 2},  {3, 3, 2, 2},   {4, 4, 3, 3},   {8, 4, 3, 3},
                        {7, 7, 6, 4}, {16, 8, 7, 4}, {32, 16, 8, 4}, {64, 64, 8, 4}, {4, 0, 3, 3},
                        {2, 5, 1, 2}, {0, 0, 1, 1},  {12, 6, 5, 4},  {24, 12, 8, 4}};
  for (const Case& c : cases) {
    EXPECT_EQ(native_thread_count(RunUse::Meeting, c.processors, c.cores), c.meeting) << c.processors << "/" << c.cores;
    EXPECT_EQ(native_thread_count(RunUse::Dictation, c.processors, c.cores), c.dictation)
        << c.processors << "/" << c.cores;
  }
  const CpuCounts here = native_cpu_counts();
  EXPECT_GE(here.processors, 1);
  EXPECT_LE(here.cores, here.processors);
}

TEST(NativeRun, OnTheCpuAMeetingAndDictationTakeTheirOwnCounts) {
  // With no count fixed, a CPU model's sessions take each use's count; the ready session is dictation's, so a
  // meeting's run leaves it in place where the counts differ.
  testing::TempDir dir;
  test::write_parakeet(dir.path() / "pk.gguf");
  auto m = native_load_model(dir.path() / "pk.gguf", ModelId::ParakeetUnifiedEn, true, 0);
  const CpuCounts cpu = native_cpu_counts();
  EXPECT_EQ(m->session_options.n_threads, native_thread_count(RunUse::Dictation, cpu.processors, cpu.cores));
  EXPECT_EQ(m->meeting_session_options.n_threads, native_thread_count(RunUse::Meeting, cpu.processors, cpu.cores));
  ASSERT_TRUE(m->cached_session.has_value());
  const auto* ready = m->cached_session->handle();
  const std::vector<float> audio = test::speechy(16000);
  const RunTranscript meeting = m->run(audio, make_abort_flag(), RunUse::Meeting);
  ASSERT_TRUE(m->cached_session.has_value());
  if (m->meeting_session_options.n_threads != m->session_options.n_threads)
    EXPECT_EQ(m->cached_session->handle(), ready);
  // The counts change no result.
  EXPECT_EQ(m->run(audio, make_abort_flag(), RunUse::Dictation).text, meeting.text);
  EXPECT_TRUE(m->cached_session.has_value());
  // A count fixed by the caller serves both.
  auto fixed = native_load_model(dir.path() / "pk.gguf", ModelId::ParakeetUnifiedEn, true, 3);
  EXPECT_EQ(fixed->session_options.n_threads, 3);
  EXPECT_EQ(fixed->meeting_session_options.n_threads, 3);
}

TEST(NativeLoad, TheMarkerGuardsLoadsOnTheDefaultDevice) {
  testing::TempDir dir;
  const auto path = dir.path() / "pk.gguf";
  test::write_parakeet(path);
  const auto marker = dir.path() / ".gpu-load-pending";
  ScopedEnv streaming("VORY_STT_STREAMING", nullptr);
  {
    log::LogCapture logs;
    auto m = native_gpu_guard(path, ModelId::ParakeetUnifiedEn, 1);
    EXPECT_FALSE(std::filesystem::exists(marker));  // only there while loading
    EXPECT_FALSE(m->stream_options.has_value());    // a CPU model streams only when asked
    EXPECT_TRUE(m->cached_session.has_value());     // ready for the first request
    EXPECT_NE(m->label.find("("), std::string::npos);
    EXPECT_TRUE(logs.contains(log::Level::info, "vory_stt::native", "vory-stt: loaded ParakeetUnifiedEn on "));
    EXPECT_TRUE(logs.contains(log::Level::info, "vory_stt::native", "streams: false"));
  }
  {
    test::write_file(marker, "");
    log::LogCapture logs;
    EXPECT_NO_THROW(native_gpu_guard(path, ModelId::ParakeetTdtV3, 1));
    EXPECT_TRUE(logs.contains(log::Level::warn, "vory_stt::native",
                              "vory-stt: the last GPU load did not finish (crash?); loading ParakeetTdtV3 on the CPU"));
    EXPECT_TRUE(std::filesystem::exists(marker));  // left for every later load
    std::filesystem::remove(marker);
  }
  {
    const auto broken = dir.path() / "broken.gguf";
    test::write_file(broken, "GGUF but not really");
    log::LogCapture logs;
    try {
      native_gpu_guard(broken, ModelId::ParakeetUnifiedEn, 1);
      ADD_FAILURE() << "a broken file loaded";
    } catch (const SttError& e) {
      EXPECT_EQ(e.kind(), SttError::Kind::Native);
      EXPECT_EQ(e.message().rfind("speech model error: model load failed: load ", 0), 0u) << e.message();
    }
    EXPECT_TRUE(
        logs.contains(log::Level::warn, "vory_stt::native",
                      "vory-stt: loading ParakeetUnifiedEn on the default device failed (speech model error: "));
    EXPECT_FALSE(std::filesystem::exists(marker));
  }
}

TEST(NativeLoad, AReadOnlyFolderStillLoads) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  testing::TempDir dir;
  const auto sub = dir.path() / "ro";
  std::filesystem::create_directories(sub);
  test::write_parakeet(sub / "pk.gguf");
  std::filesystem::permissions(sub, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_NO_THROW(native_gpu_guard(sub / "pk.gguf", ModelId::ParakeetUnifiedEn, 1));
  std::filesystem::permissions(sub, std::filesystem::perms::owner_all);
}

TEST(NativeRun, AnAbortIsCanceledAndTheNextRunStillHasASession) {
  testing::TempDir dir;
  test::write_parakeet(dir.path() / "pk.gguf");
  auto m = native_load_model(dir.path() / "pk.gguf", ModelId::ParakeetUnifiedEn, true, 1);
  const std::vector<float> audio = test::speechy(16000);
  auto flag = make_abort_flag();
  flag->store(true);
  try {
    m->run(audio, flag, RunUse::Dictation);
    ADD_FAILURE() << "an aborted run answered";
  } catch (const SttError& e) {
    EXPECT_EQ(e.kind(), SttError::Kind::Canceled);
    EXPECT_EQ(e.message(), "canceled");
  }
  EXPECT_TRUE(m->cached_session.has_value());
  RunTranscript t = m->run(audio, make_abort_flag(), RunUse::Dictation);
  ASSERT_FALSE(t.words.empty());
  EXPECT_EQ(t.text, the_words(t.words.size()));
  EXPECT_TRUE(m->cached_session.has_value());
}

TEST(NativeRun, RunOptionsCarryTheVocabularyAndBoostOnlyWithAliases) {
  testing::TempDir dir;
  test::write_parakeet(dir.path() / "pk.gguf");
  auto m = native_load_model(dir.path() / "pk.gguf", ModelId::ParakeetUnifiedEn, true, 1);
  m->set_vocabulary({"Vory"}, {});
  lib::RunOptions plain = native_run_options(*m, 3);
  EXPECT_EQ(plain.vocabulary, std::vector<std::string>{"Vory"});
  EXPECT_EQ(plain.timestamps, 3);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(plain.extension));
  m->set_vocabulary({"Vory"}, {{0, "Flory"}});
  lib::RunOptions boosted = native_run_options(*m, 1);
  const auto* boost = std::get_if<lib::ParakeetBoost>(&boosted.extension);
  ASSERT_NE(boost, nullptr);
  EXPECT_FALSE(boost->boost.has_value());
  ASSERT_EQ(boost->aliases.size(), 1u);
  EXPECT_EQ(boost->aliases[0].second, "Flory");
  // The boosted run still transcribes.
  EXPECT_FALSE(m->run(test::speechy(16000), make_abort_flag(), RunUse::Dictation).text.empty());
}

TEST(NativeRun, AnotherFamilyGetsTheTermsWithoutTheParakeetAliasRecord) {
  // Canary takes vocabulary terms but not the parakeet record; with it every run would be refused.
  testing::TempDir dir;
  vory::testing::TinyCanary c;
  c.constant_piece = "\xE2\x96\x81hi";
  c.once = true;
  vory::testing::canary_builder(c).write(dir.path() / "canary.gguf");
  auto m = native_load_model(dir.path() / "canary.gguf", ModelId::ParakeetUnifiedEn, true, 1);
  m->set_vocabulary({"Vory"}, {{0, "Flory"}});
  lib::RunOptions o = native_run_options(*m, 3);
  EXPECT_EQ(o.vocabulary, std::vector<std::string>{"Vory"});
  EXPECT_TRUE(std::holds_alternative<std::monostate>(o.extension));
  EXPECT_EQ(m->run(test::speechy(16000), make_abort_flag(), RunUse::Dictation).text, "hi");
}

class NativeEngineTest : public ::testing::Test {
 protected:
  void start(bool vad_hears_speech, const char* streaming) {
    models_ = std::make_unique<InstalledModels>(vad_hears_speech);
    ScopedEnv env("VORY_STT_STREAMING", streaming);
    EngineConfig config;
    config.models = models_->folder;
    config.backend = std::make_shared<NativeBackend>(1);
    shared_ = std::make_shared<EngineShared>(std::move(config));
    handle_ = EngineHandle::start(shared_);
    engine_loader_start(shared_);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(shared_->status_mutex);
      return !shared_->status.loader_busy;
    }));
    // The engine thread installs the model it was handed.
    ASSERT_TRUE(eventually([&] {
      shared_->wake();
      std::lock_guard lock(shared_->status_mutex);
      return shared_->status.loaded_model == 0;
    }));
  }
  static EngineTranscript transcript(EngineOutcome outcome) {
    if (auto* e = std::get_if<SttError>(&outcome)) {
      ADD_FAILURE() << "error: " << e->message();
      return {};
    }
    return std::get<EngineTranscript>(std::move(outcome));
  }

  std::unique_ptr<InstalledModels> models_;
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<EngineHandle> handle_;
};

TEST_F(NativeEngineTest, AClipDictationGivesTheKnownTranscript) {
  start(true, nullptr);
  EXPECT_FALSE(shared_->stream_capable.load());
  EXPECT_EQ(engine_models_ready(*handle_).kind, ModelsState::Kind::Ready);
  DictationRequest request(handle_);
  EXPECT_FALSE(request.has_stream());
  const std::vector<float> audio = test::speechy(24000);
  request.push(audio);
  EngineTranscript t = transcript(engine_dictation_session(request, Presence::Unchecked));
  ASSERT_FALSE(t.words.empty());
  EXPECT_EQ(t.text, the_words(t.words.size()));
  EXPECT_EQ(t.source, EngineTranscript::kSourceClip);
  EXPECT_EQ(t.model, 0u);
  EXPECT_EQ(t.language, "en");
  EXPECT_EQ(t.words.front().start_ms, 0u);  // the voice-activity model heard speech throughout: no trim
}

TEST_F(NativeEngineTest, AStreamedDictationIsAnsweredFromTheStream) {
  start(true, "1");
  ASSERT_TRUE(shared_->stream_capable.load());
  DictationRequest request(handle_);
  ASSERT_TRUE(request.has_stream());
  const std::vector<float> audio = test::speechy(32000);
  for (std::size_t at = 0; at < audio.size(); at += 3200) {
    request.push(std::span<const float>(audio).subspan(at, 3200));
  }
  EngineTranscript t = transcript(engine_dictation_session(request, Presence::Speech));
  EXPECT_EQ(t.source, EngineTranscript::kSourceStream);
  EXPECT_EQ(t.text.substr(0, 3), "the");
  EXPECT_EQ(t.model, 0u);
  // The model is free for clip runs again.
  DictationRequest again(handle_);
  again.push(audio);
  EXPECT_EQ(transcript(engine_dictation_session(again, Presence::Speech)).source, EngineTranscript::kSourceStream);
}

TEST_F(NativeEngineTest, SpeechChecksUseTheLoadedModels) {
  start(false, nullptr);
  const std::vector<float> loud = test::bursts(48000);
  EXPECT_GT(level_gate_loud_windows(loud), kLevelGateSpeechWindows);
  // The voice-activity model decides: it never hears speech, whatever the level gate would say.
  EXPECT_FALSE(engine_detect_speech(*shared_, loud));
  EXPECT_FALSE(engine_detect_speech(*shared_, {}));
  EXPECT_FALSE(engine_langid_run(*shared_, loud, {}).has_value());  // no speech to identify
  DictationRequest request(handle_);
  request.push(loud);
  EngineTranscript t = transcript(engine_dictation_session(request, Presence::Unchecked));
  EXPECT_EQ(t.source, EngineTranscript::kSourceNoSpeech);
  EXPECT_EQ(t.model, kNoModel);
}

TEST_F(NativeEngineTest, LanguageIdentificationNeedsHalfASecond) {
  start(true, nullptr);
  const std::vector<float> audio = test::speechy(16000);
  auto all = engine_langid_run(*shared_, audio, {});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->code, "de");
  auto some = engine_langid_run(*shared_, audio, {"en", "fr"});
  ASSERT_TRUE(some.has_value());
  EXPECT_TRUE(some->code == "en" || some->code == "fr") << some->code;
  EXPECT_FALSE(engine_langid_run(*shared_, std::span<const float>(audio).first(7999), {}).has_value());
  EXPECT_TRUE(engine_langid_run(*shared_, std::span<const float>(audio).first(8000), {}).has_value());
}

TEST(NativeEngineFromTheHub, DownloadedModelsAreVerifiedLoadedAndTranscribe) {
  testing::TempDir dir;
  const auto scratch = dir.path() / "scratch";
  std::filesystem::create_directories(scratch);
  test::write_parakeet(scratch / "pk.gguf");
  test::write_silero(scratch / "vad.gguf", true);
  test::write_ecapa(scratch / "lid.gguf", 1);
  const std::string pk = test::read_file(scratch / "pk.gguf");
  const std::array<std::string, kModelCount> contents{pk, pk, test::read_file(scratch / "vad.gguf"),
                                                      test::read_file(scratch / "lid.gguf")};
  const ModelCatalog catalog = test::catalog_for(contents);
  testing::HttpServer hub;
  hub.route("GET", "/vory-test/*", [&](const testing::HttpRequest& r) {
    for (std::size_t i = 0; i < kModelCount; ++i) {
      const ModelEntry& e = catalog.entry(static_cast<ModelId>(i));
      if (r.path == "/" + e.repo + "/resolve/" + e.revision + "/" + e.file) return testing::serve_bytes(r, contents[i]);
    }
    return testing::HttpResponse::text(404, "no such file");
  });
  EngineConfig config;
  config.models = ModelsFolder{dir.path() / "models", catalog};
  config.hub_base_url = hub.base_url();
  config.backend = std::make_shared<NativeBackend>(1);
  auto shared = std::make_shared<EngineShared>(std::move(config));
  auto handle = EngineHandle::start(shared);
  EXPECT_EQ(engine_models_ready(*handle).kind, ModelsState::Kind::Missing);
  engine_download_start(shared);
  ASSERT_TRUE(eventually([&] {
    shared->wake();
    std::lock_guard lock(shared->status_mutex);
    return shared->status.loaded_model == 0 || (!shared->status.download_running && shared->status.last_error);
  }));
  {
    std::lock_guard lock(shared->status_mutex);
    ASSERT_FALSE(shared->status.last_error.has_value()) << *shared->status.last_error;
  }
  EXPECT_EQ(engine_models_ready(*handle).kind, ModelsState::Kind::Ready);
  DictationRequest request(handle);
  request.push(test::speechy(16000));
  EngineOutcome outcome = engine_dictation_session(request, Presence::Speech);
  ASSERT_TRUE(std::holds_alternative<EngineTranscript>(outcome)) << std::get<SttError>(outcome).message();
  const EngineTranscript& t = std::get<EngineTranscript>(outcome);
  ASSERT_FALSE(t.words.empty());
  EXPECT_EQ(t.text, the_words(t.words.size()));
}

}  // namespace
}  // namespace vory::stt
