// funasr_nano's batched run: front ends in parallel, each utterance through the encoder and adaptor, one
// prefill graph padded to the longest prompt and one step graph for all sequences; one run per utterance
// where that cannot hold. Also the family's registry record.
#include <algorithm>
#include <cstring>

#include "audio_lm_batch.h"
#include "core.h"
#include "dump.h"
#include "funasr_nano.h"
#include "run_loops.h"

namespace transcribe {
namespace funasr_nano {

namespace {

constexpr int kSiteBatchPrefill = 2311;
constexpr int kSiteBatchStep = 2312;

// The frames are the LFR frames; the prompt's audio sits after `prefix` ids.
struct Utterance : BatchUtterance {
  int32_t prefix = 0;
};

}  // namespace

transcribe_status funasr_nano_run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n,
                                        int32_t count, const transcribe_run_params& p) {
  if (!audio_lm_batch_args_ok(base, pcm, n, count, kFunAsrNanoArch)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<FunAsrNanoSession*>(base);
  const auto& m = *static_cast<const FunAsrNanoModel*>(s->model);
  const FunAsrNanoHParams& hp = m.hp;
  if (m.weights.backends.backends.empty() || !m.frontend) return TRANSCRIBE_ERR_INVALID_ARG;
  dump_init_from_env();
  if (!s->decoder_flash || dump_enabled() || count == 1) return session_run_serial(s, pcm, n, count, p);
  const int32_t ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  const bool itn = funasr_nano_itn_enabled(m, &p);
  AssembledPrompt block;
  if (funasr_nano_hotword_block(m.tok, &p, ctx - kPromptAllowance - kReserve, "funasr_nano run_batch", block) !=
      TRANSCRIBE_OK)
    return session_run_serial(s, pcm, n, count, p);
  if (p.language != nullptr && p.language[0] != '\0' &&
      prompt_reject_control_tokens(m.tok, p.language, "language") != TRANSCRIBE_OK)
    return session_run_serial(s, pcm, n, count, p);
  const auto block_tokens = static_cast<int32_t>(block.vocabulary_ids.size() + block.context_ids.size());

  std::vector<Utterance> u(static_cast<size_t>(count));
  const int64_t t0 = now_us();
  parallel_for(count, s->n_threads > 0 ? s->n_threads : resolve_thread_count(8), [&](int32_t i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (pcm[i] != nullptr && n[i] > 0) {
      const int32_t t = kaldi_fbank_lfr_compute(*m.frontend, pcm[i], n[i], x.features);
      if (t >= 1) x.frames = t;
    }
    return true;
  });
  const int64_t fe_us = now_us() - t0;
  int64_t enc_us = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    Utterance& x = u[static_cast<size_t>(i)];
    if (x.frames < 1) continue;
    // The record of an utterance that stops here says why, as its own run would.
    if (transcribe_status st = funasr_nano_encode_features(s, m, x.features, x.frames, false, enc_us);
        st != TRANSCRIBE_OK) {
      x.status = st;
      continue;
    }
    x.n_audio = funasr_nano_audio_token_count(x.frames, hp.use_low_frame_rate != 0);
    x.audio.assign(s->adaptor_out.begin(),
                   s->adaptor_out.begin() + static_cast<std::ptrdiff_t>(x.n_audio) * hp.llm_dim);
    // A serial run fits the terms into each utterance's own room; the batch shares one block.
    if (std::max(0, ctx - x.n_audio - kPromptAllowance - kReserve) < block_tokens)
      return session_run_serial(s, pcm, n, count, p);
    if (transcribe_status st = funasr_nano_build_prompt(m.tok, m.chat, block.vocabulary_text, p.language, itn,
                                                        x.n_audio, x.prompt, x.prefix);
        st != TRANSCRIBE_OK) {
      x.status = st;
      continue;
    }
    const auto L = static_cast<int32_t>(x.prompt.size());
    if (ctx >= L + kReserve) {
      x.active = true;
      x.status = TRANSCRIBE_OK;
    } else {
      log_printf(kLogError,
                 "funasr_nano run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                 "output within the %d-token context (need %d). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it.",
                 i, x.n_audio, L - x.n_audio, ctx, L + kReserve);
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
    }
  }
  const std::vector<AudioLmBatchRow> rows = audio_lm_batch_rows(u, [](const Utterance& x) {
    return AudioLmBatchRow{x.active, &x.prompt, &x.audio, x.prefix, x.n_audio};
  });
  const auto [t_max, a_max, active] = audio_lm_batch_span(rows);
  if (active == 0) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const int32_t B = funasr_nano_budget(m, a_max, ctx, t_max);
  const int32_t kv_ctx = std::min(audio_lm_batch_positions(int64_t{t_max} + B), ctx);
  if (transcribe_status st = audio_lm_batched_kv_or_refuse("funasr_nano", s->kv_batched, s->batched_n, s->batched_len,
                                                           m.primary_backend, count, kv_ctx, hp.head_dim, hp.n_kv_heads,
                                                           hp.dec_n_layers, audio_lm_kv_type(s));
      st != TRANSCRIBE_OK)
    return st;

  const int64_t t2 = now_us();
  const AudioLmBatchPhases phases{.family = kFamily,
                                  .dec = &m.dec,
                                  .kv = &s->kv_batched,
                                  .flash = s->decoder_flash,
                                  .alloc = [&](ggml_cgraph* graph, bool step, int32_t extent) {
                                    return funasr_nano_graph_alloc(s, m, graph, nullptr,
                                                                   step ? kSiteBatchStep : kSiteBatchPrefill, extent);
                                  }};
  AudioLmBatchDecoded d;
  if (transcribe_status st = audio_lm_batched_decode(s, rows, {hp.hidden_size, t_max, kv_ctx, hp.eos_id, B}, phases, d);
      st != TRANSCRIBE_OK)
    return st;
  const int64_t dec_us = now_us() - t2;
  audio_lm_batch_results(s, u, d.outputs, d.outcomes, hp.eos_id, fe_us, enc_us, dec_us, active,
                         [&](UtteranceResult& r, size_t i, const std::vector<int32_t>& tokens) {
                           r.text = r.raw_text =
                               tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
                           audio_lm_text_segment(r, static_cast<int64_t>(n[i]) * 1000 / hp.sample_rate);
                         });
  return TRANSCRIBE_OK;
}

}  // namespace funasr_nano

const ArchOps kFunAsrNanoArch{
    .name = funasr_nano::kFamily,
    .load = funasr_nano::funasr_nano_load,
    .init_context = funasr_nano::funasr_nano_init_context,
    .run = funasr_nano::funasr_nano_run,
    .run_batch = funasr_nano::funasr_nano_run_batch,
};

}  // namespace transcribe
