#include "vad.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>

#include "core.h"

namespace transcribe {

std::vector<std::pair<int64_t, int64_t>> vad_segment(const std::vector<float>& probs, int32_t frame, int64_t total,
                                                     const VadResolved& p) {
  std::vector<std::pair<int64_t, int64_t>> segs;
  const double min_speech = p.min_speech_ms * 16.0;
  const double min_silence = p.min_silence_ms * 16.0;
  const double pad = p.speech_pad_ms * 16.0;
  const double max_speech =
      p.max_speech_ms > 0 ? p.max_speech_ms * 16.0 - frame - 2.0 * pad : std::numeric_limits<double>::infinity();
  bool in_speech = false;
  int64_t start = 0;
  int64_t pause_start = 0;
  std::vector<std::pair<int64_t, int64_t>> candidates;
  for (size_t i = 0; i < probs.size(); ++i) {
    const int64_t s = static_cast<int64_t>(i) * frame;
    const double prob = probs[i];
    if (prob >= p.threshold && pause_start != 0) {
      if (static_cast<double>(s - pause_start) > kVadPauseFloorSamples)
        candidates.emplace_back(pause_start, s - pause_start);
      pause_start = 0;
    }
    if (prob >= p.threshold && !in_speech) {
      in_speech = true;
      start = s;
      continue;
    }
    if (in_speech && static_cast<double>(s - start) > max_speech) {
      if (!candidates.empty()) {
        size_t best = 0;
        for (size_t k = 1; k < candidates.size(); ++k) {
          if (candidates[k].second > candidates[best].second) best = k;
        }
        const auto [c, len] = candidates[best];
        segs.emplace_back(start, c);
        const int64_t next = c + len;
        if (next < c + s)
          start = next;
        else
          in_speech = false;
        pause_start = 0;
        candidates.clear();
      } else {
        segs.emplace_back(start, s);
        in_speech = false;
        pause_start = 0;
        candidates.clear();
        continue;
      }
    }
    if (in_speech && prob < p.neg_threshold) {
      if (pause_start == 0) pause_start = s;
      if (static_cast<double>(s - pause_start) < min_silence) continue;
      if (static_cast<double>(pause_start - start) > min_speech) segs.emplace_back(start, pause_start);
      in_speech = false;
      pause_start = 0;
      candidates.clear();
    }
  }
  if (in_speech && static_cast<double>(total - start) > min_speech) segs.emplace_back(start, total);

  const int64_t P = static_cast<int64_t>(pad);
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i == 0) segs[i].first = std::max<int64_t>(0, segs[i].first - P);
    if (i + 1 < segs.size()) {
      const int64_t gap = segs[i + 1].first - segs[i].second;
      if (gap < 2 * P) {
        const int64_t half = gap >= 0 ? gap / 2 : -((-gap + 1) / 2);
        segs[i].second += half;
        segs[i + 1].first = std::max<int64_t>(0, segs[i + 1].first - half);
      } else {
        segs[i].second = std::min(total, segs[i].second + P);
        segs[i + 1].first = std::max<int64_t>(0, segs[i + 1].first - P);
      }
    } else {
      segs[i].second = std::min(total, segs[i].second + P);
    }
  }
  return segs;
}

namespace {

const VadOps* vad_ops_of(const transcribe_model* m) {
  return m != nullptr && m->ops != nullptr ? m->ops->vad_ops : nullptr;
}

void contained_reset(const VadOps* ops, transcribe_vad_session* s) {
  api_guard_teardown("transcribe_vad_cleanup", [&] { ops->reset(s); });
}

transcribe_status vad_init(transcribe_model* model, const transcribe_vad_session_params* caller,
                           transcribe_vad_session** out) {
  if (transcribe_status st = role_session_init(model, TRANSCRIBE_ROLE_VAD, vad_ops_of, caller, out,
                                               [&](const VadOps& ops) { return ops.create(model); });
      st != TRANSCRIBE_OK)
    return st;
  vad_ops_of(model)->reset(*out);
  return TRANSCRIBE_OK;
}

transcribe_status vad_run(transcribe_vad_session* s, const float* samples, int32_t n,
                          const transcribe_vad_params* caller) {
  if (s == nullptr || samples == nullptr || n <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (!samples_finite(samples, n)) return TRANSCRIBE_ERR_INVALID_ARG;
  transcribe_vad_params p{};
  transcribe_vad_params_init(&p);
  if (transcribe_status st = read_input_record(caller, 40, p); st != TRANSCRIBE_OK) return st;
  if (!std::isfinite(p.threshold) || !std::isfinite(p.neg_threshold) || p.threshold < 0.0 || p.threshold > 1.0 ||
      p.neg_threshold > p.threshold || p.min_speech_ms < 0 || p.min_silence_ms < 0 || p.speech_pad_ms < 0 ||
      p.max_speech_ms < 0) {
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  VadResolved r{p.threshold, p.neg_threshold, p.min_speech_ms, p.min_silence_ms, p.speech_pad_ms, p.max_speech_ms};
  if (r.neg_threshold < 0.0) r.neg_threshold = std::max(r.threshold - 0.15, 0.01);
  const VadOps* ops = vad_ops_of(s->model);
  if (ops == nullptr) return TRANSCRIBE_ERR_WRONG_ROLE;
  const int32_t F = ops->frame_size(s->model);
  if (F <= 0) return TRANSCRIBE_ERR_BACKEND;
  s->probs.clear();
  s->segments.clear();
  s->reserved = 0;
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  ops->reset(s);
  const int32_t W = n / F;
  const int32_t R = n % F;
  s->probs.assign(static_cast<size_t>(W) + (R > 0 ? 1 : 0), 0.0f);
  auto fail = [&](transcribe_status st) {
    s->release_run_state();
    s->probs.clear();
    s->segments.clear();
    contained_reset(ops, s);
    return st;
  };
  try {
    if (W > 0) {
      if (transcribe_status st = ops->run(s, samples, W, s->probs.data()); st != TRANSCRIBE_OK) return fail(st);
    }
    if (R > 0) {
      std::vector<float> last(static_cast<size_t>(F), 0.0f);
      std::memcpy(last.data(), samples + static_cast<size_t>(W) * F, static_cast<size_t>(R) * sizeof(float));
      if (transcribe_status st = ops->run(s, last.data(), 1, s->probs.data() + W); st != TRANSCRIBE_OK) return fail(st);
    }
  } catch (...) {
    fail(TRANSCRIBE_OK);
    throw;
  }
  ops->reset(s);
  s->segments = vad_segment(s->probs, F, n, r);
  s->release_run_state();
  return TRANSCRIBE_OK;
}

}  // namespace
}  // namespace transcribe

using namespace transcribe;

extern "C" {

transcribe_status transcribe_vad_session_init(transcribe_model* model, const transcribe_vad_session_params* params,
                                              transcribe_vad_session** out) {
  return api_guard_init(
      "transcribe_vad_session_init", out, [&] { return vad_init(model, params, out); }, transcribe_vad_session_free);
}

void transcribe_vad_session_free(transcribe_vad_session* session) {
  api_guard_teardown("transcribe_vad_session_free", [&] { delete session; });
}

transcribe_status transcribe_vad_run(transcribe_vad_session* session, const float* samples, int32_t n_samples,
                                     const transcribe_vad_params* params) {
  return api_guard("transcribe_vad_run", [&] { return vad_run(session, samples, n_samples, params); });
}

transcribe_status transcribe_vad_result_info(const transcribe_vad_session* s, transcribe_vad_result* out) {
  return output_record_accessor("transcribe_vad_result_info", s != nullptr, out, 28, [&](transcribe_vad_result& local) {
    local.n_probs = static_cast<int32_t>(s->probs.size());
    local.reserved1 = s->reserved;
    local.n_segments = static_cast<int32_t>(s->segments.size());
  });
}

transcribe_status transcribe_vad_segment(const transcribe_vad_session* s, int32_t index,
                                         transcribe_vad_segment_info* out) {
  return output_record_accessor("transcribe_vad_segment", true, out, 24, [&](transcribe_vad_segment_info& local) {
    if (s == nullptr || index < 0 || static_cast<size_t>(index) >= s->segments.size()) return;
    local.start = s->segments[static_cast<size_t>(index)].first;
    local.end = s->segments[static_cast<size_t>(index)].second;
  });
}

const float* transcribe_vad_probs(const transcribe_vad_session* s) {
  return s != nullptr && !s->probs.empty() ? s->probs.data() : nullptr;
}

}  // extern "C"
