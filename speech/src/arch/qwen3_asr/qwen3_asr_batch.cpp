// qwen3_asr's batched run: features in parallel, one subsample pass and one masked encoder graph for all
// utterances, one batched prefill and one batched step graph; the serial path where that cannot hold.
// Also the family's registry record.
#include <cmath>
#include <algorithm>
#include <cstring>

#include "audio_lm_batch.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "qwen3_asr.h"
#include "run_loops.h"

namespace transcribe {
namespace qwen3_asr {

namespace {

constexpr int kSiteBatchEncoder = 2111;
constexpr int kSiteBatchPrefill = 2112;
constexpr int kSiteBatchStep = 2113;

// The batched graphs exist for flash attention only; the refusals keep the family's messages.
bool prefill_batched_ok(const KvCache& kv, int32_t p_max, int32_t t_enc_max, int32_t n, bool flash) {
  if (p_max <= 0 || t_enc_max <= 0 || n <= 0) {
    log_printf(kLogError, "qwen3_asr prefill(batched): invalid arg (T_prompt_max=%d, T_enc_max=%d, n_batch=%d)", p_max,
               t_enc_max, n);
    return false;
  }
  if (kv.k == nullptr || kv.n_seq != n) {
    log_printf(kLogError, "qwen3_asr prefill(batched): kv_cache mismatch");
    return false;
  }
  if (!flash) {
    log_printf(kLogError, "qwen3_asr prefill(batched): requires use_flash");
    return false;
  }
  if (p_max > kv.capacity) {
    log_printf(kLogError, "qwen3_asr prefill(batched): T_prompt_max=%d > n_ctx=%d", p_max, kv.capacity);
    return false;
  }
  return true;
}

bool step_batched_ok(const KvCache& kv, int32_t n_kv, int32_t n, bool flash) {
  if (n_kv <= 0 || n <= 0) {
    log_printf(kLogError, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, n);
    return false;
  }
  if (kv.k == nullptr) {
    log_printf(kLogError, "qwen3_asr step(batched): kv_cache not initialized");
    return false;
  }
  if (kv.n_seq != n) {
    log_printf(kLogError, "qwen3_asr step(batched): kv_cache.n_batch=%d != %d", kv.n_seq, n);
    return false;
  }
  if (n_kv > kv.capacity) {
    log_printf(kLogError, "qwen3_asr step(batched): max_n_kv=%d exceeds n_ctx=%d", n_kv, kv.capacity);
    return false;
  }
  if (!flash) {
    log_printf(kLogError, "qwen3_asr step(batched): requires use_flash");
    return false;
  }
  return true;
}

// The audio rows are the encoder's outputs, planned in chunks; the prompt's audio sits after `prefix` ids.
struct Utterance : BatchUtterance {
  QwenAsrChunkPlan plan;
  int32_t prefix = 0;
};

transcribe_status batch_encode(QwenAsrSession* s, const QwenAsrModel& m, const float* const* pcm, const int32_t* n,
                               int32_t count, int32_t limit, std::vector<Utterance>& u, int64_t& fe_us,
                               int64_t& enc_us) {
  const QwenAsrHParams& hp = m.hp;
  const int64_t t0 = now_us();
  const int32_t workers = s->n_threads < 1 ? resolve_thread_count(8) : s->n_threads;
  parallel_for(count, workers, [&](int32_t i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n[i] < 1) return true;
    int32_t mels = 0;
    if (m.mel.compute(pcm[i], n[i], x.features, mels, x.frames, 1) == TRANSCRIBE_OK) x.active = true;
    return true;
  });
  fe_us += now_us() - t0;
  int32_t chunks_max = 0;
  for (int32_t i = 0; i < count; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.active) continue;
    x.plan = qwen3_asr_chunk_plan(x.frames, hp);
    if (x.plan.n_chunks <= 0) {
      x.active = false;
      continue;
    }
    if (x.plan.valid_tokens > limit) {
      log_printf(kLogError,
                 "qwen3_asr run_batch: utterance %d input too long — %d audio tokens, at most %d fit the context with "
                 "the prompt and output. See transcribe_capabilities.max_audio_ms.",
                 i, x.plan.valid_tokens, limit);
      x.active = false;
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.n_audio = x.plan.valid_tokens;
    if (x.plan.n_chunks > chunks_max) chunks_max = x.plan.n_chunks;
  }
  if (chunks_max == 0) return TRANSCRIBE_OK;
  const int64_t t1 = now_us();
  const size_t in_stride = static_cast<size_t>(2) * hp.enc_n_window * hp.num_mel_bins;
  std::vector<float> sub;
  {
    std::vector<float> chunks(in_stride * chunks_max * count, 0.0f);
    for (int32_t i = 0; i < count; ++i) {
      const Utterance& x = u[static_cast<size_t>(i)];
      if (x.active)
        qwen3_asr_fill_chunks(x.features.data(), hp.num_mel_bins, x.plan, chunks.data() + in_stride * chunks_max * i);
    }
    if (transcribe_status st = qwen3_asr_subsample_all(s, m, chunks.data(), chunks_max * count, sub);
        st != TRANSCRIBE_OK)
      return st;
  }
  if (transcribe_status st = session_compute_ctx_reset(s, 16); st != TRANSCRIBE_OK) return st;
  QwenAsrBatchedEncoderGraph g =
      qwen3_asr_build_encoder_graph_batched(s->graph_ctx, m.w, hp, chunks_max, count, s->encoder_flash);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = qwen3_asr_graph_alloc(
          s, m, g.graph, "qwen3_asr run_batch: encoder graph allocation failed", kSiteBatchEncoder, g.t);
      st != TRANSCRIBE_OK)
    return st;
  ggml_backend_tensor_set(g.sub_in, sub.data(), 0, sub.size() * sizeof(float));
  const std::vector<float> pos = qwen3_asr_sinusoid_table(hp.enc_d_model, g.per_chunk, 10000.0);
  ggml_backend_tensor_set(g.pos_in, pos.data(), 0, pos.size() * sizeof(float));
  const size_t tt = static_cast<size_t>(g.t) * g.t;
  std::vector<float> mask(tt * count, -INFINITY);
  for (int32_t i = 0; i < count; ++i) {
    const Utterance& x = u[static_cast<size_t>(i)];
    const int32_t width = x.active ? (x.n_audio > 1 ? x.n_audio : 1) : 1;
    for (int32_t r = 0; r < g.t; ++r)
      for (int32_t c = 0; c < width; ++c) mask[tt * i + static_cast<size_t>(r) * g.t + c] = 0.0f;
  }
  if (g.mask_in->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> half(mask.size());
    ggml_fp32_to_fp16_row(mask.data(), half.data(), static_cast<int64_t>(mask.size()));
    ggml_backend_tensor_set(g.mask_in, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(g.mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "qwen3_asr run_batch: encoder graph compute failed (%d)",
                            static_cast<int>(cs));
  enc_us += now_us() - t1;
  std::vector<float> out(static_cast<size_t>(ggml_nelements(g.out)));
  ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
  const size_t slot = static_cast<size_t>(hp.enc_output_dim) * g.t;
  for (int32_t i = 0; i < count; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.active) continue;
    const float* from = out.data() + slot * i;
    x.audio.assign(from, from + static_cast<size_t>(hp.enc_output_dim) * x.n_audio);
  }
  return TRANSCRIBE_OK;
}

// An utterance's text and segment from its tokens (without the end token), its language unless hinted.
void batch_result(UtteranceResult& r, const QwenAsrModel& m, const std::vector<int32_t>& tokens, bool hint,
                  int32_t samples) {
  r = UtteranceResult{};
  r.raw_text = tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
  QwenAsrParsed parsed = qwen3_asr_parse_output(r.raw_text, hint);
  r.text = parsed.text;
  if (!hint) r.language = parsed.language;
  audio_lm_text_segment(r, static_cast<int64_t>(samples) * 1000 / m.hp.fe.sample_rate);
  r.status = TRANSCRIBE_OK;
}

}  // namespace

transcribe_status qwen3_asr_run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n,
                                      int32_t count, const transcribe_run_params& p) {
  if (!audio_lm_batch_args_ok(base, pcm, n, count, kQwen3AsrArch)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<QwenAsrSession*>(base);
  const auto& m = *static_cast<const QwenAsrModel*>(s->model);
  const QwenAsrHParams& hp = m.hp;
  if (m.weights.backends.backends.empty() || !m.mel_built) return TRANSCRIBE_ERR_INVALID_ARG;
  dump_init_from_env();
  if (!s->decoder_flash || dump_enabled() || count == 1) return session_run_serial(s, pcm, n, count, p);
  const bool has_hint = p.language != nullptr && p.language[0] != '\0';
  std::vector<int32_t> hint;
  if (has_hint) {
    // Whatever keeps the hint from being rendered, the batch as a whole is refused for its language (the
    // single run tells a file that cannot render it, 4, from a code outside the table).
    if (qwen3_asr_language_hint(m.tok, p.language, hint) != TRANSCRIBE_OK) return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  const int32_t n_ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  const auto L = static_cast<int32_t>(hint.size());
  std::vector<int32_t> context;
  if (qwen3_asr_context_tokens(m.tok, &p, std::max(n_ctx - L - kRoomNeeded, 0), context) != TRANSCRIBE_OK)
    return session_run_serial(s, pcm, n, count, p);

  const int64_t t_enc0 = now_us();
  int64_t fe_us = 0, enc_us = 0;
  std::vector<Utterance> u(static_cast<size_t>(count));
  if (transcribe_status st = batch_encode(s, m, pcm, n, count, n_ctx - L - kRoomNeeded, u, fe_us, enc_us);
      st != TRANSCRIBE_OK)
    return st;
  const int64_t enc_wall = now_us() - t_enc0;
  int32_t p_max = 0, t_max = 0;
  for (int32_t i = 0; i < count; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.active) continue;
    if (std::max(n_ctx - x.n_audio - L - kRoomNeeded, 0) < static_cast<int32_t>(context.size()))
      return session_run_serial(s, pcm, n, count, p);
    std::vector<int64_t> audio_pos;
    qwen3_asr_prompt_tokens(hp, m.chat, x.n_audio, context, has_hint ? &hint : nullptr, x.prompt, audio_pos);
    x.prefix = static_cast<int32_t>(audio_pos.front());
    const auto P = static_cast<int32_t>(x.prompt.size());
    if (P + kMinOutputTokens > n_ctx) {
      log_printf(kLogError,
                 "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the %d-token "
                 "context. See transcribe_capabilities.max_audio_ms.",
                 i, x.n_audio, P - x.n_audio, n_ctx);
      x.active = false;
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    p_max = std::max(p_max, P);
    t_max = std::max(t_max, x.n_audio);
  }
  if (p_max == 0) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const int32_t B = std::max(
      0, std::min(n_ctx - p_max, std::max(kMinOutputTokens, audio_token_budget(t_max, m.decoder_budget.ms_per_token))));
  const int32_t len = std::min(audio_lm_batch_positions(int64_t{p_max} + B), n_ctx);
  if (transcribe_status st =
          audio_lm_batched_kv_or_refuse("qwen3_asr", s->kv_batched, s->batched_n, s->batched_len, m.primary_backend,
                                        count, len, hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, audio_lm_kv_type(s));
      st != TRANSCRIBE_OK)
    return st;
  const AudioLmBatchPhases phases{
      .family = kFamily,
      .build_prefill = [&](ggml_context* c, int32_t width) -> AudioLmBatchedPrefillGraph {
        if (!prefill_batched_ok(s->kv_batched, width, std::max(t_max, 1), count, s->decoder_flash)) return {};
        return audio_lm_build_prefill_batched(c, m.dec, s->kv_batched, width, count);
      },
      .build_step = [&](ggml_context* c, int32_t n_kv) -> DecodeStepInputs {
        if (!step_batched_ok(s->kv_batched, n_kv, count, s->decoder_flash)) return {};
        return audio_lm_build_step_batched(c, m.dec, s->kv_batched, n_kv, count);
      },
      .alloc =
          [&](ggml_cgraph* graph, bool step, int32_t extent) {
            return qwen3_asr_graph_alloc(s, m, graph,
                                         step ? "qwen3_asr run_batch: step graph allocation failed"
                                              : "qwen3_asr run_batch: prefill graph allocation failed",
                                         step ? kSiteBatchStep : kSiteBatchPrefill, extent);
          },
      .prefill_failed = "qwen3_asr run_batch: prefill graph compute failed"};
  const std::vector<AudioLmBatchRow> rows = audio_lm_batch_rows(u, [](const Utterance& x) {
    return AudioLmBatchRow{x.active, &x.prompt, &x.audio, x.prefix, x.n_audio};
  });
  AudioLmBatchDecoded d;
  if (transcribe_status st = audio_lm_batched_decode(s, rows, {hp.hidden_size, p_max, len, hp.eos_id, B}, phases, d);
      st != TRANSCRIBE_OK)
    return st;
  int32_t v = 0;
  for (const Utterance& x : u) v += x.active ? 1 : 0;
  audio_lm_batch_results(s, u, d.outputs, d.outcomes, hp.eos_id, fe_us, enc_us, d.stats.us, std::max(v, 1),
                         [&](UtteranceResult& r, size_t i, const std::vector<int32_t>& tokens) {
                           batch_result(r, m, tokens, has_hint, n[i]);
                         });
  if (env_flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(kLogDebug,
               "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  enc_pass=%.1fms "
               "(mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched graph: "
               "build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
               count, v, len, d.stats.steps, v, enc_wall / 1000.0, fe_us / 1000.0, enc_us / 1000.0,
               d.prefill_us / 1000.0, d.stats.us / 1000.0,
               d.stats.steps > 0 ? d.stats.us / 1000.0 / d.stats.steps : 0.0);
  return TRANSCRIBE_OK;
}

}  // namespace qwen3_asr

const ArchOps kQwen3AsrArch{
    .name = qwen3_asr::kFamily,
    .load = qwen3_asr::qwen3_asr_load,
    .init_context = qwen3_asr::qwen3_asr_init_context,
    .run = qwen3_asr::qwen3_asr_run,
    .run_batch = qwen3_asr::qwen3_asr_run_batch,
};

}  // namespace transcribe
