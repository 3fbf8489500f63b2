#pragma once
// The desktop's side of dictation's two interfaces: the local speech provider over the on-device speech
// engine (with one engine request per dictation), and the inserter over the paste into the frontmost
// application. Log target `vory_desktop_lib::input`.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "dictation/controller.h"
#include "engine.h"
#include "paste.h"

namespace vory::desktop {

inline constexpr std::string_view kInputLogTarget = "vory_desktop_lib::input";
// The voice-activity and language-identification models that every speech model needs beside it.
inline constexpr std::uint64_t kHelperModelBytes = 27'934'688;
inline constexpr float kLanguageConfidence = 0.6f;

class DesktopSpeechProvider final : public core::LocalSpeechProvider {
 public:
  // `prefs` reads the preferences (online-only dictation keeps it off this computer).
  DesktopSpeechProvider(std::shared_ptr<stt::EngineHandle> engine, std::function<core::Prefs()> prefs);

  bool ready() override;
  std::optional<core::ModelState> model_state() override;
  std::unique_ptr<core::LocalDictationJob> start_job() override;
  bool detect_speech(std::span<const float> samples) override;
  std::optional<std::string> identify_language(std::span<const float> samples,
                                               const std::vector<std::string>& allowed) override;
  std::uint64_t model_bytes() override;
  bool supports_language(std::string_view code) override;

 private:
  std::shared_ptr<stt::EngineHandle> engine_;
  std::function<core::Prefs()> prefs_;
};

class DesktopInserter final : public core::DictationInserter {
 public:
  explicit DesktopInserter(std::shared_ptr<input::PasteState> state, std::uint32_t self_pid);
  core::DictationOutcome paste(const std::string& text) override;
  std::optional<std::string> frontmost_name() override;
  bool frontmost_is_self() override;

 private:
  std::shared_ptr<input::PasteState> state_;
  std::uint32_t self_pid_;
};

std::string_view paste_fallback_reason_name(input::PasteFallbackReason reason);

}  // namespace vory::desktop
