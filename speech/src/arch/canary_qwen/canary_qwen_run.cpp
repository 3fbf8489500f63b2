// Canary-qwen's sessions, the single and batched runs, and the registry record.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "audio_lm.h"
#include "audio_lm_batch.h"
#include "canary_qwen.h"
#include "core.h"
#include "dump.h"
#include "run_loops.h"

namespace transcribe {
namespace canary_qwen {

namespace {

constexpr size_t kEncoderMiB = 32;
constexpr size_t kPrefillMiB = 32;
constexpr size_t kStepMiB = 16;
constexpr int kNodes = 16384;
constexpr int32_t kInitialKv = 2048;

// Report sites of the scheduler reservations.
constexpr int kSiteEncoder = 831, kSitePrefill = 985, kSiteStep = 1125;
constexpr int kSiteEncodeOne = 1325, kSitePrefillBatched = 1516, kSiteStepBatched = 1600;

const CanaryQwenModel* model_of(const transcribe_session* s) {
  return s != nullptr && s->model != nullptr && s->model->ops == &kCanaryQwenArch
             ? static_cast<const CanaryQwenModel*>(s->model)
             : nullptr;
}

// The smallest power of two from 1024 up that holds `need`, but at most `cap`.
int32_t pow2_window(int64_t need, int32_t cap) {
  int64_t w = 1024;
  while (w < need && w < (int64_t{1} << 30)) w *= 2;
  return static_cast<int32_t>(std::min<int64_t>(w, cap));
}

int32_t decode_budget(int32_t t_audio, double ms_per_token, int32_t room) {
  const int32_t budget = std::max(kOutputReserve, audio_token_budget(t_audio, ms_per_token));
  return std::max(0, std::min(budget, room));
}

std::vector<int32_t> build_prompt(const CanaryQwenModel& m, int32_t t_audio) {
  std::vector<int32_t> p = m.prefix;
  p.insert(p.end(), static_cast<size_t>(t_audio), m.hp.audio_locator_id);
  p.insert(p.end(), m.suffix.begin(), m.suffix.end());
  return p;
}

// Whether a prompt around `t_audio` audio tokens leaves the output reserve within `n_ctx`; the refusal is logged
// for the single run (index -1) or for utterance `index` of a batch.
bool prompt_fits(const CanaryQwenModel& m, int32_t t_audio, int32_t n_ctx, int32_t index) {
  const auto text = static_cast<int64_t>(m.prefix.size() + m.suffix.size());
  const int64_t need = text + t_audio + kOutputReserve;
  if (need <= n_ctx) return true;
  if (index < 0)
    log_printf(kLogError,
               "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
               "into segments.",
               t_audio, static_cast<int>(text), n_ctx, static_cast<int>(need));
  else
    log_printf(kLogError,
               "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
               "output within the %d-token context (need %d). Shorten the audio (see "
               "transcribe_capabilities.max_audio_ms) or split it.",
               index, t_audio, static_cast<int>(text), n_ctx, static_cast<int>(need));
  return false;
}

// The encoder and projector over one utterance's features into `out` [P, T_audio]; a status.
transcribe_status encode(CanaryQwenSession* s, const CanaryQwenModel& m, const std::vector<float>& mel, int32_t frames,
                         int site, bool verbose, std::vector<float>& out, int32_t& t_audio, int64_t& compute_us) {
  if (frames <= 0) return TRANSCRIBE_ERR_GGUF;
  if (session_compute_ctx_reset(s, kEncoderMiB) != TRANSCRIBE_OK) {
    if (verbose) log_printf(kLogError, "canary_qwen run: ggml_init failed (encoder)");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  CanaryQwenEncoderGraph g =
      canary_qwen_build_encoder_graph(s->graph_ctx, m.w, m.hp, frames, 0, s->flash_encoder, m.backend_name.c_str());
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  const transcribe_status st =
      session_sched_alloc(s, m.weights.backends.backends, kNodes, g.graph, kFamily, site, frames);
  if (st != TRANSCRIBE_OK) {
    if (verbose && st == TRANSCRIBE_ERR_BACKEND)
      log_printf(kLogError, "canary_qwen run: ggml_backend_sched_new failed");
    if (verbose && st != TRANSCRIBE_ERR_BACKEND)
      log_printf(kLogError, "canary_qwen run: encoder graph allocation failed — out of memory.");
    return st;
  }
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, ggml_nbytes(g.mel_in));
  if (verbose && dump_enabled()) {
    const int64_t shape[2] = {m.hp.num_mels, frames};
    dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "frontend.mel.norm");
  }
  if (g.pos_emb_in != nullptr) {
    canary_qwen_rel_pos_table(s->pos, s->inv_freq, m.hp.d_model, static_cast<int32_t>((g.pos_emb_in->ne[1] + 1) / 2));
    ggml_backend_tensor_set(g.pos_emb_in, s->pos.data(), 0, ggml_nbytes(g.pos_emb_in));
  }
  backend_set_threads(s->sched, s->n_threads);
  const int64_t t0 = now_us();
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
    if (verbose) log_printf(kLogError, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_BACKEND;
  }
  compute_us += now_us() - t0;
  if (verbose && dump_enabled()) {
    if (g.pos_emb_in != nullptr) dump_tensor("enc.pos_emb", g.pos_emb_in, "encoder.pos_emb");
    for (const auto& d : g.dumps) dump_tensor(d.first.c_str(), d.second.second, d.second.first.c_str());
  }
  t_audio = static_cast<int32_t>(g.out->ne[1]);
  out.resize(static_cast<size_t>(ggml_nelements(g.out)));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  return TRANSCRIBE_OK;
}

void perf_report_graph(ggml_cgraph* graph) {
  const int n = ggml_graph_n_nodes(graph);
  log_printf(kLogDebug, "[profile_decode] step graph: n_nodes=%d", n);
  std::vector<int> counts(GGML_OP_COUNT, 0);
  for (int i = 0; i < n; ++i) ++counts[static_cast<size_t>(ggml_graph_node(graph, i)->op)];
  int shown = 0;
  for (int op = 0; op < GGML_OP_COUNT && shown < 12; ++op) {
    if (counts[static_cast<size_t>(op)] == 0) continue;
    log_printf(kLogDebug, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
               counts[static_cast<size_t>(op)]);
    ++shown;
  }
}

void perf_report_steps(int32_t t_prompt, int32_t max_n_kv, bool flash, double prefill_ms, double set_ms,
                       std::vector<double> compute_ms, double get_ms) {
  const auto steps = static_cast<int32_t>(compute_ms.size());
  double total = 0.0;
  for (double v : compute_ms) total += v;
  log_printf(kLogDebug, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", t_prompt, max_n_kv, steps,
             flash ? 1 : 0);
  log_printf(kLogDebug, "[profile_decode] prefill_compute=%.2f ms", prefill_ms);
  log_printf(kLogDebug, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms", set_ms,
             total, get_ms);
  if (steps < 1) return;
  std::sort(compute_ms.begin(), compute_ms.end());
  auto q = [&](double f) {
    const auto i = static_cast<size_t>(std::floor((steps - 1) * f));
    return compute_ms[std::min(i, compute_ms.size() - 1)];
  };
  log_printf(kLogDebug, "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
             total / steps, q(0.5), q(0.9), q(0.99), compute_ms.front(), compute_ms.back());
  log_printf(kLogDebug, "[profile_decode] per-step input_set ms: mean=%.3f", set_ms / steps);
  log_printf(kLogDebug, "[profile_decode] per-step argmax_get ms: mean=%.3f", get_ms / steps);
}

// Greedy decoding after the prefill, on one step graph over a fixed window; a status.
transcribe_status decode_steps(CanaryQwenSession* s, const CanaryQwenModel& m, int32_t t_prompt, int32_t max_new,
                               bool perf, double prefill_ms, std::vector<int32_t>& out) {
  const int32_t eos = m.hp.eos_id;
  const int32_t max_n_kv = pow2_window(static_cast<int64_t>(t_prompt) + max_new, s->kv.capacity);
  if (session_compute_ctx_reset(s, kStepMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "canary_qwen step: compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  CanaryQwenStepGraph g = canary_qwen_build_step_graph(s->graph_ctx, m.w, m.hp, s->kv, max_n_kv, s->flash_decoder);
  if (g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (perf) perf_report_graph(g.graph);
  if (g.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (session_sched_alloc(s, m.weights.backends.backends, kNodes, g.graph, kFamily, kSiteStep, max_n_kv) !=
      TRANSCRIBE_OK) {
    log_printf(kLogError,
               "canary_qwen step: decode graph allocation failed — out of memory. Lower "
               "transcribe_session_params.n_ctx or shorten the audio.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  std::vector<ggml_fp16_t> mask = kv_step_mask(max_n_kv, t_prompt);
  const KvStepInputs in{g.input_id, g.position, g.kv_idx, g.mask};
  double set_ms = 0.0, get_ms = 0.0;
  std::vector<double> compute_ms;
  bool ended = out.back() == eos, repeated = false;
  int32_t pos = t_prompt;
  while (!ended && static_cast<int32_t>(out.size()) < max_new && pos + 1 <= max_n_kv) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    const int64_t t0 = now_us();
    kv_step_upload(in, out.back(), pos, mask);
    const int64_t t1 = now_us();
    if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS) {
      log_printf(kLogError, "canary_qwen run: step compute failed (%d)", static_cast<int>(cs));
      return TRANSCRIBE_ERR_BACKEND;
    }
    const int64_t t2 = now_us();
    const int32_t next = kv_last_row_token(g.argmax, g.logits, 1);
    out.push_back(next);
    const int64_t t3 = now_us();
    set_ms += static_cast<double>(t1 - t0) / 1000.0;
    compute_ms.push_back(static_cast<double>(t2 - t1) / 1000.0);
    get_ms += static_cast<double>(t3 - t2) / 1000.0;
    if (compute_ms.size() == 8 && dump_enabled()) dump_tensor("dec.logits_raw.gen8", g.logits, "decoder.logits.gen8");
    if (next == eos) {
      ended = true;
      break;
    }
    if (repetition_guard_enabled() && repetition_trim(out, "canary_qwen run", kLogWarn)) {
      s->truncated = s->repeated = true;
      repeated = true;
      break;
    }
    ++pos;
  }
  if (!ended && !repeated) {
    s->truncated = true;
    log_printf(kLogWarn,
               "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               static_cast<int>(out.size()));
    if (repetition_guard_enabled()) repetition_trim_budget_stop(out, "canary_qwen run");
  }
  if (perf) perf_report_steps(t_prompt, max_n_kv, s->flash_decoder, prefill_ms, set_ms, compute_ms, get_ms);
  return TRANSCRIBE_OK;
}

std::string text_of(const CanaryQwenModel& m, std::vector<int32_t> tokens) {
  if (!tokens.empty() && tokens.back() == m.hp.eos_id) tokens.pop_back();
  return tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
}

SegmentEntry whole_segment(const CanaryQwenModel& m, const std::string& text, int32_t n_samples) {
  SegmentEntry seg;
  seg.text = text;
  seg.start_ms = 0;
  seg.end_ms = m.hp.sample_rate > 0 ? static_cast<int64_t>(n_samples) * 1000 / m.hp.sample_rate : 0;
  return seg;
}

transcribe_status run_one(CanaryQwenSession* s, const CanaryQwenModel& m, const float* pcm, int32_t n) {
  const CanaryQwenHParams& hp = m.hp;
  const int64_t t_mel = now_us();
  int32_t mels = 0, frames = 0;
  if (transcribe_status st = m.frontend.compute(pcm, n, s->mel, mels, frames, s->n_threads); st != TRANSCRIBE_OK) {
    log_printf(kLogError, "canary_qwen run: MelFrontend::compute failed (%s)", status_name(st));
    return st;
  }
  s->frontend_us = now_us() - t_mel;
  if (frames < 1) {
    log_printf(kLogError, "canary_qwen run: audio too short for the encoder (%d samples give no feature frame)", n);
    return TRANSCRIBE_ERR_GGUF;
  }
  // The encoder's length follows from the features: audio too long for the context is refused before any graph.
  const int32_t n_ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  if (!prompt_fits(m, subsampled_frames(frames, hp.subsampling_factor), n_ctx, -1))
    return TRANSCRIBE_ERR_AUDIO_TOO_LONG;
  int32_t t_audio = 0;
  int64_t enc_us = 0;
  if (transcribe_status st = encode(s, m, s->mel, frames, kSiteEncoder, true, s->audio, t_audio, enc_us);
      st != TRANSCRIBE_OK)
    return st;
  s->encoder_us = enc_us;
  if (!prompt_fits(m, t_audio, n_ctx, -1)) return TRANSCRIBE_ERR_AUDIO_TOO_LONG;

  const std::vector<int32_t> prompt = build_prompt(m, t_audio);
  const auto t_prompt = static_cast<int32_t>(prompt.size());
  const int32_t max_new = decode_budget(t_audio, m.decoder_budget.ms_per_token, n_ctx - t_prompt);
  const int32_t capacity = pow2_window(static_cast<int64_t>(t_prompt) + max_new, n_ctx);
  KvCache& kv = s->kv;
  if (transcribe_status st = audio_lm_run_kv(kv, m.weights.backends.primary, capacity, hp.head_dim, hp.n_kv_heads,
                                             hp.dec_n_layers, audio_lm_kv_type(s), "canary_qwen run");
      st != TRANSCRIBE_OK)
    return st;
  const int64_t t_dec = now_us();

  const bool dumping = dump_enabled();
  if (session_compute_ctx_reset(s, kPrefillMiB) != TRANSCRIBE_OK) {
    log_printf(kLogError, "canary_qwen run: prefill compute context allocation failed — out of memory.");
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  const auto prefix_len = static_cast<int32_t>(m.prefix.size()), suffix_len = static_cast<int32_t>(m.suffix.size());
  CanaryQwenPrefillGraph pg = canary_qwen_build_prefill_graph(s->graph_ctx, m.w, hp, kv, t_prompt, t_audio, prefix_len,
                                                              suffix_len, s->flash_decoder, !dumping);
  if (pg.graph == nullptr || pg.logits == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (session_sched_alloc(s, m.weights.backends.backends, kNodes, pg.graph, kFamily, kSitePrefill, t_prompt) !=
      TRANSCRIBE_OK) {
    log_printf(kLogError, "%s", audio_lm_prefill_oom("canary_qwen run", t_prompt).c_str());
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(pg.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  if (pg.audio_in != nullptr) ggml_backend_tensor_set(pg.audio_in, s->audio.data(), 0, ggml_nbytes(pg.audio_in));
  audio_lm_upload_causal(pg.positions, pg.attn_mask, t_prompt);
  const bool perf = env_flag("TRANSCRIBE_PERF_DEBUG");
  const int64_t t_pre = now_us();
  if (const ggml_status cs = ggml_backend_sched_graph_compute(s->sched, pg.graph); cs != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "canary_qwen run: prefill compute failed (%d)", static_cast<int>(cs));
    return TRANSCRIBE_ERR_BACKEND;
  }
  const double prefill_ms = static_cast<double>(now_us() - t_pre) / 1000.0;
  kv.n_used = kv.n_extra = t_prompt;
  if (dumping)
    for (const auto& d : pg.dumps) dump_tensor(d.first.c_str(), d.second.second, d.second.first.c_str());
  std::vector<float> logits(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
  std::vector<int32_t> out{argmax_f32(logits.data(), hp.vocab_size)};

  const transcribe_status st = decode_steps(s, m, t_prompt, max_new, perf, prefill_ms, out);
  if (st == TRANSCRIBE_ERR_ABORTED) s->aborted = true;
  if (st != TRANSCRIBE_OK) return st;
  s->decoder_us = now_us() - t_dec;
  s->text = s->raw_text = text_of(m, out);
  s->has_result = true;
  s->segments.push_back(whole_segment(m, s->text, n));
  if (s->repeated) return TRANSCRIBE_ERR_REPETITION;
  return s->truncated ? TRANSCRIBE_ERR_TRUNCATED : TRANSCRIBE_OK;
}

using Utterance = BatchUtterance;

transcribe_status run_batched(CanaryQwenSession* s, const CanaryQwenModel& m, const float* const* pcm, const int32_t* n,
                              int32_t count) {
  const CanaryQwenHParams& hp = m.hp;
  const int32_t n_ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  std::vector<Utterance> u(static_cast<size_t>(count));
  const int32_t threads = s->n_threads > 0 ? s->n_threads : resolve_thread_count(kDefaultMaxBackendThreads);
  const int64_t t_mel = now_us();
  parallel_for(count, threads, [&](int32_t i) {
    Utterance& it = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n[i] <= 0) return true;
    int32_t mels = 0, frames = 0;
    if (m.frontend.compute(pcm[i], n[i], it.features, mels, frames, 1) == TRANSCRIBE_OK) it.frames = frames;
    return true;
  });
  const int64_t mel_us = now_us() - t_mel;
  int64_t enc_us = 0;
  const auto prefix_len = static_cast<int32_t>(m.prefix.size());
  int32_t t = 0, q = 0, n_valid = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (session_poll_abort(s)) {
      s->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    Utterance& it = u[static_cast<size_t>(i)];
    if (it.frames == 0) continue;
    if (!prompt_fits(m, subsampled_frames(it.frames, hp.subsampling_factor), n_ctx, i)) {
      it.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    if (encode(s, m, it.features, it.frames, kSiteEncodeOne, false, it.audio, it.n_audio, enc_us) != TRANSCRIBE_OK)
      continue;
    if (!prompt_fits(m, it.n_audio, n_ctx, i)) {
      it.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    it.prompt = build_prompt(m, it.n_audio);
    const auto len = static_cast<int32_t>(it.prompt.size());
    it.active = true;
    it.status = TRANSCRIBE_OK;
    t = std::max(t, len);
    q = std::max(q, it.n_audio);
    ++n_valid;
  }
  if (t == 0) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const int32_t max_new = decode_budget(std::max(q, 1), m.decoder_budget.ms_per_token, n_ctx - t);
  const int32_t capacity = pow2_window(static_cast<int64_t>(t) + max_new, n_ctx);
  KvCache& kv = s->kv_batched;
  if (transcribe_status st = audio_lm_batched_kv_or_refuse("canary_qwen", kv, s->batched_n, s->batched_len,
                                                           m.weights.backends.primary, count, capacity, hp.head_dim,
                                                           hp.n_kv_heads, hp.dec_n_layers, audio_lm_kv_type(s));
      st != TRANSCRIBE_OK)
    return st;
  const int64_t t_dec = now_us();
  if (session_compute_ctx_reset(s, kPrefillMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  CanaryQwenPrefillBatchGraph pg =
      canary_qwen_build_prefill_graph_batched(s->graph_ctx, m.w, hp, kv, t, std::max(q, 1), count, true);
  if (pg.graph == nullptr || pg.argmax == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st =
          session_sched_alloc(s, m.weights.backends.backends, kNodes, pg.graph, kFamily, kSitePrefillBatched, t);
      st != TRANSCRIBE_OK)
    return st;
  const auto P = static_cast<size_t>(hp.output_dim), T = static_cast<size_t>(t);
  const size_t rows = T * static_cast<size_t>(count);
  std::vector<int32_t> tokens(rows, 0), positions(rows), last_row(static_cast<size_t>(count), 0);
  std::vector<float> audio(rows * P, 0.0f), keep(rows, 1.0f);
  std::vector<int64_t> kv_rows(rows);
  for (size_t b = 0; b < static_cast<size_t>(count); ++b) {
    for (size_t p = 0; p < T; ++p) {
      positions[b * T + p] = static_cast<int32_t>(p);
      kv_rows[b * T + p] = static_cast<int64_t>(p);
    }
    const Utterance& it = u[b];
    if (!it.active) continue;
    std::copy(it.prompt.begin(), it.prompt.end(), tokens.begin() + static_cast<std::ptrdiff_t>(b * T));
    for (size_t k = 0; k < static_cast<size_t>(it.n_audio); ++k) {
      const size_t row = b * T + static_cast<size_t>(prefix_len) + k;
      std::copy_n(it.audio.begin() + static_cast<std::ptrdiff_t>(k * P), P,
                  audio.begin() + static_cast<std::ptrdiff_t>(row * P));
      keep[row] = 0.0f;
    }
    last_row[b] = static_cast<int32_t>(it.prompt.size()) - 1;
  }
  const std::vector<ggml_fp16_t> mask = causal_lm_square_mask(t);
  ggml_backend_tensor_set(pg.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
  ggml_backend_tensor_set(pg.keep, keep.data(), 0, keep.size() * sizeof(float));
  ggml_backend_tensor_set(pg.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  ggml_backend_tensor_set(pg.rows, kv_rows.data(), 0, kv_rows.size() * sizeof(int64_t));
  ggml_backend_tensor_set(pg.last_row, last_row.data(), 0, last_row.size() * sizeof(int32_t));
  if (!session_graph_compute(s, pg.graph)) return TRANSCRIBE_ERR_BACKEND;
  std::vector<int32_t> first(static_cast<size_t>(count));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));

  DecodeBatchState state;
  std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(count));
  for (size_t b = 0; b < static_cast<size_t>(count); ++b)
    audio_lm_batch_seed(state, outputs, b, u[b].active, first[b], static_cast<int32_t>(u[b].prompt.size()));
  if (session_compute_ctx_reset(s, kStepMiB) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  const DecodeStepInputs in = canary_qwen_build_step_graph_batched(s->graph_ctx, m.w, hp, kv, capacity, count, true);
  if (in.graph == nullptr || in.next_tokens == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st =
          session_sched_alloc(s, m.weights.backends.backends, kNodes, in.graph, kFamily, kSiteStepBatched, capacity);
      st != TRANSCRIBE_OK)
    return st;
  DecodeStats stats;
  std::vector<uint8_t> outcomes;
  if (transcribe_status st = causal_lm_decode_batched(s, s->sched, in, count, capacity, hp.eos_id, max_new, state,
                                                      outputs, &stats, outcomes);
      st != TRANSCRIBE_OK) {
    if (st == TRANSCRIBE_ERR_ABORTED) s->aborted = true;
    return st;
  }
  audio_lm_batch_results(s, u, outputs, outcomes, hp.eos_id, mel_us, enc_us, now_us() - t_dec, std::max(n_valid, 1),
                         [&](UtteranceResult& r, size_t b, const std::vector<int32_t>& tokens) {
                           r.text = r.raw_text =
                               tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
                           r.segments.push_back(whole_segment(m, r.text, n[b]));
                         });
  return TRANSCRIBE_OK;
}

}  // namespace

CanaryQwenSession::~CanaryQwenSession() {
  causal_lm_kv_free(kv);
  causal_lm_kv_free(kv_batched);
  release_run_state();
}

void canary_qwen_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int32_t d, int32_t t) {
  pos_table(d, 2 * static_cast<int64_t>(t) - 1, static_cast<double>(t - 1), table);
  inv_freq.resize(static_cast<size_t>(d / 2));
  for (int32_t j = 0; j < d / 2; ++j)
    inv_freq[static_cast<size_t>(j)] =
        static_cast<float>(std::exp(-2.0 * j * std::log(10000.0) / static_cast<double>(d)));
}

transcribe_status canary_qwen_init_context(transcribe_model* model, const transcribe_session_params* params,
                                           transcribe_session** out) {
  return audio_lm_init_context<CanaryQwenSession, CanaryQwenModel>(
      model, kCanaryQwenArch, params, out, [](CanaryQwenSession& s, const CanaryQwenModel& m) -> transcribe_status {
        causal_lm_flash_enabled(s.flash_encoder, s.flash_decoder);
        const CanaryQwenHParams& hp = m.hp;
        return kv_init_for_session(s.kv, m.weights.backends.primary, kInitialKv, hp.head_dim, hp.n_kv_heads,
                                   hp.dec_n_layers, audio_lm_kv_type(&s), kFamily);
      });
}

transcribe_status canary_qwen_run(transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params&) {
  const CanaryQwenModel* m = model_of(s);
  if (m == nullptr || pcm == nullptr || n < 1 || m->weights.backends.primary == nullptr || !m->frontend_built)
    return TRANSCRIBE_ERR_INVALID_ARG;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  session_result_reset(s);
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  s->truncated = s->repeated = false;
  return run_one(static_cast<CanaryQwenSession*>(s), *m, pcm, n);
}

transcribe_status canary_qwen_run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                        const transcribe_run_params& p) {
  const CanaryQwenModel* m = model_of(s);
  if (m == nullptr || pcm == nullptr || n == nullptr || count < 1 || m->weights.backends.primary == nullptr ||
      !m->frontend_built)
    return TRANSCRIBE_ERR_INVALID_ARG;
  auto* cs = static_cast<CanaryQwenSession*>(s);
  if (!cs->flash_decoder || dump_init_from_env() || count == 1) {
    return session_run_serial(s, pcm, n, count, p);
  }
  return run_batched(cs, *m, pcm, n, count);
}

}  // namespace canary_qwen

const ArchOps kCanaryQwenArch{
    .name = canary_qwen::kFamily,
    .load = canary_qwen::canary_qwen_load,
    .init_context = canary_qwen::canary_qwen_init_context,
    .run = canary_qwen::canary_qwen_run,
    .run_batch = canary_qwen::canary_qwen_run_batch,
};

}  // namespace transcribe
