// granite_speech's batched run: features in parallel, encoder and projector one utterance after the other, then
// one padded prefill and batched greedy steps for every utterance; the registry record.
#include <algorithm>

#include "arch/granite/granite.h"
#include "audio_lm_batch.h"
#include "core.h"
#include "dump.h"
#include "prompt.h"
#include "run_loops.h"

namespace transcribe {
namespace granite {

namespace {

constexpr int kSitePrefill = 1785;
constexpr int kSiteStep = 1877;

using Utterance = BatchUtterance;

}  // namespace

transcribe_status granite_run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n, int32_t count,
                                    const transcribe_run_params& p) {
  if (!audio_lm_batch_args_ok(base, pcm, n, count, kGraniteArch)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<GraniteSession*>(base);
  const auto& m = *static_cast<const GraniteModel*>(s->model);
  const GraniteHParams& hp = m.hp;
  if (m.weights.backends.backends.empty() || !m.has_frontend) return TRANSCRIBE_ERR_INVALID_ARG;
  dump_init_from_env();
  // A transcript prefix joins the shared prompt; the texts are the decoded continuations as they come.
  if (!s->flash_decoder || dump_enabled() || count == 1) return session_run_serial(s, pcm, n, count, p);
  const int32_t n_ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  const int32_t reserved = kPromptAllowance + kOutputReserve;
  std::vector<int32_t> prefix, suffix;
  int32_t keywords = 0;
  if (granite_build_prompt(m, &p, n_ctx - reserved, prefix, suffix, &keywords) != TRANSCRIBE_OK)
    return TRANSCRIBE_ERR_INVALID_ARG;
  const int32_t threads = s->n_threads >= 1 ? s->n_threads : resolve_thread_count(8);

  std::vector<Utterance> u(static_cast<size_t>(count));
  const int64_t t_mel = now_us();
  parallel_for(count, threads, [&](int32_t i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (pcm[i] != nullptr && n[i] > 0 &&
        granite_compute_stacked_mel(m.frontend, pcm[i], n[i], 1, x.features, x.frames) != TRANSCRIBE_OK)
      x.frames = 0;
    return true;
  });
  const int64_t mel_us = now_us() - t_mel;

  int64_t enc_us = 0;
  for (int32_t i = 0; i < count; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (x.frames < 1) continue;
    if (granite_encode_one(s, m, x.features, x.frames, x.audio, x.n_audio, enc_us, "granite encode_one",
                           kGraniteBatchEncodeSites) != TRANSCRIBE_OK ||
        x.n_audio < 1)
      continue;
    if (keywords > std::max(0, n_ctx - x.n_audio - reserved)) return session_run_serial(s, pcm, n, count, p);
    x.prompt = prefix;
    x.prompt.resize(x.prompt.size() + static_cast<size_t>(x.n_audio), 0);
    x.prompt.insert(x.prompt.end(), suffix.begin(), suffix.end());
    const auto P = static_cast<int32_t>(x.prompt.size());
    if (static_cast<int64_t>(P) + kOutputReserve > n_ctx) {
      log_printf(kLogError,
                 "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it.",
                 i, x.n_audio, P - x.n_audio, n_ctx, P + kOutputReserve);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    x.active = true;
    x.status = TRANSCRIBE_OK;
  }
  const std::vector<AudioLmBatchRow> rows = audio_lm_batch_rows(u, [&](const Utterance& x) {
    return AudioLmBatchRow{x.active, &x.prompt, &x.audio, static_cast<int32_t>(prefix.size()), x.n_audio};
  });
  const AudioLmBatchSpan span = audio_lm_batch_span(rows);
  const int32_t max_T = span.rows, max_audio = span.audio, n_ok = span.active;
  if (n_ok == 0) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const int32_t budget = std::max(
      0, std::min(n_ctx - max_T, std::max(kOutputReserve, granite_output_budget(m, &p, std::max(max_audio, 1)))));
  const int32_t capacity = std::min(audio_lm_batch_positions(int64_t{max_T} + budget), n_ctx);

  if (!audio_lm_batched_kv(s->kv_batched, s->batched_n, s->batched_capacity, m.primary_backend, count, capacity,
                           hp.head_dim, hp.n_kv_heads, hp.dec_n_layers, audio_lm_kv_type(s)))
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of "
                            "memory.",
                            capacity, count);

  const AudioLmBatchPhases phases{
      .family = kFamily,
      .prefill_mib = 64,
      .step_mib = 32,
      .init_failed = "granite run_batch: %s compute context allocation failed — out of memory.",
      .build_prefill =
          [&](ggml_context* ctx, int32_t t) {
            return build_granite_prefill_batched_graph(ctx, m.dec, s->kv_batched, t, max_audio, count,
                                                       s->flash_decoder);
          },
      .build_step =
          [&](ggml_context* ctx, int32_t n_kv) {
            return build_granite_step_batched_graph(ctx, m.dec, s->kv_batched, n_kv, count, s->flash_decoder);
          },
      .alloc =
          [&](ggml_cgraph* graph, bool step, int32_t extent) {
            return granite_graph_alloc(
                s, m, graph, step ? kSiteStep : kSitePrefill, extent,
                step ? "granite run_batch: batched step graph allocation failed — out of memory."
                     : "granite run_batch: batched prefill graph allocation failed — out of memory.");
          }};
  AudioLmBatchDecoded d;
  if (transcribe_status st =
          audio_lm_batched_decode(s, rows, {hp.hidden_size, max_T, capacity, hp.eos_id, budget}, phases, d);
      st != TRANSCRIBE_OK)
    return st;
  if (env_flag("TRANSCRIBE_PERF_DEBUG")) {
    size_t longest = 0;
    for (const auto& o : d.outputs) longest = std::max(longest, o.size());
    log_printf(kLogDebug,
               "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
               "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
               count, capacity, static_cast<int>(longest), max_T, std::max(max_audio, 1), mel_us / 1000.0,
               enc_us / 1000.0, count, d.prefill_us / 1000.0, d.stats.us / 1000.0,
               longest > 0 ? d.stats.us / 1000.0 / static_cast<double>(longest) : 0.0);
  }
  audio_lm_batch_results(
      s, u, d.outputs, d.outcomes, hp.eos_id, mel_us, enc_us, d.stats.us, n_ok,
      [&](UtteranceResult& r, size_t i, const std::vector<int32_t>& tokens) {
        const std::string text = tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
        granite_assemble_batch_result(m, &p, text, static_cast<int64_t>(n[i]) * 1000 / std::max(hp.sample_rate, 1), r);
      });
  return TRANSCRIBE_OK;
}

}  // namespace granite

const ArchOps kGraniteArch{
    .name = "granite_speech",
    .load = granite::granite_load,
    .init_context = granite::granite_init_context,
    .run = granite::granite_run,
    .run_batch = granite::granite_run_batch,
    .validate_run = granite::granite_validate_run,
};

}  // namespace transcribe
