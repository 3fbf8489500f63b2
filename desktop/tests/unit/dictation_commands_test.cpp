// Dictation from the desktop side: the commands, the input state's toggle and hands-free card, the
// hotkey configuration, and one dictation from the microphone to the inserter on the local route.

#include "commands/dictation_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "daylog/daylog.h"
#include "dictation/records.h"
#include "dictation/session.h"
#include "dispatch/command_table.h"
#include "input/input_setup.h"
#include "input/speech_provider.h"
#include "core_fixture.h"
#include "vory/platform/fake_audio.h"
#include "vory/platform/fake_keyboard.h"
#include "vory/testing/eventually.h"
#include "vory/testing/sqlite_faults.h"
#include "store/history.h"
#include "settings/prefs.h"
#include "search/search.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "clipboard.h"
#include "layers.h"
#include "vory/platform/fake_clipboard.h"

namespace vory::desktop {
namespace {

using namespace std::chrono_literals;

using testing::error_of;

class ScriptedSpeech final : public core::LocalSpeechProvider {
 public:
  class Job final : public core::LocalDictationJob {
   public:
    explicit Job(ScriptedSpeech& s) : s_(s) {}
    void push(std::span<const float> samples) override { pushed += samples.size(); }
    core::JobResult finish() override { return {s_.ok, s_.text}; }
    std::size_t pushed = 0;

   private:
    ScriptedSpeech& s_;
  };
  bool ready() override { return true; }
  std::optional<core::ModelState> model_state() override { return core::ModelState{"ready", std::nullopt}; }
  std::unique_ptr<core::LocalDictationJob> start_job() override { return std::make_unique<Job>(*this); }
  bool detect_speech(std::span<const float> samples) override {
    checked = samples.size();
    return true;
  }
  std::optional<std::string> identify_language(std::span<const float>, const std::vector<std::string>&) override {
    return std::nullopt;
  }
  std::uint64_t model_bytes() override { return 42; }
  bool supports_language(std::string_view) override { return true; }
  bool ok = true;
  std::string text;
  std::atomic<std::size_t> checked{0};  // samples the last speech check was given
};

class RecordingInserter final : public core::DictationInserter {
 public:
  core::DictationOutcome paste(const std::string& text) override {
    std::lock_guard lock(mutex);
    pasted.push_back(text);
    return outcome;
  }
  std::optional<std::string> frontmost_name() override {
    std::lock_guard lock(mutex);
    return front;
  }
  bool frontmost_is_self() override { return false; }
  std::mutex mutex;
  std::optional<std::string> front = "gedit";
  std::vector<std::string> pasted;
  core::DictationOutcome outcome = core::DictationOutcome::unconfirmed;
};

class Dictation : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = fixture_.manage(harness_.shell());
    platform::fake::FakeMic mic;
    mic.name = "mic";
    mic.config = platform::InputConfig{48'000, 1, platform::SampleFormat::F32};
    host_->set_mic(mic);
  }
  // The input state over scripted speech, inserter and microphone (no keyboard hook).
  std::shared_ptr<InputState> setup_input(bool with_speech = true, InputKeyboard keyboard = {}) {
    core::DictationOptions options;
    if (with_speech) options.provider = speech_;
    options.inserter = inserter_;
    options.audio_host = host_;
    auto controller = core::DictationController::create(core_->runtime_handle(), options);
    auto state = std::make_shared<InputState>(controller, std::move(keyboard), 120'000);
    harness_.shell().manage(state);
    harness_.shell().manage<DictationControl>(state);
    return state;
  }
  // 100 ms of a tone at the level of speech.
  void speak(int blocks) {
    std::vector<float> tone(4800);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    for (int b = 0; b < blocks; ++b) host_->deliver({platform::SampleFormat::F32, tone.data(), tone.size()});
  }
  core::RuntimeStatus status() { return core_->runtime().status(); }

  ManualClock manual_clock_;  // the Core's clock where a test hands it over (before the Core is made)
  testing::DispatchHarness harness_{command_table()->rows()};
  testing::CoreFixture fixture_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<ScriptedSpeech> speech_ = std::make_shared<ScriptedSpeech>();
  std::shared_ptr<RecordingInserter> inserter_ = std::make_shared<RecordingInserter>();
  std::shared_ptr<platform::fake::FakeAudioHost> host_ = std::make_shared<platform::fake::FakeAudioHost>();
};

TEST_F(Dictation, DictionaryCommandsSeedCheckAndCompileForTranscripts) {
  const auto fresh = harness_.call("dictionary_get");
  ASSERT_TRUE(fresh.is_ok()) << error_of(fresh);
  EXPECT_EQ(fresh.value().size(), 6u);
  EXPECT_EQ(fresh.value()[0], (Json{{"from", "vorri"}, {"to", "Vory"}}));

  EXPECT_NE(error_of(harness_.call("dictionary_set", Json{{"entries", "zed"}})).find("invalid args `entries`"),
            std::string::npos);
  EXPECT_NE(error_of(harness_.call("dictionary_set", Json{{"entries", Json::array({1})}})).find("invalid args"),
            std::string::npos);
  EXPECT_EQ(error_of(harness_.call(
                "dictionary_set", Json{{"entries", Json::array({Json{{"from", std::string(81, 'a')}, {"to", "b"}}})}})),
            "Keep each word or phrase under 80 characters.");

  const auto saved = harness_.call(
      "dictionary_set",
      Json{{"entries", Json::array({Json{{"from", " zed ex "}, {"to", "ZedEx"}}, Json::array({"a", "b"})})}});
  ASSERT_TRUE(saved.is_ok()) << error_of(saved);
  EXPECT_EQ(saved.value(), Json::array({Json{{"from", "zed ex"}, {"to", "ZedEx"}}, Json{{"from", "a"}, {"to", "b"}}}));
  auto compiled = core_->runtime().compiled_dictionary();
  ASSERT_TRUE(compiled);
  EXPECT_EQ(core::dictation_clean_text(*compiled, "we use zed  ex today"), "we use ZedEx today");
}

TEST_F(Dictation, TogglesCancelAndTheHandsFreeCard) {
  EXPECT_EQ(error_of(harness_.call("dictation_toggle")), "Dictation isn't ready yet.");
  EXPECT_EQ(error_of(harness_.call("handsfree_card_action", Json{{"id", "handsfree-ask"}, {"action", "keep"}})),
            "Dictation isn't ready yet.");
  EXPECT_TRUE(harness_.call("dictation_cancel").is_ok());

  // Signed out, no local speech: "listening", but nothing listens and the status says why.
  auto without = setup_input(/*with_speech=*/false);
  EXPECT_EQ(harness_.call("dictation_toggle").value(), "listening");
  EXPECT_FALSE(without->handsfree_active().load());
  EXPECT_EQ(status().error, "Sign in, or wait for the speech model to download.");
  EXPECT_EQ(status().dictation.last_outcome, "error");
  EXPECT_EQ(error_of(harness_.call("handsfree_card_action", Json{{"id", "x"}, {"action", "Keep"}})),
            "unknown action Keep");
}

// Every warm-up that reaches the microphone logs, because the test's microphone cannot be built.
TEST_F(Dictation, TheMicrophoneWarmsOnlyOnTheSecondTapAndOnlyWithARoute) {
  platform::fake::FakeMic broken;
  broken.name = "mic";
  broken.config = platform::InputConfig{48'000, 1, platform::SampleFormat::F32};
  broken.build_error = platform::AudioDeviceError(platform::AudioDeviceError::Kind::device_not_available, "gone");
  host_->set_mic(broken);
  log::LogCapture logs;
  auto warmups = [&] {
    const std::vector<log::LogCapture::Record> records = logs.records();
    return std::count_if(records.begin(), records.end(), [](const log::LogCapture::Record& r) {
      return r.message.starts_with("dictation: mic warm-up failed");
    });
  };
  // Signed out and no local model: no route, so not even a double tap opens it.
  auto without = setup_input(/*with_speech=*/false);
  input_dictation_event(*without, input::HotkeyCode::Pending, 1);
  // A route: the first press of left Ctrl (as in Ctrl+C) opens nothing, the second tap does.
  auto with = setup_input();
  input_dictation_event(*with, input::HotkeyCode::Pending, 0);
  input_dictation_event(*with, input::HotkeyCode::Pending, 1);
  ASSERT_TRUE(vory::testing::eventually([&] { return warmups() >= 1; }));
  EXPECT_EQ(warmups(), 1);
}

TEST_F(Dictation, TheOutcomeDecidesTheCardAndAFailureKeepsTheTextInTheHistory) {
  auto input = setup_input();
  auto dictate = [&](std::string said, core::DictationOutcome outcome) {
    {
      std::lock_guard lock(inserter_->mutex);
      inserter_->outcome = outcome;
    }
    speech_->text = std::move(said);
    const std::optional<std::string> before = status().dictation.last_text;
    harness_.call("dictation_toggle");
    speak(5);
    harness_.call("dictation_toggle");
    ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.last_text != before; }));
  };
  auto cards = [&] { return core_->runtime().cards().with_block([](auto& block) { return block.cards; }); };
  auto card_titles = [&] {
    std::vector<std::string> out;
    for (const core::Card& c : cards()) out.push_back(c.title);
    return out;
  };
  dictate("left on the clipboard", core::DictationOutcome::copied);
  EXPECT_EQ(status().dictation.last_outcome, "copied");
  EXPECT_EQ(card_titles(), (std::vector<std::string>{"Copied"}));
  core_->runtime().cards().remove(cards().front().id);

  // On no clipboard: a failure, no card that says to paste, and the text is kept.
  dictate("reached nothing", core::DictationOutcome::failed);
  EXPECT_EQ(status().dictation.last_outcome, "error");
  EXPECT_TRUE(card_titles().empty());
  const Json rows = harness_.call("dictations").value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["cleaned"], "Reached nothing");
  EXPECT_EQ(rows[0]["outcome"], "error");
}

TEST_F(Dictation, ADictationIntoAPasswordManagerLeavesNoHistoryOrSearchRow) {
  auto input = setup_input();
  {
    std::lock_guard lock(inserter_->mutex);
    inserter_->front = "keepassxc";
  }
  speech_->text = "correct horse battery staple";
  harness_.call("dictation_toggle");
  speak(5);
  harness_.call("dictation_toggle");
  ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.last_outcome.has_value(); }));
  EXPECT_EQ(status().dictation.last_outcome, "unconfirmed");
  EXPECT_TRUE(harness_.call("dictations").value().empty());
  auto lock = core_->store().lock();
  auto q = lock.db().query("SELECT COUNT(*) FROM search_fts WHERE source='dictation'");
  ASSERT_TRUE(q.step());
  EXPECT_EQ(q.int64(0), 0);
  // The day's word count is not a secret.
  const auto words = core::daylog_dictated_counts(fixture_.data_dir());
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words.begin()->second, 4u);
}

TEST_F(Dictation, ALocalDictationIsCleanedPastedAndRecorded) {
  auto input = setup_input();
  speech_->text = "um so I think, uh, we should go";
  EXPECT_EQ(harness_.call("dictation_toggle").value(), "listening");
  EXPECT_TRUE(input->handsfree_active().load());
  EXPECT_EQ(status().dictation.state, "listening");
  EXPECT_EQ(status().dictation.mode, "locked");
  speak(5);
  EXPECT_EQ(harness_.call("dictation_toggle").value(), "stopped");
  ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.last_outcome.has_value(); }));
  EXPECT_EQ(status().dictation.last_outcome, "unconfirmed");
  EXPECT_EQ(status().dictation.last_text, "So I think, we should go");
  EXPECT_EQ(status().dictation.route, "local");
  EXPECT_EQ(status().dictation.state, "idle");
  {
    std::lock_guard lock(inserter_->mutex);
    EXPECT_EQ(inserter_->pasted, (std::vector<std::string>{"So I think, we should go"}));
  }
  const auto rows = harness_.call("dictations", Json{{"limit", 0}});
  ASSERT_TRUE(rows.is_ok()) << error_of(rows);
  ASSERT_EQ(rows.value().size(), 1u);
  EXPECT_EQ(rows.value()[0]["raw"], "um so I think, uh, we should go");
  EXPECT_EQ(rows.value()[0]["app"], "gedit");
  EXPECT_EQ(rows.value()[0]["outcome"], "unconfirmed");
  const auto words = core::daylog_dictated_counts(fixture_.data_dir());
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(words.begin()->second, 6u);

  // The engine failing: the sentence, no row.
  speech_->ok = false;
  speech_->text = "the engine queue is full";
  harness_.call("dictation_toggle");
  speak(5);
  harness_.call("dictation_toggle");
  ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.last_outcome == "error"; }));
  EXPECT_EQ(status().error, "Dictation didn't come through. Try again.");

  // A cancel leaves no row.
  speech_->ok = true;
  harness_.call("dictation_toggle");
  speak(5);
  EXPECT_TRUE(harness_.call("dictation_cancel").is_ok());
  EXPECT_FALSE(input->controller()->capture_in_flight());
  EXPECT_EQ(harness_.call("dictations").value().size(), 1u);

  EXPECT_TRUE(harness_.call("dictation_delete", Json{{"id", rows.value()[0]["id"]}}).is_ok());
  EXPECT_TRUE(harness_.call("dictations", Json{{"limit", -5}}).value().empty());
}

TEST_F(Dictation, AMicrophoneThatGoesAwayEndsTheDictationAndTheNextOneReopensIt) {
  auto input = setup_input();
  speech_->text = "we should go";
  EXPECT_EQ(harness_.call("dictation_toggle").value(), "listening");
  speak(3);
  ASSERT_EQ(host_->open_streams(), 1);
  ASSERT_TRUE(host_->fail_stream("the source was unloaded"));
  ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.state == "idle"; }));
  EXPECT_EQ(status().error, "Microphone: the source was unloaded");
  EXPECT_FALSE(input->controller()->capture_in_flight());
  EXPECT_EQ(host_->open_streams(), 0);
  EXPECT_FALSE(input->controller()->mic_open());
  EXPECT_TRUE(harness_.call("dictations").value().empty());

  EXPECT_EQ(harness_.call("dictation_toggle").value(), "listening");
  EXPECT_EQ(host_->open_streams(), 1);
  speak(5);
  EXPECT_EQ(harness_.call("dictation_toggle").value(), "stopped");
  ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.last_outcome == "unconfirmed"; }));
  std::lock_guard lock(inserter_->mutex);
  EXPECT_EQ(inserter_->pasted, (std::vector<std::string>{"We should go"}));
}

// A 44.1 kHz stereo microphone: each frame's channels are averaged and the audio resampled to 16 kHz, so
// one second gives the engine a second of audio, and channels that cancel out are silence.
TEST_F(Dictation, AStereoMicrophoneAt44100HzIsAveragedAndResampled) {
  platform::fake::FakeMic mic;
  mic.name = "usb mic";
  mic.config = platform::InputConfig{44'100, 2, platform::SampleFormat::F32};
  host_->set_mic(mic);
  setup_input();
  speech_->text = "stereo";
  for (const float right : {1.0f, -1.0f}) {
    SCOPED_TRACE(right > 0 ? "channels alike" : "channels cancel");
    harness_.call("dictation_toggle");
    std::vector<float> block(2 * 4410);  // 100 ms
    for (std::size_t i = 0; i < 4410; ++i) {
      const float v = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
      block[2 * i] = v;
      block[2 * i + 1] = right * v;
    }
    for (int b = 0; b < 10; ++b) host_->deliver({platform::SampleFormat::F32, block.data(), block.size()});
    harness_.call("dictation_toggle");
    ASSERT_TRUE(vory::testing::eventually([&] { return speech_->checked.load() > 0; }));
    EXPECT_NEAR(static_cast<double>(speech_->checked.exchange(0)), 16'000.0, 160.0);
    // The state turns idle a moment before the outcome is written, so the second round waits for its own
    // outcome rather than reading the first round's.
    const std::string expected = right > 0 ? "unconfirmed" : "empty";
    EXPECT_TRUE(vory::testing::eventually([&] {
      const auto now = status().dictation;
      return now.state == "idle" && now.last_outcome == expected;
    }));
    EXPECT_EQ(status().dictation.last_outcome, expected);
  }
}

TEST_F(Dictation, TooLittleVoiceIsEmptyAndLeavesNoRecord) {
  setup_input();
  speech_->text = "hello";
  harness_.call("dictation_toggle");
  speak(1);  // 100 ms voiced: under the local gate's 175 ms
  harness_.call("dictation_toggle");
  ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.last_outcome.has_value(); }));
  EXPECT_EQ(status().dictation.last_outcome, "empty");
  EXPECT_TRUE(harness_.call("dictations").value().empty());
}

TEST_F(Dictation, HandsFreeWatchAsksThenStopsAndKeepAnswers) {
  auto input = setup_input();
  speech_->text = "keep this";
  harness_.call("dictation_toggle");
  speak(5);
  core::Runtime& rt = core_->runtime();
  rt.dictation_level().store(0.0f);
  handsfree_tick(rt, *input, 1'000);
  EXPECT_EQ(input->with_watch([](HandsFreeWatch& w) { return w.stage; }), HandsFreeWatch::Stage::Listening);
  handsfree_tick(rt, *input, 1'000 + 120'000);
  EXPECT_EQ(input->with_watch([](HandsFreeWatch& w) { return w.stage; }), HandsFreeWatch::Stage::Asked);
  EXPECT_TRUE(harness_.call("handsfree_card_action", Json{{"id", "handsfree-ask"}, {"action", "keep"}}).is_ok());
  EXPECT_EQ(input->with_watch([](HandsFreeWatch& w) { return w.stage; }), HandsFreeWatch::Stage::Listening);
  const std::uint64_t heard = input->with_watch([](HandsFreeWatch& w) { return w.last_heard_ms; });
  handsfree_tick(rt, *input, heard + 120'000);
  handsfree_tick(rt, *input, heard + 120'000 + 60'000);
  // Unanswered: what was said is processed, not thrown away.
  EXPECT_FALSE(input->controller()->capture_in_flight());
  ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.last_outcome.has_value(); }));
  EXPECT_EQ(status().dictation.last_text, "Keep this");
}

// On the manual clock: what watches a dictation waits on no timer between dictations.
class DictationOnManualClock : public Dictation {
 protected:
  void SetUp() override {
    fixture_.clock = &manual_clock_;
    Dictation::SetUp();
  }
  bool due_within(Duration d) {
    const std::optional<MonoTime> next = manual_clock_.next_deadline();
    return next && *next <= manual_clock_.mono_now() + d;
  }
};

// The hands-free watchdog: a dictation wakes it at once, and its ticks then bring the question on time.
TEST_F(DictationOnManualClock, TheHandsFreeWatchWaitsOnNoTimerBetweenDictationsAndAsksOnTimeInOne) {
  auto input = setup_input();
  core::Runtime& rt = core_->runtime();
  ManualClock& clock = manual_clock_;
  spawn_detached(rt.services().executor, handsfree_ask_loop(core_->runtime_handle(), input));
  auto due_within_a_tick = [&] { return due_within(kHandsFreeTick); };
  // Steps of a second leave the once-a-second looks of the rest a second away.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(vory::testing::eventually(due_within_a_tick, 100ms)) << "between dictations, second " << i;
    clock.advance(1s);
  }

  harness_.call("dictation_toggle");
  ASSERT_TRUE(input->controller()->capture_in_flight());
  ASSERT_TRUE(input->handsfree_active().load());
  rt.dictation_level().store(0.0f);
  auto stage = [&] { return input->with_watch([](HandsFreeWatch& w) { return w.stage; }); };
  // The status wakes the loop as the capture starts, which can be a moment before the command marks it
  // hands-free: the tick after that watches it.
  EXPECT_TRUE(vory::testing::eventually(due_within_a_tick));
  ASSERT_TRUE(vory::testing::eventually(
      clock, kHandsFreeTick, [&] { return stage() == HandsFreeWatch::Stage::Listening; }, 1s));
  EXPECT_TRUE(vory::testing::eventually(
      clock, kHandsFreeTick, [&] { return stage() == HandsFreeWatch::Stage::Asked; }, 121s));
  EXPECT_TRUE(rt.cards().with_block([](core::CardBlock& b) {
    return std::ranges::any_of(b.cards, [](const core::Card& c) { return c.id == kHandsFreeCardId; });
  }));
  harness_.call("dictation_toggle");
}

// The microphone's idle watch: nothing is due while no microphone is open, and one left open after a
// dictation is closed once it has been idle for more than 90 s.
TEST_F(DictationOnManualClock, TheMicrophoneWatchWaitsForAMicrophoneAndClosesItAfterItsIdleTime) {
  auto input = setup_input();
  ManualClock& clock = manual_clock_;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(vory::testing::eventually([&] { return due_within(core::kMicIdleTick); }, 100ms))
        << "no microphone, second " << i;
    clock.advance(1s);
  }

  speech_->text = "close it later";
  EXPECT_EQ(harness_.call("dictation_toggle").value(), "listening");
  speak(5);
  EXPECT_EQ(harness_.call("dictation_toggle").value(), "stopped");
  ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.last_outcome.has_value(); }));
  ASSERT_TRUE(input->controller()->mic_open());
  const MonoTime last_use = clock.mono_now();
  EXPECT_TRUE(vory::testing::eventually(
      clock, core::kMicIdleTick, [&] { return !input->controller()->mic_open(); }, 100s));
  EXPECT_GT(clock.mono_now() - last_use, core::kMicIdleClose);
  EXPECT_LE(clock.mono_now() - last_use, core::kMicIdleClose + 2 * core::kMicIdleTick);
  EXPECT_EQ(host_->open_streams(), 0);
}

TEST_F(Dictation, TheRepeatKeyPastesTheLastDictationOffTheHooksThreadAndTheStateWaitsForIt) {
  core::DictationOptions options;
  options.inserter = inserter_;
  options.audio_host = host_;
  auto controller = core::DictationController::create(core_->runtime_handle(), options);
  controller->set_last_dictation("said before");
  auto state = std::make_shared<InputState>(controller, InputKeyboard{}, 120'000);
  input_dictation_event(*state, input::HotkeyCode::Trigger, 0);
  state.reset();  // not managed by the shell: this is its end, and the paste is done by then
  std::lock_guard lock(inserter_->mutex);
  EXPECT_EQ(inserter_->pasted, std::vector<std::string>{"said before"});
}

TEST_F(Dictation, FailuresBesideTheDictationAreLogged) {
  log::LogCapture logs;
  // A paste that fails, then no clipboard to fall back on: the text is nowhere, so a failure, and both
  // are in the log.
  input::input_layers_install({});
  DesktopInserter inserter(std::make_shared<input::PasteState>(), 1);
  EXPECT_EQ(inserter.paste(" "), core::DictationOutcome::failed);
  EXPECT_EQ(inserter.paste("said"), core::DictationOutcome::failed);
  EXPECT_TRUE(logs.contains(log::Level::warn, kInputLogTarget, "paste failed: nothing was pasted: the clipboard is"));
  EXPECT_TRUE(logs.contains(log::Level::warn, kInputLogTarget, "paste failed: refusing to paste an empty transcript"));
  EXPECT_TRUE(logs.contains(log::Level::warn, kInputLogTarget,
                            "putting the dictation on the clipboard after the failed paste: the clipboard is not "
                            "available"));

  // The repeat key with nothing remembered and a history that cannot be read.
  {
    auto lock = core_->store().lock();
    lock.db().query("DROP TABLE dictation").run();
  }
  auto state = setup_input();
  input_dictation_event(*state, input::HotkeyCode::Trigger, 0);
  EXPECT_TRUE(logs.contains(log::Level::warn, kInputLogTarget, "repeat key: reading the newest dictation: "));
  std::lock_guard lock(inserter_->mutex);
  EXPECT_TRUE(inserter_->pasted.empty());
}

TEST_F(Dictation, AHookThatCannotStartSetsTheStatusOnceAcrossRetries) {
  log::LogCapture logs;
  input::input_layers_install({});
  auto state = setup_input();  // no keyboard hook and no clipboard on this system
  EXPECT_EQ(input_apply_prefs(core_->runtime(), *state), kHookRetry);
  EXPECT_TRUE(status().dictation.needs_accessibility);
  // A retry that fails the same way changes nothing, so no status goes out for it.
  WatchReceiver<core::RuntimeStatus> watch = core_->runtime().status_watcher();
  watch.borrow_and_update();
  EXPECT_EQ(input_apply_prefs(core_->runtime(), *state), kHookRetry);
  EXPECT_FALSE(watch.has_changed());
  EXPECT_TRUE(status().dictation.needs_accessibility);
  // Nor a log line: each failure is logged once while it stays the same.
  EXPECT_EQ(input_apply_prefs(core_->runtime(), *state), kHookRetry);
  const std::vector<log::LogCapture::Record> records = logs.records();
  for (const char* start : {"dictation hotkey unavailable: ", "clipboard watcher: "})
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [&](const log::LogCapture::Record& r) { return r.message.starts_with(start); }),
              1)
        << start;
}

TEST_F(Dictation, TheClipboardHistoryPreferenceStartsAndStopsTheListener) {
  auto clipboard = std::make_shared<platform::fake::FakeClipboard>();
  auto foreground = std::make_shared<platform::fake::FakeForeground>();
  foreground->set(platform::ForegroundWindow{4242, "/usr/bin/gedit", std::nullopt});
  input::input_layers_install({clipboard, foreground, nullptr, nullptr, nullptr, nullptr});
  // The own-writes ring is process-wide and every fake counts from 1: fill it with this one's numbers.
  for (std::size_t i = 0; i < input::kOwnWritesKept; ++i) input::clipboard_put_text("setup", false);
  auto state = setup_input();
  input_apply_prefs(core_->runtime(), *state);
  ASSERT_TRUE(state->clipboard_running());
  clipboard->copy_elsewhere({{"UTF8_STRING", "copied"}});
  auto texts = [&] {
    std::vector<std::string> out;
    for (const core::ClipRow& r : core::clips_list(core_->store(), 10)) out.push_back(r.text);
    return out;
  };
  ASSERT_TRUE(vory::testing::eventually([&] { return texts().size() == 1; }));
  EXPECT_EQ(texts()[0], "copied");

  auto set_history = [&](bool on) {
    Json prefs = harness_.call("prefs_get").value();
    prefs["clipboard_history"] = on;
    ASSERT_TRUE(harness_.call("prefs_set", Json{{"prefs", prefs}}).is_ok());
    input_apply_prefs(core_->runtime(), *state);
    EXPECT_EQ(state->clipboard_running(), on);
  };
  for (int i = 0; i < 50; ++i) {
    set_history(false);
    set_history(true);
  }
  clipboard->copy_elsewhere({{"UTF8_STRING", "again"}});
  ASSERT_TRUE(vory::testing::eventually([&] { return texts().size() == 2; }));
  set_history(false);
  // Stopped means joined: no thread is left to record this.
  clipboard->copy_elsewhere({{"UTF8_STRING", "after"}});
  EXPECT_EQ(texts(), (std::vector<std::string>{"again", "copied"}));
  input::input_layers_install({});
}

TEST_F(Dictation, UnreadableStoredPreferencesLeaveTheClipboardListenerAsItWas) {
  auto clipboard = std::make_shared<platform::fake::FakeClipboard>();
  input::input_layers_install({clipboard, nullptr, nullptr, nullptr, nullptr, nullptr});
  auto state = setup_input();
  auto set_history = [&](bool on) {
    Json prefs = harness_.call("prefs_get").value();
    prefs["clipboard_history"] = on;
    ASSERT_TRUE(harness_.call("prefs_set", Json{{"prefs", prefs}}).is_ok());
  };
  auto unreadable_warnings = [](const log::LogCapture& logs) {
    const std::vector<log::LogCapture::Record> records = logs.records();
    return std::count_if(records.begin(), records.end(), [](const log::LogCapture::Record& r) {
      return r.level == log::Level::warn && r.message.starts_with("preferences unreadable");
    });
  };
  log::LogCapture logs;

  // Opted out, then the document is damaged: the defaults would turn the history on, but it stays off.
  set_history(false);
  input_apply_prefs(core_->runtime(), *state);
  core::store_put_kv(core_->store(), core::kPrefsKey, R"({"clipboard_history":false)");
  for (int i = 0; i < 3; ++i) {
    input_apply_prefs(core_->runtime(), *state);
    EXPECT_FALSE(state->clipboard_running());
  }
  EXPECT_EQ(unreadable_warnings(logs), 1);

  // Opted in and running: a damaged document leaves it running; readable again, the preference rules.
  set_history(true);
  input_apply_prefs(core_->runtime(), *state);
  ASSERT_TRUE(state->clipboard_running());
  core::store_put_kv(core_->store(), core::kPrefsKey, "[true");
  input_apply_prefs(core_->runtime(), *state);
  EXPECT_TRUE(state->clipboard_running());
  EXPECT_EQ(unreadable_warnings(logs), 2);
  set_history(false);
  input_apply_prefs(core_->runtime(), *state);
  EXPECT_FALSE(state->clipboard_running());

  // Opted out, and the store cannot be read at all: still off.
  {
    vory::testing::RefusedColumnRead refused(core_->store().lock().db().handle(), "kv", "v");
    input_apply_prefs(core_->runtime(), *state);
    EXPECT_FALSE(state->clipboard_running());
  }
  EXPECT_EQ(unreadable_warnings(logs), 3);
  input::input_layers_install({});
}

TEST_F(Dictation, APreferenceSaveKeepsTheUtteranceAndTurningDictationOffProcessesIt) {
  auto keyboard = std::make_shared<platform::fake::FakeKeyboard>();
  InputKeyboard k;
  k.make_hook = [keyboard](std::vector<platform::SwallowableKey> keys) { return keyboard->make_hook(std::move(keys)); };
  k.keys = keyboard;
  k.layout = keyboard;
  auto input = setup_input(true, k);
  EXPECT_EQ(input_apply_prefs(core_->runtime(), *input), kHookRestart);
  ASSERT_TRUE(keyboard->hook_running());
  auto save = [&](bool enabled) {
    Json prefs = harness_.call("prefs_get").value();
    prefs["dictation_enabled"] = enabled;
    ASSERT_TRUE(harness_.call("prefs_set", Json{{"prefs", prefs}}).is_ok());
  };

  // A save with the same key while someone speaks: the hook (and the utterance) stay; it is tried again.
  speech_->text = "we should go";
  EXPECT_EQ(harness_.call("dictation_toggle").value(), "listening");
  speak(3);
  save(true);
  EXPECT_EQ(input_apply_prefs(core_->runtime(), *input), kHookRetry);
  EXPECT_TRUE(input->controller()->capture_in_flight());
  EXPECT_TRUE(keyboard->hook_running());

  // Dictation turned off: the hook goes at once and what was said is still processed and pasted.
  speak(2);
  save(false);
  input_apply_prefs(core_->runtime(), *input);
  EXPECT_FALSE(keyboard->hook_running());
  ASSERT_TRUE(vory::testing::eventually([&] { return status().dictation.last_outcome.has_value(); }));
  EXPECT_EQ(status().dictation.last_outcome, "unconfirmed");
  std::lock_guard lock(inserter_->mutex);
  EXPECT_EQ(inserter_->pasted, (std::vector<std::string>{"We should go"}));
}

// The history pages strictly before the last time shown, and a deleted dictation leaves search with it.
TEST_F(Dictation, TheHistoryPagesByTimeAndADeleteTakesItsSearchRowAlong) {
  {
    auto lock = core_->store().lock();
    for (const auto& [text, at] : std::vector<std::pair<std::string, int>>{
             {"alpha", 100}, {"bravo", 200}, {"charlie", 200}, {"delta", 200}, {"echo", 300}}) {
      lock.db()
          .query("INSERT INTO dictation(raw, cleaned, at_ms) VALUES(?1, ?1, ?2)")
          .bind(1, text)
          .bind(2, std::int64_t{at})
          .run();
      lock.db()
          .query(
              "INSERT INTO search_fts(source, ref, title, body, at_ms) "
              "VALUES('dictation', CAST(last_insert_rowid() AS TEXT), ?1, ?1, ?2)")
          .bind(1, text)
          .bind(2, std::int64_t{at})
          .run();
    }
  }
  auto texts = [&](const Json& args) {
    std::vector<std::string> out;
    const auto answer = harness_.call("dictations", args);
    for (const Json& row : answer.value()) out.push_back(row["raw"].get<std::string>());
    return out;
  };
  EXPECT_EQ(texts(Json{{"limit", 3}}), (std::vector<std::string>{"echo", "delta", "charlie"}));
  EXPECT_EQ(texts(Json{{"limit", 3}, {"beforeMs", 200}}), (std::vector<std::string>{"alpha"}));
  EXPECT_EQ(texts(Json{{"beforeMs", 100}}), std::vector<std::string>{});

  const auto first = harness_.call("dictations", Json{{"limit", 1}});
  const Json newest = first.value().at(0);
  ASSERT_EQ(core::search_query(core_->store(), "echo").size(), 1u);
  EXPECT_TRUE(harness_.call("dictation_delete", Json{{"id", newest["id"]}}).is_ok());
  EXPECT_TRUE(core::search_query(core_->store(), "echo").empty());
  EXPECT_EQ(core::search_query(core_->store(), "delta").size(), 1u);
  EXPECT_TRUE(harness_.call("dictation_delete", Json{{"id", 999}}).is_ok());  // no such row: not an error
}

TEST(InputConfig, SilenceWindowAndHotkeyBindings) {
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {std::nullopt, 120'000},
      {" 0.5 ", 30'000},
      {"0", 0},
      {"-1", 120'000},
      {"", 120'000},
      {"  ", 120'000},
      {"ten", 120'000},
      {"inf", 120'000},
      {"nan", 120'000},
      {"1e300", UINT64_MAX},
      {"2", 120'000},
      {"1e999", 120'000},
      {"-1e999", 120'000},
      {"1e-999", 0},
      {"0.00001e-400", 0},
      {"1000e-30000000000000000000", 0},
      {"100000e305", 120'000},
      {"0.1e400", 120'000},
  };
  for (const auto& [value, ms] : cases) EXPECT_EQ(handsfree_silence_ms(value), ms) << value.value_or("<unset>");

  platform::fake::FakeKeyboard keyboard;
  const input::HotkeyConfig right = hotkey_config_for("right_ctrl", keyboard);
  ASSERT_EQ(right.bindings.size(), 2u);
  EXPECT_EQ(right.bindings[0].action, 1);
  EXPECT_EQ(right.bindings[1].action, 0);
  EXPECT_EQ(right.hold_delay, Duration::zero());
  const input::HotkeyConfig capital = hotkey_config_for("Right_ctrl", keyboard);
  ASSERT_EQ(capital.bindings.size(), 1u);
  EXPECT_EQ(capital.bindings[0].modifiers.ctrl, input::Side::Left);
  EXPECT_EQ(capital.hold_delay, std::chrono::milliseconds(160));
  EXPECT_TRUE(capital.trigger.has_value());
  EXPECT_EQ(capital.max_hold, std::chrono::seconds(120));
}

}  // namespace
}  // namespace vory::desktop
