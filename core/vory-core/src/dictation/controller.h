#pragma once
// The dictation controller: the one dictation object of the program. It owns the capture slot (the
// utterance being recorded), the dictation microphone, the last finished dictation and the two objects
// through which the core reaches the desktop side: the local speech provider and the inserter. Starting
// a capture is dictation_choose_route; ending one is dictation_end_capture (processed by a session task)
// or cancel (dropped).
//
// Locks, each held for a few field reads and writes only and never nested: capture_mutex_ (the capture
// slot; released before the runtime state is written), mic_mutex_ (the microphone slot and the feed's
// rate bookkeeping), last_mutex_ (the last dictation).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio.h"
#include "audio/resample.h"
#include "dictation/cloud_stream.h"
#include "settings/policy.h"
#include "vory/base/clock.h"
#include "vory/base/sync.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/audio.h"

namespace vory::core {

class Runtime;

inline constexpr std::string_view kDictationLogTarget = "vory_core::dictation";
inline constexpr std::chrono::milliseconds kMicIdleTick{500};
inline constexpr std::chrono::seconds kMicIdleClose{90};
inline constexpr std::string_view kMicRefused = "Vory needs microphone access for dictation.";
inline constexpr std::string_view kNoRouteSignedOut = "Sign in, or wait for the speech model to download.";
inline constexpr std::string_view kNoRoutePolicy = "Speech is turned off by your organisation.";
inline constexpr std::string_view kDictationFailed = "Dictation didn't come through. Try again.";

enum class DictationMode : std::uint8_t { Locked, Hold };
std::string_view dictation_mode_log_name(DictationMode mode);  // "Locked", "Hold"
std::string_view dictation_mode_text(DictationMode mode);      // "locked", "hold"

// `failed`: the text reached no application and no clipboard (it is only in the history); its text is
// "error", the status's word for a dictation that did not come through.
enum class DictationOutcome : std::uint8_t { pasted = 0, unconfirmed = 1, copied = 2, failed = 3 };
std::string_view dictation_outcome_text(DictationOutcome outcome);

// The result of a local job: the text, or the engine's error text.
struct JobResult {
  bool ok = false;
  std::string text;
};

class LocalDictationJob {
 public:
  virtual ~LocalDictationJob() = default;  // an unfinished job releases its engine work
  virtual void push(std::span<const float> samples) = 0;
  // Blocking; called once.
  virtual JobResult finish() = 0;
};

struct ModelState {
  std::string name;  // "downloading", "ready", "failed", "missing"
  std::optional<float> progress;
};

class LocalSpeechProvider {
 public:
  virtual ~LocalSpeechProvider() = default;
  virtual bool ready() = 0;
  virtual std::optional<ModelState> model_state() = 0;
  virtual std::unique_ptr<LocalDictationJob> start_job() = 0;
  virtual bool detect_speech(std::span<const float> samples) = 0;
  virtual std::optional<std::string> identify_language(std::span<const float> samples,
                                                       const std::vector<std::string>& allowed) = 0;
  virtual std::uint64_t model_bytes() = 0;
  virtual bool supports_language(std::string_view code) = 0;
};

class DictationInserter {
 public:
  virtual ~DictationInserter() = default;
  virtual DictationOutcome paste(const std::string& text) = 0;
  virtual std::optional<std::string> frontmost_name() = 0;
  virtual bool frontmost_is_self() = 0;
};

// One utterance from key down to key up.
struct DictationCapture {
  std::vector<float> samples;  // 16 kHz mono
  std::optional<float> noise_floor;
  std::uint64_t calibration_ms = 0;
  std::uint64_t voiced_ms = 0;
  MonoTime started{};
  std::unique_ptr<LocalDictationJob> local_job;
  std::optional<CloudDictationHandle> cloud;
  DictationMode mode = DictationMode::Hold;
  bool cleanup = true;
};

// What the controller is built with besides the runtime.
struct DictationOptions {
  std::shared_ptr<LocalSpeechProvider> provider;  // none without on-device speech
  std::shared_ptr<DictationInserter> inserter;
  // The microphone's host; the recorder's when none is given.
  std::shared_ptr<platform::AudioHost> audio_host;
  // The managed policy, read afresh at each start; none allows everything.
  std::function<ManagedPolicy()> policy;
  // This program's process id, for the day log's exclusion of its own windows.
  std::uint32_t self_pid = 0;
};

class DictationController : public std::enable_shared_from_this<DictationController> {
 public:
  // Builds the controller, spawns the microphone idle watch and publishes the status once. Must run
  // inside the runtime's executor or any thread (the watch is spawned onto it).
  static std::shared_ptr<DictationController> create(std::shared_ptr<Runtime> runtime, DictationOptions options);
  ~DictationController();

  Runtime& runtime() const { return *runtime_; }
  const std::shared_ptr<Runtime>& runtime_handle() const { return runtime_; }
  const std::shared_ptr<LocalSpeechProvider>& provider() const { return options_.provider; }
  DictationInserter& inserter() const { return *options_.inserter; }
  const DictationOptions& options() const { return options_; }

  bool capture_in_flight() const;
  // Ends the capture in flight, if any, and hands it to a session task.
  void end_capture();
  // Drops the capture in flight unprocessed and republishes the status.
  void cancel();
  void publish_status();
  // "transcribing" or "inserting", unless a newer dictation listens.
  void set_state(std::string_view state);

  std::optional<std::string> last_dictation() const;
  void set_last_dictation(std::string text);

  // Opens the microphone (or refreshes its last use). Nothing, or the sentence for the user.
  std::optional<std::string> open_mic();
  // The microphone's callback: mixes down, measures, resamples and feeds the capture in flight.
  void mic_sink(std::span<const float> samples, std::uint32_t rate, std::uint16_t channels);
  // One pass of the idle watch: closes a microphone unused for more than 90 s while nothing listens.
  void mic_idle_check();
  // The microphone could not be opened, or its stream failed: the capture in flight is dropped and the
  // sentence becomes the status error.
  void mic_failure(const std::string& sentence);
  bool mic_open() const;

  // The capture slot's record, for the route choice.
  template <typename F>
  auto with_capture(F&& f) {
    MutexLock lock(capture_mutex_);
    return std::forward<F>(f)(capture_);
  }

 private:
  DictationController(std::shared_ptr<Runtime> runtime, DictationOptions options);
  void mark_inactive();
  // The stream of the microphone opened as `generation` failed: that microphone is closed (the next
  // dictation opens a new one) and the dictation in flight ends with the microphone sentence.
  void mic_lost(std::uint64_t generation, const std::string& error);

  const std::shared_ptr<Runtime> runtime_;
  const DictationOptions options_;

  mutable Mutex capture_mutex_;
  std::optional<DictationCapture> capture_ VORY_GUARDED_BY(capture_mutex_);

  // The feed's state, used under capture_mutex_ (the feed runs with the capture slot locked).
  struct MicFeed {
    std::uint32_t rate = 48'000;
    Resampler to16{48'000, 16'000};
    Resampler to24{48'000, 24'000};
    std::vector<float> mono, out16, out24;
  };
  MicFeed feed_ VORY_GUARDED_BY(capture_mutex_);

  mutable Mutex mic_mutex_;
  std::optional<MicCapture> mic_ VORY_GUARDED_BY(mic_mutex_);
  MonoTime mic_used_ VORY_GUARDED_BY(mic_mutex_){};
  std::uint64_t mic_generation_ VORY_GUARDED_BY(mic_mutex_) = 0;  // counts the microphones opened
  // Wakes the idle watch when a microphone opens (and when the controller ends).
  const std::shared_ptr<Notify> mic_opened_ = std::make_shared<Notify>();

  mutable Mutex last_mutex_;
  std::optional<std::string> last_ VORY_GUARDED_BY(last_mutex_);
};

// Starts a dictation in the given mode: picks the route, fills the capture slot, opens the microphone.
void dictation_choose_route(DictationController& controller, DictationMode mode, bool cleanup);
// Whether a dictation started now would have a route: the local model is ready, or cloud speech is
// allowed and the user is signed in.
bool dictation_route_exists(DictationController& controller);
// Opens the microphone on the blocking pool ahead of the route choice; a failure is only logged.
void dictation_mic_warmup(const std::shared_ptr<DictationController>& controller);

}  // namespace vory::core
