#include "engine.h"

#include <gtest/gtest.h>

#include <future>

#include "stt_test_support.h"
#include "test_recogniser.h"
#include "vory/testing/eventually.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

using test::RecogniserScript;
using test::ScriptedModel;

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : script_(std::make_shared<RecogniserScript>()) {
    EngineConfig config;
    config.models = ModelsFolder{dir_.path(), test::catalog_for({"en", "eu", "vad", "langid"})};
    shared_ = std::make_shared<EngineShared>(std::move(config));
  }

  void hand_over(ModelId id) {
    {
      std::lock_guard lock(shared_->handover_mutex);
      shared_->handover_slot = std::make_unique<ScriptedModel>(id, script_);
    }
    shared_->wake();
  }
  void start() { handle_ = EngineHandle::start(shared_); }

  static EngineTranscript transcript(EngineOutcome outcome) {
    if (auto* e = std::get_if<SttError>(&outcome)) ADD_FAILURE() << "error: " << e->message();
    return std::get<EngineTranscript>(std::move(outcome));
  }
  static SttError::Kind error_kind(const EngineOutcome& outcome) {
    auto* e = std::get_if<SttError>(&outcome);
    if (e == nullptr) {
      ADD_FAILURE() << "a transcript where an error was expected";
      return SttError::Kind::NotBuilt;
    }
    return e->kind();
  }

  // For the tests that drive the engine's clock; outlives the engine that may point at it.
  ManualClock manual_clock_;
  testing::TempDir dir_;
  std::shared_ptr<RecogniserScript> script_;
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<EngineHandle> handle_;
};

TEST_F(EngineTest, ClipJobGivesTheTrimmedTranscriptWithShiftedWords) {
  hand_over(ModelId::ParakeetUnifiedEn);
  start();
  auto [job, wait] = EngineJob::transcribe(std::vector<float>(1600, 0.0f), 5000);
  ASSERT_EQ(engine_submit(*handle_, std::move(job), true), std::nullopt);
  EngineTranscript t = transcript(engine_wait(wait));
  EXPECT_EQ(t.text, "heard 1600 samples");
  ASSERT_EQ(t.words.size(), 2u);  // the blank word is dropped
  EXPECT_EQ(t.words[0].text, "heard");
  EXPECT_EQ(t.words[0].start_ms, 5000u);
  EXPECT_EQ(t.words[1].text, "samples");
  EXPECT_EQ(t.words[1].end_ms, 5700u);
  EXPECT_EQ(t.language, "en");
  EXPECT_EQ(t.source, EngineTranscript::kSourceClip);
  EXPECT_EQ(t.model, 0u);
  std::lock_guard lock(shared_->status_mutex);
  EXPECT_EQ(shared_->status.loaded_model, 0u);
}

TEST_F(EngineTest, NoModelAndNoLoaderIsModelMissing) {
  start();
  auto [job, wait] = EngineJob::transcribe({0.0f, 0.0f});
  ASSERT_EQ(engine_submit(*handle_, std::move(job), false), std::nullopt);
  auto outcome = engine_wait(wait);
  EXPECT_EQ(error_kind(outcome), SttError::Kind::ModelMissing);
  EXPECT_EQ(std::get<SttError>(outcome).message(), "the ParakeetUnifiedEn model is not downloaded yet");
}

TEST_F(EngineTest, FullDictationQueueRefusesClipsButTakesFinishAndRelease) {
  hand_over(ModelId::ParakeetUnifiedEn);
  script_->set_hold(true);
  start();
  auto [first, first_wait] = EngineJob::transcribe({0.0f});
  ASSERT_EQ(engine_submit(*handle_, std::move(first), false), std::nullopt);
  ASSERT_TRUE(script_->wait_running(1));  // the engine is inside a run; everything else queues

  std::vector<EngineReplyWait> waits;
  for (std::size_t i = 0; i < kDictationQueueCapacity; ++i) {
    auto [job, wait] = EngineJob::transcribe({});
    ASSERT_EQ(engine_submit(*handle_, std::move(job), false), std::nullopt) << i;
    waits.push_back(std::move(wait));
  }
  auto [extra, extra_wait] = EngineJob::transcribe({});
  auto refused = engine_submit(*handle_, std::move(extra), false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), SttError::Kind::QueueFull);
  EXPECT_EQ(error_kind(engine_wait(extra_wait)), SttError::Kind::Stopped);  // dropped, never answered

  auto [finish, finish_wait] = EngineJob::stream_finish(std::vector<float>(320, 0.0f), 7);
  EXPECT_EQ(engine_submit(*handle_, std::move(finish), false), std::nullopt);
  EXPECT_EQ(engine_submit(*handle_, EngineJob::stream_release(7), false), std::nullopt);

  script_->set_hold(false);
  transcript(engine_wait(first_wait));
  for (auto& w : waits) transcript(engine_wait(w));
  EXPECT_EQ(transcript(engine_wait(finish_wait)).text, "heard 320 samples");
}

TEST_F(EngineTest, DictationAbortsTheRunningBackgroundClipWhichRunsAgainFirst) {
  hand_over(ModelId::ParakeetTdtV3);
  script_->set_hold(true);
  start();
  auto [bg1, bg1_wait] = EngineJob::transcribe(std::vector<float>(100, 0.0f));
  auto [bg2, bg2_wait] = EngineJob::transcribe(std::vector<float>(200, 0.0f));
  ASSERT_EQ(engine_submit_background(*handle_, std::move(bg1)), std::nullopt);
  ASSERT_EQ(engine_submit_background(*handle_, std::move(bg2)), std::nullopt);
  ASSERT_TRUE(script_->wait_running(1));

  auto [dict, dict_wait] = EngineJob::transcribe(std::vector<float>(300, 0.0f));
  ASSERT_EQ(engine_submit(*handle_, std::move(dict), true), std::nullopt);
  ASSERT_TRUE(script_->wait_aborted(1));
  script_->set_hold(false);

  EngineTranscript d = transcript(engine_wait(dict_wait));
  EXPECT_EQ(d.language, std::nullopt);  // the European model reports none of its own
  transcript(engine_wait(bg1_wait));
  transcript(engine_wait(bg2_wait));
  std::lock_guard lock(script_->mutex);
  EXPECT_EQ(script_->aborted_runs, 1);
  // The aborted clip went back to the front: ahead of the younger background clip.
  EXPECT_EQ(script_->run_lengths, (std::vector<std::size_t>{100, 300, 100, 200}));
  // The background clips are a meeting's and take its thread count; the dictation takes dictation's.
  EXPECT_EQ(script_->run_uses,
            (std::vector<RunUse>{RunUse::Meeting, RunUse::Dictation, RunUse::Meeting, RunUse::Meeting}));
}

TEST_F(EngineTest, BackgroundClipThatKeepsGivingWayIsPreempted) {
  hand_over(ModelId::ParakeetUnifiedEn);
  script_->set_hold(true);
  start();
  auto [bg, bg_wait] = EngineJob::transcribe(std::vector<float>(100, 0.0f));
  bg.preempt_count = kMaxPreemptions;  // it has given way 20 times already
  ASSERT_EQ(engine_submit_background(*handle_, std::move(bg)), std::nullopt);
  ASSERT_TRUE(script_->wait_running(1));
  auto [dict, dict_wait] = EngineJob::transcribe(std::vector<float>(300, 0.0f));
  ASSERT_EQ(engine_submit(*handle_, std::move(dict), true), std::nullopt);
  ASSERT_TRUE(script_->wait_aborted(1));
  script_->set_hold(false);
  auto outcome = engine_wait(bg_wait);
  EXPECT_EQ(error_kind(outcome), SttError::Kind::Preempted);
  EXPECT_EQ(std::get<SttError>(outcome).message(), "background work kept giving way to dictation");
  transcript(engine_wait(dict_wait));
}

TEST_F(EngineTest, BackgroundQueueIsBoundedAt32) {
  hand_over(ModelId::ParakeetUnifiedEn);
  script_->set_hold(true);
  start();
  auto [running, running_wait] = EngineJob::transcribe({0.0f});
  ASSERT_EQ(engine_submit_background(*handle_, std::move(running)), std::nullopt);
  ASSERT_TRUE(script_->wait_running(1));
  std::vector<EngineReplyWait> waits;
  for (std::size_t i = 0; i < kBackgroundQueueCapacity; ++i) {
    auto [job, wait] = EngineJob::transcribe({});
    ASSERT_EQ(engine_submit_background(*handle_, std::move(job)), std::nullopt);
    waits.push_back(std::move(wait));
  }
  auto [extra, extra_wait] = EngineJob::transcribe({});
  auto refused = engine_submit_background(*handle_, std::move(extra));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), SttError::Kind::QueueFull);
  script_->set_hold(false);
}

TEST_F(EngineTest, ShutdownCancelsTheRunningClipStopsTheQueuedAndRefusesLateJobs) {
  hand_over(ModelId::ParakeetUnifiedEn);
  script_->set_hold(true);
  start();
  auto [running, running_wait] = EngineJob::transcribe({0.0f});
  ASSERT_EQ(engine_submit_background(*handle_, std::move(running)), std::nullopt);
  ASSERT_TRUE(script_->wait_running(1));
  auto [queued, queued_wait] = EngineJob::transcribe({0.0f});
  ASSERT_EQ(engine_submit_background(*handle_, std::move(queued)), std::nullopt);
  auto [finish, finish_wait] = EngineJob::stream_finish({0.0f}, 3);
  ASSERT_EQ(engine_submit(*handle_, std::move(finish), false), std::nullopt);

  engine_shutdown(*handle_);
  EXPECT_EQ(error_kind(engine_wait(running_wait)), SttError::Kind::Canceled);
  EXPECT_EQ(error_kind(engine_wait(queued_wait)), SttError::Kind::Stopped);
  EXPECT_EQ(error_kind(engine_wait(finish_wait)), SttError::Kind::Stopped);

  // After the engine stopped, a job fails at once instead of waiting in a queue nobody serves.
  auto [late, late_wait] = EngineJob::transcribe({0.0f});
  auto refused = engine_submit(*handle_, std::move(late), false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), SttError::Kind::Stopped);
  EXPECT_EQ(error_kind(engine_wait(late_wait)), SttError::Kind::Stopped);
  auto [late_bg, late_bg_wait] = EngineJob::transcribe({0.0f});
  EXPECT_EQ(engine_submit_background(*handle_, std::move(late_bg))->kind(), SttError::Kind::Stopped);
  std::lock_guard lock(shared_->handover_mutex);
  EXPECT_EQ(shared_->handover_slot, nullptr);
}

TEST_F(EngineTest, AShutdownThatRunsOutOfPatienceAbortsTheRunInHandAndJoinsTheThread) {
  EngineConfig config;
  config.models = shared_->config.models;
  config.clock = &manual_clock_;
  shared_ = std::make_shared<EngineShared>(std::move(config));
  hand_over(ModelId::ParakeetUnifiedEn);
  script_->set_hold(true);
  start();
  // Dictation: unlike a background clip, the shutdown lets it finish if it can.
  auto [job, job_wait] = EngineJob::transcribe({0.0f});
  ASSERT_EQ(engine_submit(*handle_, std::move(job), false), std::nullopt);
  ASSERT_TRUE(script_->wait_running(1));

  auto stopped = std::async(std::launch::async, [&] { engine_shutdown(*handle_); });
  auto ended = [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  ASSERT_TRUE(manual_clock_.wait_for_sleepers(1));
  manual_clock_.advance(kShutdownWait - kShutdownPoll);
  ASSERT_TRUE(manual_clock_.wait_for_sleepers(1));  // still waiting, with the run untouched
  EXPECT_FALSE(ended());
  {
    std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->aborted_runs, 0);
  }
  ASSERT_TRUE(testing::eventually(manual_clock_, kShutdownPoll, ended, kShutdownWait));
  stopped.get();
  EXPECT_EQ(error_kind(engine_wait(job_wait)), SttError::Kind::Canceled);
  {
    std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->aborted_runs, 1);
  }
  std::lock_guard lock(shared_->queue_mutex);
  EXPECT_TRUE(shared_->queue_closed);  // the thread went on to its end before the shutdown returned
}

TEST_F(EngineTest, DroppingTheLastHandleStopsTheEngine) {
  start();
  handle_.reset();
  EXPECT_TRUE(shared_->stopping.stop_requested());
  std::lock_guard lock(shared_->queue_mutex);
  EXPECT_TRUE(shared_->queue_closed);
}

TEST_F(EngineTest, VocabularyIsHandedToTheModelBeforeEachRun) {
  auto model = std::make_unique<ScriptedModel>(ModelId::ParakeetUnifiedEn, script_);
  ScriptedModel* raw = model.get();
  {
    std::lock_guard lock(shared_->handover_mutex);
    shared_->handover_slot = std::move(model);
  }
  {
    std::lock_guard lock(shared_->vocabulary_mutex);
    shared_->vocabulary_terms = {"Vory", "Deredo"};
  }
  start();
  auto [job, wait] = EngineJob::transcribe({0.0f});
  ASSERT_EQ(engine_submit(*handle_, std::move(job), false), std::nullopt);
  transcript(engine_wait(wait));
  EXPECT_EQ(raw->terms(), (std::vector<std::string>{"Vory", "Deredo"}));
}

TEST(TranscriptFromRun, LanguageRulesAndTrimming) {
  RunTranscript run{"\u00a0 hello world \n", {{"hello", 0, 10}, {"\t", 10, 20}, {" world", 20, 30}}, std::nullopt};
  EngineTranscript en = transcript_from_run(run, ModelId::ParakeetUnifiedEn, EngineTranscript::kSourceClip, 12);
  EXPECT_EQ(en.text, "hello world");
  EXPECT_EQ(en.words.size(), 2u);
  EXPECT_EQ(en.language, "en");
  EXPECT_EQ(en.elapsed_ms, 12u);
  EXPECT_EQ(transcript_from_run(run, ModelId::ParakeetTdtV3, 1, 0).language, std::nullopt);
  run.language = "de";
  EXPECT_EQ(transcript_from_run(run, ModelId::ParakeetUnifiedEn, 1, 0).language, "de");
  EngineTranscript none = EngineTranscript::no_speech();
  EXPECT_EQ(none.source, 3u);
  EXPECT_EQ(none.model, kNoModel);
}

TEST_F(EngineTest, ModelsReadyStates) {
  start();
  EXPECT_EQ(engine_models_ready(*handle_).kind, ModelsState::Kind::Missing);
  const ModelsFolder& folder = shared_->config.models;
  for (ModelId id : {ModelId::SileroVad, ModelId::LangId, ModelId::ParakeetUnifiedEn}) {
    test::write_file(folder.model_path(id), id == ModelId::SileroVad ? "vad" : id == ModelId::LangId ? "langid" : "en");
    models_write_receipt(folder, id);
  }
  EXPECT_EQ(engine_models_ready(*handle_).kind, ModelsState::Kind::Ready);
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.chosen_model = ModelId::ParakeetTdtV3;
  }
  EXPECT_EQ(engine_models_ready(*handle_).kind, ModelsState::Kind::Missing);
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.download_model = 1;
    shared_->status.download_done_bytes = 10;
    shared_->status.download_total_bytes = 20;
  }
  ModelsState downloading = engine_models_ready(*handle_);
  EXPECT_EQ(downloading.kind, ModelsState::Kind::Downloading);
  EXPECT_EQ(downloading.model, 1u);
  EXPECT_EQ(downloading.done_bytes, 10u);
  EXPECT_EQ(downloading.total_bytes, 20u);
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.last_error = "couldn't reach hub: the connection timed out";
  }
  ModelsState failed = engine_models_ready(*handle_);
  EXPECT_EQ(failed.kind, ModelsState::Kind::Failed);
  EXPECT_EQ(failed.error, "couldn't reach hub: the connection timed out");
}

}  // namespace
}  // namespace vory::stt
