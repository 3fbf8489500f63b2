#include "engine_shared.h"

#include "vory/base/thread.h"

namespace vory::stt {

EngineTranscript EngineTranscript::no_speech() {
  EngineTranscript t;
  t.source = kSourceNoSpeech;
  t.model = kNoModel;
  return t;
}

EngineOutcome engine_wait(EngineReplyWait& wait) {
  auto outcome = wait.recv_blocking();
  if (!outcome) return SttError::stopped();
  return std::move(*outcome);
}

std::pair<EngineJob, EngineReplyWait> EngineJob::transcribe(std::vector<float> samples, std::uint64_t offset_ms) {
  auto [tx, rx] = oneshot<EngineOutcome>();
  EngineJob job;
  job.kind = Kind::Transcribe;
  job.samples = std::move(samples);
  job.reply.emplace(std::move(tx));
  job.offset_ms = offset_ms;
  return {std::move(job), std::move(rx)};
}

std::pair<EngineJob, EngineReplyWait> EngineJob::stream_finish(std::vector<float> samples, std::uint64_t stream_id) {
  auto [tx, rx] = oneshot<EngineOutcome>();
  EngineJob job;
  job.kind = Kind::StreamFinish;
  job.samples = std::move(samples);
  job.reply.emplace(std::move(tx));
  job.stream_id = stream_id;
  return {std::move(job), std::move(rx)};
}

EngineJob EngineJob::stream_begin(std::shared_ptr<PartialText> partial_text, std::uint64_t stream_id) {
  EngineJob job;
  job.kind = Kind::StreamBegin;
  job.partial_text = std::move(partial_text);
  job.stream_id = stream_id;
  return job;
}

EngineJob EngineJob::stream_feed(std::vector<float> samples, std::uint64_t stream_id) {
  EngineJob job;
  job.kind = Kind::StreamFeed;
  job.samples = std::move(samples);
  job.stream_id = stream_id;
  return job;
}

EngineJob EngineJob::stream_release(std::uint64_t stream_id) {
  EngineJob job;
  job.kind = Kind::StreamRelease;
  job.stream_id = stream_id;
  return job;
}

EngineJob EngineJob::shutdown() {
  EngineJob job;
  job.kind = Kind::Shutdown;
  return job;
}

void EngineJob::answer(EngineOutcome outcome) {
  if (!reply) return;
  reply->send(std::move(outcome));
  reply.reset();
}

EngineShared::EngineShared(EngineConfig cfg) : config(std::move(cfg)) {
  if (config.clock == nullptr) throw std::invalid_argument("engine configuration without a clock");
}

EngineShared::~EngineShared() {
  stopping.request_stop();
  std::jthread download;
  std::jthread loader;
  {
    MutexLock lock(workers_mutex_);
    workers_closed_ = true;
    download = std::move(download_thread_);
    loader = std::move(loader_thread_);
  }
  // A finished download starts the loader: it is joined first, and the closed slots refuse that start.
  if (download.joinable()) download.join();
  if (loader.joinable()) loader.join();
}

bool EngineShared::start_worker(Worker which, std::string name, std::function<void()> body) {
  std::jthread previous;
  MutexLock lock(workers_mutex_);
  if (workers_closed_) return false;
  std::jthread& slot = which == Worker::Loader ? loader_thread_ : download_thread_;
  previous = std::move(slot);
  slot = spawn_named(std::move(name), std::move(body));
  return true;
}

void EngineShared::abandon_runs() {
  MutexLock lock(run_mutex);
  runs_abandoned = true;
  if (current_run) current_run->store(true);
}

bool EngineShared::runs_are_abandoned() {
  MutexLock lock(run_mutex);
  return runs_abandoned;
}

void EngineShared::wake() {
  wake_counter_.fetch_add(1);
  wake_parker_.unpark();
}

void EngineShared::wait_for_wake(std::uint32_t seen, MonoTime deadline) {
  while (wake_counter_.load() == seen) {
    if (!clock().park_until(wake_parker_, deadline)) return;
  }
}

}  // namespace vory::stt
