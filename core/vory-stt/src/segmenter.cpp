#include "segmenter.h"

#include <algorithm>
#include <cmath>

namespace vory::stt {

namespace {

constexpr float kFloorMinDb = -90.0f;
constexpr float kFloorRiseDb = 0.06f;  // per window while the audio is at least as loud as the floor
constexpr float kGateAboveFloorDb = 12.0f;
constexpr float kGateMinDb = -55.0f;

}  // namespace

float window_level_db(std::span<const float> window) {
  if (window.empty()) return 0.0f;
  const float n = static_cast<float>(window.size());
  float sum = 0.0f;
  for (float s : window) sum += s;
  const float mean = sum / n;
  float var = 0.0f;
  for (float s : window) var += (s - mean) * (s - mean);
  var /= n;
  if (!std::isfinite(var)) return 0.0f;
  return 10.0f * std::log10(std::max(var, 1e-18f));
}

void Segmenter::push(std::span<const float> samples) {
  for (float s : samples) {
    window_.push_back(s);
    if (window_.size() == kSegWindow) measure_window();
  }
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
}

void Segmenter::measure_window() {
  processed_ += kSegWindow;
  const float level = window_level_db(window_);
  window_.clear();

  if (floor_set_ && level >= floor_) {
    floor_ += kFloorRiseDb;
  } else {
    floor_ = std::max(level, kFloorMinDb);
  }
  floor_set_ = true;

  if (level > std::max(floor_ + kGateAboveFloorDb, kGateMinDb)) {
    quiet_windows_ = 0;
    speech_seen_ = true;
    return;
  }
  ++quiet_windows_;
  const std::uint64_t elapsed = processed_ - last_candidate_;
  const std::uint64_t pause = elapsed >= kSegShortPauseAfter ? kSegShortPause : kSegPause;
  if (elapsed >= kSegMinChunk && speech_seen_ && quiet_windows_ * kSegWindow >= pause) {
    // The middle of the quiet run as far as it has gone.
    const std::uint64_t candidate = processed_ - quiet_windows_ * (kSegWindow / 2);
    candidates_.push_back(candidate);
    last_candidate_ = candidate;
    quiet_windows_ = 0;
    speech_seen_ = false;
  }
}

std::optional<AudioChunk> Segmenter::next_chunk() {
  const std::uint64_t a = chunk_start_;
  const std::uint64_t e = end();
  while (!candidates_.empty() && candidates_.front() < a + kSegMinChunk) candidates_.pop_front();

  const std::uint64_t limit = std::min(a + kSegMaxChunk, e);
  for (std::uint64_t c : candidates_) {
    if (c > limit) break;
    if (c >= a + kSegPreferredChunk) return cut(c, 0);
  }
  if (e < a + kSegMaxChunk) return std::nullopt;
  for (auto it = candidates_.rbegin(); it != candidates_.rend(); ++it) {
    if (*it <= a + kSegMaxChunk) return cut(*it, 0);
  }
  return cut(a + kSegMaxChunk, kSegOverlap);
}

AudioChunk Segmenter::cut(std::uint64_t at, std::uint64_t overlap) {
  const std::uint64_t from = chunk_start_ - carried_overlap_;  // == buffer_start_
  AudioChunk chunk;
  chunk.samples.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(at - from));
  chunk.start = from;
  chunk.lead_overlap = carried_overlap_;
  chunk.trail_overlap = overlap;

  const std::uint64_t keep_from = at - overlap;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(keep_from - buffer_start_));
  buffer_start_ = keep_from;
  chunk_start_ = at;
  carried_overlap_ = overlap;
  return chunk;
}

std::optional<AudioChunk> Segmenter::finish() {
  std::optional<AudioChunk> chunk;
  if (end() >= chunk_start_ + kSegMinFinal) {
    chunk.emplace();
    chunk->samples = std::move(buffer_);
    chunk->start = chunk_start_ - carried_overlap_;
    chunk->lead_overlap = carried_overlap_;
    chunk->trail_overlap = 0;
  }
  *this = Segmenter();
  return chunk;
}

}  // namespace vory::stt
