#include "model_loader.h"

#include <gtest/gtest.h>

#include "model_download.h"
#include "stt_test_support.h"
#include "test_recogniser.h"
#include "vory/base/log.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

using test::RecogniserScript;
using test::TestBackend;

class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest()
      : script_(std::make_shared<RecogniserScript>()),
        backend_(std::make_shared<TestBackend>(script_)),
        contents_{"english model", "european model", "vad model", "langid model"} {
    EngineConfig config;
    config.models = ModelsFolder{dir_.path(), test::catalog_for(contents_)};
    config.backend = backend_;
    shared_ = std::make_shared<EngineShared>(std::move(config));
  }

  void install(ModelId id) {
    const ModelsFolder& folder = shared_->config.models;
    test::write_file(folder.model_path(id), contents_[model_index(id)]);
    models_write_receipt(folder, id);
  }
  bool busy() {
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status.loader_busy;
  }
  std::optional<std::string> last_error() {
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status.last_error;
  }
  // Runs the loader's body on this thread, as engine_loader_start would on its own.
  void run_loader() {
    {
      std::lock_guard lock(shared_->status_mutex);
      shared_->status.loader_busy = true;
    }
    engine_load_models(shared_);
  }

  testing::TempDir dir_;
  std::shared_ptr<RecogniserScript> script_;
  std::shared_ptr<TestBackend> backend_;
  std::array<std::string, kModelCount> contents_;
  std::shared_ptr<EngineShared> shared_;
};

TEST_F(LoaderTest, NothingDownloadedLoadsNothing) {
  log::LogCapture logs;
  run_loader();
  EXPECT_TRUE(backend_->loads().empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(busy());
  EXPECT_EQ(shared_->vad_slot, nullptr);
}

TEST_F(LoaderTest, FillsTheSlotsAndHandsOverTheChosenModel) {
  install(ModelId::SileroVad);
  install(ModelId::LangId);
  install(ModelId::ParakeetUnifiedEn);
  const auto before = shared_->wake_count();
  run_loader();
  EXPECT_EQ(backend_->loads(), (std::vector<std::string>{"vad", "langid-auto", "speech-ParakeetUnifiedEn"}));
  EXPECT_NE(shared_->vad_slot, nullptr);
  ASSERT_NE(shared_->langid_slot, nullptr);
  EXPECT_EQ(static_cast<test::CountingLangId&>(*shared_->langid_slot).warmup_samples, 16000u);
  ASSERT_NE(shared_->handover_slot, nullptr);
  EXPECT_EQ(shared_->handover_slot->id(), ModelId::ParakeetUnifiedEn);
  EXPECT_NE(shared_->wake_count(), before);
  EXPECT_FALSE(busy());

  // A second pass reloads nothing: slots are filled and the model waits in the hand-over slot.
  run_loader();
  EXPECT_EQ(backend_->loads().size(), 3u);
}

TEST_F(LoaderTest, OnlyVoiceAndLanguageModelsLeaveLastErrorAlone) {
  install(ModelId::SileroVad);
  install(ModelId::LangId);
  run_loader();
  EXPECT_NE(shared_->vad_slot, nullptr);
  EXPECT_NE(shared_->langid_slot, nullptr);
  EXPECT_EQ(shared_->handover_slot, nullptr);
  EXPECT_EQ(last_error(), std::nullopt);
}

TEST_F(LoaderTest, LanguageIdFallsBackToTheCpuQuietly) {
  install(ModelId::LangId);
  backend_->fail_langid_on = {BackendRequest::Auto};
  log::LogCapture logs;
  run_loader();
  EXPECT_EQ(backend_->loads(), (std::vector<std::string>{"langid-auto", "langid-cpu"}));
  EXPECT_NE(shared_->langid_slot, nullptr);
  EXPECT_FALSE(logs.contains(log::Level::warn, "vory_stt::engine", "could not load"));
}

TEST_F(LoaderTest, FailuresAreLoggedAndTheSpeechFailureRecorded) {
  install(ModelId::SileroVad);
  install(ModelId::LangId);
  install(ModelId::ParakeetUnifiedEn);
  backend_->fail_vad = true;
  backend_->fail_langid_on = {BackendRequest::Auto, BackendRequest::Cpu};
  backend_->fail_speech = true;
  log::LogCapture logs;
  run_loader();
  EXPECT_TRUE(
      logs.contains(log::Level::warn, "vory_stt::engine", "vory-stt: could not load Silero: speech model error"));
  EXPECT_TRUE(logs.contains(log::Level::warn, "vory_stt::engine", "vory-stt: could not load language ID: "));
  EXPECT_TRUE(logs.contains(log::Level::warn, "vory_stt::engine", "vory-stt: could not load ParakeetUnifiedEn: "));
  EXPECT_EQ(last_error(), "couldn't load the speech model: speech model error: backend error: out of device memory");
  EXPECT_EQ(shared_->vad_slot, nullptr);
  EXPECT_FALSE(busy());
}

TEST_F(LoaderTest, ChosenModelChangedDuringALoadIsLoadedInTheSamePass) {
  install(ModelId::ParakeetUnifiedEn);
  install(ModelId::ParakeetTdtV3);
  backend_->on_speech_load = [this](ModelId id) {
    if (id != ModelId::ParakeetUnifiedEn) return;
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.chosen_model = ModelId::ParakeetTdtV3;
  };
  run_loader();
  EXPECT_EQ(backend_->loads(), (std::vector<std::string>{"speech-ParakeetUnifiedEn", "speech-ParakeetTdtV3"}));
  ASSERT_NE(shared_->handover_slot, nullptr);
  EXPECT_EQ(shared_->handover_slot->id(), ModelId::ParakeetTdtV3);  // the untaken English model was dropped
}

TEST_F(LoaderTest, StoredErrorEndsTheLoaderInsteadOfLoadingTheNewChoice) {
  install(ModelId::ParakeetUnifiedEn);
  install(ModelId::ParakeetTdtV3);
  backend_->fail_speech = true;
  backend_->on_speech_load = [this](ModelId) {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.chosen_model = ModelId::ParakeetTdtV3;
  };
  run_loader();
  EXPECT_EQ(backend_->loads().size(), 1u);
  EXPECT_FALSE(busy());
}

TEST_F(LoaderTest, StoppingEndsTheLoaderBeforeItsPass) {
  install(ModelId::SileroVad);
  shared_->stopping.request_stop();
  run_loader();
  EXPECT_TRUE(backend_->loads().empty());
  EXPECT_FALSE(busy());
}

TEST_F(LoaderTest, StartDoesNothingWhileBusyOrOnlineOnly) {
  install(ModelId::SileroVad);
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.online_only = true;
  }
  engine_loader_start(shared_);
  EXPECT_FALSE(busy());
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.online_only = false;
    shared_->status.loader_busy = true;
  }
  engine_loader_start(shared_);
  EXPECT_TRUE(busy());  // still the (pretended) running loader's flag; no second thread started
  EXPECT_TRUE(backend_->loads().empty());
}

TEST_F(LoaderTest, SuccessfulDownloadStartsTheLoader) {
  install(ModelId::SileroVad);
  install(ModelId::LangId);
  install(ModelId::ParakeetUnifiedEn);
  models_download(shared_);  // all verified: no request, then the loader
  ASSERT_TRUE(backend_->wait_loads(3));
  EXPECT_EQ(backend_->loads()[0], "vad");
}

}  // namespace
}  // namespace vory::stt
