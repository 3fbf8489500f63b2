// Whisper sessions and runs: the extension record, the checks before a run, the window loop with
// temperature fallback, the no-speech skip and timestamp-driven seeking, batches, and the registry record.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core.h"
#include "dump.h"
#include "run_loops.h"
#include "whisper.h"

namespace transcribe {
namespace whisper {

namespace {

constexpr size_t kPromptCtxBytes = 16u << 20;
constexpr size_t kCrossCtxBytes = 8u << 20;
constexpr size_t kStepCtxBytes = 8u << 20;
constexpr size_t kTokenCtxBytes = 4u << 20;
constexpr float kMaskHidden = -1e9f;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

transcribe_whisper_run_ext ext_defaults() {
  transcribe_whisper_run_ext e{};
  transcribe_whisper_run_ext_init(&e);
  return e;
}

// The caller's record over the defaults; the caller checked size and tag already.
transcribe_whisper_run_ext ext_of(const transcribe_run_params* p) {
  transcribe_whisper_run_ext e = ext_defaults();
  if (p != nullptr && p->ext != nullptr) std::memcpy(&e, p->ext, sizeof e);
  return e;
}

bool has_prompt_tokens(const transcribe_whisper_run_ext& e) { return e.prompt_tokens != nullptr && e.n_prompt_tokens > 0; }
bool has_initial_prompt(const transcribe_whisper_run_ext& e) { return e.initial_prompt != nullptr && e.initial_prompt[0] != '\0'; }
bool has_generic_prompt(const transcribe_run_params& p) {
  return p.n_vocabulary > 0 || (p.prompt != nullptr && p.prompt[0] != '\0');
}
bool has_prefix(const transcribe_run_params* p) {
  return p != nullptr && p->transcript_prefix != nullptr && p->transcript_prefix[0] != '\0';
}

int32_t text_context_budget(const WhisperModel& m) { return m.hp.dec_positions / 2 - 1; }

int32_t startofprev_of(const WhisperModel& m) {
  return m.hp.prev_sot >= 0 ? m.hp.prev_sot : tokenizer_token_id(m.tok, "<|startofprev|>");
}

}  // namespace

// ---- the checks ------------------------------------------------------------------------------------

int validate_run(transcribe_session* s, const transcribe_run_params& p) {
  if (s == nullptr || s->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const auto& m = *static_cast<const WhisperModel*>(s->model);
  if (int st = ext_params_check(p.ext, kTagWhrn, kWhrnSize); st != TRANSCRIBE_OK) return st;
  if (has_prefix(&p)) {
    if (p.timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
      log_printf(kLogError, "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    std::vector<int32_t> prefix;
    if (int st = prefix_tokens(m, p.transcript_prefix, prefix); st != TRANSCRIBE_OK) return st;
    const int32_t limit = text_context_budget(m);
    if (static_cast<int64_t>(prefix.size()) > limit) {
      log_printf(kLogError, "whisper run: transcript prefix is %zu tokens; the limit is %d", prefix.size(), limit);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
  }
  if (has_generic_prompt(p) && p.ext != nullptr) {
    const transcribe_whisper_run_ext e = ext_of(&p);
    if (has_prompt_tokens(e) || has_initial_prompt(e)) {
      log_printf(kLogError,
                 "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                 "initial_prompt/prompt_tokens");
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
  }
  return TRANSCRIBE_OK;
}

// ---- one utterance ---------------------------------------------------------------------------------

namespace {

struct RunContext {
  WhisperSession* s = nullptr;
  const WhisperModel* m = nullptr;
  transcribe_whisper_run_ext ext{};
  bool want_ts = false;
  int32_t n_vocab = 0;
  int32_t eot = 0;
  int32_t ts_begin = 0;
  int32_t max_initial_ts = -1;
  std::mt19937 gen;
  int64_t decode_start_us = 0;
  bool decode_started = false;
  std::vector<int32_t> text_tokens;  // of all windows
  std::vector<int32_t> all_tokens;   // the prefix, then every window's tokens
};

struct Attempt {
  std::vector<int32_t> tokens;
  std::vector<int32_t> text_tokens;
  double logprob_sum = 0.0;
  int32_t count = 0;
  bool ended = false;
};

void suppress(const WhisperModel& m, float* row, int32_t n_vocab, bool first) {
  for (int32_t id : m.hp.suppress)
    if (id >= 0 && id < n_vocab) row[id] = kNegInf;
  if (!first) return;
  for (int32_t id : m.hp.begin_suppress)
    if (id >= 0 && id < n_vocab) row[id] = kNegInf;
}

int32_t choose(RunContext& rc, float* row, float t, float& logprob) {
  WhisperSession* s = rc.s;
  if (t <= 0.0f) return pick_greedy(row, rc.n_vocab, &logprob);
  const int32_t tok = sample_token(row, rc.n_vocab, t, rc.gen, &s->sample_scratch);
  logprob = token_logprob(row, rc.n_vocab, tok, t);
  return tok;
}

// Runs a graph that is already built on the session's scheduler; `fill` uploads its inputs.
template <class Fill>
int compute_graph(WhisperSession* s, ggml_cgraph* graph, const char* alloc_message, Fill fill, int alloc_bucket,
                  int compute_bucket) {
  int64_t t0 = now_us();
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, graph)) {
    log_printf(kLogError, "%s", alloc_message);
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  fill();
  s->perf[alloc_bucket].us += now_us() - t0;
  t0 = now_us();
  const ggml_status st = ggml_backend_sched_graph_compute(s->sched, graph);
  s->perf[compute_bucket].us += now_us() - t0;
  s->perf[compute_bucket].count += 1;
  if (st != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "whisper run: decoder graph compute failed (%d)", static_cast<int>(st));
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

void fill_cross_mask(ggml_tensor* t, int32_t t_enc) {
  if (t == nullptr) return;
  std::vector<float> mask(static_cast<size_t>(ggml_nelements(t)));
  const int64_t cap = t->ne[0];
  for (int64_t r = 0; r < t->ne[1]; ++r)
    for (int64_t c = 0; c < cap; ++c) mask[static_cast<size_t>(r * cap + c)] = c < t_enc ? 0.0f : kMaskHidden;
  ggml_backend_tensor_set(t, mask.data(), 0, mask.size() * sizeof(float));
}

// The cached pass over `tokens` at n_past; leaves the raw logits of every position in `logits`.
int decoder_pass(RunContext& rc, const std::vector<int32_t>& tokens, int32_t n_past, int32_t t_enc, size_t ctx_bytes,
                 std::vector<float>& logits, bool prompt) {
  WhisperSession* s = rc.s;
  const WhisperModel& m = *rc.m;
  int64_t t0 = now_us();
  if (!ensure_compute_ctx(s, ctx_bytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const auto n = static_cast<int32_t>(tokens.size());
  const int32_t pad = (m.device_kind == kDeviceMetal && s->flash_decoder) ? 32 : 0;
  DecoderGraph g = build_decoder_kv_graph(s->graph_ctx, m.w, m.hp, s->kv, n, n_past, t_enc, pad, true, s->flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  s->perf[prompt ? 7 : 12].us += now_us() - t0;
  const int st = compute_graph(
      s, g.graph, prompt ? "whisper run: alloc_graph failed (prompt)" : "whisper run: sched_alloc_graph failed (step)",
      [&] {
        ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * sizeof(int32_t));
        std::vector<int32_t> pos(tokens.size());
        for (int32_t i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = n_past + i;
        ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        if (g.causal_mask != nullptr) {
          const int64_t w = g.causal_mask->ne[0];
          std::vector<float> mask(static_cast<size_t>(w * n));
          for (int32_t r = 0; r < n; ++r)
            for (int64_t c = 0; c < w; ++c)
              mask[static_cast<size_t>(r * w + c)] = (c > n_past + r || c >= n_past + n) ? kMaskHidden : 0.0f;
          ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        fill_cross_mask(g.cross_mask, t_enc);
      },
      prompt ? 8 : 13, prompt ? 9 : 14);
  if (st != TRANSCRIBE_OK) return st;
  t0 = now_us();
  logits.resize(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  s->perf[prompt ? 10 : 15].us += now_us() - t0;
  return TRANSCRIBE_OK;
}

// The reusable step graph of one attempt (GPU-class devices).
struct StepState {
  StepGraph g;
  std::vector<ggml_fp16_t> mask;
};

int step_graph_prepare(RunContext& rc, StepState& st, int32_t window, int32_t t_enc) {
  WhisperSession* s = rc.s;
  if (!compute_ctx_recreate(s, kStepCtxBytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  st.g = build_step_graph(s->graph_ctx, rc.m->w, rc.m->hp, s->kv, window, t_enc, s->flash_decoder);
  if (st.g.graph == nullptr) {
    log_printf(kLogError, "whisper run: build_step_graph failed");
    return TRANSCRIBE_ERR_GGUF;
  }
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, st.g.graph)) {
    log_printf(kLogError, "whisper run: sched_alloc_graph failed (step)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  st.mask.assign(static_cast<size_t>(window), ggml_fp32_to_fp16(kNegInf));
  fill_cross_mask(st.g.cross_mask, t_enc);
  return TRANSCRIBE_OK;
}

int step_graph_run(RunContext& rc, StepState& st, int32_t token, int32_t pos, std::vector<float>& logits) {
  WhisperSession* s = rc.s;
  int64_t t0 = now_us();
  const int64_t row = pos;
  for (int32_t c = 0; c <= pos && c < st.g.n_kv; ++c) st.mask[static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(st.g.token_id, &token, 0, sizeof token);
  ggml_backend_tensor_set(st.g.pos_id, &pos, 0, sizeof pos);
  ggml_backend_tensor_set(st.g.kv_idx, &row, 0, sizeof row);
  ggml_backend_tensor_set(st.g.mask, st.mask.data(), 0, st.mask.size() * sizeof(ggml_fp16_t));
  s->perf[13].us += now_us() - t0;
  t0 = now_us();
  const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, st.g.graph);
  s->perf[14].us += now_us() - t0;
  s->perf[14].count += 1;
  if (cst != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "whisper run: step graph compute failed (%d)", static_cast<int>(cst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  t0 = now_us();
  logits.resize(static_cast<size_t>(rc.n_vocab));
  ggml_backend_tensor_get(st.g.logits, logits.data(), 0, logits.size() * sizeof(float));
  s->perf[15].us += now_us() - t0;
  return TRANSCRIBE_OK;
}

int32_t step_window(int32_t input_len, int32_t n_ctx) {
  int32_t w = 256;
  while (w < input_len + 256) w *= 2;
  return std::min(w, n_ctx);
}

// One decoding attempt of a window at temperature t.
int decode_attempt(RunContext& rc, const std::vector<int32_t>& input, int32_t sot_pos, int32_t t_enc, float t,
                   bool first_attempt, float& no_speech, Attempt& a) {
  WhisperSession* s = rc.s;
  const WhisperModel& m = *rc.m;
  a = Attempt{};
  s->kv.head = s->kv.used = 0;
  std::vector<float> logits;
  if (int st = decoder_pass(rc, input, 0, t_enc, kPromptCtxBytes, logits, true); st != TRANSCRIBE_OK) return st;
  const auto n_in = static_cast<int32_t>(input.size());
  const int32_t nospeech = m.hp.no_timestamps - 1;
  if (first_attempt) {
    no_speech = 0.0f;
    if (nospeech >= 0 && nospeech < rc.n_vocab) {
      const float* row = logits.data() + static_cast<size_t>(sot_pos) * rc.n_vocab;
      const float lp = token_logprob(row, rc.n_vocab, nospeech, 1.0f);
      no_speech = std::isfinite(lp) ? std::exp(lp) : 0.0f;
    }
  }
  std::vector<float> row(logits.begin() + static_cast<std::ptrdiff_t>(n_in - 1) * rc.n_vocab,
                         logits.begin() + static_cast<std::ptrdiff_t>(n_in) * rc.n_vocab);
  int64_t t0 = now_us();
  suppress(m, row.data(), rc.n_vocab, true);
  apply_timestamp_rules(row.data(), a.tokens, rc.want_ts, m.hp.no_timestamps, rc.ts_begin, rc.n_vocab, rc.eot,
                        rc.max_initial_ts);
  float lp = 0.0f;
  int32_t tok = choose(rc, row.data(), t, lp);
  s->perf[11].us += now_us() - t0;
  a.logprob_sum += lp;
  a.count += 1;
  const bool reuse = m.gpu_device() && !dump_enabled();
  const int32_t window = reuse ? step_window(n_in, s->kv.n_ctx) : s->kv.n_ctx;
  StepState step;
  if (reuse) {
    if (int st = step_graph_prepare(rc, step, window, t_enc); st != TRANSCRIBE_OK) return st;
  }
  int32_t pos = n_in;
  for (int32_t steps = 0; tok != rc.eot; ++steps) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    a.tokens.push_back(tok);
    if (is_text_token(tok, rc.ts_begin, rc.eot)) a.text_tokens.push_back(tok);
    if (pos + 1 > s->kv.n_ctx || steps >= kMaxStepsPerWindow) break;
    if (reuse && pos + 1 > window) {
      log_printf(kLogInfo, "whisper run: hit max_n_kv=%d at n_past=%d", window, pos);
      break;
    }
    std::vector<float> next;
    const int st = reuse ? step_graph_run(rc, step, tok, pos, next)
                         : decoder_pass(rc, {tok}, pos, t_enc, kTokenCtxBytes, next, false);
    if (st != TRANSCRIBE_OK) return st;
    ++pos;
    t0 = now_us();
    suppress(m, next.data(), rc.n_vocab, false);
    apply_timestamp_rules(next.data(), a.tokens, rc.want_ts, m.hp.no_timestamps, rc.ts_begin, rc.n_vocab, rc.eot,
                          rc.max_initial_ts);
    tok = choose(rc, next.data(), t, lp);
    s->perf[16].us += now_us() - t0;
    a.logprob_sum += lp;
    a.count += 1;
  }
  a.ended = tok == rc.eot;
  return TRANSCRIBE_OK;
}

int ensure_cross(RunContext& rc, int32_t t_enc) {
  WhisperSession* s = rc.s;
  const WhisperModel& m = *rc.m;
  const int32_t n_ctx = m.hp.dec_positions;
  if (s->kv.ctx == nullptr || s->kv.n_batch != 1 || s->kv.n_ctx != n_ctx || s->kv.n_audio != t_enc) {
    kv_cache_release(s->kv);
    int32_t type = 1;
    if (s->kv_type == 1) type = 0;
    else if (s->kv_type != 2 && !m.w.dec.empty() && m.w.dec[0].self_q_w->type == GGML_TYPE_F32) type = 0;
    if (!kv_cache_init(s->kv, m.backends.primary, n_ctx, t_enc, m.hp.dec_d, m.hp.dec_layers, type)) {
      log_printf(kLogError, "whisper run: KV cache init failed");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  }
  int64_t t0 = now_us();
  if (!ensure_compute_ctx(s, kCrossCtxBytes)) {
    log_printf(kLogError, "whisper run: ggml_init for cross_kv failed");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_cgraph* graph = build_cross_kv_graph(s->graph_ctx, m.w, m.hp, s->kv, s->enc_out, t_enc);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  s->perf[4].us += now_us() - t0;
  t0 = now_us();
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, graph)) {
    log_printf(kLogError, "whisper run: alloc_graph failed (cross_kv)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  s->perf[5].us += now_us() - t0;
  t0 = now_us();
  const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, graph);
  s->perf[6].us += now_us() - t0;
  s->perf[6].count += 1;
  if (cst != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "whisper run: cross_kv compute failed (%d)", static_cast<int>(cst));
    return TRANSCRIBE_ERR_BACKEND;
  }
  s->kv.cross_ready = true;
  return TRANSCRIBE_OK;
}

// Language detection on the current window: the decoder on the start token alone.
int detect_language(RunContext& rc, int32_t t_enc, std::string& code, int32_t& token) {
  WhisperSession* s = rc.s;
  const WhisperModel& m = *rc.m;
  if (!ensure_compute_ctx(s, kPromptCtxBytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  DecoderGraph g = build_decoder_graph(s->graph_ctx, m.w, m.hp, 1, t_enc, s->flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  s->enc_out_host.resize(static_cast<size_t>(m.hp.dec_d) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(s->enc_out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
  const int32_t start = m.hp.decoder_start;
  const int st = compute_graph(
      s, g.graph, "whisper run: alloc_graph failed (langdetect)",
      [&] {
        ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
        ggml_backend_tensor_set(g.encoder_out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
      },
      8, 9);
  if (st != TRANSCRIBE_OK) return st;
  std::vector<float> logits(static_cast<size_t>(rc.n_vocab));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  int32_t best = -1;
  for (size_t i = 0; i < m.lang_ids.size(); ++i) {
    const int32_t id = m.lang_ids[i];
    if (id < 0 || id >= rc.n_vocab || !std::isfinite(logits[static_cast<size_t>(id)])) continue;
    if (best < 0 || logits[static_cast<size_t>(id)] > logits[static_cast<size_t>(m.lang_ids[static_cast<size_t>(best)])])
      best = static_cast<int32_t>(i);
  }
  if (best < 0) {
    log_printf(kLogError, "whisper run: could not resolve a decoder language token");
    return TRANSCRIBE_ERR_GGUF;
  }
  code = m.lang_codes[static_cast<size_t>(best)];
  token = m.lang_ids[static_cast<size_t>(best)];
  return TRANSCRIBE_OK;
}

void finalize(RunContext& rc) {
  WhisperSession* s = rc.s;
  const WhisperModel& m = *rc.m;
  s->decoder_us = rc.decode_started ? now_us() - rc.decode_start_us : 0;
  const std::string text =
      trim(tokenizer_decode(m.tok, rc.text_tokens.data(), static_cast<int64_t>(rc.text_tokens.size())));
  if (!rc.want_ts) {
    SegmentEntry seg;
    seg.text = text;
    s->segments.push_back(seg);
  }
  s->raw_text = timestamped_text(m.tok, rc.all_tokens, rc.ts_begin);
  s->text = text;
  s->timestamps = rc.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) perf_report(*s);
}

int32_t temperature_count(const transcribe_whisper_run_ext& e, std::vector<float>& out) {
  out.clear();
  out.push_back(e.temperature);
  if (e.temperature_increment > 0.0f) {
    for (int k = 1;; ++k) {
      const float t = e.temperature + static_cast<float>(k) * e.temperature_increment;
      if (!(t <= 1.0001f)) break;
      out.push_back(t);
    }
  }
  return static_cast<int32_t>(out.size());
}

}  // namespace

int run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || pcm == nullptr || n < 1 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<WhisperSession*>(session);
  const auto& m = *static_cast<const WhisperModel*>(s->model);
  if (m.backends.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  transcribe_run_params defaults{};
  transcribe_run_params_init(&defaults);
  defaults.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  const transcribe_run_params& p = params != nullptr ? *params : defaults;
  dump_init_from_env();
  for (PerfBucket& b : s->perf) b = PerfBucket{};
  s->perf_chunks = 0;
  s->windows = 0;

  RunContext rc;
  rc.s = s;
  rc.m = &m;
  const int32_t n_mels = m.hp.enc_mels;
  const int32_t frames_per_window = m.hp.n_frames;
  const int32_t samples_per_window = m.hp.n_samples;
  const int32_t n_ctx = m.hp.dec_positions;
  rc.n_vocab = m.hp.vocab;
  rc.eot = m.eot();
  rc.ts_begin = m.hp.no_timestamps + 1;
  if (!m.frontend_built) {
    log_printf(kLogError, "whisper run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_ERR_GGUF;
  }

  // Features.
  const int64_t t_fe = now_us();
  const bool short_form = n <= samples_per_window;
  std::vector<float> padded;
  const float* samples = pcm;
  int64_t count = n;
  if (short_form) {
    padded.assign(static_cast<size_t>(samples_per_window), 0.0f);
    std::copy(pcm, pcm + n, padded.begin());
    samples = padded.data();
    count = samples_per_window;
  }
  std::vector<float> mel_major;
  int32_t bands = 0, frames = 0;
  if (int st = m.frontend.compute(samples, count, mel_major, bands, frames, backend_thread_count(s->n_threads));
      st != TRANSCRIBE_OK) {
    log_printf(kLogError, "whisper run: MelFrontend::compute failed (%d)", st);
    return st;
  }
  if (bands != n_mels) {
    log_printf(kLogError, "whisper run: mel n_mels %d != expected %d", bands, n_mels);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (short_form && frames != frames_per_window) {
    log_printf(kLogError, "whisper run: short-form mel has %d frames, expected %d", frames, frames_per_window);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (frames < 1) return TRANSCRIBE_ERR_GGUF;
  s->mel.resize(static_cast<size_t>(frames) * static_cast<size_t>(n_mels));
  for (int32_t f = 0; f < frames; ++f)
    for (int32_t b = 0; b < n_mels; ++b)
      s->mel[static_cast<size_t>(f) * n_mels + b] = mel_major[static_cast<size_t>(b) * frames + f];
  s->frontend_us = now_us() - t_fe;

  // Task and language.
  if (p.timestamps == TRANSCRIBE_TIMESTAMPS_WORD || p.timestamps == TRANSCRIBE_TIMESTAMPS_TOKEN) {
    return TRANSCRIBE_ERR_TIMESTAMPS;
  }
  int32_t task_token = -1;
  if (m.multilingual()) {
    task_token = p.task == TRANSCRIBE_TASK_TRANSLATE ? m.hp.translate : m.hp.transcribe;
    if (task_token < 0) return TRANSCRIBE_ERR_GGUF;
  } else if (p.task == TRANSCRIBE_TASK_TRANSLATE) {
    log_printf(kLogError, "whisper run: this model does not support translate (non-multilingual variant)");
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  int32_t lang_token = -1;
  std::string language;
  if (p.language != nullptr && p.language[0] != '\0') {
    if (m.multilingual()) {
      for (size_t i = 0; i < m.lang_codes.size(); ++i) {
        if (m.lang_codes[i] == p.language && i < m.lang_ids.size()) lang_token = m.lang_ids[i];
      }
      if (lang_token < 0) {
        log_printf(kLogError, "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                   p.language);
        return TRANSCRIBE_ERR_INVALID_ARG;
      }
    } else if (std::strcmp(p.language, "en") != 0) {
      log_printf(kLogError, "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                 p.language);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    language = p.language;
  }
  session_result_reset(s);
  rc.text_tokens.reserve(256);
  rc.all_tokens.reserve(256);

  // The extension.
  if (int st = ext_params_check(p.ext, kTagWhrn, kWhrnSize); st != TRANSCRIBE_OK) return st;
  rc.ext = ext_of(&p);
  const transcribe_whisper_run_ext& e = rc.ext;
  rc.gen.seed(e.seed != 0 ? e.seed : std::random_device{}());
  const bool all_segments = e.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  if (all_segments && e.condition_on_prev_tokens == 0) {
    log_printf(kLogError,
               "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const int32_t startofprev = startofprev_of(m);
  if (startofprev < 0 && (has_prompt_tokens(e) || has_initial_prompt(e) || e.condition_on_prev_tokens != 0)) {
    log_printf(kLogError,
               "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable");
    return TRANSCRIBE_ERR_GGUF;
  }
  const int32_t budget = e.max_prompt_tokens >= 1 ? e.max_prompt_tokens : text_context_budget(m);
  std::vector<int32_t> initial;
  if (has_prompt_tokens(e)) {
    if (e.prompt_tokens[0] == startofprev) {
      log_printf(kLogError,
                 "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library prepends "
                 "it. See transcribe_whisper_run_ext docs.",
                 startofprev);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    initial.assign(e.prompt_tokens, e.prompt_tokens + e.n_prompt_tokens);
    for (int32_t id : initial) {
      // Ids past the vocabulary would index past the embedding table.
      if (id < 0 || id >= rc.n_vocab) {
        log_printf(kLogError, "whisper run: prompt_tokens holds id %d outside the vocabulary (0..%d)", id,
                   rc.n_vocab - 1);
        return TRANSCRIBE_ERR_INVALID_ARG;
      }
    }
  } else if (has_initial_prompt(e)) {
    const std::string trimmed = trim(e.initial_prompt);
    if (!trimmed.empty()) {
      const std::string text = " " + trimmed;
      for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at)) {
        const size_t close = text.find("|>", at + 2);
        if (close == std::string::npos) break;
        const std::string piece = text.substr(at, close + 2 - at);
        const int32_t id = tokenizer_token_id(m.tok, piece);
        if (id >= rc.eot) {
          log_printf(kLogError, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                     piece.c_str(), id);
          return TRANSCRIBE_ERR_INVALID_ARG;
        }
        at = close + 2;
      }
      if (m.tok.encode(text, initial) != TRANSCRIBE_OK) {
        log_printf(kLogError, "whisper run: tokenizer.encode failed on initial_prompt");
        return TRANSCRIBE_ERR_GGUF;
      }
      for (int32_t id : initial) {
        if (id >= rc.eot) {
          log_printf(kLogError, "whisper run: initial_prompt contains disallowed special token id %d", id);
          return TRANSCRIBE_ERR_INVALID_ARG;
        }
      }
    }
  }
  std::vector<int32_t> prefix;
  if (int st = prefix_tokens(m, p.transcript_prefix, prefix); st != TRANSCRIBE_OK) return st;
  rc.want_ts = p.timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT || (p.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO && prefix.empty());
  rc.all_tokens = prefix;
  std::vector<int32_t> p_later, p_first;
  if (int st = prompt_tokens(m, p, startofprev, initial, budget, p_later); st != TRANSCRIBE_OK) return st;
  if (!prefix.empty()) {
    if (int st = prompt_tokens(m, p, startofprev, initial, budget - static_cast<int32_t>(prefix.size()), p_first);
        st != TRANSCRIBE_OK) {
      return st;
    }
  } else {
    p_first = p_later;
  }
  std::vector<std::vector<int32_t>> history;
  if (!all_segments && !p_first.empty()) history.push_back(p_first);
  bool conditioning = e.condition_on_prev_tokens != 0;
  std::vector<float> temperatures;
  temperature_count(e, temperatures);
  rc.max_initial_ts = (e.max_initial_timestamp >= 0.0f && std::isfinite(e.max_initial_timestamp))
                          ? static_cast<int32_t>(std::floor(e.max_initial_timestamp / 0.02f))
                          : -1;
  if (int st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;

  // The window loop.
  std::vector<float> window(static_cast<size_t>(frames_per_window) * static_cast<size_t>(n_mels));
  for (int32_t seek = 0; seek < frames;) {
    if (session_poll_abort(s)) {
      finalize(rc);
      return TRANSCRIBE_ERR_ABORTED;
    }
    s->windows += 1;
    s->perf_chunks += 1;
    const int32_t len = std::min(frames_per_window, frames - seek);
    std::fill(window.begin(), window.end(), 0.0f);
    std::copy(s->mel.begin() + static_cast<std::ptrdiff_t>(seek) * n_mels,
              s->mel.begin() + static_cast<std::ptrdiff_t>(seek + len) * n_mels, window.begin());
    const int64_t t_enc0 = now_us();
    int32_t t_enc = 0;
    if (int st = encode_window(s, m, window.data(), n_mels, frames_per_window, t_enc); st != TRANSCRIBE_OK) return st;
    if (seek == 0) s->encoder_us = now_us() - t_enc0;
    if (!rc.decode_started) {
      rc.decode_started = true;
      rc.decode_start_us = now_us();
    }
    if (int st = ensure_cross(rc, t_enc); st != TRANSCRIBE_OK) return st;
    if (seek == 0 && m.multilingual() && lang_token < 0) {
      if (int st = detect_language(rc, t_enc, language, lang_token); st != TRANSCRIBE_OK) return st;
    }
    // The window's decoder input.
    const std::vector<int32_t>& prompt_piece = seek > 0 ? p_later : p_first;
    std::vector<int32_t> input;
    if (conditioning && !history.empty() && startofprev >= 0) {
      input.push_back(startofprev);
      if (all_segments) input.insert(input.end(), prompt_piece.begin(), prompt_piece.end());
      std::vector<int32_t> joined;
      for (const auto& h : history) {
        const bool drop_last = h.size() >= 3 && h[h.size() - 2] >= rc.ts_begin && h[h.size() - 2] < rc.n_vocab;
        joined.insert(joined.end(), h.begin(), drop_last ? h.end() - 1 : h.end());
      }
      const size_t keep = std::min(static_cast<size_t>(std::max(budget, 0)), joined.size());
      input.insert(input.end(), joined.end() - static_cast<std::ptrdiff_t>(keep), joined.end());
    } else if (!prompt_piece.empty() && startofprev >= 0 && (seek == 0 || all_segments)) {
      input.push_back(startofprev);
      input.insert(input.end(), prompt_piece.begin(), prompt_piece.end());
    }
    const auto sot_pos = static_cast<int32_t>(input.size());
    input.push_back(m.hp.decoder_start);
    if (m.multilingual()) {
      input.push_back(lang_token);
      input.push_back(task_token);
    }
    if (!rc.want_ts) input.push_back(m.hp.no_timestamps);
    if (seek == 0) input.insert(input.end(), prefix.begin(), prefix.end());
    if (static_cast<int64_t>(input.size()) >= n_ctx) {
      log_printf(kLogError, "whisper run: prefix length %d exceeds decoder context %lld", static_cast<int>(input.size()),
                 static_cast<long long>(n_ctx));
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    // Attempts.
    float no_speech = 0.0f;
    Attempt a;
    bool silence = false;
    float kept_t = temperatures.front();
    for (size_t k = 0; k < temperatures.size(); ++k) {
      const float t = temperatures[k];
      kept_t = t;
      if (int st = decode_attempt(rc, input, sot_pos, t_enc, t, k == 0, no_speech, a); st != TRANSCRIBE_OK) {
        if (st == TRANSCRIBE_ERR_ABORTED) {
          finalize(rc);
        }
        return st;
      }
      std::vector<int32_t> scored = a.tokens;
      if (a.ended) scored.push_back(rc.eot);
      const float ratio = compression_ratio(scored, rc.n_vocab);
      const double mean = a.count > 0 ? a.logprob_sum / a.count : -std::numeric_limits<double>::infinity();
      if (no_speech > e.no_speech_threshold && mean < e.logprob_threshold) {
        silence = true;
        break;
      }
      if (ratio <= e.compression_ratio_threshold && mean >= e.logprob_threshold) break;
    }
    if (silence) a = Attempt{};
    Split split;
    split_segments(split, a.tokens, m.tok, static_cast<int64_t>(seek) * 10, len, rc.want_ts, rc.ts_begin, rc.n_vocab,
                   rc.eot);
    for (SegmentEntry& seg : split.segments) s->segments.push_back(std::move(seg));
    if (!silence) {
      for (auto& slice : split.token_slices) history.push_back(std::move(slice));
    }
    rc.text_tokens.insert(rc.text_tokens.end(), a.text_tokens.begin(), a.text_tokens.end());
    rc.all_tokens.insert(rc.all_tokens.end(), a.tokens.begin(), a.tokens.end());
    conditioning = e.condition_on_prev_tokens != 0 && kept_t < 0.5f;
    seek += (silence || split.seek_advance < 1) ? len : split.seek_advance;
  }
  s->language = language;
  finalize(rc);
  return TRANSCRIBE_OK;
}

// ---- batches ---------------------------------------------------------------------------------------

int run_batch_serial(transcribe_session* session, const float* const* pcm, const int32_t* n, int32_t count,
                     const transcribe_run_params* params) {
  for (int32_t i = 0; i < count; ++i) {
    if (session_poll_abort(session)) return TRANSCRIBE_ERR_ABORTED;
    UtteranceResult r;
    if (pcm[i] == nullptr || n[i] < 1) {
      r.status = TRANSCRIBE_ERR_INVALID_ARG;
      session->batch_results.push_back(std::move(r));
      continue;
    }
    const int st = run(session, pcm[i], n[i], params);
    if (st == TRANSCRIBE_OK) {
      session_copy_result(session, r, TRANSCRIBE_OK);
      r.frontend_us = session->frontend_us;
      r.encoder_us = session->encoder_us;
      r.decoder_us = session->decoder_us;
    } else {
      r.status = st;
    }
    session->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

int run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n, int32_t count,
              const transcribe_run_params& params) {
  if (session == nullptr || pcm == nullptr || n == nullptr || count < 1 || session->model == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const auto& m = *static_cast<const WhisperModel*>(session->model);
  if (m.backends.primary == nullptr || !m.frontend_built) return TRANSCRIBE_ERR_INVALID_ARG;
  if (int st = ext_params_check(params.ext, kTagWhrn, kWhrnSize); st != TRANSCRIBE_OK) return st;
  return run_batch_serial(session, pcm, n, count, &params);
}

// ---- hooks -----------------------------------------------------------------------------------------

WhisperSession::~WhisperSession() {
  kv_cache_release(kv);
  kv_cache_release(kv_batched);
  teardown_buffer_free(enc_out_buf);
  if (enc_out_ctx != nullptr) ggml_free(enc_out_ctx);
}

namespace {

int hook_init_context(transcribe_model* model, const transcribe_session_params* params, transcribe_session** out) {
  *out = nullptr;
  if (model == nullptr || model->ops != &kWhisperArch) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = new WhisperSession();
  session_base_init(s);
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  s->flash_encoder = s->flash_decoder = true;
  if (env_flag("TRANSCRIBE_NO_FLASH")) s->flash_encoder = s->flash_decoder = false;
  if (env_flag("TRANSCRIBE_FORCE_FLASH")) s->flash_encoder = s->flash_decoder = true;
  *out = s;
  return TRANSCRIBE_OK;
}

int hook_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& params) {
  return run(s, pcm, n, &params);
}

bool hook_accepts_ext(const transcribe_model*, int32_t kind, uint32_t tag) { return kind == kExtRun && tag == kTagWhrn; }

}  // namespace

}  // namespace whisper

const ArchOps kWhisperArch{
    .name = whisper::kFamily,
    .load = whisper::load_gguf,
    .init_context = whisper::hook_init_context,
    .run = whisper::hook_run,
    .run_batch = whisper::run_batch,
    .accepts_ext = whisper::hook_accepts_ext,
    .validate_run = whisper::validate_run,
    .load_bin = whisper::load_bin,
};

}  // namespace transcribe

extern "C" void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* e) {
  if (e == nullptr) return;
  std::memset(e, 0, sizeof *e);
  e->struct_size = sizeof *e;
  e->tag = transcribe::whisper::kTagWhrn;
  e->max_prompt_tokens = 223;
  e->temperature = 0.0f;
  e->temperature_increment = 0.2f;
  e->compression_ratio_threshold = 2.4f;
  e->logprob_threshold = -1.0f;
  e->no_speech_threshold = 0.6f;
  e->max_initial_timestamp = 1.0f;
}
