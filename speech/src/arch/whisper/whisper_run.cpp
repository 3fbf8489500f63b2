// Whisper sessions and runs: the extension record, the checks before a run, the window loop with
// temperature fallback, the no-speech skip and timestamp-driven seeking, batches, and the registry record.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "batched_cross.h"
#include "causal_lm.h"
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

bool has_prompt_tokens(const transcribe_whisper_run_ext& e) {
  return e.prompt_tokens != nullptr && e.n_prompt_tokens > 0;
}
bool has_initial_prompt(const transcribe_whisper_run_ext& e) {
  return e.initial_prompt != nullptr && e.initial_prompt[0] != '\0';
}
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

// " " + the trimmed prompt, encoded; written-out special tokens and special ids are refused.
transcribe_status encode_initial_prompt(const WhisperModel& m, const char* prompt, std::vector<int32_t>& out) {
  out.clear();
  const std::string trimmed = trim(prompt);
  if (trimmed.empty()) return TRANSCRIBE_OK;
  const std::string text = " " + trimmed;
  const int32_t eot = m.eot();
  for (size_t at = text.find("<|"); at != std::string::npos; at = text.find("<|", at)) {
    const size_t close = text.find("|>", at + 2);
    if (close == std::string::npos) break;
    const std::string piece = text.substr(at, close + 2 - at);
    const int32_t id = tokenizer_token_id(m.tok, piece);
    if (id >= eot) {
      log_printf(kLogError, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                 piece.c_str(), id);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    at = close + 2;
  }
  if (m.tok.encode(text, out) != TRANSCRIBE_OK) {
    log_printf(kLogError, "whisper run: tokenizer.encode failed on initial_prompt");
    return TRANSCRIBE_ERR_GGUF;
  }
  for (int32_t id : out) {
    if (id >= eot) {
      log_printf(kLogError, "whisper run: initial_prompt contains disallowed special token id %d", id);
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

// ---- the checks ------------------------------------------------------------------------------------

transcribe_status validate_run(transcribe_session* s, const transcribe_run_params& p) {
  if (s == nullptr || s->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  const auto& m = *static_cast<const WhisperModel*>(s->model);
  if (transcribe_status st = ext_params_check(p.ext, kTagWhrn, kWhrnSize); st != TRANSCRIBE_OK) return st;
  if (has_prefix(&p)) {
    if (p.timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT) {
      log_printf(kLogError,
                 "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
      return TRANSCRIBE_ERR_INVALID_ARG;
    }
    std::vector<int32_t> prefix;
    if (transcribe_status st = prefix_tokens(m, p.transcript_prefix, prefix); st != TRANSCRIBE_OK) return st;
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
  float min_margin = std::numeric_limits<float>::infinity();
};

void suppress(const WhisperModel& m, float* row, int32_t n_vocab, bool first) {
  for (int32_t id : m.hp.suppress)
    if (id >= 0 && id < n_vocab) row[id] = kNegInf;
  if (!first) return;
  for (int32_t id : m.hp.begin_suppress)
    if (id >= 0 && id < n_vocab) row[id] = kNegInf;
}

// `logprob` is left at 0 when the attempt does not need it (see decode_attempt).
int32_t choose(RunContext& rc, float* row, float t, float& logprob, Attempt& a, bool need_logprob) {
  WhisperSession* s = rc.s;
  logprob = 0.0f;
  if (t <= 0.0f) {
    float margin = 0.0f;
    const int32_t tok = pick_greedy(row, rc.n_vocab, need_logprob ? &logprob : nullptr, &margin);
    a.min_margin = std::min(a.min_margin, margin);
    return tok;
  }
  const int32_t tok = sample_token(row, rc.n_vocab, t, rc.gen, &s->sample_scratch);
  if (need_logprob) logprob = token_logprob(row, rc.n_vocab, tok, t);
  return tok;
}

// Runs a graph that is already built on the session's scheduler; `fill` uploads its inputs.
template <class Fill>
transcribe_status compute_graph(WhisperSession* s, ggml_cgraph* graph, const char* alloc_message, Fill fill,
                                int alloc_bucket, int compute_bucket) {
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
transcribe_status decoder_pass(RunContext& rc, const std::vector<int32_t>& tokens, int32_t n_past, int32_t t_enc,
                               size_t ctx_bytes, std::vector<float>& logits, bool prompt) {
  WhisperSession* s = rc.s;
  const WhisperModel& m = *rc.m;
  int64_t t0 = now_us();
  if (!ensure_compute_ctx(s, ctx_bytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const auto n = static_cast<int32_t>(tokens.size());
  const int32_t pad = (m.device_kind == kDeviceMetal && s->flash_decoder) ? 32 : 0;
  DecoderGraph g =
      build_decoder_kv_graph(s->graph_ctx, m.w, m.hp, s->kv, n, n_past, t_enc, pad, true, s->flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  s->perf[prompt ? 7 : 12].us += now_us() - t0;
  const transcribe_status st = compute_graph(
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

// Whether the steps after the prompt run one graph built once per attempt, rather than a graph built and
// allocated for every token. On the CPU that per-token building and allocating costs about a tenth of a step
// of the base model, and the flash kernel skips the masked rows of the step's window, so only a
// self-attention cache held transposed for the plain products (see ensure_cross) keeps the per-pass graphs
// there. Debug dumps read the per-pass graphs' taps.
bool reuse_step_graph(const WhisperSession& s, const WhisperModel& m) {
  return (m.gpu_device() || !s.kv.self_v_transposed) && !dump_enabled();
}

// The reusable step graph of one attempt.
struct StepState {
  StepGraph g;
  std::vector<ggml_fp16_t> mask;
  int32_t t_enc = 0;
};

transcribe_status step_graph_prepare(RunContext& rc, StepState& st, int32_t window, int32_t t_enc) {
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
  st.t_enc = t_enc;
  return TRANSCRIBE_OK;
}

transcribe_status step_graph_run(RunContext& rc, StepState& st, int32_t token, int32_t pos,
                                 std::vector<float>& logits) {
  WhisperSession* s = rc.s;
  int64_t t0 = now_us();
  const int64_t row = pos;
  for (int32_t c = 0; c <= pos && c < st.g.n_kv; ++c) st.mask[static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
  ggml_backend_tensor_set(st.g.token_id, &token, 0, sizeof token);
  ggml_backend_tensor_set(st.g.pos_id, &pos, 0, sizeof pos);
  ggml_backend_tensor_set(st.g.kv_idx, &row, 0, sizeof row);
  ggml_backend_tensor_set(st.g.mask, st.mask.data(), 0, st.mask.size() * sizeof(ggml_fp16_t));
  // Inputs are written before every compute: the scheduler may reuse their memory within one.
  fill_cross_mask(st.g.cross_mask, st.t_enc);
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
transcribe_status decode_attempt(RunContext& rc, const std::vector<int32_t>& input, int32_t sot_pos, int32_t t_enc,
                                 float t, bool first_attempt, bool last_attempt, float& no_speech, Attempt& a) {
  WhisperSession* s = rc.s;
  const WhisperModel& m = *rc.m;
  a = Attempt{};
  s->kv.head = s->kv.used = 0;
  std::vector<float> logits;
  if (transcribe_status st = decoder_pass(rc, input, 0, t_enc, kPromptCtxBytes, logits, true); st != TRANSCRIBE_OK)
    return st;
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
  // The attempt's mean log-probability decides only whether a later temperature runs and, past the no-speech
  // threshold, whether the window is silence; the last attempt below that threshold never reads it, and a
  // log-probability costs an exponential over the whole vocabulary at every step.
  const bool need_logprob = !last_attempt || no_speech > rc.ext.no_speech_threshold;
  std::vector<float> row(logits.begin() + static_cast<std::ptrdiff_t>(n_in - 1) * rc.n_vocab,
                         logits.begin() + static_cast<std::ptrdiff_t>(n_in) * rc.n_vocab);
  int64_t t0 = now_us();
  suppress(m, row.data(), rc.n_vocab, true);
  apply_timestamp_rules(row.data(), a.tokens, rc.want_ts, m.hp.no_timestamps, rc.ts_begin, rc.n_vocab, rc.eot,
                        rc.max_initial_ts);
  float lp = 0.0f;
  int32_t tok = choose(rc, row.data(), t, lp, a, need_logprob);
  s->perf[11].us += now_us() - t0;
  a.logprob_sum += lp;
  a.count += 1;
  const bool reuse = reuse_step_graph(*s, m);
  const int32_t window = reuse ? step_window(n_in, s->kv.n_ctx) : s->kv.n_ctx;
  StepState step;
  if (reuse) {
    if (transcribe_status st = step_graph_prepare(rc, step, window, t_enc); st != TRANSCRIBE_OK) return st;
  }
  int32_t pos = n_in;
  std::vector<float> next;  // one row of logits, kept from step to step
  for (int32_t steps = 0; tok != rc.eot; ++steps) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    a.tokens.push_back(tok);
    if (is_text_token(tok, rc.ts_begin, rc.eot)) a.text_tokens.push_back(tok);
    if (pos + 1 > s->kv.n_ctx || steps >= kMaxStepsPerWindow) break;
    if (reuse && pos + 1 > window) {
      log_printf(kLogInfo, "whisper run: hit max_n_kv=%d at n_past=%d", window, pos);
      break;
    }
    const transcribe_status st = reuse ? step_graph_run(rc, step, tok, pos, next)
                                       : decoder_pass(rc, {tok}, pos, t_enc, kTokenCtxBytes, next, false);
    if (st != TRANSCRIBE_OK) return st;
    ++pos;
    t0 = now_us();
    suppress(m, next.data(), rc.n_vocab, false);
    apply_timestamp_rules(next.data(), a.tokens, rc.want_ts, m.hp.no_timestamps, rc.ts_begin, rc.n_vocab, rc.eot,
                          rc.max_initial_ts);
    tok = choose(rc, next.data(), t, lp, a, need_logprob);
    s->perf[16].us += now_us() - t0;
    a.logprob_sum += lp;
    a.count += 1;
  }
  a.ended = tok == rc.eot;
  return TRANSCRIBE_OK;
}

transcribe_status ensure_cross(RunContext& rc, int32_t t_enc) {
  WhisperSession* s = rc.s;
  const WhisperModel& m = *rc.m;
  const int32_t n_ctx = m.hp.dec_positions;
  int32_t type = 1;
  if (s->kv_type == 1)
    type = 0;
  else if (s->kv_type != 2 && !m.w.dec.empty() && m.w.dec[0].self_q_w->type == GGML_TYPE_F32)
    type = 0;
  // The flash kernel reads values as rows; the plain products keep them transposed (see AttentionCache).
  // The reusable step graph attends to its own rows with the flash kernel, which skips the window's masked
  // rows; on the CPU it attends to the audio's rows with it too, as one node where the plain attention has
  // three, each closed by a barrier across the threads. One thread has no barriers to save, and the kernel's
  // exponentials, one per row, cost more than the soft-max's vector ones over the audio's rows, so there only
  // the audio's cache stays transposed. F32 rows would be cast to F16 for the kernel at every step: those
  // keep the plain products and the per-pass graphs on the CPU.
  const bool cpu_self_rows = !m.gpu_device() && s->flash_decoder && type == 1;
  const bool cpu_rows = cpu_self_rows && backend_thread_count(s->n_threads) > 1;
  const bool transpose_self = !m.gpu_device() && !cpu_self_rows;
  const bool transpose_cross = !cpu_rows;
  // The CPU's plain products read each head's keys best as one contiguous run (see attention.h).
  const bool k_by_head = transpose_cross && !m.gpu_device();
  if (s->kv.ctx == nullptr || s->kv.n_batch != 1 || s->kv.n_ctx != n_ctx || s->kv.n_audio != t_enc ||
      s->kv.self_v_transposed != transpose_self || s->kv.cross_v_transposed != transpose_cross ||
      s->kv.cross_k_by_head != k_by_head) {
    kv_cache_release(s->kv);
    if (!kv_cache_init(s->kv, m.weights.backends.primary, n_ctx, t_enc, m.hp.dec_d, m.hp.dec_layers, type,
                       transpose_cross, transpose_self, false, k_by_head)) {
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
transcribe_status detect_language(RunContext& rc, int32_t t_enc, std::string& code, int32_t& token) {
  WhisperSession* s = rc.s;
  const WhisperModel& m = *rc.m;
  if (!ensure_compute_ctx(s, kPromptCtxBytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  DecoderGraph g = build_decoder_graph(s->graph_ctx, m.w, m.hp, 1, t_enc, s->flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  s->enc_out_host.resize(static_cast<size_t>(m.hp.dec_d) * static_cast<size_t>(t_enc));
  ggml_backend_tensor_get(s->enc_out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
  const int32_t start = m.hp.decoder_start;
  const transcribe_status st = compute_graph(
      s, g.graph, "whisper run: alloc_graph failed (langdetect)",
      [&] {
        ggml_backend_tensor_set(g.token_ids, &start, 0, sizeof start);
        ggml_backend_tensor_set(g.encoder_out, s->enc_out_host.data(), 0, s->enc_out_host.size() * sizeof(float));
      },
      8, 9);
  if (st != TRANSCRIBE_OK) return st;
  // The ranking is taken from the head's output: its log-soft-max ranks the same but underflows to minus
  // infinity for every language token when another token leads by more than about 100.
  std::vector<float> logits(static_cast<size_t>(rc.n_vocab));
  ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
  int32_t best = -1;
  for (size_t i = 0; i < m.lang_ids.size(); ++i) {
    const int32_t id = m.lang_ids[i];
    if (id < 0 || id >= rc.n_vocab || !std::isfinite(logits[static_cast<size_t>(id)])) continue;
    if (best < 0 ||
        logits[static_cast<size_t>(id)] > logits[static_cast<size_t>(m.lang_ids[static_cast<size_t>(best)])])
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
  s->tokens.clear();
  for (int32_t id : rc.all_tokens) {
    TokenEntry t;
    t.id = id;
    t.text = tokenizer_token_text(m.tok, id);
    s->tokens.push_back(std::move(t));
  }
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

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params* params) {
  if (session == nullptr || pcm == nullptr || n < 1 || session->model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<WhisperSession*>(session);
  const auto& m = *static_cast<const WhisperModel*>(s->model);
  if (m.weights.backends.primary == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  transcribe_run_params defaults{};
  transcribe_run_params_init(&defaults);
  defaults.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  const transcribe_run_params& p = params != nullptr ? *params : defaults;
  dump_init_from_env();
  for (PerfBucket& b : s->perf) b = PerfBucket{};
  s->perf_chunks = 0;
  s->windows.clear();

  RunContext rc;
  rc.s = s;
  rc.m = &m;
  const int32_t n_mels = m.hp.num_mel_bins;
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
  const int64_t audio_ms = static_cast<int64_t>(n) * 1000 / m.hp.sample_rate;
  std::vector<float> padded;
  int64_t count = 0;
  const float* samples = mel_samples_at_least(pcm, n, samples_per_window, padded, count);
  std::vector<float> mel_major;
  int32_t bands = 0, frames = 0;
  if (transcribe_status st =
          m.frontend.compute(samples, count, mel_major, bands, frames, backend_thread_count(s->n_threads));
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
  if (transcribe_status st = ext_params_check(p.ext, kTagWhrn, kWhrnSize); st != TRANSCRIBE_OK) return st;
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
    log_printf(
        kLogError,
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
    if (transcribe_status st = encode_initial_prompt(m, e.initial_prompt, initial); st != TRANSCRIBE_OK) return st;
  }
  std::vector<int32_t> prefix;
  if (transcribe_status st = prefix_tokens(m, p.transcript_prefix, prefix); st != TRANSCRIBE_OK) return st;
  rc.want_ts =
      p.timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT || (p.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO && prefix.empty());
  rc.all_tokens = prefix;
  std::vector<int32_t> p_later, p_first;
  if (transcribe_status st = prompt_tokens(m, p, startofprev, initial, budget, p_later); st != TRANSCRIBE_OK) return st;
  if (!prefix.empty()) {
    if (transcribe_status st =
            prompt_tokens(m, p, startofprev, initial, budget - static_cast<int32_t>(prefix.size()), p_first);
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
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;

  // The window loop.
  std::vector<float> window(static_cast<size_t>(frames_per_window) * static_cast<size_t>(n_mels));
  for (int32_t seek = 0; seek < frames;) {
    if (session_poll_abort(s)) {
      finalize(rc);
      return TRANSCRIBE_ERR_ABORTED;
    }
    s->perf_chunks += 1;
    const int32_t len = std::min(frames_per_window, frames - seek);
    WindowRecord record;
    record.seek = seek;
    record.frames = len;
    record.first_token = static_cast<int32_t>(rc.all_tokens.size());
    std::fill(window.begin(), window.end(), 0.0f);
    std::copy(s->mel.begin() + static_cast<std::ptrdiff_t>(seek) * n_mels,
              s->mel.begin() + static_cast<std::ptrdiff_t>(seek + len) * n_mels, window.begin());
    const int64_t t_enc0 = now_us();
    int32_t t_enc = 0;
    if (transcribe_status st = encode_window(s, m, window.data(), n_mels, frames_per_window, seek == 0, t_enc);
        st != TRANSCRIBE_OK)
      return st;
    if (seek == 0) s->encoder_us = now_us() - t_enc0;
    if (!rc.decode_started) {
      rc.decode_started = true;
      rc.decode_start_us = now_us();
    }
    if (transcribe_status st = ensure_cross(rc, t_enc); st != TRANSCRIBE_OK) return st;
    if (seek == 0 && m.multilingual() && lang_token < 0) {
      if (transcribe_status st = detect_language(rc, t_enc, language, lang_token); st != TRANSCRIBE_OK) return st;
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
      log_printf(kLogError, "whisper run: prefix length %d exceeds decoder context %lld",
                 static_cast<int>(input.size()), static_cast<long long>(n_ctx));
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
      if (transcribe_status st =
              decode_attempt(rc, input, sot_pos, t_enc, t, k == 0, k + 1 == temperatures.size(), no_speech, a);
          st != TRANSCRIBE_OK) {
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
    for (SegmentEntry& seg : split.segments) {
      // A short input's window is mostly padding: a timestamp there is not inside the audio.
      if (short_form) {
        seg.start_ms = std::min(seg.start_ms, audio_ms);
        seg.end_ms = std::min(seg.end_ms, audio_ms);
      }
      s->segments.push_back(std::move(seg));
    }
    if (!silence) {
      for (auto& slice : split.token_slices) history.push_back(std::move(slice));
    }
    rc.text_tokens.insert(rc.text_tokens.end(), a.text_tokens.begin(), a.text_tokens.end());
    rc.all_tokens.insert(rc.all_tokens.end(), a.tokens.begin(), a.tokens.end());
    record.n_tokens = static_cast<int32_t>(a.tokens.size());
    record.temperature = kept_t;
    record.silence = silence;
    record.min_margin = a.min_margin;
    s->windows.push_back(record);
    conditioning = e.condition_on_prev_tokens != 0 && kept_t < 0.5f;
    // Input of at most one window takes one encoder pass, wherever its timestamps end: a second window would
    // hold only padding.
    if (short_form) break;
    seek += (silence || split.seek_advance < 1) ? len : split.seek_advance;
  }
  s->language = language;
  finalize(rc);
  return TRANSCRIBE_OK;
}

// ---- batches (whisper_batch.cpp holds the batched tier) ----

transcribe_status run_batch_serial(transcribe_session* session, const float* const* pcm, const int32_t* n,
                                   int32_t count, const transcribe_run_params* params) {
  return session_run_batch_sequential(session, pcm, n, count,
                                      [&](const float* p, int32_t c) { return run(session, p, c, params); });
}

namespace {

constexpr size_t kBatchStepCtxBytes = 32u << 20;
constexpr uint32_t kBatchSeedBase = 1463005566u;

struct BatchItem {
  bool batched = false;
  std::vector<float> mel;  // frame-major, one window
  std::vector<float> enc;  // [d, T_enc]
  int32_t t_enc = 0;
  int32_t lang_token = -1;
  std::string language;
  std::vector<int32_t> input;
  std::mt19937 gen;
  Attempt a;
  float no_speech = 0.0f;
  bool decided = false;
  bool finished = false;
  int32_t last = 0;
};

struct Batch {
  RunContext rc;
  std::vector<BatchItem*> rows;  // the batched items, one KV slot each
  int32_t t_max = 0, w_max = 0, window = 0;
  int32_t chunk = 0;  // the first window
  BatchedStepGraph g;
  std::vector<ggml_fp16_t> self_mask, cross_mask;
  std::vector<float> prompt_logits;  // every row's, after the prompt's last position
};

transcribe_status batch_build_step(Batch& b, int32_t window) {
  WhisperSession* s = b.rc.s;
  if (!compute_ctx_recreate(s, kBatchStepCtxBytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const auto n = static_cast<int32_t>(b.rows.size());
  b.g = build_step_graph_batched(s->graph_ctx, b.rc.m->w, b.rc.m->hp, s->kv_batched, window, b.t_max, n,
                                 s->flash_decoder);
  if (b.g.graph == nullptr || b.g.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, b.g.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  return TRANSCRIBE_OK;
}

transcribe_status batch_grow_window(Batch& b, int32_t p) {
  if (b.window > p) return TRANSCRIBE_OK;
  int32_t grown = b.window;
  while (grown <= p && grown < b.w_max) grown *= 2;
  grown = std::min(grown, b.w_max);
  if (grown == b.window) return TRANSCRIBE_OK;
  const auto n = b.rows.size();
  std::vector<ggml_fp16_t> mask(n * static_cast<size_t>(grown), ggml_fp32_to_fp16(kNegInf));
  for (size_t r = 0; r < n; ++r)
    for (int32_t c = 0; c < p; ++c)
      mask[r * static_cast<size_t>(grown) + static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
  b.self_mask = std::move(mask);
  b.window = grown;
  return batch_build_step(b, grown);
}

// One step for every row: row r is fed tokens[r] at position pos; leaves the logits of every row.
transcribe_status batch_step(Batch& b, const std::vector<int32_t>& tokens, int32_t pos, std::vector<float>& logits) {
  WhisperSession* s = b.rc.s;
  if (transcribe_status st = batch_grow_window(b, pos); st != TRANSCRIBE_OK) return st;
  const auto n = b.rows.size();
  for (size_t r = 0; r < n; ++r)
    b.self_mask[r * static_cast<size_t>(b.window) + static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
  std::vector<int32_t> positions(n, pos);
  std::vector<int64_t> rows(n, pos);
  ggml_backend_tensor_set(b.g.token_ids, tokens.data(), 0, n * sizeof(int32_t));
  ggml_backend_tensor_set(b.g.pos_ids, positions.data(), 0, n * sizeof(int32_t));
  ggml_backend_tensor_set(b.g.kv_idx, rows.data(), 0, n * sizeof(int64_t));
  ggml_backend_tensor_set(b.g.self_mask, b.self_mask.data(), 0, b.self_mask.size() * sizeof(ggml_fp16_t));
  // The scheduler may reuse an input's memory for later nodes of the same compute, so every input is
  // written again before each step.
  ggml_backend_tensor_set(b.g.cross_mask, b.cross_mask.data(), 0, b.cross_mask.size() * sizeof(ggml_fp16_t));
  if (ggml_backend_sched_graph_compute(s->sched, b.g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  logits.resize(n * static_cast<size_t>(b.rc.n_vocab));
  ggml_backend_tensor_get(b.g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

void batch_record(Batch& b, BatchItem& it, int32_t tok) {
  it.last = tok;
  if (tok == b.rc.eot) {
    it.finished = true;
    it.a.ended = true;
    return;
  }
  it.a.tokens.push_back(tok);
  if (is_text_token(tok, b.rc.ts_begin, b.rc.eot)) it.a.text_tokens.push_back(tok);
}

void batch_choose(Batch& b, BatchItem& it, const float* row_logits, float t, bool first) {
  std::vector<float> row(row_logits, row_logits + b.rc.n_vocab);
  suppress(*b.rc.m, row.data(), b.rc.n_vocab, first);
  apply_timestamp_rules(row.data(), it.a.tokens, b.rc.want_ts, b.rc.m->hp.no_timestamps, b.rc.ts_begin, b.rc.n_vocab,
                        b.rc.eot, b.rc.max_initial_ts);
  float lp = 0.0f;
  int32_t tok = 0;
  if (t > 0.0f) {
    tok = sample_token(row.data(), b.rc.n_vocab, t, it.gen, &b.rc.s->sample_scratch);
    lp = token_logprob(row.data(), b.rc.n_vocab, tok, t);
  } else {
    float margin = 0.0f;
    tok = pick_greedy(row.data(), b.rc.n_vocab, &lp, &margin);
    it.a.min_margin = std::min(it.a.min_margin, margin);
  }
  it.a.logprob_sum += lp;
  it.a.count += 1;
  batch_record(b, it, tok);
}

// The shared prompt, once per call for every row: its cache entries stay untouched by the attempts, which
// start from the logits of its last position. Leaves each row's no-speech probability.
transcribe_status batch_prompt_pass(Batch& b, int32_t sot_pos) {
  WhisperSession* s = b.rc.s;
  const size_t n = b.rows.size();
  const int32_t nv = b.rc.n_vocab;
  const auto len = static_cast<int32_t>(b.rows.front()->input.size());
  std::vector<int32_t> tokens(n);
  const int32_t nospeech = b.rc.m->hp.no_timestamps - 1;
  for (int32_t i = 0; i < len; ++i) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    for (size_t r = 0; r < n; ++r) tokens[r] = b.rows[r]->input[static_cast<size_t>(i)];
    if (transcribe_status st = batch_step(b, tokens, i, b.prompt_logits); st != TRANSCRIBE_OK) return st;
    if (i == sot_pos && nospeech >= 0 && nospeech < nv) {
      for (size_t r = 0; r < n; ++r) {
        const float lp = token_logprob(b.prompt_logits.data() + r * static_cast<size_t>(nv), nv, nospeech, 1.0f);
        b.rows[r]->no_speech = std::isfinite(lp) ? std::exp(lp) : 0.0f;
      }
    }
  }
  return TRANSCRIBE_OK;
}

transcribe_status batch_decode(Batch& b, float t) {
  WhisperSession* s = b.rc.s;
  const size_t n = b.rows.size();
  const int32_t nv = b.rc.n_vocab;
  const auto len = static_cast<int32_t>(b.rows.front()->input.size());
  std::fill(b.self_mask.begin(), b.self_mask.end(), ggml_fp32_to_fp16(kNegInf));
  for (size_t r = 0; r < n; ++r)
    for (int32_t c = 0; c < len; ++c)
      b.self_mask[r * static_cast<size_t>(b.window) + static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
  for (BatchItem* it : b.rows) {
    it->a = Attempt{};
    it->finished = it->decided;
    it->last = 0;
  }
  std::vector<int32_t> tokens(n);
  std::vector<float> logits;
  for (size_t r = 0; r < n; ++r)
    if (!b.rows[r]->finished)
      batch_choose(b, *b.rows[r], b.prompt_logits.data() + r * static_cast<size_t>(nv), t, true);
  for (int32_t pos = len, steps = 1; steps < kMaxStepsPerWindow; ++pos, ++steps) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    bool all = true;
    for (BatchItem* it : b.rows) all = all && it->finished;
    if (all || pos + 1 > b.w_max) break;
    for (size_t r = 0; r < n; ++r) tokens[r] = b.rows[r]->finished ? b.rc.eot : b.rows[r]->last;
    if (transcribe_status st = batch_step(b, tokens, pos, logits); st != TRANSCRIBE_OK) return st;
    for (size_t r = 0; r < n; ++r)
      if (!b.rows[r]->finished) batch_choose(b, *b.rows[r], logits.data() + r * static_cast<size_t>(nv), t, false);
  }
  return TRANSCRIBE_OK;
}

// The batched tier's result of one item; false when its transcript runs past its last complete segment
// (the single run's seeking then decides it).
bool batch_finish(const Batch& b, const BatchItem& it, const Attempt& a, UtteranceResult& r) {
  const WhisperModel& m = *b.rc.m;
  Split split;
  split_segments(split, a.tokens, m.tok, 0, m.hp.n_frames, b.rc.want_ts, b.rc.ts_begin, b.rc.n_vocab, b.rc.eot);
  if (split.seek_advance > 0 && split.seek_advance < m.hp.n_frames) return false;
  r = UtteranceResult{};
  r.text = trim(tokenizer_decode(m.tok, a.text_tokens.data(), static_cast<int64_t>(a.text_tokens.size())));
  if (b.rc.want_ts) {
    r.segments = std::move(split.segments);
  } else {
    SegmentEntry seg;
    seg.text = r.text;
    r.segments.push_back(seg);
  }
  r.raw_text = timestamped_text(m.tok, a.tokens, b.rc.ts_begin);
  r.language = it.language;
  r.timestamps = b.rc.want_ts ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
  r.has_result = true;
  r.status = TRANSCRIBE_OK;
  return true;
}

// Whether the whole call may take the batched tier, and its shared decoder prompt.
bool batch_qualifies(const WhisperSession* s, const WhisperModel& m, int32_t count, const transcribe_run_params& p,
                     std::vector<int32_t>& prompt, int32_t& task_token, int32_t& lang_token) {
  const transcribe_whisper_run_ext e = ext_of(&p);
  if (count == 1 || !s->flash_decoder || !m.gpu_device() || dump_enabled()) return false;
  if (p.timestamps == TRANSCRIBE_TIMESTAMPS_WORD || p.timestamps == TRANSCRIBE_TIMESTAMPS_TOKEN) return false;
  if (e.prompt_condition == TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS && e.condition_on_prev_tokens == 0) return false;
  // A transcript prefix is only applied by the single run: such calls run serially, one result per request.
  if (has_prefix(&p)) return false;
  task_token = -1;
  if (m.multilingual()) {
    task_token = p.task == TRANSCRIBE_TASK_TRANSLATE ? m.hp.translate : m.hp.transcribe;
    if (task_token < 0) return false;
  } else if (p.task == TRANSCRIBE_TASK_TRANSLATE) {
    return false;
  }
  lang_token = -1;
  if (p.language != nullptr && p.language[0] != '\0') {
    if (m.multilingual()) {
      for (size_t i = 0; i < m.lang_codes.size() && i < m.lang_ids.size(); ++i)
        if (m.lang_codes[i] == p.language) lang_token = m.lang_ids[i];
      if (lang_token < 0) return false;
    } else if (std::strcmp(p.language, "en") != 0) {
      return false;
    }
  }
  prompt.clear();
  const int32_t prev = startofprev_of(m);
  const int32_t budget = e.max_prompt_tokens >= 1 ? e.max_prompt_tokens : text_context_budget(m);
  std::vector<int32_t> tokens;
  if (has_generic_prompt(p)) {
    if (prev < 0 || glossary_prompt(m, p, budget, tokens) != TRANSCRIBE_OK) return false;
  } else if (has_prompt_tokens(e)) {
    if (prev < 0 || e.prompt_tokens[0] == prev) return false;
    tokens.assign(e.prompt_tokens, e.prompt_tokens + e.n_prompt_tokens);
    for (int32_t id : tokens)
      if (id < 0 || id >= m.hp.vocab) return false;
  } else if (has_initial_prompt(e)) {
    if (prev < 0 || encode_initial_prompt(m, e.initial_prompt, tokens) != TRANSCRIBE_OK) return false;
  }
  if (!tokens.empty()) {
    const size_t keep = std::min(static_cast<size_t>(std::max(budget, 0)), tokens.size());
    prompt.push_back(prev);
    prompt.insert(prompt.end(), tokens.end() - static_cast<std::ptrdiff_t>(keep), tokens.end());
  }
  // The batched window stops at the decoder context: a decoder input that fills it goes to the single run,
  // which refuses it.
  const bool want_ts = p.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO || p.timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT;
  const size_t input = prompt.size() + 1 + (m.multilingual() ? 2 : 0) + (want_ts ? 0 : 1);
  return static_cast<int64_t>(input) < static_cast<int64_t>(m.hp.dec_positions);
}

transcribe_status batch_mel(const WhisperModel& m, const float* pcm, int32_t n, BatchItem& it) {
  std::vector<float> window(static_cast<size_t>(m.hp.n_samples), 0.0f);
  std::copy(pcm, pcm + n, window.begin());
  std::vector<float> major;
  int32_t bands = 0, frames = 0;
  if (m.frontend.compute(window.data(), m.hp.n_samples, major, bands, frames, 1) != TRANSCRIBE_OK ||
      bands != m.hp.num_mel_bins || frames != m.hp.n_frames) {
    return TRANSCRIBE_ERR_GGUF;
  }
  it.mel.resize(major.size());
  for (int32_t f = 0; f < frames; ++f)
    for (int32_t k = 0; k < bands; ++k)
      it.mel[static_cast<size_t>(f) * bands + k] = major[static_cast<size_t>(k) * frames + f];
  return TRANSCRIBE_OK;
}

// The cache, the cross-attention keys and values of every row in one pass, and the first step graph.
transcribe_status batch_prepare(Batch& b) {
  WhisperSession* s = b.rc.s;
  const WhisperModel& m = *b.rc.m;
  const auto rows = static_cast<int32_t>(b.rows.size());
  const int32_t d = m.hp.dec_d;
  b.w_max = step_window(static_cast<int32_t>(b.rows.front()->input.size()), m.hp.dec_positions);
  int32_t chunk = 64;
  if (b.w_max < 64) {
    chunk = 1;
    while (chunk * 2 <= b.w_max) chunk *= 2;
  }
  int32_t type = 1;
  if (s->kv_type == 1)
    type = 0;
  else if (s->kv_type != 2 && m.w.dec[0].self_q_w->type == GGML_TYPE_F32)
    type = 0;
  KvCache& kv = s->kv_batched;
  if (kv.ctx == nullptr || kv.n_batch != rows || kv.n_audio != b.t_max || kv.n_ctx != b.w_max) {
    if (!kv_cache_init_batched(kv, m.weights.backends.primary, b.w_max, b.t_max, d, m.hp.dec_layers, rows, type)) {
      log_printf(kLogError, "whisper run_batch: kv_cache_init_batched failed");
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
  } else {
    ggml_backend_buffer_clear(kv.buffer, 0);
  }
  if (!compute_ctx_recreate(s, kCrossCtxBytes)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  DecoderGraph cg = build_cross_kv_graph_batched(s->graph_ctx, m.w, m.hp, kv, b.t_max, rows);
  if (cg.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, cg.graph)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  BatchedCrossInputs cross = batched_cross_inputs(rows, b.t_max, static_cast<size_t>(d), [&](int32_t r) {
    const BatchItem& it = *b.rows[static_cast<size_t>(r)];
    return BatchedCrossRow{&it.enc, it.t_enc, true};
  });
  b.cross_mask = std::move(cross.mask);
  ggml_backend_tensor_set(cg.encoder_out, cross.padded.data(), 0, cross.padded.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s->sched, cg.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_ERR_BACKEND;
  b.window = b.chunk = chunk;
  b.self_mask.assign(static_cast<size_t>(rows) * static_cast<size_t>(chunk), ggml_fp32_to_fp16(kNegInf));
  return batch_build_step(b, chunk);
}

// Every temperature while some row is undecided; `kept` receives each row's final attempt.
transcribe_status batch_attempts(Batch& b, const std::vector<float>& temperatures, int32_t sot_pos,
                                 std::vector<Attempt>& kept) {
  const transcribe_whisper_run_ext& e = b.rc.ext;
  kept.assign(b.rows.size(), Attempt{});
  if (transcribe_status st = batch_prompt_pass(b, sot_pos); st != TRANSCRIBE_OK) return st;
  for (size_t k = 0; k < temperatures.size(); ++k) {
    bool open = false;
    for (BatchItem* it : b.rows) open = open || !it->decided;
    if (!open) break;
    if (transcribe_status st = batch_decode(b, temperatures[k]); st != TRANSCRIBE_OK) return st;
    for (size_t r = 0; r < b.rows.size(); ++r) {
      BatchItem& it = *b.rows[r];
      if (it.decided) continue;
      std::vector<int32_t> scored = it.a.tokens;
      if (it.a.ended) scored.push_back(b.rc.eot);
      const float ratio = compression_ratio(scored, b.rc.n_vocab);
      const double mean = it.a.count > 0 ? it.a.logprob_sum / it.a.count : -std::numeric_limits<double>::infinity();
      kept[r] = it.a;
      if (it.no_speech > e.no_speech_threshold && mean < e.logprob_threshold) {
        kept[r] = Attempt{};
        it.decided = true;
      } else if (ratio <= e.compression_ratio_threshold && mean >= e.logprob_threshold) {
        it.decided = true;
      }
    }
  }
  return TRANSCRIBE_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n, int32_t count,
                            const transcribe_run_params& params) {
  if (session == nullptr || pcm == nullptr || n == nullptr || count < 1 || session->model == nullptr) {
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  auto* s = static_cast<WhisperSession*>(session);
  const auto& m = *static_cast<const WhisperModel*>(session->model);
  if (m.weights.backends.primary == nullptr || !m.frontend_built) return TRANSCRIBE_ERR_INVALID_ARG;
  if (transcribe_status st = ext_params_check(params.ext, kTagWhrn, kWhrnSize); st != TRANSCRIBE_OK) return st;
  std::vector<int32_t> prompt;
  int32_t task_token = -1, lang_token = -1;
  if (!batch_qualifies(s, m, count, params, prompt, task_token, lang_token)) {
    return run_batch_serial(session, pcm, n, count, &params);
  }
  const transcribe_whisper_run_ext e = ext_of(&params);
  Batch b;
  b.rc.s = s;
  b.rc.m = &m;
  b.rc.ext = e;
  b.rc.n_vocab = m.hp.vocab;
  b.rc.eot = m.eot();
  b.rc.ts_begin = m.hp.no_timestamps + 1;
  b.rc.want_ts = params.timestamps == TRANSCRIBE_TIMESTAMPS_AUTO || params.timestamps == TRANSCRIBE_TIMESTAMPS_SEGMENT;
  b.rc.max_initial_ts = (e.max_initial_timestamp >= 0.0f && std::isfinite(e.max_initial_timestamp))
                            ? static_cast<int32_t>(std::floor(e.max_initial_timestamp / 0.02f))
                            : -1;
  std::vector<float> temperatures;
  temperature_count(e, temperatures);
  std::vector<BatchItem> items(static_cast<size_t>(count));
  std::vector<UtteranceResult> results(static_cast<size_t>(count));
  std::vector<uint8_t> done(static_cast<size_t>(count), 0);
  for (int32_t i = 0; i < count; ++i) {
    if (pcm[i] == nullptr || n[i] < 1) {
      results[static_cast<size_t>(i)].status = TRANSCRIBE_ERR_INVALID_ARG;
      done[static_cast<size_t>(i)] = 1;
    } else {
      items[static_cast<size_t>(i)].batched = n[i] <= m.hp.n_samples;
    }
  }
  const int64_t t_mel = now_us();
  parallel_for(count, backend_thread_count(s->n_threads), [&](int32_t i) {
    BatchItem& it = items[static_cast<size_t>(i)];
    if (it.batched && batch_mel(m, pcm[i], n[i], it) != TRANSCRIBE_OK) it.batched = false;
    return true;
  });
  const int64_t mel_us = now_us() - t_mel;
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_OK) return st;
  const int64_t t_enc0 = now_us();
  for (int32_t i = 0; i < count; ++i) {
    BatchItem& it = items[static_cast<size_t>(i)];
    if (!it.batched) continue;
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (encode_window(s, m, it.mel.data(), m.hp.num_mel_bins, m.hp.n_frames, false, it.t_enc) != TRANSCRIBE_OK ||
        it.t_enc < 1) {
      it.batched = false;
      continue;
    }
    it.lang_token = lang_token;
    it.language = params.language != nullptr ? params.language : "";
    if (m.multilingual() && lang_token < 0) {
      const transcribe_status st = detect_language(b.rc, it.t_enc, it.language, it.lang_token);
      if (st == TRANSCRIBE_ERR_OUT_OF_MEMORY || st == TRANSCRIBE_ERR_BACKEND) return st;
      if (st != TRANSCRIBE_OK) {
        it.batched = false;
        continue;
      }
    }
    it.enc.resize(static_cast<size_t>(m.hp.dec_d) * static_cast<size_t>(it.t_enc));
    ggml_backend_tensor_get(s->enc_out, it.enc.data(), 0, it.enc.size() * sizeof(float));
    it.input = prompt;
    it.input.push_back(m.hp.decoder_start);
    if (m.multilingual()) {
      it.input.push_back(it.lang_token);
      it.input.push_back(task_token);
    }
    if (!b.rc.want_ts) it.input.push_back(m.hp.no_timestamps);
    it.gen.seed((e.seed != 0 ? e.seed : kBatchSeedBase) + static_cast<uint32_t>(i));
    b.rows.push_back(&it);
    b.t_max = std::max(b.t_max, it.t_enc);
  }
  const int64_t enc_us = now_us() - t_enc0;
  int64_t decode_us = 0;
  if (!b.rows.empty() && b.t_max > 0) {
    const int64_t t_dec = now_us();
    if (transcribe_status st = batch_prepare(b); st != TRANSCRIBE_OK) return st;
    std::vector<Attempt> kept;
    if (transcribe_status st = batch_attempts(b, temperatures, static_cast<int32_t>(prompt.size()), kept);
        st != TRANSCRIBE_OK) {
      return st;
    }
    decode_us = now_us() - t_dec;
    const auto share = static_cast<int64_t>(b.rows.size());
    for (size_t r = 0; r < b.rows.size(); ++r) {
      const BatchItem& it = *b.rows[r];
      const auto i = static_cast<size_t>(&it - items.data());
      if (!batch_finish(b, it, kept[r], results[i])) continue;  // retried serially below
      results[i].frontend_us = mel_us / share;
      results[i].encoder_us = enc_us / share;
      results[i].decoder_us = decode_us / share;
      done[i] = 1;
    }
  }
  int32_t serial = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (done[static_cast<size_t>(i)]) continue;
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    ++serial;
    const transcribe_status st = run(s, pcm[i], n[i], &params);
    UtteranceResult& r = results[static_cast<size_t>(i)];
    if (st == TRANSCRIBE_OK)
      session_copy_result(s, r, TRANSCRIBE_OK);
    else
      r.status = st;
  }
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    log_printf(kLogDebug,
               "whisper run_batch: n=%d batched=%d serial=%d tiers=%d want_ts=%d T_enc_max=%d kv_window=%d (cap %d) "
               "prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               count, static_cast<int>(b.rows.size()), serial, static_cast<int>(temperatures.size()),
               b.rc.want_ts ? 1 : 0, b.t_max, b.w_max, b.chunk,
               b.rows.empty() ? 0 : static_cast<int>(b.rows.front()->input.size()), mel_us / 1000.0, enc_us / 1000.0,
               static_cast<int>(b.rows.size()), decode_us / 1000.0);
  }
  for (UtteranceResult& r : results) s->batch_results.push_back(std::move(r));
  return TRANSCRIBE_OK;
}

// ---- hooks -----------------------------------------------------------------------------------------

WhisperSession::~WhisperSession() {
  kv_cache_release(kv);
  kv_cache_release(kv_batched);
  teardown_buffer_free(enc_out_buf);
  if (enc_out_ctx != nullptr) ggml_free(enc_out_ctx);
}

namespace {

transcribe_status hook_init_context(transcribe_model* model, const transcribe_session_params* params,
                                    transcribe_session** out) {
  return session_create<WhisperSession>(model, kWhisperArch, params, out, [](WhisperSession& s) {
    // A step is a few milliseconds of graph and tens of microseconds of host work; workers that slept in
    // between would each wait for a wake-up at every step's first barrier. ggml's lowest level polls for a
    // few milliseconds (about 130 thousand pause instructions) after each graph before sleeping.
    s.own_threads_poll = 1;
    s.flash_encoder = s.flash_decoder = true;
    causal_lm_flash_enabled(s.flash_encoder, s.flash_decoder);
  });
}

transcribe_status hook_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params& params) {
  return run(s, pcm, n, &params);
}

bool hook_accepts_ext(const transcribe_model*, int32_t kind, uint32_t tag) {
  return kind == kExtRun && tag == kTagWhrn;
}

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
  if (!transcribe::ext_record_init(e, transcribe::whisper::kTagWhrn)) return;
  e->max_prompt_tokens = 223;
  e->temperature = 0.0f;
  e->temperature_increment = 0.2f;
  e->compression_ratio_threshold = 2.4f;
  e->logprob_threshold = -1.0f;
  e->no_speech_threshold = 0.6f;
  e->max_initial_timestamp = 1.0f;
}
