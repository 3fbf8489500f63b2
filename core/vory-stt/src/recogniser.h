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
  std::uint8_t granularity = 0;         // the timestamp granularity code the result carries (0..4)
};

// A vocabulary alias: the index of a term and one alternative written form of it.
using VocabularyAlias = std::pair<std::uint32_t, std::string>;

// An open dictation stream of a speech model; used by the engine thread only. Its end closes the stream
// and readies a fresh session on the model for the next request.
class SpeechStream {
 public:
  virtual ~SpeechStream() = default;
  // Hands samples to the stream; gives the binding's error text when the feed failed.
  virtual std::optional<std::string> feed(std::span<const float> samples) = 0;
  // Finishes the stream; gives the binding's error text when that failed.
  virtual std::optional<std::string> finalize() = 0;
  // The committed text followed by the tentative tail.
  virtual std::string live_text() = 0;
  // The session's current result.
  virtual RunTranscript result() = 0;
};

// What a run is for, which sets how many processors it takes: a meeting's transcription runs beside the call
// it records; dictation is waited on.
enum class RunUse : std::uint8_t { Meeting, Dictation };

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
  virtual RunTranscript run(std::span<const float> samples, const AbortFlag& abort, RunUse use) = 0;
  // Opens a stream (only when stream_capable()); the library polls `abort` while the stream works.
  // Throws SttError when the stream cannot begin.
  virtual std::unique_ptr<SpeechStream> begin_stream(const AbortFlag& abort) {
    (void)abort;
    throw SttError::native("unsupported request: this model does not stream");
  }
};

// A speech region of a clip: [start, end) in samples from its first sample.
struct SpeechSegment {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const SpeechSegment&) const = default;
};

// A loaded voice-activity model with its session (the engine's voice-activity slot).
class VoiceActivity {
 public:
  virtual ~VoiceActivity() = default;
  // The speech regions of the clip, in the library's order. Throws SttError.
  virtual std::vector<SpeechSegment> segments(std::span<const float> samples) = 0;
};

// The best language of a clip and its probability.
struct LanguageGuess {
  std::string code;
  float probability = 0.0f;
};

// A loaded language-identification model with its session (the engine's language-ID slot).
class LanguageId {
 public:
  virtual ~LanguageId() = default;
  // One identification whose answer is not wanted (the loader's warm-up). Throws SttError.
  virtual void warm_up(std::span<const float> samples) = 0;
  // The best language among `allowed` (every label of the model when empty); none when the model gives
  // no scores. Throws SttError.
  virtual std::optional<LanguageGuess> identify(std::span<const float> samples,
                                                const std::vector<std::string>& allowed) = 0;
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
