// One dictation on a runtime on the manual clock: the microphone feed (resampling across a change of
// device rate, the voice threshold from the noise floor), a microphone that cannot be opened, the wait
// for the program's own window and the wait for the cloud result.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <mutex>

#include "dictation/controller.h"
#include "dictation/session.h"
#include "fixture.h"
#include "vory/base/log.h"
#include "vory/platform/fake_audio.h"
#include "vory/testing/eventually.h"

namespace vory::core {
namespace {

using namespace std::chrono_literals;

class ScriptedJob final : public LocalDictationJob {
 public:
  explicit ScriptedJob(std::string text) : text_(std::move(text)) {}
  void push(std::span<const float>) override {}
  JobResult finish() override { return {true, text_}; }

 private:
  std::string text_;
};

class ReadySpeech final : public LocalSpeechProvider {
 public:
  bool ready() override { return true; }
  std::optional<ModelState> model_state() override { return ModelState{"ready", std::nullopt}; }
  std::unique_ptr<LocalDictationJob> start_job() override { return std::make_unique<ScriptedJob>("hello"); }
  bool detect_speech(std::span<const float>) override { return true; }
  std::optional<std::string> identify_language(std::span<const float>, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::uint64_t model_bytes() override { return 0; }
  bool supports_language(std::string_view) override { return true; }
};

class OwnWindowInserter final : public DictationInserter {
 public:
  DictationOutcome paste(const std::string& text) override {
    std::lock_guard lock(mutex);
    pasted.push_back(text);
    return DictationOutcome::unconfirmed;
  }
  std::optional<std::string> frontmost_name() override { return "vory"; }
  bool frontmost_is_self() override { return self; }
  std::vector<std::string> pastes() {
    std::lock_guard lock(mutex);
    return pasted;
  }
  std::mutex mutex;
  std::vector<std::string> pasted;
  bool self = true;
};

struct DictationSession : test::RuntimeFixture, ::testing::Test {
  void SetUp() override { rt = open(); }
  std::shared_ptr<DictationController> controller_with(DictationOptions options) {
    if (!options.inserter) options.inserter = inserter;
    return DictationController::create(rt, std::move(options));
  }
  // A capture that passes the level gate (no local model is ready), heard by `job` or the cloud handle.
  static DictationCapture voiced(std::unique_ptr<LocalDictationJob> job, std::optional<CloudDictationHandle> cloud) {
    DictationCapture cap;
    cap.voiced_ms = 1'000;
    cap.local_job = std::move(job);
    cap.cloud = std::move(cloud);
    cap.cleanup = false;
    return cap;
  }
  // Feeds `ms` of a constant level at `rate` Hz, mono, in 100 ms blocks.
  static void feed(DictationController& c, float level, std::uint32_t rate, int ms = 100) {
    const std::vector<float> block(rate / 10, level);
    for (int t = 0; t < ms; t += 100) c.mic_sink(block, rate, 1);
  }
  bool finished() { return rt->status().dictation.state == "idle" && rt->status().dictation.last_outcome; }

  std::shared_ptr<Runtime> rt;
  std::shared_ptr<OwnWindowInserter> inserter = std::make_shared<OwnWindowInserter>();
};

// A device that changes its rate mid-dictation: both resamplers start over at the new rate, so each
// second of audio still gives 16000 samples to the engines and 24000 to the cloud.
TEST_F(DictationSession, TheFeedResamplesAcrossAChangeOfDeviceRate) {
  auto controller = controller_with({});
  auto [audio_tx, audio_rx] = unbounded_channel<std::vector<std::int16_t>>();
  controller->with_capture([&](std::optional<DictationCapture>& cap) {
    cap.emplace();
    cap->cloud.emplace();
    cap->cloud->audio.emplace(std::move(audio_tx));
    return 0;
  });
  feed(*controller, 0.2f, 48'000, 500);
  feed(*controller, 0.2f, 16'000, 500);
  feed(*controller, 0.2f, 44'100, 500);
  const std::size_t heard =
      controller->with_capture([](std::optional<DictationCapture>& cap) { return cap->samples.size(); });
  std::size_t sent = 0;
  while (std::optional<std::vector<std::int16_t>> block = audio_rx.try_recv()) sent += block->size();
  EXPECT_NEAR(static_cast<double>(heard), 24'000.0, 240.0);
  EXPECT_NEAR(static_cast<double>(sent), 36'000.0, 360.0);
}

// The quietest block of the first 300 ms is the noise floor; a later block counts as voice when its
// level is above four times the floor, kept between 0.003 and 0.01.
TEST_F(DictationSession, TheVoiceThresholdFollowsTheNoiseFloor) {
  struct Case {
    float floor;
    float level;
    bool voiced;
  };
  const Case cases[] = {
      {0.0005f, 0.0032f, true}, {0.0005f, 0.0028f, false},  // 4 x floor below 0.003: 0.003
      {0.001f, 0.0042f, true},  {0.001f, 0.0038f, false},   // 0.004
      {0.004f, 0.0105f, true},  {0.004f, 0.0095f, false},   // 4 x floor above 0.01: 0.01
  };
  auto controller = controller_with({});
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "floor " << c.floor << ", level " << c.level);
    controller->with_capture([](std::optional<DictationCapture>& cap) { return &cap.emplace(); });
    feed(*controller, 0.05f, 48'000);  // the floor is the quietest block of the calibration
    feed(*controller, c.floor, 48'000, 200);
    feed(*controller, c.floor / 10, 48'000);  // after 300 ms: neither a new floor nor voice
    const auto [floor, before] = controller->with_capture([](std::optional<DictationCapture>& cap) {
      return std::pair(cap->noise_floor.value_or(-1.0f), cap->voiced_ms);
    });
    EXPECT_FLOAT_EQ(floor, c.floor);
    feed(*controller, c.level, 48'000);
    const std::uint64_t after =
        controller->with_capture([](std::optional<DictationCapture>& cap) { return cap->voiced_ms; });
    EXPECT_EQ(after - before, c.voiced ? 100u : 0u);
  }
}

TEST_F(DictationSession, AMicrophoneThatCannotOpenEndsTheDictationWithItsSentence) {
  using Kind = platform::AudioDeviceError::Kind;
  const std::pair<Kind, std::string> cases[] = {
      {Kind::access_denied, "Vory needs microphone access for dictation."},
      {Kind::device_not_available, "Microphone: os error: build input stream: unplugged"},
  };
  for (const auto& [kind, sentence] : cases) {
    SCOPED_TRACE(sentence);
    auto host = std::make_shared<platform::fake::FakeAudioHost>();
    platform::fake::FakeMic mic;
    mic.name = "mic";
    mic.config = platform::InputConfig{48'000, 1, platform::SampleFormat::F32};
    mic.build_error = platform::AudioDeviceError(kind, "unplugged");
    host->set_mic(mic);
    DictationOptions options;
    options.provider = std::make_shared<ReadySpeech>();
    options.audio_host = host;
    auto controller = controller_with(options);
    dictation_choose_route(*controller, DictationMode::Hold, true);
    EXPECT_EQ(rt->status().error, sentence);
    EXPECT_EQ(rt->status().dictation.state, "idle");
    EXPECT_FALSE(controller->capture_in_flight());
    EXPECT_FALSE(controller->mic_open());
    EXPECT_FALSE(rt->dictation_capturing().load());
  }
}

// With the program's own window in front the text goes to the front end, which has 600 ms to say it
// inserted it; a "no" or no answer leads to the paste.
TEST_F(DictationSession, TheOwnWindowIsAskedFirstAndThePasteFollowsANoOrNoAnswer) {
  auto controller = controller_with({});
  BroadcastReceiver<RuntimeEvent> events = rt->events().subscribe();
  auto asked = [&] {
    while (std::optional<BroadcastResult<RuntimeEvent>> e = events.try_recv()) {
      if (e->has_value() && std::holds_alternative<DictationTextEvent>(*e->value))
        return std::get<DictationTextEvent>(*e->value).text == "Hello";
    }
    return false;
  };
  struct Case {
    const char* name;
    std::optional<bool> answer;  // given just before the limit
    const char* outcome;
    bool pasted;
  };
  const Case cases[] = {
      {"inserted", true, "pasted", false},
      {"refused", false, "unconfirmed", true},
      {"no answer", std::nullopt, "unconfirmed", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inserter->pasted.clear();
    rt->update_status_if_changed([](RuntimeStatus& s) {
      s.dictation.last_outcome.reset();
      return true;
    });
    spawn_detached(async.executor(),
                   dictation_session_run(voiced(std::make_unique<ScriptedJob>("hello"), std::nullopt), controller));
    ASSERT_TRUE(vory::testing::eventually(asked));
    const MonoTime asked_at = clock.mono_now();
    if (c.answer) {
      clock.advance(kOwnWindowWait - 1ms);
      EXPECT_TRUE(rt->pending_insert_answer(*c.answer));
    }
    // With an answer, time stands still until it is taken, so the limit cannot overtake it.
    ASSERT_TRUE(c.answer ? vory::testing::eventually([&] { return finished(); })
                         : vory::testing::eventually(
                               clock, 50ms, [&] { return finished(); }, 5s));
    EXPECT_EQ(rt->status().dictation.last_outcome, c.outcome);
    EXPECT_EQ(inserter->pastes(), c.pasted ? std::vector<std::string>{"Hello"} : std::vector<std::string>{});
    if (!c.answer) {
      EXPECT_GE(clock.mono_now() - asked_at, kOwnWindowWait);
    }
  }
}

// The cloud result is waited for 14 s after the key goes up: a result just inside the limit is used,
// none fails the dictation at the limit, and a stream that ended without one fails it at once.
TEST_F(DictationSession, TheCloudResultIsAwaitedFourteenSeconds) {
  inserter->self = false;
  auto controller = controller_with({});
  log::LogCapture logs;
  enum class Stream { answers_in_time, silent, ended };
  for (const Stream s : {Stream::answers_in_time, Stream::silent, Stream::ended}) {
    SCOPED_TRACE(s == Stream::answers_in_time ? "answers in time" : s == Stream::silent ? "silent" : "ended");
    rt->set_error(std::nullopt);
    rt->update_status_if_changed([](RuntimeStatus& st) {
      st.dictation.last_outcome.reset();
      return true;
    });
    auto [result_tx, result_rx] = oneshot<CloudOutcome>();
    std::optional<OneshotSender<CloudOutcome>> result(std::move(result_tx));
    CloudDictationHandle handle;
    handle.result.emplace(std::move(result_rx));
    const MonoTime key_up = clock.mono_now();
    spawn_detached(async.executor(), dictation_session_run(voiced(nullptr, std::move(handle)), controller));
    ASSERT_TRUE(vory::testing::eventually([&] { return rt->status().dictation.state == "transcribing"; }));
    if (s == Stream::answers_in_time) {
      clock.advance(kCloudResultLimit - 1ms);
      result->send(CloudResult{"from the cloud", std::nullopt});
    } else if (s == Stream::ended) {
      result.reset();
    }
    ASSERT_TRUE(s != Stream::silent ? vory::testing::eventually([&] { return finished(); })
                                    : vory::testing::eventually(
                                          clock, 500ms, [&] { return finished(); }, 30s));
    if (s == Stream::answers_in_time) {
      EXPECT_EQ(rt->status().dictation.last_outcome, "unconfirmed");
      EXPECT_EQ(inserter->pastes().back(), "From the cloud");
      continue;
    }
    EXPECT_EQ(rt->status().dictation.last_outcome, "error");
    EXPECT_EQ(rt->status().error, "Dictation didn't come through. Try again.");
    if (s == Stream::silent) {
      EXPECT_GE(clock.mono_now() - key_up, kCloudResultLimit);
      EXPECT_TRUE(
          logs.contains(log::Level::warn, kDictationLogTarget, "dictation cloud failed: cloud stream timed out"));
    } else {
      EXPECT_LT(clock.mono_now() - key_up, kCloudResultLimit);
      EXPECT_TRUE(
          logs.contains(log::Level::warn, kDictationLogTarget, "dictation cloud failed: cloud stream task ended"));
    }
  }
}

}  // namespace
}  // namespace vory::core
