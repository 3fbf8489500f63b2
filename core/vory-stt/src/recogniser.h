#pragma once
// What the engine needs of the speech library, as interfaces: a loaded speech model that transcribes a
// clip, the voice-activity and language-identification models that fill the engine's slots, and the
// loading of all three. The binding layer over the speech library implements them; tests plug in
// recognisers of their own.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "stt_error.h"

namespace vory::stt {

// Set to ask a running transcription to stop; the run then fails with Canceled.
using AbortFlag = std::shared_ptr<std::atomic<bool>>;
inline AbortFlag make_abort_flag() { return std::make_shared<std::atomic<bool>>(false); }

struct RunWord {
  std::string text;
  std::uint64_t start_ms = 0;  // from the first sample of the clip
  std::uint64_t end_ms = 0;
};

// The result of one run as the speech library gives it (untrimmed).
struct RunTranscript {
  std::string text;
  std::vector<RunWord> words;
  std::optional<std::string> language;  // the language the library reports, if any
};

// A vocabulary alias: the index of a term and one alternative written form of it.
using VocabularyAlias = std::pair<std::uint32_t, std::string>;

// A loaded speech model. Used by one thread at a time (the engine thread owns it once installed).
class SpeechModel {
 public:
  virtual ~SpeechModel() = default;
  virtual ModelId id() const = 0;
  // The model can stream dictation.
  virtual bool stream_capable() const = 0;
  virtual void set_vocabulary(std::vector<std::string> terms, std::vector<VocabularyAlias> aliases) = 0;
  // Transcribes 16 kHz mono samples; polls `abort` while it runs. Throws SttError (Canceled when
  // aborted, Native for a model failure).
  virtual RunTranscript run(std::span<const float> samples, const AbortFlag& abort) = 0;
};

// A loaded voice-activity model with its session (the engine's voice-activity slot).
class VoiceActivity {
 public:
  virtual ~VoiceActivity() = default;
};

// A loaded language-identification model with its session (the engine's language-ID slot).
class LanguageId {
 public:
  virtual ~LanguageId() = default;
  // One identification whose answer is not wanted (the loader's warm-up). Throws SttError.
  virtual void warm_up(std::span<const float> samples) = 0;
};

enum class BackendRequest : std::uint8_t { Auto, Cpu };

// Loads the models from their files. Every operation throws SttError on failure.
class ModelBackend {
 public:
  virtual ~ModelBackend() = default;
  virtual std::unique_ptr<VoiceActivity> load_vad(const std::filesystem::path& path) = 0;
  virtual std::unique_ptr<LanguageId> load_langid(const std::filesystem::path& path, BackendRequest backend) = 0;
  // The guarded native load of a speech model (device choice, warm-up, streaming probe).
  virtual std::unique_ptr<SpeechModel> load_speech(const std::filesystem::path& path, ModelId id) = 0;
};

}  // namespace vory::stt
