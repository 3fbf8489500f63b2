// Dictation on the engine thread with a scripted streaming model: the quiet gate, the checked finish
// and its watchdog on the manual clock, the stream loop (deferred jobs, idle close), and the finishing of
// requests (presence, model check, trimming to the speech, the level-gate fallback).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "dictation.h"
#include "engine.h"
#include "engine_checks.h"
#include "engine_stream.h"
#include "stt_test_support.h"
#include "test_recogniser.h"
#include "vory/base/log.h"
#include "vory/testing/eventually.h"
#include "vory/testing/temp_dir.h"

namespace vory::stt {
namespace {

// What the scripted stream saw and how it answers.
struct StreamScript {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::size_t> feeds;  // sample counts, in order
  std::size_t fed = 0;
  // Atomic as well as counted under the mutex: the test polls them while the engine thread counts.
  std::atomic<int> opened = 0, closed = 0, finalized = 0;
  bool hang_finalize = false;  // finalize waits until the session's abort flag is set
  std::optional<std::string> finalize_error;
  RunTranscript result{"the stream text", {{"the", 0, 100}, {"text", 100, 300}}, std::nullopt, 4};
  std::vector<std::string> log;  // what ran, in order

  void note(std::string what) {
    std::lock_guard lock(mutex);
    log.push_back(std::move(what));
    cv.notify_all();
  }
};

class ScriptedStream final : public SpeechStream {
 public:
  ScriptedStream(std::shared_ptr<StreamScript> s, AbortFlag abort) : s_(std::move(s)), abort_(std::move(abort)) {}
  ~ScriptedStream() override {
    std::lock_guard lock(s_->mutex);
    ++s_->closed;
  }
  std::optional<std::string> feed(std::span<const float> samples) override {
    std::lock_guard lock(s_->mutex);
    s_->feeds.push_back(samples.size());
    s_->fed += samples.size();
    return std::nullopt;
  }
  std::optional<std::string> finalize() override {
    std::unique_lock lock(s_->mutex);
    ++s_->finalized;
    s_->cv.notify_all();
    if (s_->hang_finalize) {
      while (!abort_->load()) s_->cv.wait_for(lock, std::chrono::milliseconds(1));
      return "operation aborted: stream finalize: aborted by callback (status 13)";
    }
    return s_->finalize_error;
  }
  std::string live_text() override {
    std::lock_guard lock(s_->mutex);
    return "heard " + std::to_string(s_->fed);
  }
  RunTranscript result() override {
    std::lock_guard lock(s_->mutex);
    return s_->result;
  }

 private:
  std::shared_ptr<StreamScript> s_;
  AbortFlag abort_;
};

class StreamingModel final : public SpeechModel {
 public:
  explicit StreamingModel(std::shared_ptr<StreamScript> s) : s_(std::move(s)) {}
  ModelId id() const override { return ModelId::ParakeetUnifiedEn; }
  bool stream_capable() const override { return true; }
  void set_vocabulary(std::vector<std::string>, std::vector<VocabularyAlias>) override {}
  RunTranscript run(std::span<const float> samples, const AbortFlag&, RunUse) override {
    s_->note("clip " + std::to_string(samples.size()));
    return {"clip " + std::to_string(samples.size()), {{"clip", 0, 100}}, std::nullopt, 3};
  }
  std::unique_ptr<SpeechStream> begin_stream(const AbortFlag& abort) override {
    {
      std::lock_guard lock(s_->mutex);
      ++s_->opened;
    }
    s_->note("stream");
    return std::make_unique<ScriptedStream>(s_, abort);
  }

 private:
  std::shared_ptr<StreamScript> s_;
};

// A gate fed by a stream that only records.
struct GateRig {
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
  AbortFlag abort = make_abort_flag();
  ScriptedStream stream{script, abort};
  StreamGate gate;
};

std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0f); }
std::vector<float> loud(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = (i % 2 == 0 ? 0.4f : -0.4f) * (1.0f + 0.001f * static_cast<float>(i % 7));
  return v;
}
// `k` loud windows, each after a quiet one (the floor falls back between them), then `tail` loud samples.
std::vector<float> loud_windows(std::size_t k, std::size_t tail = 0) {
  std::vector<float> v;
  for (std::size_t i = 0; i < k; ++i) {
    auto q = zeros(320), l = loud(320);
    v.insert(v.end(), q.begin(), q.end());
    v.insert(v.end(), l.begin(), l.end());
  }
  auto t = loud(tail);
  v.insert(v.end(), t.begin(), t.end());
  return v;
}

TEST(StreamGate, LongQuietIsHeldBackAndOnlyItsLast300msFedBeforeSpeech) {
  GateRig r;
  stream_gate_feed(r.gate, r.stream, zeros(48000));  // 3 s of quiet: 125 windows fed, 25 held
  EXPECT_EQ(r.script->fed, 40000u);
  EXPECT_EQ(r.gate.pre_roll.size(), 4800u);
  EXPECT_EQ(r.gate.cut, 3200u);
  EXPECT_FALSE(r.gate.heard);
  stream_gate_feed(r.gate, r.stream, loud(3200));
  EXPECT_EQ(r.script->fed, 40000u + 4800u + 3200u);  // the held-back 300 ms come first
  EXPECT_EQ(r.gate.cut, 3200u);
  EXPECT_TRUE(r.gate.heard);
  EXPECT_EQ(r.gate.quiet_run, 0u);
  ASSERT_FALSE(r.gate.speech_marks.empty());
  EXPECT_EQ(r.gate.speech_marks.front(), 40000u + 4800u + 320u);
  EXPECT_EQ(r.gate.fed, r.script->fed);
}

TEST(StreamGate, FinishReasons) {
  ManualClock clock;
  {
    GateRig r;  // quiet throughout: the held-back tail and the cut make 500 ms
    stream_gate_feed(r.gate, r.stream, zeros(48000));
    StreamFinish f = stream_finish_checked(r.gate, r.stream, r.abort, std::chrono::milliseconds(1500), clock);
    EXPECT_FALSE(f.transcript.has_value());
    EXPECT_EQ(f.reason, "the stream heard only quiet audio and 500 ms was cut");
    EXPECT_EQ(r.script->finalized, 0);
  }
  for (std::size_t marks : {15u, 14u}) {
    GateRig r;
    r.gate.heard = true;
    r.script->result = {"the end", {{"the", 0, 1000}, {"end", 1000, 2000}, {"...", 2000, 2900}}, std::nullopt, 4};
    for (std::size_t i = 0; i < marks; ++i) r.gate.speech_marks.push_back(38400 + 1 + i * 320);
    r.gate.speech_marks.push_back(1000);  // before the text's end: never counts
    StreamFinish f = stream_finish_checked(r.gate, r.stream, r.abort, std::chrono::milliseconds(1500), clock);
    if (marks == 15) {
      EXPECT_EQ(f.reason, "the text ends at 2000 ms but 300 ms of speech follows");
    } else {
      ASSERT_TRUE(f.transcript.has_value()) << f.reason;
      EXPECT_EQ(f.transcript->text, "the end");
    }
  }
  {
    GateRig r;
    r.gate.heard = true;
    r.script->result.text = "  ";
    EXPECT_EQ(stream_finish_checked(r.gate, r.stream, r.abort, std::chrono::milliseconds(1500), clock).reason,
              "the stream produced no text");
  }
  {
    GateRig r;
    r.script->finalize_error = "backend error: stream finalize: backend error (status 8)";
    EXPECT_EQ(stream_finish_checked(r.gate, r.stream, r.abort, std::chrono::milliseconds(1500), clock).reason,
              "backend error: stream finalize: backend error (status 8)");
  }
}

TEST(StreamGate, TheWatchdogAbortsAFinishThatRunsPastItsLimit) {
  ManualClock clock;
  GateRig r;
  r.gate.heard = true;
  r.script->hang_finalize = true;
  std::thread advancer([&] {
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance(std::chrono::milliseconds(1499));
    EXPECT_FALSE(r.abort->load());
    clock.advance(std::chrono::milliseconds(1));
  });
  StreamFinish f = stream_finish_checked(r.gate, r.stream, r.abort, std::chrono::milliseconds(1500), clock);
  advancer.join();
  EXPECT_EQ(f.reason, "the finish ran past 1500 ms");
}

TEST(LevelGate, CountsLoudWindowsAndIgnoresAPartialOne) {
  EXPECT_EQ(level_gate_loud_windows({}), 0u);
  EXPECT_EQ(level_gate_loud_windows(loud_windows(7)), 7u);
  EXPECT_EQ(level_gate_loud_windows(loud_windows(8)), 8u);
  EXPECT_EQ(level_gate_loud_windows(loud_windows(7, 319)), 7u);  // the trailing 319 samples are never measured
  std::vector<float> dc(3200, 0.25f);                            // no variance: -180 dB, never loud
  EXPECT_EQ(level_gate_loud_windows(dc), 0u);
}

class DictationTest : public ::testing::Test {
 protected:
  DictationTest() {
    EngineConfig config;
    config.models = ModelsFolder{dir_.path(), test::catalog_for({"en", "eu", "vad", "langid"})};
    config.clock = &clock_;
    shared_ = std::make_shared<EngineShared>(std::move(config));
  }
  ~DictationTest() override {
    // The shutdown waits on the manual clock: keep it moving until the engine has stopped.
    std::atomic<bool> stopped{false};
    std::thread ticker([&] {
      while (!stopped.load()) {
        clock_.advance(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    handle_.reset();
    stopped.store(true);
    ticker.join();
  }
  void streaming_model() {
    {
      std::lock_guard lock(shared_->handover_mutex);
      shared_->handover_slot = std::make_unique<StreamingModel>(script_);
    }
    handle_ = EngineHandle::start(shared_);
    // The engine installs the model before it waits; stream_capable then says so.
    testing::eventually([&] { return shared_->stream_capable.load(); });
    ASSERT_TRUE(shared_->stream_capable.load());
  }
  void scripted_clip_model() {
    {
      std::lock_guard lock(shared_->handover_mutex);
      shared_->handover_slot = std::make_unique<test::ScriptedModel>(ModelId::ParakeetUnifiedEn, clip_script_);
    }
    handle_ = EngineHandle::start(shared_);
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(shared_->status_mutex);
      return shared_->status.loaded_model == 0;
    })) << "the engine did not install the model";
  }
  test::CountingVad* install_vad() {
    auto vad = std::make_unique<test::CountingVad>();
    auto* raw = vad.get();
    std::lock_guard lock(shared_->vad_mutex);
    shared_->vad_slot = std::move(vad);
    return raw;
  }
  static EngineTranscript transcript(EngineOutcome outcome) {
    if (auto* e = std::get_if<SttError>(&outcome)) {
      ADD_FAILURE() << "error: " << e->message();
      return {};
    }
    return std::get<EngineTranscript>(std::move(outcome));
  }

  testing::TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<StreamScript> script_ = std::make_shared<StreamScript>();
  std::shared_ptr<test::RecogniserScript> clip_script_ = std::make_shared<test::RecogniserScript>();
  std::shared_ptr<EngineShared> shared_;
  std::shared_ptr<EngineHandle> handle_;
};

TEST_F(DictationTest, AStreamIsFedWhileTheUserSpeaksAndAnswersTheFinish) {
  streaming_model();
  DictationRequest request(handle_);
  ASSERT_TRUE(request.has_stream());
  request.push(loud(8000));
  // The live text follows the feeds.
  testing::eventually([&] { return request.partial_text()->read() == "heard 8000"; });
  EXPECT_EQ(request.partial_text()->read(), "heard 8000");
  std::vector<float> tail = loud(8000);
  request.push(tail);
  EngineTranscript t = transcript(engine_dictation_session(request, Presence::Speech));
  EXPECT_EQ(t.source, EngineTranscript::kSourceStream);
  EXPECT_EQ(t.text, "the stream text");
  EXPECT_EQ(script_->fed, 16000u);  // the finish brought nothing new
  EXPECT_EQ(script_->closed, 1);
}

TEST_F(DictationTest, AFinishWithoutFeedsFeedsTheWholeClip) {
  streaming_model();
  auto [finish, wait] = EngineJob::stream_finish(loud(16000), 7);
  ASSERT_FALSE(engine_submit(*handle_, EngineJob::stream_begin(std::make_shared<PartialText>(), 7), true));
  ASSERT_FALSE(engine_submit(*handle_, std::move(finish), true));
  EngineTranscript t = transcript(engine_wait(wait));
  EXPECT_EQ(t.source, EngineTranscript::kSourceStream);
  EXPECT_EQ(script_->fed, 16000u);
}

TEST_F(DictationTest, JobsForOthersWaitUntilTheStreamCloses) {
  streaming_model();
  ASSERT_FALSE(engine_submit(*handle_, EngineJob::stream_begin(std::make_shared<PartialText>(), 1), true));
  auto [clip, clip_wait] = EngineJob::transcribe(loud(320));
  ASSERT_FALSE(engine_submit(*handle_, std::move(clip), true));
  ASSERT_FALSE(engine_submit(*handle_, EngineJob::stream_feed(loud(640), 2), false));  // another stream's: dropped
  auto [other_finish, other_wait] = EngineJob::stream_finish(loud(960), 2);
  ASSERT_FALSE(engine_submit(*handle_, std::move(other_finish), true));
  auto [finish, wait] = EngineJob::stream_finish(loud(3200), 1);
  ASSERT_FALSE(engine_submit(*handle_, std::move(finish), true));
  EXPECT_EQ(transcript(engine_wait(wait)).source, EngineTranscript::kSourceStream);
  EXPECT_EQ(transcript(engine_wait(clip_wait)).text, "clip 320");
  EngineTranscript other = transcript(engine_wait(other_wait));
  EXPECT_EQ(other.source, EngineTranscript::kSourceClip);  // its stream never opened
  std::lock_guard lock(script_->mutex);
  EXPECT_EQ(script_->log, (std::vector<std::string>{"stream", "clip 320", "clip 960"}));
  EXPECT_EQ(script_->fed, 3200u);
}

TEST_F(DictationTest, AStreamWithoutJobsFor120sIsClosed) {
  streaming_model();
  log::LogCapture logs;
  ASSERT_FALSE(engine_submit(*handle_, EngineJob::stream_begin(std::make_shared<PartialText>(), 5), true));
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  testing::eventually([&] { return script_->opened != 0; });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(std::chrono::seconds(120));
  ASSERT_TRUE(
      logs.wait_for(log::Level::warn, "vory_stt::engine", "vory-stt: stream 5 heard nothing for 120 s; closing it"));
  auto [finish, wait] = EngineJob::stream_finish(loud(1600), 5);
  ASSERT_FALSE(engine_submit(*handle_, std::move(finish), true));
  EngineTranscript t = transcript(engine_wait(wait));
  EXPECT_EQ(t.source, EngineTranscript::kSourceClip);
  EXPECT_EQ(script_->closed, 1);
}

TEST_F(DictationTest, AFinishPastItsLimitFallsBackToTheWholeClip) {
  streaming_model();
  script_->hang_finalize = true;
  log::LogCapture logs;
  ASSERT_FALSE(engine_submit(*handle_, EngineJob::stream_begin(std::make_shared<PartialText>(), 3), true));
  auto [finish, wait] = EngineJob::stream_finish(loud(16000), 3);
  ASSERT_FALSE(engine_submit(*handle_, std::move(finish), true));
  {
    std::unique_lock lock(script_->mutex);
    ASSERT_TRUE(script_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return script_->finalized == 1; }));
  }
  ASSERT_TRUE(clock_.wait_for_sleepers(1));  // the watchdog (the engine thread is busy finishing)
  clock_.advance(std::chrono::milliseconds(1500));
  EngineTranscript t = transcript(engine_wait(wait));
  EXPECT_EQ(t.source, EngineTranscript::kSourceClipAfterStream);
  EXPECT_EQ(t.text, "clip 16000");
  EXPECT_TRUE(logs.contains(log::Level::info, "vory_stt::engine",
                            "vory-stt: stream unusable (the finish ran past 1500 ms); transcribing the whole clip"));
}

TEST_F(DictationTest, ShutdownClosesAnOpenStreamAndAnswersWhatWaits) {
  streaming_model();
  ASSERT_FALSE(engine_submit(*handle_, EngineJob::stream_begin(std::make_shared<PartialText>(), 9), true));
  testing::eventually([&] { return script_->opened != 0; });
  ASSERT_EQ(script_->opened, 1);
  std::atomic<bool> stopped{false};
  std::thread ticker([&] {
    while (!stopped.load()) {
      clock_.advance(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  engine_shutdown(*handle_);
  stopped.store(true);
  ticker.join();
  EXPECT_EQ(script_->closed, 1);
  auto [finish, wait] = EngineJob::stream_finish(loud(320), 9);
  auto refused = engine_submit(*handle_, std::move(finish), true);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), SttError::Kind::Stopped);  // at once, not a wait for ever
}

TEST_F(DictationTest, NoSpeechReleasesTheStreamAndQueuesNothingElse) {
  streaming_model();
  auto* vad = install_vad();  // answers no segments: silence
  DictationRequest quiet(handle_);
  quiet.push(loud(16000));
  EngineTranscript t = transcript(engine_dictation_session(quiet, Presence::Unchecked));
  EXPECT_EQ(t.source, EngineTranscript::kSourceNoSpeech);
  EXPECT_EQ(t.model, kNoModel);
  EXPECT_EQ(vad->runs, 1);
  DictationRequest known(handle_);
  EXPECT_EQ(transcript(engine_dictation_session(known, Presence::NoSpeech)).source, EngineTranscript::kSourceNoSpeech);
  testing::eventually([&] { return script_->closed >= 2; });
  EXPECT_EQ(script_->opened, 2);
  EXPECT_EQ(script_->closed, 2);
  EXPECT_EQ(script_->finalized, 0);
  std::lock_guard lock(script_->mutex);
  EXPECT_EQ(script_->log, (std::vector<std::string>{"stream", "stream"}));  // no clip run
}

TEST_F(DictationTest, ClipsAreTrimmedToTheirSpeech) {
  scripted_clip_model();
  auto* vad = install_vad();
  struct Case {
    std::vector<SpeechSegment> segments;
    std::size_t n;
    std::size_t kept;
    std::uint64_t offset_ms;
  };
  const Case cases[] = {
      {{{3000, 159000}}, 160000, 160000, 0},                              // margins already there: no trim
      {{{48000, 64000}}, 160000, 68800 - 44800, 2800},                    // 200 ms before, 300 ms after
      {{{100000, 120000}, {16000, 20000}}, 200000, 124800 - 12800, 800},  // one clip over both
      {{{-5, 198000}}, 200000, 200000, 0},                                // a negative start counts as 0
  };
  for (const Case& c : cases) {
    vad->answer = [&](std::span<const float>) { return c.segments; };
    DictationRequest r(handle_);
    r.push(std::vector<float>(c.n, 0.01f));
    EngineTranscript t = transcript(engine_dictation_session(r, Presence::Speech));
    ASSERT_FALSE(clip_script_->run_lengths.empty());
    EXPECT_EQ(clip_script_->run_lengths.back(), c.kept);
    ASSERT_FALSE(t.words.empty());
    EXPECT_EQ(t.words.front().start_ms, c.offset_ms);  // word times count from the untrimmed clip
  }
}

TEST_F(DictationTest, WithoutAVoiceActivityModelTheLevelGateDecides) {
  scripted_clip_model();
  for (std::size_t k : {7u, 8u}) {
    DictationRequest r(handle_);
    r.push(loud_windows(k));
    EngineTranscript t = transcript(engine_dictation_session(r, Presence::Speech));
    EXPECT_EQ(t.source, k == 8 ? EngineTranscript::kSourceClip : EngineTranscript::kSourceNoSpeech) << k;
  }
  EXPECT_EQ(clip_script_->runs, 1);
}

TEST_F(DictationTest, NoModelAndNothingVerifiedIsModelMissingBeforeAnyVoiceActivityRun) {
  handle_ = EngineHandle::start(shared_);
  auto* vad = install_vad();
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->status.chosen_model = ModelId::ParakeetTdtV3;
  }
  DictationRequest r(handle_);
  r.push(loud(16000));
  EngineOutcome outcome = engine_dictation_session(r, Presence::Speech);
  ASSERT_TRUE(std::holds_alternative<SttError>(outcome));
  EXPECT_EQ(std::get<SttError>(outcome).message(), "the ParakeetTdtV3 model is not downloaded yet");
  EXPECT_EQ(vad->runs, 0);
}

TEST_F(DictationTest, SpeechDetectionFallsBackWhenTheVoiceActivityModelFails) {
  handle_ = EngineHandle::start(shared_);
  auto* vad = install_vad();
  vad->fail = true;
  log::LogCapture logs;
  EXPECT_TRUE(engine_detect_speech(*shared_, loud_windows(8)));
  EXPECT_FALSE(engine_detect_speech(*shared_, loud_windows(7)));
  EXPECT_TRUE(logs.contains(log::Level::warn, "vory_stt::engine",
                            "vory-stt: speech detection failed: speech model error: model busy: "));
}

}  // namespace
}  // namespace vory::stt
