// The sortformer stream's geometry, its memory of earlier frames (FIFO and speaker cache) with the
// speaker-cache compression, and speaker turns from the per-frame activity. Host code only.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "arch/sortformer/sortformer.h"
#include "core.h"
#include "dump.h"

namespace transcribe {
namespace sortformer {

namespace {

struct Preset {
  const char* name;
  int32_t chunk_len, right_context, fifo_len, spkcache_update_period, spkcache_len;
};
constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

void apply_preset(SortformerStreamConfig& c, const Preset& p) {
  c.chunk_len = p.chunk_len;
  c.right_context = p.right_context;
  c.fifo_len = p.fifo_len;
  c.spkcache_update_period = p.spkcache_update_period;
  c.spkcache_len = p.spkcache_len;
}

// An override applies when the variable begins with a base-10 integer (blanks and a sign first, anything
// after ignored). A value the field cannot hold — out of range, or below `min` — is refused with a warning
// and the earlier value stays, so a typo never sizes the streaming memory.
void env_override(const char* name, int32_t min, int32_t& field) {
  const std::optional<std::string> v = env_value(name);
  if (!v || v->empty()) return;
  const char* text = v->c_str();
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text, &end, 10);
  if (end == text) return;
  if (errno == ERANGE || n < INT32_MIN || n > INT32_MAX || n < min) {
    log_printf(kLogWarn, "sortformer: %s=\"%s\" refused (at least %d); keeping %d", name, text, min, field);
    return;
  }
  field = static_cast<int32_t>(n);
}

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kPosInf = std::numeric_limits<float>::infinity();

// Indices of the k best values (higher first; ties: lower index first), in that order.
std::vector<int32_t> top_k(const std::vector<float>& v, int32_t k) {
  std::vector<int32_t> idx(v.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<int32_t>(i);
  const size_t kk = std::min(idx.size(), static_cast<size_t>(std::max(k, 0)));
  std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(kk), idx.end(), [&](int32_t a, int32_t b) {
    return v[static_cast<size_t>(a)] > v[static_cast<size_t>(b)] ||
           (v[static_cast<size_t>(a)] == v[static_cast<size_t>(b)] && a < b);
  });
  idx.resize(kk);
  return idx;
}

void append_rows(std::vector<float>& dst, const float* src, int64_t rows, int64_t width) {
  if (rows <= 0) return;
  dst.insert(dst.end(), src, src + rows * width);
}

}  // namespace

SortformerStreamConfig& sortformer_stream_config(SortformerStreamConfig& c, const SortformerHparams& hp,
                                                 int32_t preset) {
  c = SortformerStreamConfig{};
  c.chunk_len = hp.chunk_len > 0 ? hp.chunk_len : kDefaultStreamFrames;
  c.fifo_len = hp.fifo_len;
  c.spkcache_len = hp.spkcache_len > 0 ? hp.spkcache_len : kDefaultStreamFrames;
  c.spkcache_update_period = hp.spkcache_update_period > 0 ? hp.spkcache_update_period : kDefaultStreamFrames;
  if (preset >= 1 && preset <= 3) apply_preset(c, kPresets[preset - 1]);
  if (const std::optional<std::string> name = env_value("TRANSCRIBE_SORTFORMER_STREAM_PRESET");
      name && !name->empty()) {
    for (const Preset& p : kPresets) {
      if (*name == p.name) apply_preset(c, p);
    }
  }
  env_override("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", 1, c.chunk_len);
  env_override("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", 1, c.fifo_len);
  env_override("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", 1, c.spkcache_len);
  env_override("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", 1, c.spkcache_update_period);
  env_override("TRANSCRIBE_SORTFORMER_STREAM_RC", 0, c.right_context);
  env_override("TRANSCRIBE_SORTFORMER_STREAM_LC", 0, c.left_context);
  return c;
}

transcribe_status sortformer_stream_config_check(const SortformerStreamConfig& c) {
  if (c.chunk_len < 1 || c.spkcache_len < 1 || c.spkcache_update_period < 1 || c.fifo_len < 0 || c.left_context < 0 ||
      c.right_context < 0 || c.silence_frames_per_speaker < 0 || c.first_chunk_mel_frames < 0 ||
      c.mel_overlap_frames < 0 || c.drop_frames < 0) {
    return log_error_status(TRANSCRIBE_ERR_INVALID_ARG,
                            "sortformer streaming: bad geometry (chunk %d, lc %d, rc %d, fifo %d, cache %d, period %d)",
                            c.chunk_len, c.left_context, c.right_context, c.fifo_len, c.spkcache_len,
                            c.spkcache_update_period);
  }
  return TRANSCRIBE_OK;
}

void sortformer_stream_state_reset(SortformerStreamState& st, int32_t d_model) {
  st.spkcache_embs.clear();
  st.spkcache_preds.clear();
  st.spkcache_frames = 0;
  st.spkcache_preds_valid = false;
  st.fifo_embs.clear();
  st.fifo_preds.clear();
  st.fifo_frames = 0;
  st.silence_mean.assign(static_cast<size_t>(std::max(d_model, 0)), 0.0f);
  st.silence_frames = 0;
  st.out_preds.clear();
  st.out_frames = 0;
  st.chunk_times.clear();
}

void sortformer_stream_state_destroy(SortformerStreamState& st) {
  if (st.ctx != nullptr) ggml_free(st.ctx);
  st.ctx = nullptr;
  st = SortformerStreamState{};
}

void sortformer_update_silence_profile(SortformerStreamState& st, float threshold, const float* embs,
                                       const float* preds, int32_t n, int32_t S, int32_t E) {
  if (n <= 0) return;
  std::vector<double> sum(static_cast<size_t>(E), 0.0);
  int64_t m = 0;
  for (int32_t f = 0; f < n; ++f) {
    float total = 0.0f;
    for (int32_t s = 0; s < S; ++s) total += preds[static_cast<size_t>(f) * S + s];
    if (!(total < threshold)) continue;
    ++m;
    for (int32_t e = 0; e < E; ++e) sum[static_cast<size_t>(e)] += embs[static_cast<size_t>(f) * E + e];
  }
  if (m == 0) return;
  const int64_t n_new = st.silence_frames + m;
  const double denom = n_new > 0 ? static_cast<double>(n_new) : 1.0;
  st.silence_mean.resize(static_cast<size_t>(E), 0.0f);
  for (int32_t e = 0; e < E; ++e) {
    const size_t i = static_cast<size_t>(e);
    st.silence_mean[i] =
        static_cast<float>((static_cast<double>(st.silence_frames) * st.silence_mean[i] + sum[i]) / denom);
  }
  st.silence_frames = n_new;
}

void sortformer_spkcache_scores(const float* p, int32_t T, int32_t S, float r, std::vector<float>& scores) {
  scores.assign(static_cast<size_t>(T) * S, 0.0f);
  const double ln_half = std::log(0.5);
  for (int32_t f = 0; f < T; ++f) {
    const float* row = p + static_cast<size_t>(f) * S;
    double absent = 0.0;
    for (int32_t j = 0; j < S; ++j) absent += std::log(std::max(r, 1.0f - row[j]));
    for (int32_t s = 0; s < S; ++s) {
      const double v = std::log(std::max(r, row[s])) - std::log(std::max(r, 1.0f - row[s])) + absent - ln_half;
      scores[static_cast<size_t>(f) * S + s] = static_cast<float>(v);
    }
  }
}

void sortformer_disable_low_scores(const float* p, float* scores, int32_t T, int32_t S, int32_t min_positive) {
  for (int64_t i = 0; i < static_cast<int64_t>(T) * S; ++i) {
    if (!(p[i] > 0.5f)) scores[i] = kNegInf;
  }
  for (int32_t s = 0; s < S; ++s) {
    int32_t positive = 0;
    for (int32_t f = 0; f < T; ++f) positive += scores[static_cast<size_t>(f) * S + s] > 0.0f ? 1 : 0;
    if (positive < min_positive) continue;
    for (int32_t f = 0; f < T; ++f) {
      const size_t i = static_cast<size_t>(f) * S + s;
      if (p[i] > 0.5f && !(scores[i] > 0.0f)) scores[i] = kNegInf;
    }
  }
}

void sortformer_boost_topk(float* scores, int32_t T, int32_t S, int32_t k, float scale) {
  if (k < 1 || T < 1) return;
  const float add = scale * static_cast<float>(std::log(2.0));
  std::vector<float> column(static_cast<size_t>(T));
  for (int32_t s = 0; s < S; ++s) {
    for (int32_t f = 0; f < T; ++f) column[static_cast<size_t>(f)] = scores[static_cast<size_t>(f) * S + s];
    for (int32_t f : top_k(column, k)) scores[static_cast<size_t>(f) * S + s] += add;
  }
}

SortformerCompressionCounts sortformer_compression_counts(const SortformerStreamConfig& c, int32_t S) {
  SortformerCompressionCounts out;
  out.quota = c.spkcache_len / S - c.silence_frames_per_speaker;
  const auto count = [&](float ratio) {
    return static_cast<int32_t>(std::floor(static_cast<float>(out.quota) * ratio));
  };
  out.strong = count(c.strong_boost_ratio);
  out.weak = count(c.weak_boost_ratio);
  out.positive = count(c.positive_ratio);
  return out;
}

void sortformer_select_spkcache(SortformerStreamState& st, const SortformerStreamConfig& c, int32_t S, int32_t E) {
  const int32_t T = st.spkcache_frames;
  const int32_t Z = c.silence_frames_per_speaker;
  const int32_t len = c.spkcache_len;
  const SortformerCompressionCounts counts = sortformer_compression_counts(c, S);
  std::vector<float> scores;
  sortformer_spkcache_scores(st.spkcache_preds.data(), T, S, c.score_floor, scores);
  sortformer_disable_low_scores(st.spkcache_preds.data(), scores.data(), T, S, counts.positive);
  if (c.recent_boost > 0.0f && T > len) {
    for (int64_t i = static_cast<int64_t>(len) * S; i < static_cast<int64_t>(T) * S; ++i) scores[i] += c.recent_boost;
  }
  sortformer_boost_topk(scores.data(), T, S, counts.strong, 2.0f);
  sortformer_boost_topk(scores.data(), T, S, counts.weak, 1.0f);
  // Speaker-major candidates, each speaker followed by its silence rows, which always win.
  const int64_t rows = static_cast<int64_t>(T) + Z;
  std::vector<float> flat(static_cast<size_t>(S * rows));
  for (int32_t s = 0; s < S; ++s) {
    for (int64_t f = 0; f < rows; ++f) {
      flat[static_cast<size_t>(s * rows + f)] = f < T ? scores[static_cast<size_t>(f * S + s)] : kPosInf;
    }
  }
  // The marker must lie beyond every candidate index, however long the cache grew.
  const int64_t disabled = std::max<int64_t>(c.disabled_index, S * rows);
  std::vector<int64_t> slots(static_cast<size_t>(len), disabled);
  const std::vector<int32_t> best = top_k(flat, static_cast<int32_t>(std::min<int64_t>(S * rows, len)));
  for (size_t i = 0; i < best.size(); ++i) {
    if (flat[static_cast<size_t>(best[i])] != kNegInf) slots[i] = best[i];
  }
  std::sort(slots.begin(), slots.end());
  std::vector<float> embs(static_cast<size_t>(len) * E, 0.0f);
  std::vector<float> preds(static_cast<size_t>(len) * S, 0.0f);
  std::vector<float> frame_idx(static_cast<size_t>(len), 0.0f), is_disabled(static_cast<size_t>(len), 0.0f);
  for (int32_t i = 0; i < len; ++i) {
    const int64_t v = slots[static_cast<size_t>(i)];
    const int64_t frame = v == disabled ? -1 : v % rows;
    float* e = embs.data() + static_cast<size_t>(i) * E;
    if (frame < 0 || frame >= T) {
      is_disabled[static_cast<size_t>(i)] = 1.0f;
      std::copy(st.silence_mean.begin(), st.silence_mean.begin() + std::min<size_t>(E, st.silence_mean.size()), e);
      continue;
    }
    frame_idx[static_cast<size_t>(i)] = static_cast<float>(frame);
    std::memcpy(e, st.spkcache_embs.data() + frame * E, static_cast<size_t>(E) * sizeof(float));
    std::memcpy(preds.data() + static_cast<size_t>(i) * S, st.spkcache_preds.data() + frame * S,
                static_cast<size_t>(S) * sizeof(float));
  }
  if (dump_enabled() && env_value("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP").value_or("").size() > 0) {
    char name[64];
    const int64_t in_shape[2] = {T, S};
    const int64_t slot_shape[1] = {len};
    const int64_t out_shape[2] = {len, S};
    std::snprintf(name, sizeof name, "compress.%03d.input_preds", st.compress_count);
    dump_host_f32(name, st.spkcache_preds.data(), static_cast<int64_t>(T) * S, in_shape, 2, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.frame_idx", st.compress_count);
    dump_host_f32(name, frame_idx.data(), len, slot_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.is_disabled", st.compress_count);
    dump_host_f32(name, is_disabled.data(), len, slot_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", st.compress_count);
    dump_host_f32(name, preds.data(), static_cast<int64_t>(len) * S, out_shape, 2, "compress");
  }
  st.compress_count += 1;
  st.spkcache_embs = std::move(embs);
  st.spkcache_preds = std::move(preds);
  st.spkcache_frames = len;
}

void sortformer_streaming_update(SortformerStreamState& st, const SortformerStreamConfig& c, int32_t S, int32_t E,
                                 const float* chunk_embs, int32_t H, const float* preds, int32_t /*total*/, int32_t c_l,
                                 int32_t c_r) {
  const int32_t K = st.spkcache_frames;
  const int32_t L = st.fifo_frames;
  const int32_t C = std::max(0, H - c_l - c_r);
  const size_t s = static_cast<size_t>(S);
  const size_t e = static_cast<size_t>(E);
  st.fifo_preds.assign(preds + static_cast<size_t>(K) * s, preds + static_cast<size_t>(K + L) * s);
  const float* chunk_preds = preds + static_cast<size_t>(K + L + c_l) * s;
  append_rows(st.fifo_embs, chunk_embs + static_cast<size_t>(c_l) * e, C, E);
  append_rows(st.fifo_preds, chunk_preds, C, S);
  const int32_t L1 = L + C;
  st.fifo_frames = L1;
  if (L1 > c.fifo_len) {
    const int32_t pop = std::min(L1, std::max(c.spkcache_update_period, L1 - c.fifo_len));
    sortformer_update_silence_profile(st, c.silence_threshold, st.fifo_embs.data(), st.fifo_preds.data(), pop, S, E);
    append_rows(st.spkcache_embs, st.fifo_embs.data(), pop, E);
    if (st.spkcache_preds_valid) append_rows(st.spkcache_preds, st.fifo_preds.data(), pop, S);
    std::vector<float> popped_preds(st.fifo_preds.begin(),
                                    st.fifo_preds.begin() + static_cast<std::ptrdiff_t>(pop * s));
    st.fifo_embs.erase(st.fifo_embs.begin(), st.fifo_embs.begin() + static_cast<std::ptrdiff_t>(pop * e));
    st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + static_cast<std::ptrdiff_t>(pop * s));
    st.fifo_frames = L1 - pop;
    st.spkcache_frames = K + pop;
    if (st.spkcache_frames > c.spkcache_len) {
      if (!st.spkcache_preds_valid) {
        st.spkcache_preds.assign(preds, preds + static_cast<size_t>(K) * s);
        st.spkcache_preds.insert(st.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
        st.spkcache_preds_valid = true;
      }
      sortformer_select_spkcache(st, c, S, E);
    }
  }
  append_rows(st.out_preds, chunk_preds, C, S);
  st.out_frames += C;
}

void sortformer_activity_turns(const float* probs, int32_t T, int32_t S, double ms_per_frame,
                               std::vector<SpeakerTurnEntry>& out) {
  if (probs == nullptr || T <= 0 || S <= 0) return;
  for (int32_t s = 0; s < S; ++s) {
    int32_t open = -1;
    for (int32_t f = 0; f <= T; ++f) {
      const bool active = f < T && probs[static_cast<size_t>(f) * S + s] > 0.5f;
      if (active && open < 0) open = f;
      if (!active && open >= 0) {
        SpeakerTurnEntry t;
        t.start_ms = std::llround(open * ms_per_frame);
        t.end_ms = std::llround(f * ms_per_frame);
        t.speaker = s + 1;
        t.confidence = std::numeric_limits<float>::quiet_NaN();
        out.push_back(t);
        open = -1;
      }
    }
  }
}

}  // namespace sortformer
}  // namespace transcribe
