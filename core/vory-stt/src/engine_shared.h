#pragma once
// The local speech engine's shared state: its fixed configuration and the fields its threads share,
// grouped by the lock that guards them.
//
// Lock order: only the engine thread holds two of these locks at once, and always in the order queue
// lock, hand-over lock, status lock. Every other piece of code holds at most one of them at a time.
// The VAD and language-ID locks are held for whole voice-activity or language-identification runs; all
// others only for reads, swaps and list operations, never across a model run or any file or network
// work.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "models.h"
#include "recogniser.h"
#include "stt_error.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"

namespace vory::stt {

// What the download sends as its User-Agent.
inline constexpr std::string_view kDefaultUserAgent = "vory-desktop/5.0.0-dev";

// Bound of the dictation queue. Dictation sends a handful of jobs per utterance, so only a client that
// stopped reading its replies can reach it; the stream's finish and release are exempt so a dictation
// can always be ended.
inline constexpr std::size_t kDictationQueueCapacity = 512;
// Bound of the background queue: live meeting transcription queues one clip per 3–12 s chunk and
// channel, so 32 clips are minutes of audio behind; beyond that clips are dropped rather than piling up.
inline constexpr std::size_t kBackgroundQueueCapacity = 32;

struct EngineWord {
  std::string text;            // trimmed
  std::uint64_t start_ms = 0;  // from the first sample the model received for the job, plus its offset
  std::uint64_t end_ms = 0;
};

// The outcome of a speech job.
struct EngineTranscript {
  // `source` values.
  static constexpr std::uint8_t kSourceStream = 0;
  static constexpr std::uint8_t kSourceClip = 1;
  static constexpr std::uint8_t kSourceClipAfterStream = 2;
  static constexpr std::uint8_t kSourceNoSpeech = 3;

  std::string text;  // Unicode white space trimmed at both ends
  std::vector<EngineWord> words;
  std::optional<std::string> language;
  std::uint64_t elapsed_ms = 0;
  std::uint8_t source = kSourceClip;
  std::uint8_t model = kNoModel;  // ModelId of the speech model used

  // The transcript of audio without speech.
  static EngineTranscript no_speech();
};

using EngineOutcome = std::variant<EngineTranscript, SttError>;
// A one-shot reply. Dropping it unsent leaves the waiting caller with Stopped (engine_wait).
using EngineReply = OneshotSender<EngineOutcome>;
using EngineReplyWait = OneshotReceiver<EngineOutcome>;

// Blocks until the job's reply comes; a reply dropped without an answer reads as Stopped.
EngineOutcome engine_wait(EngineReplyWait& wait);

// The live text of a dictation stream: the engine replaces it after each feed, dictation reads it.
struct PartialText {
  Mutex mutex;
  std::string text VORY_GUARDED_BY(mutex);

  std::string read() {
    MutexLock lock(mutex);
    return text;
  }
};

// One entry of either queue.
struct EngineJob {
  enum class Kind : std::uint8_t { Transcribe, StreamBegin, StreamFeed, StreamFinish, StreamRelease, Shutdown };

  Kind kind = Kind::Transcribe;
  std::vector<float> samples;  // mono 16 kHz
  std::optional<EngineReply> reply;
  std::uint64_t offset_ms = 0;                // Transcribe: added to every word's times
  std::uint8_t preempt_count = 0;             // Transcribe: how often it gave way to dictation
  std::uint64_t stream_id = 0;                // the stream jobs
  std::shared_ptr<PartialText> partial_text;  // StreamBegin

  // A clip job and the wait for its answer.
  static std::pair<EngineJob, EngineReplyWait> transcribe(std::vector<float> samples, std::uint64_t offset_ms = 0);
  static EngineJob stream_begin(std::shared_ptr<PartialText> partial_text, std::uint64_t stream_id);
  static EngineJob stream_feed(std::vector<float> samples, std::uint64_t stream_id);
  static std::pair<EngineJob, EngineReplyWait> stream_finish(std::vector<float> samples, std::uint64_t stream_id);
  static EngineJob stream_release(std::uint64_t stream_id);
  static EngineJob shutdown();

  // Finish, release and shutdown are always accepted, whatever the queue holds.
  bool exempt() const { return kind == Kind::StreamFinish || kind == Kind::StreamRelease || kind == Kind::Shutdown; }
  // Answers the job's reply, if it has one and it was not answered yet.
  void answer(EngineOutcome outcome);
};

struct EngineConfig {
  ModelsFolder models;
  std::string hub_base_url;  // no trailing "/"
  std::string user_agent{kDefaultUserAgent};
  std::chrono::milliseconds finish_limit{1500};
  std::size_t dictation_capacity = kDictationQueueCapacity;
  std::size_t background_capacity = kBackgroundQueueCapacity;
  // Loads the models; the loader does nothing without one.
  std::shared_ptr<ModelBackend> backend;
  // Time for the download's pauses, the engine's idle wait and the shutdown wait.
  Clock* clock = &SystemClock::instance();
};

// EngineShared::status, under its status_mutex.
struct EngineStatus {
  std::optional<std::string> last_error;  // last load or download failure
  std::uint64_t download_done_bytes = 0;
  std::uint8_t download_model = kNoModel;  // ModelId being downloaded, or 255
  std::uint64_t download_total_bytes = 0;
  bool download_running = false;  // a download thread exists
  bool loader_busy = false;       // a loader thread exists
  bool online_only = false;       // dictation goes to the cloud only: no loader starts
  ModelId chosen_model = ModelId::ParakeetUnifiedEn;
  std::uint8_t loaded_model = kNoModel;  // installed on the engine thread, or 255
};

class EngineShared {
 public:
  explicit EngineShared(EngineConfig config);
  // Requests the stop and joins the loader and download threads.
  ~EngineShared();
  EngineShared(const EngineShared&) = delete;
  EngineShared& operator=(const EngineShared&) = delete;

  const EngineConfig config;
  Clock& clock() const { return *config.clock; }

  // ---- status lock ----
  mutable Mutex status_mutex;
  EngineStatus status VORY_GUARDED_BY(status_mutex);

  // ---- vocabulary lock ----
  Mutex vocabulary_mutex;
  std::vector<std::string> vocabulary_terms VORY_GUARDED_BY(vocabulary_mutex);
  std::vector<VocabularyAlias> vocabulary_aliases VORY_GUARDED_BY(vocabulary_mutex);

  // ---- queue lock ----
  Mutex queue_mutex;
  std::deque<EngineJob> dictation_queue VORY_GUARDED_BY(queue_mutex);
  std::deque<EngineJob> background_queue VORY_GUARDED_BY(queue_mutex);
  AbortFlag preempt_flag VORY_GUARDED_BY(queue_mutex);  // the running background job's
  // Set once the engine thread has answered its queues at shutdown (or never started): later
  // submissions are refused with Stopped instead of waiting forever in a queue nobody serves.
  bool queue_closed VORY_GUARDED_BY(queue_mutex) = false;

  // ---- VAD lock, language-ID lock ----
  Mutex vad_mutex;
  std::unique_ptr<VoiceActivity> vad_slot VORY_GUARDED_BY(vad_mutex);
  Mutex langid_mutex;
  std::unique_ptr<LanguageId> langid_slot VORY_GUARDED_BY(langid_mutex);

  // ---- hand-over lock ----
  Mutex handover_mutex;
  std::unique_ptr<SpeechModel> handover_slot VORY_GUARDED_BY(handover_mutex);

  // ---- run lock ----
  // The abort flag of the model run in progress on the engine thread. Once a shutdown has waited long
  // enough it abandons the runs: that run and every later one is aborted, so the thread ends and can be
  // joined.
  Mutex run_mutex;
  AbortFlag current_run VORY_GUARDED_BY(run_mutex);
  bool runs_abandoned VORY_GUARDED_BY(run_mutex) = false;
  void abandon_runs();
  bool runs_are_abandoned();

  // ---- atomics ----
  std::atomic<std::uint64_t> next_stream_id{1};
  std::atomic<bool> stream_capable{false};
  // The stopping flag: set by engine_shutdown; downloads and file checks take its token as their
  // cancel flag.
  std::stop_source stopping;

  // The wake counter: producers call wake() after releasing the queue lock; the engine thread reads
  // wake_count() under the queue lock and then waits for it to change, so no wake-up is lost.
  void wake();
  std::uint32_t wake_count() const { return wake_counter_.load(); }
  // Waits until the counter differs from `seen` or the deadline passes (on the configured clock).
  void wait_for_wake(std::uint32_t seen, MonoTime deadline);

  // The loader and the download run on threads this state owns and joins when it goes; they hold
  // no reference to it, so it is never destroyed on one of them.
  enum class Worker : std::uint8_t { Loader, Download };
  // Starts `body` on a new thread named `name` in the worker's slot, joining the slot's previous
  // thread, which has ended or is ending (its busy flag is cleared as its last act). False, with
  // nothing started, once this state is being destroyed. Throws std::system_error when no thread can
  // be created.
  bool start_worker(Worker which, std::string name, std::function<void()> body);

 private:
  // ---- worker lock ----
  Mutex workers_mutex_;
  std::jthread loader_thread_ VORY_GUARDED_BY(workers_mutex_);
  std::jthread download_thread_ VORY_GUARDED_BY(workers_mutex_);
  bool workers_closed_ VORY_GUARDED_BY(workers_mutex_) = false;

  std::atomic<std::uint32_t> wake_counter_{0};
  Parker wake_parker_;  // only the engine thread waits on it
};

}  // namespace vory::stt
