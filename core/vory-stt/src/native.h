#pragma once
// Loaded speech models over the speech library: the guarded load (a crash inside a GPU load sends every
// later load to the CPU), the device choice, the warm-up, the streaming probe and the session kept
// ready for the next request; and the voice-activity and language-identification models of the
// engine's slots. Everything reaches the library through the binding layer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recogniser.h"
#include "stt_error.h"
#include "vory/stt/binding.h"

namespace vory::stt {

// The crash-guard marker, an empty file beside the model files while a load on the default device runs.
inline constexpr std::string_view kGpuLoadMarker = ".gpu-load-pending";
// The switch that lets a CPU model stream ("1") or stops a GPU model from streaming ("0").
inline constexpr std::string_view kStreamingEnv = "VORY_STT_STREAMING";

// The engine's error for a binding error: an abort is Canceled, anything else Native with its text.
SttError stt_error_of(const lib::LibError& error);

class NativeModel final : public SpeechModel {
 public:
  NativeModel(lib::LibModel model, ModelId id) : model(std::move(model)), id_(id) {}

  ModelId id() const override { return id_; }
  bool stream_capable() const override { return stream_options.has_value(); }
  void set_vocabulary(std::vector<std::string> terms, std::vector<VocabularyAlias> aliases) override;
  RunTranscript run(std::span<const float> samples, const AbortFlag& abort, RunUse use) override;
  std::unique_ptr<SpeechStream> begin_stream(const AbortFlag& abort) override;

  std::string label;  // "<device name> (<backend name>)"
  std::vector<std::string> vocabulary;
  std::vector<VocabularyAlias> aliases;
  std::optional<lib::StreamOptions> stream_options;  // present once the streaming probe succeeded
  lib::LibModel model;
  std::optional<lib::LibSession> cached_session;  // the session the next dictation takes (with its abort flag)
  std::uint64_t load_ms = 0;
  std::uint64_t prewarm_ms = 0;
  lib::SessionOptions session_options;          // dictation's (and the cached session's)
  lib::SessionOptions meeting_session_options;  // a meeting's: the same but for the worker count on the CPU

 private:
  ModelId id_;
};

// Loads on the default device unless the marker says an earlier load there never finished; a failure
// there is retried once on the CPU. Throws SttError.
// `threads` other than 0 fixes the worker count of the model's sessions.
std::unique_ptr<NativeModel> native_gpu_guard(const std::filesystem::path& path, ModelId id, std::int32_t threads = 0);
std::unique_ptr<NativeModel> native_load_model(const std::filesystem::path& path, ModelId id, bool force_cpu,
                                               std::int32_t threads = 0);

// One transcription with a session for the use (the model's ready one where it serves), and the next
// ready session made right after taking it. A refusal of word timestamps is retried with the model's own
// granularity. Throws SttError (Canceled on abort).
lib::Transcript native_run(NativeModel& model, std::span<const float> samples, const AbortFlag& abort,
                           RunUse use = RunUse::Dictation);
// The cached session where it was made with the use's options, or a new one. Throws SttError.
lib::LibSession native_session_take(NativeModel& model, RunUse use = RunUse::Dictation);

// The worker count a run on the CPU asks the library for, given the processors the process may run on and
// the physical cores among them (0 when unknown: each processor counts as one). A meeting leaves one core
// to the call it records and takes at most 8; dictation, which the user waits on, also leaves one (all of a
// two-core machine's) and takes at most 4: a thread more than the cores other programs leave free costs a
// short clip more than it gains. SMT siblings add no multiply-add units, so only cores count.
std::int32_t native_thread_count(RunUse use, std::int32_t processors, std::int32_t cores);
// The processors of this process's affinity mask and the physical cores among them.
struct CpuCounts {
  std::int32_t processors = 1;
  std::int32_t cores = 0;
};
CpuCounts native_cpu_counts();
lib::RunOptions native_run_options(const NativeModel& model, std::uint8_t timestamps);

// Whether loading probes streaming: the model advertises it, and the device type and the switch allow it.
bool native_should_probe(bool advertises, std::int32_t device_type, const char* switch_value);

// The engine's copy of a library result (negative times read as 0).
RunTranscript run_transcript_of(const lib::Transcript& t);

// Loads the engine's models from their files with the speech library.
class NativeBackend final : public ModelBackend {
 public:
  // `threads` 0 lets the library choose the worker count of every session; another value fixes it.
  explicit NativeBackend(std::int32_t threads = 0) : threads_(threads) {}
  std::unique_ptr<VoiceActivity> load_vad(const std::filesystem::path& path) override;
  std::unique_ptr<LanguageId> load_langid(const std::filesystem::path& path, BackendRequest backend) override;
  std::unique_ptr<SpeechModel> load_speech(const std::filesystem::path& path, ModelId id) override;

 private:
  std::int32_t threads_;
};

}  // namespace vory::stt
