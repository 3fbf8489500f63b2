#include "engine_checks.h"

#include <algorithm>
#include <cmath>

#include "segmenter.h"
#include "vory/base/log.h"

namespace vory::stt {

namespace {

constexpr std::string_view kLog = "vory_stt::engine";
constexpr std::size_t kWindow = 320;
constexpr std::int64_t kLeadMargin = 3200;   // 200 ms before the first speech
constexpr std::int64_t kTrailMargin = 4800;  // 300 ms after the last
constexpr std::size_t kLangIdMinSamples = 8000;

}  // namespace

std::size_t level_gate_loud_windows(std::span<const float> samples) {
  std::size_t loud = 0;
  float floor = 0.0f;
  bool first = true;
  for (std::size_t at = 0; at + kWindow <= samples.size(); at += kWindow) {
    const float level = window_level_db(samples.subspan(at, kWindow));
    if (first) {
      floor = std::max(level, -90.0f);
      first = false;
    } else if (level >= floor) {
      floor += 0.06f;
    } else {
      floor = std::max(level, -90.0f);
    }
    if (level > std::max(floor + 12.0f, -55.0f)) ++loud;
  }
  return loud;
}

std::optional<std::vector<SpeechSegment>> engine_vad_run(EngineShared& shared, std::span<const float> samples) {
  MutexLock lock(shared.vad_mutex);
  if (!shared.vad_slot) return std::nullopt;
  try {
    std::vector<SpeechSegment> segments = shared.vad_slot->segments(samples);
    for (SpeechSegment& s : segments) {
      s.start = std::max<std::int64_t>(s.start, 0);
      s.end = std::max<std::int64_t>(s.end, 0);
    }
    return segments;
  } catch (const SttError& e) {
    log::warn(kLog, "vory-stt: speech detection failed: {}", e.message());
    return std::nullopt;
  }
}

bool engine_detect_speech(EngineShared& shared, std::span<const float> samples) {
  if (auto segments = engine_vad_run(shared, samples)) return !segments->empty();
  return level_gate_loud_windows(samples) > kLevelGateSpeechWindows;
}

std::optional<LanguageGuess> engine_langid_run(EngineShared& shared, std::span<const float> samples,
                                               const std::vector<std::string>& allowed) {
  const auto n = static_cast<std::int64_t>(samples.size());
  std::span<const float> kept = samples;
  if (auto segments = engine_vad_run(shared, samples)) {
    if (segments->empty()) return std::nullopt;
    std::int64_t first = segments->front().start, last = segments->front().end;
    for (const SpeechSegment& s : *segments) {
      first = std::min(first, s.start);
      last = std::max(last, s.end);
    }
    const std::int64_t from = std::min(std::max<std::int64_t>(first - kLeadMargin, 0), n);
    const std::int64_t to = std::min(last + kTrailMargin, n);
    kept = to > from ? samples.subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from))
                     : std::span<const float>();
  } else if (n == 0) {
    return std::nullopt;
  }
  if (kept.size() < kLangIdMinSamples) return std::nullopt;
  MutexLock lock(shared.langid_mutex);
  if (!shared.langid_slot) return std::nullopt;
  try {
    return shared.langid_slot->identify(kept, allowed);
  } catch (const SttError& e) {
    log::warn(kLog, "vory-stt: language ID failed: {}", e.message());
    return std::nullopt;
  }
}

}  // namespace vory::stt
