#include "input/speech_provider.h"

#include <utility>

#include "clipboard.h"
#include "dictation.h"
#include "engine_checks.h"
#include "speech_region.h"
#include "stt_error.h"
#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"

namespace vory::desktop {
namespace {

// The last speech check: how many samples it looked at and what it said, so that the final run of the
// same audio does not check again.
struct SpeechCheckMemo {
  Mutex mutex;
  std::optional<std::pair<std::size_t, bool>> last VORY_GUARDED_BY(mutex);
};
SpeechCheckMemo& speech_check_memo() {
  static SpeechCheckMemo memo;
  return memo;
}

class DesktopDictationJob final : public core::LocalDictationJob {
 public:
  explicit DesktopDictationJob(std::shared_ptr<stt::EngineHandle> engine) : request_(std::move(engine)) {}

  void push(std::span<const float> samples) override { request_.push(samples); }

  core::JobResult finish() override {
    stt::Presence hint = stt::Presence::Unchecked;
    {
      SpeechCheckMemo& memo = speech_check_memo();
      MutexLock lock(memo.mutex);
      if (memo.last && memo.last->first == request_.samples().size())
        hint = memo.last->second ? stt::Presence::Speech : stt::Presence::NoSpeech;
      memo.last.reset();
    }
    stt::EngineOutcome outcome = stt::engine_dictation_session(request_, hint);
    if (auto* t = std::get_if<stt::EngineTranscript>(&outcome)) return {true, std::move(t->text)};
    return {false, stt::stt_error_fmt(std::get<stt::SttError>(outcome))};
  }

 private:
  stt::DictationRequest request_;
};

}  // namespace

DesktopSpeechProvider::DesktopSpeechProvider(std::shared_ptr<stt::EngineHandle> engine,
                                             std::function<core::Prefs()> prefs)
    : engine_(std::move(engine)), prefs_(std::move(prefs)) {}

bool DesktopSpeechProvider::ready() {
  if (prefs_ && prefs_().dictation_engine == "online") return false;
  {
    MutexLock lock(engine_->shared().status_mutex);
    if (engine_->shared().status.online_only) return false;
  }
  return stt::engine_models_ready(*engine_).kind == stt::ModelsState::Kind::Ready;
}

std::optional<core::ModelState> DesktopSpeechProvider::model_state() {
  const stt::ModelsState s = stt::engine_models_ready(*engine_);
  switch (s.kind) {
    case stt::ModelsState::Kind::Downloading:
      return core::ModelState{"downloading", s.total_bytes == 0
                                                 ? 0.0f
                                                 : static_cast<float>(static_cast<double>(s.done_bytes) /
                                                                      static_cast<double>(s.total_bytes))};
    case stt::ModelsState::Kind::Ready:
      return core::ModelState{"ready", std::nullopt};
    case stt::ModelsState::Kind::Failed:
      return core::ModelState{"failed", std::nullopt};
    case stt::ModelsState::Kind::Missing:
      break;
  }
  return core::ModelState{"missing", std::nullopt};
}

std::unique_ptr<core::LocalDictationJob> DesktopSpeechProvider::start_job() {
  return std::make_unique<DesktopDictationJob>(engine_);
}

bool DesktopSpeechProvider::detect_speech(std::span<const float> samples) {
  const bool speech = stt::engine_detect_speech(engine_->shared(), samples);
  SpeechCheckMemo& memo = speech_check_memo();
  MutexLock lock(memo.mutex);
  memo.last = std::make_pair(samples.size(), speech);
  return speech;
}

std::optional<std::string> DesktopSpeechProvider::identify_language(std::span<const float> samples,
                                                                    const std::vector<std::string>& allowed) {
  std::optional<stt::LanguageGuess> guess = stt::engine_langid_run(engine_->shared(), samples, allowed);
  if (!guess || guess->probability < kLanguageConfidence) return std::nullopt;
  return guess->code;
}

std::uint64_t DesktopSpeechProvider::model_bytes() {
  stt::ModelId chosen;
  {
    MutexLock lock(engine_->shared().status_mutex);
    chosen = engine_->shared().status.chosen_model;
  }
  return engine_->shared().config.models.entry(chosen).size_bytes + kHelperModelBytes;
}

bool DesktopSpeechProvider::supports_language(std::string_view code) {
  const std::optional<stt::ModelId> family = stt::speech_model_for_language(code);
  if (!family) return false;
  stt::ModelId chosen;
  {
    MutexLock lock(engine_->shared().status_mutex);
    chosen = engine_->shared().status.chosen_model;
  }
  if (chosen == stt::ModelId::ParakeetTdtV3) return true;  // the European model also covers English
  return chosen == stt::ModelId::ParakeetUnifiedEn && *family == stt::ModelId::ParakeetUnifiedEn;
}

std::string_view paste_fallback_reason_name(input::PasteFallbackReason reason) {
  switch (reason) {
    case input::PasteFallbackReason::AccessibilityNotGranted:
      return "AccessibilityNotGranted";
    case input::PasteFallbackReason::ModifiersHeld:
      return "ModifiersHeld";
    case input::PasteFallbackReason::PostFailed:
      return "PostFailed";
    case input::PasteFallbackReason::NotLanded:
      return "NotLanded";
    case input::PasteFallbackReason::TargetIsVory:
      return "TargetIsVory";
  }
  return "PostFailed";
}

DesktopInserter::DesktopInserter(std::shared_ptr<input::PasteState> state, std::uint32_t self_pid)
    : state_(std::move(state)), self_pid_(self_pid) {}

core::DictationOutcome DesktopInserter::paste(const std::string& text) {
  input::PasteOptions options;
  options.modifier_wait = std::chrono::milliseconds(1500);
  options.restore_clipboard = true;
  options.shift_mode = input::ShiftMode::Terminals;
  try {
    const input::PasteOutcome out = input::paste_text(state_, text, options);
    switch (out.kind) {
      case input::PasteOutcome::Kind::Pasted:
        return core::DictationOutcome::pasted;
      case input::PasteOutcome::Kind::Sent:
        return core::DictationOutcome::unconfirmed;
      case input::PasteOutcome::Kind::LeftOnClipboard:
        log::info(kInputLogTarget, "dictation left on the clipboard: {}",
                  paste_fallback_reason_name(out.reason.value_or(input::PasteFallbackReason::PostFailed)));
        return core::DictationOutcome::copied;
    }
  } catch (const std::exception& e) {
    log::warn(kInputLogTarget, "paste failed: {}", e.what());
    try {
      input::clipboard_put_text(text, /*hidden=*/true);
    } catch (const std::exception&) {
      // The text is on no clipboard: telling the user to paste it by hand would lose it.
      log::warn_caught(kInputLogTarget, "putting the dictation on the clipboard after the failed paste");
      return core::DictationOutcome::failed;
    }
  }
  return core::DictationOutcome::copied;
}

std::optional<std::string> DesktopInserter::frontmost_name() {
  std::optional<input::FrontmostApp> app = input::frontmost_app(false);
  if (!app) return std::nullopt;
  return app->name;
}

bool DesktopInserter::frontmost_is_self() {
  std::optional<input::FrontmostApp> app = input::frontmost_app(false);
  return app && app->pid && *app->pid == self_pid_;
}

}  // namespace vory::desktop
