#pragma once
// The speech engine thread "vory-stt-engine": runs every speech-model job of the program, one at a time,
// from two bounded queues. The dictation queue is always served first; a background clip (live meeting
// transcription) that is running when dictation work arrives is aborted and goes back to the front of
// its queue, at most 20 times. Callers wait on a one-shot reply (engine_wait).
//
// The engine is reached only through its queues and the status operations here. The handle owns the
// thread; the last reference to it shuts the engine down.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>

#include "engine_shared.h"
#include "vory/base/thread_annotations.h"

namespace vory::stt {

// How often a background clip may give way to dictation before it is answered Preempted.
inline constexpr std::uint8_t kMaxPreemptions = 20;
// How long engine_shutdown waits for the engine thread before it aborts the run in hand.
inline constexpr std::chrono::seconds kShutdownWait{10};
// How often engine_shutdown looks whether the engine thread has ended.
inline constexpr std::chrono::milliseconds kShutdownPoll{5};
// Without any signal the idle engine thread still wakes this often.
inline constexpr std::chrono::hours kIdleWake{1};
// An open dictation stream that receives no job for this long is closed.
inline constexpr std::chrono::seconds kStreamIdleLimit{120};
// How often a job that needs the speech model looks again while the loader is still loading it.
inline constexpr std::chrono::milliseconds kModelWaitPoll{20};

class EngineHandle {
 public:
  // Starts the engine thread on the shared state. A thread that cannot be created closes the queues
  // (every submission answers Stopped) and throws vory::Error "spawn vory-stt engine thread: …".
  static std::shared_ptr<EngineHandle> start(std::shared_ptr<EngineShared> shared);

  // The last release: engine_shutdown.
  ~EngineHandle();
  EngineHandle(const EngineHandle&) = delete;
  EngineHandle& operator=(const EngineHandle&) = delete;

  EngineShared& shared() const { return *shared_; }
  const std::shared_ptr<EngineShared>& shared_ptr() const { return shared_; }

 private:
  explicit EngineHandle(std::shared_ptr<EngineShared> shared) : shared_(std::move(shared)) {}
  friend void engine_shutdown(EngineHandle& handle);

  std::shared_ptr<EngineShared> shared_;
  Mutex thread_mutex_;
  std::jthread thread_ VORY_GUARDED_BY(thread_mutex_);
  std::shared_ptr<std::atomic<bool>> thread_done_;  // set by the engine thread as its last act
};

// Puts a job on the dictation queue; with `preempt` it also aborts the running background clip.
// Gives none on success, QueueFull when 512 jobs wait (finish and release are exempt), Stopped once
// the engine is stopping or stopped. A refused job is dropped; its waiter then reads Stopped, so the
// caller should use the returned error.
std::optional<SttError> engine_submit(EngineHandle& handle, EngineJob job, bool preempt);
// Live meeting transcription's submission: the back of the background queue, QueueFull at 32, no
// preemption.
std::optional<SttError> engine_submit_background(EngineHandle& handle, EngineJob job);

struct ModelsState {
  enum class Kind : std::uint8_t { Missing, Downloading, Ready, Failed };
  Kind kind = Kind::Missing;
  std::uint8_t model = kNoModel;  // Downloading: the ModelId being downloaded
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::string error;  // Failed: the last error
};

// failed (a load or download error is recorded), downloading, ready (voice activity, language ID and
// the chosen speech model verified), else missing. Reads receipts, never loads.
ModelsState engine_models_ready(EngineHandle& handle);

// Stops the engine thread: the stopping flag, a Shutdown job at the front, the running background clip
// aborted; after 10 s without an end, with a warning, the run in hand and any later one are aborted too.
// Returns once the thread has been joined.
void engine_shutdown(EngineHandle& handle);

// The engine thread's body: runs until it takes a Shutdown.
void stt_engine_call_now(std::shared_ptr<EngineShared> shared);

// The engine's transcript of a run: text trimmed, empty words dropped, "en" for the English model when
// the library reports no language.
EngineTranscript transcript_from_run(RunTranscript run, ModelId model, std::uint8_t source, std::uint64_t elapsed_ms);

}  // namespace vory::stt
