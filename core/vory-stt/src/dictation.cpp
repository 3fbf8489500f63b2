#include "dictation.h"

#include <algorithm>

#include "engine_checks.h"

namespace vory::stt {

namespace {

constexpr std::int64_t kLeadMargin = 3200;   // 200 ms before the first speech
constexpr std::int64_t kTrailMargin = 4800;  // 300 ms after the last

EngineOutcome submit_and_wait(EngineHandle& handle, std::pair<EngineJob, EngineReplyWait> job) {
  if (auto refused = engine_submit(handle, std::move(job.first), true)) return *refused;
  return engine_wait(job.second);
}

}  // namespace

DictationRequest::DictationRequest(std::shared_ptr<EngineHandle> handle)
    : handle_(std::move(handle)), partial_text_(std::make_shared<PartialText>()) {
  EngineShared& s = handle_->shared();
  stream_id_ = s.next_stream_id.fetch_add(1);
  if (s.stream_capable.load()) {
    has_stream_ = !engine_submit(*handle_, EngineJob::stream_begin(partial_text_, stream_id_), true).has_value();
  }
}

DictationRequest::~DictationRequest() { engine_job_guard_drop(*this); }

void DictationRequest::push(std::span<const float> samples) {
  samples_.insert(samples_.end(), samples.begin(), samples.end());
  if (has_stream_ && !finished_) {
    (void)engine_submit(*handle_,
                        EngineJob::stream_feed(std::vector<float>(samples.begin(), samples.end()), stream_id_), false);
  }
}

void engine_job_guard_drop(DictationRequest& request) {
  if (request.finished_ || !request.has_stream_ || !request.handle_) return;
  request.finished_ = true;
  (void)engine_submit(*request.handle_, EngineJob::stream_release(request.stream_id_), false);
}

EngineOutcome engine_dictation_session(DictationRequest& request, Presence presence) {
  request.finished_ = true;
  std::vector<float> samples = std::move(request.samples_);
  request.samples_.clear();
  EngineHandle& handle = *request.handle_;
  EngineShared& s = handle.shared();
  const auto n = static_cast<std::int64_t>(samples.size());

  const bool no_speech =
      presence == Presence::NoSpeech || (presence == Presence::Unchecked && !engine_detect_speech(s, samples));
  if (no_speech) {
    if (request.has_stream_) (void)engine_submit(handle, EngineJob::stream_release(request.stream_id_), false);
    return EngineTranscript::no_speech();
  }
  if (request.has_stream_)
    return submit_and_wait(handle, EngineJob::stream_finish(std::move(samples), request.stream_id_));

  ModelId chosen;
  {
    MutexLock lock(s.status_mutex);
    chosen = s.status.chosen_model;
  }
  std::uint8_t loaded;
  {
    MutexLock lock(s.status_mutex);
    loaded = s.status.loaded_model;
  }
  if (loaded == kNoModel && !models_check_receipt(s.config.models, chosen)) return SttError::model_missing(chosen);

  std::uint64_t offset_ms = 0;
  if (auto segments = engine_vad_run(s, samples)) {
    if (segments->empty()) return EngineTranscript::no_speech();
    std::int64_t first = segments->front().start, last = segments->front().end;
    for (const SpeechSegment& seg : *segments) {
      first = std::min(first, seg.start);
      last = std::max(last, seg.end);
    }
    if (first > kLeadMargin || last + kTrailMargin < n) {
      const std::int64_t from = std::min(std::max<std::int64_t>(first - kLeadMargin, 0), n);
      const std::int64_t to = std::max(std::min(last + kTrailMargin, n), from);
      samples = std::vector<float>(samples.begin() + from, samples.begin() + to);
      offset_ms = static_cast<std::uint64_t>(from) * 1000 / 16000;
    }
  } else if (n == 0 || level_gate_loud_windows(samples) <= kLevelGateSpeechWindows) {
    return EngineTranscript::no_speech();
  }
  return submit_and_wait(handle, EngineJob::transcribe(std::move(samples), offset_ms));
}

}  // namespace vory::stt
