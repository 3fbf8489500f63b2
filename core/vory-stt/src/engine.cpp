#include "engine.h"

#include <chrono>
#include <deque>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine_stream.h"
#include "model_loader.h"
#include "stt_text.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"

namespace vory::stt {

namespace {

constexpr std::string_view kLog = "vory_stt::engine";

std::uint64_t whole_ms_since(Clock& clock, MonoTime start) {
  auto d = clock.mono_now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The vocabulary as it is now, copied under its lock, so that no run holds the lock while it sets it.
struct VocabularyCopy {
  std::vector<std::string> terms;
  std::vector<VocabularyAlias> aliases;
};

VocabularyCopy current_vocabulary(EngineShared& s) {
  MutexLock lock(s.vocabulary_mutex);
  return {s.vocabulary_terms, s.vocabulary_aliases};
}

// Makes `flag` the current run's for the guard's scope (restoring the one before, for a run inside a
// stream), so an abandoning shutdown can abort it; aborted at once when the runs are abandoned already.
class CurrentRun {
 public:
  CurrentRun(EngineShared& s, AbortFlag flag) : s_(s) {
    MutexLock lock(s_.run_mutex);
    previous_ = std::exchange(s_.current_run, std::move(flag));
    if (s_.runs_abandoned && s_.current_run) s_.current_run->store(true);
  }
  ~CurrentRun() {
    MutexLock lock(s_.run_mutex);
    s_.current_run = std::move(previous_);
    if (s_.runs_abandoned && s_.current_run) s_.current_run->store(true);
  }
  CurrentRun(const CurrentRun&) = delete;
  CurrentRun& operator=(const CurrentRun&) = delete;

 private:
  EngineShared& s_;
  AbortFlag previous_;
};

// The engine thread's own record, never shared.
struct EngineThreadState {
  std::shared_ptr<EngineShared> shared;
  std::unique_ptr<SpeechModel> installed;
  // Jobs that arrived while a stream was open and did not belong to it; served before both queues.
  std::deque<EngineJob> deferred;
};

void engine_take_handover(EngineThreadState& st) {
  EngineShared& s = *st.shared;
  MutexLock handover(s.handover_mutex);
  if (!s.handover_slot) return;
  std::unique_ptr<SpeechModel> record = std::move(s.handover_slot);
  s.stream_capable.store(record->stream_capable());
  const ModelId id = record->id();
  st.installed = std::move(record);  // the model installed before is released here
  MutexLock status(s.status_mutex);
  s.status.loaded_model = model_index(id);
  if (id == s.status.chosen_model) s.status.last_error.reset();
}

ModelId chosen_model(EngineShared& s) {
  MutexLock lock(s.status_mutex);
  return s.status.chosen_model;
}

void engine_ensure_model(EngineThreadState& st) {
  EngineShared& s = *st.shared;
  engine_take_handover(st);
  if (st.installed) return;
  for (;;) {
    {
      MutexUniqueLock handover(s.handover_mutex);
      if (s.handover_slot) {
        handover.unlock();
        engine_take_handover(st);
        break;
      }
    }
    {
      MutexLock status(s.status_mutex);
      if (!s.status.loader_busy) throw SttError::model_missing(s.status.chosen_model);
    }
    // A shutdown that stopped waiting does not wait for the model in the loader's hands either.
    if (s.runs_are_abandoned()) throw SttError::canceled();
    s.clock().sleep_for(kModelWaitPoll);
  }
  if (!st.installed) throw SttError::model_missing(chosen_model(s));
}

EngineOutcome engine_transcribe_clip(EngineThreadState& st, std::span<const float> samples, std::uint8_t source,
                                     MonoTime start, const AbortFlag& abort, RunUse use) {
  EngineShared& s = *st.shared;
  AbortFlag flag = abort ? abort : make_abort_flag();
  CurrentRun current(s, flag);
  VocabularyCopy vocabulary = current_vocabulary(s);
  try {
    engine_ensure_model(st);
    st.installed->set_vocabulary(std::move(vocabulary.terms), std::move(vocabulary.aliases));
    RunTranscript run = st.installed->run(samples, flag, use);
    return transcript_from_run(std::move(run), st.installed->id(), source, whole_ms_since(s.clock(), start));
  } catch (const SttError& e) {
    return e;
  } catch (const std::exception& e) {
    return SttError::native(e.what());
  }
}

bool is_canceled(const EngineOutcome& outcome) {
  const auto* e = std::get_if<SttError>(&outcome);
  return e != nullptr && e->kind() == SttError::Kind::Canceled;
}

void run_clip_job(EngineThreadState& st, EngineJob& job, bool background) {
  EngineShared& s = *st.shared;
  const MonoTime start = s.clock().mono_now();
  AbortFlag flag;
  if (background) {
    MutexLock lock(s.queue_mutex);
    flag = s.preempt_flag ? s.preempt_flag : make_abort_flag();
  } else {
    flag = make_abort_flag();
  }
  EngineOutcome outcome = engine_transcribe_clip(st, job.samples, EngineTranscript::kSourceClip, start, flag,
                                                 background ? RunUse::Meeting : RunUse::Dictation);
  log::debug(kLog, "vory-stt: {} job of {} ms audio ran {} ms{}", background ? "background" : "dictation",
             job.samples.size() / 16, whole_ms_since(s.clock(), start), is_canceled(outcome) ? " (preempted)" : "");

  if (background) {
    MutexLock lock(s.queue_mutex);
    s.preempt_flag.reset();
    if (is_canceled(outcome) && !s.stopping.stop_requested()) {
      if (job.preempt_count >= kMaxPreemptions) {
        outcome = SttError::preempted();
      } else {
        // It gave way to dictation: run it again before any younger clip.
        ++job.preempt_count;
        s.background_queue.push_front(std::move(job));
        return;
      }
    }
  }
  if (auto* t = std::get_if<EngineTranscript>(&outcome)) {
    for (EngineWord& w : t->words) {
      w.start_ms += job.offset_ms;
      w.end_ms += job.offset_ms;
    }
  }
  job.answer(std::move(outcome));
}

// ---- the dictation stream ----

// A stream open on the engine thread.
struct OpenStream {
  std::uint64_t id = 0;
  std::shared_ptr<PartialText> partial_text;
  AbortFlag abort;
  std::unique_ptr<SpeechStream> stream;  // its end closes the stream and readies a fresh session
  std::uint64_t received = 0;
  StreamGate gate;
};

std::optional<OpenStream> open_stream(EngineThreadState& st, EngineJob& begin) {
  VocabularyCopy vocabulary = current_vocabulary(*st.shared);
  try {
    engine_ensure_model(st);
  } catch (const SttError&) {
    return std::nullopt;  // the request's finish becomes a clip run
  }
  st.installed->set_vocabulary(std::move(vocabulary.terms), std::move(vocabulary.aliases));
  if (!st.installed->stream_capable()) return std::nullopt;
  OpenStream os;
  os.id = begin.stream_id;
  os.partial_text = std::move(begin.partial_text);
  os.abort = make_abort_flag();
  try {
    os.stream = st.installed->begin_stream(os.abort);
  } catch (const SttError& e) {
    log::warn(kLog, "vory-stt: could not begin a stream: {}", e.message());
    return std::nullopt;
  } catch (const std::exception& e) {
    log::warn(kLog, "vory-stt: could not begin a stream: {}", e.what());
    return std::nullopt;
  }
  if (!os.stream) return std::nullopt;
  return os;
}

void publish_live_text(OpenStream& os) {
  if (os.gate.error || !os.partial_text) return;
  std::string text = os.stream->live_text();
  MutexLock lock(os.partial_text->mutex);
  os.partial_text->text = std::move(text);
}

void finish_stream(EngineThreadState& st, std::optional<OpenStream>& open, EngineJob& job) {
  EngineShared& s = *st.shared;
  OpenStream& os = *open;
  const MonoTime start = s.clock().mono_now();
  if (job.samples.size() > os.received) {
    stream_gate_feed(os.gate, *os.stream,
                     std::span<const float>(job.samples).subspan(static_cast<std::size_t>(os.received)));
  }
  StreamFinish outcome;
  if (os.gate.error) {
    outcome.reason = *os.gate.error;
  } else {
    outcome = stream_finish_checked(os.gate, *os.stream, os.abort, s.config.finish_limit, s.clock());
  }
  open.reset();  // closes the stream
  if (outcome.transcript) {
    job.answer(transcript_from_run(std::move(*outcome.transcript), st.installed->id(), EngineTranscript::kSourceStream,
                                   whole_ms_since(s.clock(), start)));
    return;
  }
  log::info(kLog, "vory-stt: stream unusable ({}); transcribing the whole clip", outcome.reason);
  job.answer(engine_transcribe_clip(st, job.samples, EngineTranscript::kSourceClipAfterStream, start, nullptr,
                                    RunUse::Dictation));
}

// Serves an open stream until it closes. True when a Shutdown was taken inside it (the engine ends).
bool run_stream(EngineThreadState& st, EngineJob& begin) {
  EngineShared& s = *st.shared;
  std::optional<OpenStream> open = open_stream(st, begin);
  std::optional<CurrentRun> current;
  if (open) current.emplace(s, open->abort);
  while (open) {
    EngineJob job;
    {
      MutexUniqueLock lock(s.queue_mutex);
      if (s.dictation_queue.empty()) {
        const std::uint32_t seen = s.wake_count();
        const MonoTime deadline = s.clock().mono_now() + kStreamIdleLimit;
        lock.unlock();
        s.wait_for_wake(seen, deadline);
        lock.lock();
        if (s.dictation_queue.empty() && s.clock().mono_now() >= deadline) {
          lock.unlock();
          log::warn(kLog, "vory-stt: stream {} heard nothing for {} s; closing it", open->id,
                    std::chrono::duration_cast<std::chrono::seconds>(kStreamIdleLimit).count());
          open.reset();
          return false;
        }
        continue;
      }
      job = std::move(s.dictation_queue.front());
      s.dictation_queue.pop_front();
    }
    const bool ours = job.stream_id == open->id;
    switch (job.kind) {
      case EngineJob::Kind::StreamFeed:
        if (!ours) break;
        stream_gate_feed(open->gate, *open->stream, job.samples);
        open->received += job.samples.size();
        publish_live_text(*open);
        break;
      case EngineJob::Kind::StreamFinish:
        if (!ours) {
          st.deferred.push_back(std::move(job));
          break;
        }
        finish_stream(st, open, job);
        return false;
      case EngineJob::Kind::StreamRelease:
        if (ours) open.reset();
        break;
      case EngineJob::Kind::Shutdown:
        open.reset();
        return true;
      case EngineJob::Kind::Transcribe:
      case EngineJob::Kind::StreamBegin:
        st.deferred.push_back(std::move(job));
        break;
    }
  }
  return false;
}

void engine_drain_on_stop(EngineThreadState& st) {
  EngineShared& s = *st.shared;
  std::deque<EngineJob> jobs;
  {
    MutexLock lock(s.queue_mutex);
    for (auto& j : s.dictation_queue) jobs.push_back(std::move(j));
    for (auto& j : s.background_queue) jobs.push_back(std::move(j));
    s.dictation_queue.clear();
    s.background_queue.clear();
    s.queue_closed = true;
  }
  for (EngineJob& j : jobs) {
    if (j.kind == EngineJob::Kind::Transcribe || j.kind == EngineJob::Kind::StreamFinish) {
      j.answer(SttError::stopped());
    }
  }
  jobs.clear();
  st.deferred.clear();  // their callers read Stopped
  st.installed.reset();
  std::unique_ptr<SpeechModel> handover;
  std::unique_ptr<VoiceActivity> vad;
  std::unique_ptr<LanguageId> langid;
  {
    MutexLock lock(s.handover_mutex);
    handover = std::move(s.handover_slot);
  }
  handover.reset();
  {
    MutexLock lock(s.vad_mutex);
    vad = std::move(s.vad_slot);
  }
  vad.reset();
  {
    MutexLock lock(s.langid_mutex);
    langid = std::move(s.langid_slot);
  }
  langid.reset();
}

void engine_run(EngineThreadState& st) {
  EngineShared& s = *st.shared;
  for (;;) {
    engine_take_handover(st);
    EngineJob job;
    bool background = false;
    bool have_job = false;
    if (!st.deferred.empty()) {
      job = std::move(st.deferred.front());
      st.deferred.pop_front();
      have_job = true;
    }
    if (!have_job) {
      MutexUniqueLock lock(s.queue_mutex);
      for (;;) {
        if (!s.dictation_queue.empty()) {
          job = std::move(s.dictation_queue.front());
          s.dictation_queue.pop_front();
          have_job = true;
          break;
        }
        if (!s.background_queue.empty()) {
          job = std::move(s.background_queue.front());
          s.background_queue.pop_front();
          background = true;
          have_job = true;
          s.preempt_flag = make_abort_flag();
          break;
        }
        bool handover_waiting;
        {
          MutexLock handover(s.handover_mutex);
          handover_waiting = s.handover_slot != nullptr;
        }
        if (handover_waiting) break;  // the next pass installs it
        const std::uint32_t seen = s.wake_count();
        lock.unlock();
        s.wait_for_wake(seen, s.clock().mono_now() + kIdleWake);
        lock.lock();
      }
    }
    if (!have_job) continue;

    switch (job.kind) {
      case EngineJob::Kind::Transcribe:
        run_clip_job(st, job, background);
        break;
      case EngineJob::Kind::StreamFinish: {
        // No stream is open on this engine: the whole clip is transcribed.
        EngineOutcome outcome = engine_transcribe_clip(st, job.samples, EngineTranscript::kSourceClip,
                                                       s.clock().mono_now(), nullptr, RunUse::Dictation);
        job.answer(std::move(outcome));
        break;
      }
      case EngineJob::Kind::StreamBegin:
        if (run_stream(st, job)) {
          engine_drain_on_stop(st);
          return;
        }
        break;
      case EngineJob::Kind::StreamFeed:
      case EngineJob::Kind::StreamRelease:
        break;  // nothing open to feed or release
      case EngineJob::Kind::Shutdown:
        engine_drain_on_stop(st);
        return;
    }
  }
}

std::optional<SttError> refused_when_stopped(EngineShared& s) VORY_REQUIRES(s.queue_mutex) {
  if (s.queue_closed || s.stopping.stop_requested()) return SttError::stopped();
  return std::nullopt;
}

}  // namespace

EngineTranscript transcript_from_run(RunTranscript run, ModelId model, std::uint8_t source, std::uint64_t elapsed_ms) {
  EngineTranscript t;
  t.text = trim_white_space(run.text);
  for (RunWord& w : run.words) {
    std::string text = trim_white_space(w.text);
    if (text.empty()) continue;
    t.words.push_back({std::move(text), w.start_ms, w.end_ms});
  }
  if (run.language) {
    t.language = std::move(run.language);
  } else if (model == ModelId::ParakeetUnifiedEn) {
    t.language = "en";
  }
  t.elapsed_ms = elapsed_ms;
  t.source = source;
  t.model = model_index(model);
  return t;
}

std::shared_ptr<EngineHandle> EngineHandle::start(std::shared_ptr<EngineShared> shared) {
  std::shared_ptr<EngineHandle> handle(new EngineHandle(shared));
  auto done = std::make_shared<std::atomic<bool>>(false);
  handle->thread_done_ = done;
  try {
    MutexLock lock(handle->thread_mutex_);
    handle->thread_ = spawn_named("vory-stt-engine", [shared, done]() mutable {
      stt_engine_call_now(std::move(shared));
      done->store(true);
    });
  } catch (const std::system_error& e) {
    {
      MutexLock lock(shared->queue_mutex);
      shared->queue_closed = true;
    }
    log::error(kLog, "vory-stt: spawn vory-stt engine thread: {}", e.what());
    throw Error(fmt::format("spawn vory-stt engine thread: {}", e.what()));
  }
  return handle;
}

// engine_shutdown takes the thread out of the handle and joins it.
EngineHandle::~EngineHandle() { engine_shutdown(*this); }

void stt_engine_call_now(std::shared_ptr<EngineShared> shared) {
  EngineThreadState st{std::move(shared), nullptr, {}};
  try {
    engine_run(st);
  } catch (const std::exception& e) {
    // The engine must not take the program with it; whatever waits is answered Stopped.
    log::error(kLog, "vory-stt: the engine thread failed: {}", e.what());
    engine_drain_on_stop(st);
  }
}

std::optional<SttError> engine_submit(EngineHandle& handle, EngineJob job, bool preempt) {
  EngineShared& s = handle.shared();
  {
    MutexLock lock(s.queue_mutex);
    if (auto stopped = refused_when_stopped(s)) return stopped;
    if (!job.exempt() && s.dictation_queue.size() >= s.config.dictation_capacity) return SttError::queue_full();
    s.dictation_queue.push_back(std::move(job));
    if (preempt && s.preempt_flag) s.preempt_flag->store(true);
  }
  s.wake();
  return std::nullopt;
}

std::optional<SttError> engine_submit_background(EngineHandle& handle, EngineJob job) {
  EngineShared& s = handle.shared();
  {
    MutexLock lock(s.queue_mutex);
    if (auto stopped = refused_when_stopped(s)) return stopped;
    if (s.background_queue.size() >= s.config.background_capacity) return SttError::queue_full();
    s.background_queue.push_back(std::move(job));
  }
  s.wake();
  return std::nullopt;
}

ModelsState engine_models_ready(EngineHandle& handle) {
  EngineShared& s = handle.shared();
  ModelsState state;
  ModelId chosen;
  {
    MutexLock lock(s.status_mutex);
    if (s.status.last_error) {
      state.kind = ModelsState::Kind::Failed;
      state.error = *s.status.last_error;
      return state;
    }
    if (s.status.download_model != kNoModel) {
      state.kind = ModelsState::Kind::Downloading;
      state.model = s.status.download_model;
      state.done_bytes = s.status.download_done_bytes;
      state.total_bytes = s.status.download_total_bytes;
      return state;
    }
    chosen = s.status.chosen_model;
  }
  const ModelsFolder& folder = s.config.models;
  const bool ready = models_check_receipt(folder, ModelId::SileroVad) &&
                     models_check_receipt(folder, ModelId::LangId) && models_check_receipt(folder, chosen);
  state.kind = ready ? ModelsState::Kind::Ready : ModelsState::Kind::Missing;
  return state;
}

void engine_shutdown(EngineHandle& handle) {
  EngineShared& s = handle.shared();
  s.stopping.request_stop();
  {
    MutexLock lock(s.queue_mutex);
    if (!s.queue_closed) s.dictation_queue.push_front(EngineJob::shutdown());
    if (s.preempt_flag) s.preempt_flag->store(true);
  }
  s.wake();

  std::jthread thread;
  {
    MutexLock lock(handle.thread_mutex_);
    thread.swap(handle.thread_);
  }
  const MonoTime deadline = s.clock().mono_now() + kShutdownWait;
  if (thread.joinable()) {
    while (!handle.thread_done_->load() && s.clock().mono_now() < deadline) s.clock().sleep_for(kShutdownPoll);
    if (!handle.thread_done_->load()) {
      // The run in hand has had its time; aborted, it ends at the library's next look at its flag.
      log::warn(kLog, "vory-stt: engine thread still busy after {} s; aborting its run", kShutdownWait.count());
      s.abandon_runs();
    }
    thread.join();
  }
  // The loader stops after the model in hand; the shared state joins it when it goes.
  auto loader_busy = [&s] {
    MutexLock lock(s.status_mutex);
    return s.status.loader_busy;
  };
  while (loader_busy() && s.clock().mono_now() < deadline) s.clock().sleep_for(kShutdownPoll);
  if (loader_busy()) log::warn(kLog, "vory-stt: model loader still busy at shutdown; it ends after the model in hand");
}

}  // namespace vory::stt
