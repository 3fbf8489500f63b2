// Live on-device transcription of a channel over the engine with a scripted model: placement on the
// recording's timeline (base, gaps, repeats), chunk order, refusals, and the finish that gives out the
// last words.
#include "live_local.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "stt_test_support.h"
#include "test_recogniser.h"
#include "vory/base/log.h"
#include "vory/testing/eventually.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

// 16-bit audio: `speech_ms` of alternating loud and quiet 20 ms windows, then `quiet_ms` of silence.
std::vector<std::int16_t> talk(std::size_t speech_ms, std::size_t quiet_ms) {
  std::vector<std::int16_t> v;
  const std::size_t windows = speech_ms / 20;
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t i = 0; i < 320; ++i) {
      v.push_back(w % 2 == 1 ? static_cast<std::int16_t>((i % 2 == 0 ? 1 : -1) * (12000 + static_cast<int>(i % 5) * 30))
                             : 0);
    }
  }
  v.insert(v.end(), quiet_ms * 16, 0);
  return v;
}

class LiveLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each chunk is answered by one word naming its length, ending a sentence.
    script_->answer = [](std::span<const float> s) {
      const std::uint64_t ms = s.size() * 1000 / 16000;
      return RunTranscript{
          "seen " + std::to_string(s.size()) + ".", {{"seen" + std::to_string(s.size()) + ".", 0, ms}}, std::nullopt};
    };
  }
  // Installs the model files' receipts (all four models "verified") and a scripted speech model.
  void start(std::size_t background_capacity = kBackgroundQueueCapacity, bool with_model = true) {
    const std::array<std::string, kModelCount> contents{"en", "eu", "vad", "langid"};
    ModelsFolder folder{dir_.path(), test::catalog_for(contents)};
    if (with_model) {
      for (std::size_t i = 0; i < kModelCount; ++i) {
        test::write_file(folder.model_path(static_cast<ModelId>(i)), contents[i]);
        models_write_receipt(folder, static_cast<ModelId>(i));
      }
    }
    EngineConfig config;
    config.models = folder;
    config.background_capacity = background_capacity;
    shared_ = std::make_shared<EngineShared>(std::move(config));
    if (with_model) {
      std::lock_guard lock(shared_->handover_mutex);
      shared_->handover_slot = std::make_unique<test::ScriptedModel>(ModelId::ParakeetUnifiedEn, script_);
    }
    handle_ = EngineHandle::start(shared_);
  }
  // Feeds the audio in 100 ms batches from `position`; gives the lines delivered meanwhile.
  std::vector<TimedText> feed(LiveLocal& live, std::uint64_t position, const std::vector<std::int16_t>& audio) {
    std::vector<TimedText> out;
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      const std::size_t n = std::min<std::size_t>(1600, audio.size() - at);
      auto lines = live.feed(position + at, std::span<const std::int16_t>(audio).subspan(at, n));
      out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
  }
  std::size_t transcribed_samples() {
    std::lock_guard lock(script_->mutex);
    return std::accumulate(script_->run_lengths.begin(), script_->run_lengths.end(), std::size_t{0});
  }

  testing::TempDir dir_;
  std::shared_ptr<test::RecogniserScript> script_ = std::make_shared<test::RecogniserScript>();
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<EngineHandle> handle_;
};

TEST_F(LiveLocalTest, OpensOnlyWhenTheModelsAreReady) {
  start(kBackgroundQueueCapacity, false);
  EXPECT_EQ(LiveLocal::open(handle_, false), nullptr);
}

TEST_F(LiveLocalTest, LinesLandOnTheTimelineAndTheFinishGivesOutTheLastWords) {
  start();
  auto live = LiveLocal::open(handle_, true);
  ASSERT_NE(live, nullptr);
  EXPECT_EQ(live->label(), "them");
  std::vector<std::int16_t> audio;
  for (int i = 0; i < 3; ++i) {
    auto part = talk(4000, 1000);
    audio.insert(audio.end(), part.begin(), part.end());
  }
  auto tail = talk(2000, 0);  // the last words: no pause after them
  audio.insert(audio.end(), tail.begin(), tail.end());
  std::vector<TimedText> lines = feed(*live, 48000, audio);  // the recording is 3 s in
  auto last = live->finish();
  lines.insert(lines.end(), last.begin(), last.end());
  ASSERT_FALSE(lines.empty());
  for (const TimedText& l : lines) EXPECT_GE(l.start_ms, 3000) << l.text;
  // Every sample reached the engine exactly once, the tail included.
  EXPECT_EQ(transcribed_samples(), audio.size());
  EXPECT_EQ(lines.back().end_ms, 3000 + static_cast<std::int64_t>(audio.size() / 16));
  EXPECT_EQ(live->pending_count(), 0u);
}

TEST_F(LiveLocalTest, GapsAreFilledOrCloseTheEpochAndRepeatsAreDropped) {
  start();
  auto live = LiveLocal::open(handle_, false);
  ASSERT_NE(live, nullptr);
  auto join = [](std::vector<std::int16_t> a, const std::vector<std::int16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Every part ends in speech, so every chunk holds some and reaches the engine.
  const auto first = join(talk(4000, 1000), talk(3000, 0));
  std::vector<TimedText> lines = feed(*live, 0, first);
  // A gap of 0.4 s is filled with silence.
  const auto second = talk(3000, 0);
  const std::uint64_t second_at = first.size() + 6400;
  auto more = feed(*live, second_at, second);
  lines.insert(lines.end(), more.begin(), more.end());
  // A gap of 2 s closes the epoch; the next one starts at the new position.
  const auto third = join(talk(4000, 1000), talk(3000, 0));
  const std::uint64_t third_at = second_at + second.size() + 32000;
  more = feed(*live, third_at, third);
  lines.insert(lines.end(), more.begin(), more.end());
  more = live->finish();
  lines.insert(lines.end(), more.begin(), more.end());
  EXPECT_EQ(transcribed_samples(), first.size() + 6400 + second.size() + third.size());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().end_ms, static_cast<std::int64_t>((third_at + third.size()) / 16));
  bool crossed = false;  // some line starts after the gap, on the new epoch's times
  for (const TimedText& l : lines) crossed = crossed || l.start_ms >= static_cast<std::int64_t>(third_at / 16);
  EXPECT_TRUE(crossed);
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].start_ms, lines[i - 1].start_ms);

  // Audio that was already seen entirely is dropped.
  auto fresh = LiveLocal::open(handle_, false);
  const auto once = talk(1000, 0);
  feed(*fresh, 0, once);
  const std::size_t before = transcribed_samples();
  feed(*fresh, 0, once);
  fresh->finish();
  EXPECT_EQ(transcribed_samples() - before, once.size());
}

TEST_F(LiveLocalTest, AFullQueueRefusesTheChunkWhichStillCountsAsAnswered) {
  start(1);
  script_->set_hold(true);
  log::LogCapture logs;
  auto live = LiveLocal::open(handle_, false);
  std::uint64_t at = 0;
  for (int i = 0; i < 8; ++i) {  // chunks of about 10 s: three of them
    const auto part = talk(4000, 1000);
    feed(*live, at, part);
    at += part.size();
    // Once the first chunk runs, the next one fills the queue.
    testing::eventually([&] {
      std::lock_guard lock(script_->mutex);
      return script_->running > 0;
    });
  }
  EXPECT_TRUE(
      logs.contains(log::Level::warn, "vory_stt::live_local", "not transcribed: the speech engine's queue is full"));
  script_->set_hold(false);
  auto lines = live->finish();
  EXPECT_FALSE(lines.empty());
  EXPECT_FALSE(logs.contains(log::Level::warn, "vory_stt::live_local", "failed: the speech engine's queue is full"));
  EXPECT_EQ(live->pending_count(), 0u);
}

TEST_F(LiveLocalTest, WithoutTheSpeechModelEveryChunkIsRefusedAndNothingReachesTheEngine) {
  start();
  auto live = LiveLocal::open(handle_, true);
  ASSERT_NE(live, nullptr);
  // The model file goes away and nothing is loaded yet.
  std::filesystem::remove(shared_->config.models.model_path(ModelId::ParakeetUnifiedEn));
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.loaded_model = kNoModel;
  }
  {
    std::lock_guard lock(shared_->handover_mutex);
    shared_->handover_slot.reset();
  }
  log::LogCapture logs;
  auto lines = feed(*live, 0, talk(4000, 1000));
  auto last = live->finish();
  EXPECT_TRUE(
      logs.contains(log::Level::warn, "vory_stt::live_local",
                    "vory-stt: live[them] chunk 0 not transcribed: the ParakeetUnifiedEn model is not downloaded yet"));
  EXPECT_TRUE(logs.contains(log::Level::warn, "vory_stt::live_local",
                            "vory-stt: live[them] chunk 0 failed: the ParakeetUnifiedEn model is not downloaded yet"));
  EXPECT_EQ(script_->runs, 0);
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(last.empty());
}

}  // namespace
}  // namespace vory::stt
