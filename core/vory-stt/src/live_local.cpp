#include "live_local.h"

#include <algorithm>

#include "engine_checks.h"
#include "vory/base/log.h"

namespace vory::stt {

namespace {

constexpr std::string_view kLog = "vory_stt::live_local";

void shift(std::vector<TimedText>& lines, std::uint64_t base, std::vector<TimedText>& out) {
  const auto by = static_cast<std::int64_t>(base * 1000 / 16000);
  for (TimedText& l : lines) {
    l.start_ms += by;
    l.end_ms += by;
    out.push_back(std::move(l));
  }
}

}  // namespace

std::unique_ptr<LiveLocal> LiveLocal::open(std::shared_ptr<EngineHandle> engine, bool them) {
  if (!engine || engine_models_ready(*engine).kind != ModelsState::Kind::Ready) return nullptr;
  return std::unique_ptr<LiveLocal>(new LiveLocal(std::move(engine), them ? "them" : "me"));
}

void LiveLocal::close_epoch() {
  if (auto last = segmenter_.finish()) submit(std::move(*last));
  Pending gap;
  gap.number = next_chunk_number_++;
  gap.chunk = Gap{};
  gap.base = base_;
  pending_.push_back(std::move(gap));
}

std::vector<TimedText> LiveLocal::feed(std::uint64_t position, std::span<const std::int16_t> samples) {
  std::vector<float> audio;
  audio.reserve(samples.size());
  for (std::int16_t v : samples) audio.push_back(static_cast<float>(v) * (1.0f / 32768.0f));
  const std::uint64_t n = audio.size();
  if (!started_) {
    base_ = position;
  } else if (position > next_position_) {
    const std::uint64_t gap = position - next_position_;
    if (gap > kLiveMaxFilledGap) {
      close_epoch();
      base_ = position;
    } else {
      audio.insert(audio.begin(), static_cast<std::size_t>(gap), 0.0f);
    }
  } else if (position < next_position_) {
    const std::uint64_t drop = std::min(next_position_ - position, n);
    audio.erase(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  next_position_ = started_ ? std::max(next_position_, position + n) : position + n;
  started_ = true;
  if (!audio.empty()) segmenter_.push(audio);
  std::vector<AudioChunk> chunks;
  while (auto c = segmenter_.next_chunk()) chunks.push_back(std::move(*c));
  for (AudioChunk& c : chunks) submit(std::move(c));
  collect();
  return deliver();
}

void LiveLocal::submit(AudioChunk chunk) {
  Pending p;
  p.number = next_chunk_number_++;
  p.base = base_;
  p.chunk = ChunkFigures::of(chunk);
  EngineShared& s = engine_->shared();
  ModelId chosen;
  std::uint8_t loaded;
  {
    MutexLock lock(s.status_mutex);
    chosen = s.status.chosen_model;
  }
  {
    MutexLock lock(s.status_mutex);
    loaded = s.status.loaded_model;
  }
  std::optional<SttError> refusal;
  if (loaded == kNoModel && !models_check_receipt(s.config.models, chosen)) {
    refusal = SttError::model_missing(chosen);
  } else if (!engine_detect_speech(s, chunk.samples)) {
    p.result = EngineTranscript::no_speech();
  } else {
    auto [job, wait] = EngineJob::transcribe(std::move(chunk.samples), 0);
    if (auto refused = engine_submit_background(*engine_, std::move(job))) {
      refusal = *refused;
    } else {
      p.wait.emplace(std::move(wait));
    }
  }
  if (refusal) {
    log::warn(kLog, "vory-stt: live[{}] chunk {} not transcribed: {}", label_, p.number, refusal->message());
    p.result = *refusal;
  }
  pending_.push_back(std::move(p));
}

void LiveLocal::collect() {
  for (Pending& p : pending_) {
    if (!p.wait) continue;
    if (auto outcome = p.wait->try_recv()) {
      p.result = std::move(*outcome);
      p.wait.reset();
    } else if (p.wait->is_closed()) {
      p.result = SttError::stopped();  // the engine dropped the job unanswered
      p.wait.reset();
    }
  }
}

std::vector<TimedText> LiveLocal::deliver() {
  std::vector<TimedText> out;
  while (!pending_.empty()) {
    Pending& p = pending_.front();
    std::vector<TimedText> lines;
    if (std::holds_alternative<Gap>(p.chunk)) {
      lines = stitcher_.flush(std::nullopt, true);
    } else {
      if (!p.result) break;
      const ChunkFigures& figures = std::get<ChunkFigures>(p.chunk);
      if (const auto* e = std::get_if<SttError>(&*p.result)) {
        if (e->kind() != SttError::Kind::QueueFull) {
          log::warn(kLog, "vory-stt: live[{}] chunk {} failed: {}", label_, p.number, e->message());
        }
        lines = stitcher_.add_chunk(figures, {}, "");
      } else {
        const auto& t = std::get<EngineTranscript>(*p.result);
        lines = stitcher_.add_chunk(figures, t.words, t.text);
      }
    }
    shift(lines, p.base, out);
    pending_.pop_front();
  }
  return out;
}

std::vector<TimedText> LiveLocal::finish() {
  if (auto last = segmenter_.finish()) submit(std::move(*last));
  Clock& clock = engine_->shared().clock();
  const MonoTime deadline = clock.mono_now() + kLiveFinishWait;
  for (Pending& p : pending_) {
    if (!p.wait) continue;
    const MonoTime now = clock.mono_now();
    if (now < deadline) {
      if (auto outcome = p.wait->recv_blocking_for(deadline - now, clock)) p.result = std::move(*outcome);
    }
    if (!p.result) p.result = p.wait->is_closed() ? SttError::stopped() : SttError::canceled();
    p.wait.reset();
  }
  std::vector<TimedText> out = deliver();
  const std::uint64_t base = pending_.empty() ? base_ : pending_.back().base;
  std::vector<TimedText> rest = stitcher_.flush(std::nullopt, true);
  shift(rest, base, out);
  started_ = false;
  next_position_ = 0;
  return out;
}

}  // namespace vory::stt
