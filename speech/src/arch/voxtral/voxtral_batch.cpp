// voxtral's batched run: features in parallel, every window of every utterance through one batched encoder
// graph, one prefill graph padded to the longest prompt and one step graph for all sequences; one run per
// utterance where that cannot hold. Also the family's registry record.
#include <algorithm>
#include <cstring>

#include "audio_lm_batch.h"
#include "core.h"
#include "dump.h"
#include "run_loops.h"
#include "voxtral.h"

namespace transcribe {
namespace voxtral {

namespace {

constexpr int kSiteBatchEncoder = 2211;
constexpr int kSiteBatchPrefill = 2212;
constexpr int kSiteBatchStep = 2213;

// The features are the padded windows' log-mel frames, the audio rows their projected embeddings.
struct Utterance : BatchUtterance {
  int32_t windows = 0;
};

std::string trimmed(const std::string& t) {
  const char* ws = " \t\n\v\f\r";
  const size_t b = t.find_first_not_of(ws);
  return b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(ws) - b + 1);
}

}  // namespace

transcribe_status voxtral_run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n, int32_t count,
                                    const transcribe_run_params& p) {
  if (!audio_lm_batch_args_ok(base, pcm, n, count, kVoxtralArch)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<VoxtralSession*>(base);
  const auto& m = *static_cast<const VoxtralModel*>(s->model);
  const VoxtralHparams& hp = m.hp;
  if (m.weights.backends.backends.empty() || !m.mel_built) return TRANSCRIBE_ERR_INVALID_ARG;
  dump_init_from_env();
  if (!s->encoder_flash || !s->decoder_flash || dump_enabled() || count == 1 || p.task == TRANSCRIBE_TASK_INSTRUCT)
    return session_run_serial(s, pcm, n, count, p);
  const VoxtralWindows geometry = voxtral_windows(hp, 1);
  const int32_t W = geometry.samples, F = geometry.frames, tpw = geometry.tokens, M = hp.num_mel_bins;
  const int32_t C = causal_lm_prefill_chunk();
  for (int32_t i = 0; i < count; ++i) {
    if (pcm[i] == nullptr || n[i] <= 0 || W <= 0 || tpw <= 0) continue;
    const int64_t need = (int64_t{n[i]} + W - 1) / W * tpw;
    if (need > C) {
      log_printf(kLogDebug,
                 "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially so "
                 "prefill can chunk",
                 i, static_cast<long long>(need), C);
      return session_run_serial(s, pcm, n, count, p);
    }
  }
  const std::string instruction = voxtral_instruction_text(&p);

  std::vector<Utterance> u(static_cast<size_t>(count));
  const int64_t t0 = now_us();
  const int32_t threads = s->n_threads > 0 ? s->n_threads : resolve_thread_count(8);
  parallel_for(count, threads, [&](int32_t i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n[i] <= 0 || W <= 0) return true;
    // In 64 bits, as the serial path counts them: a window near INT32_MAX samples would overflow the sum.
    const auto windows = static_cast<int32_t>(std::max<int64_t>(1, (int64_t{n[i]} + W - 1) / W));
    const int64_t length = audio_lm_padded_samples(hp.fe, n[i], int64_t{windows} * W, int64_t{windows} * F);
    std::vector<float> padded(static_cast<size_t>(length), 0.0f);
    std::memcpy(padded.data(), pcm[i], static_cast<size_t>(n[i]) * sizeof(float));
    int32_t mels = 0, frames = 0;
    if (m.mel.compute(padded.data(), static_cast<int64_t>(padded.size()), x.features, mels, frames, 1) ==
            TRANSCRIBE_OK &&
        mels == M && frames >= windows * F) {
      x.windows = windows;
      x.frames = frames;
    }
    return true;
  });
  const int64_t fe_us = now_us() - t0;
  std::vector<std::pair<int32_t, int32_t>> chunks;
  for (int32_t i = 0; i < count; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    x.active = x.windows > 0;
    if (x.active) x.status = TRANSCRIBE_OK;
    for (int32_t w = 0; w < x.windows; ++w) chunks.emplace_back(i, w);
  }
  if (chunks.empty()) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }

  const auto K = static_cast<int32_t>(chunks.size());
  const size_t H = static_cast<size_t>(hp.hidden_size);
  const int64_t t1 = now_us();
  {
    std::vector<float> buffer(static_cast<size_t>(K) * F * M);
    for (int32_t l = 0; l < K; ++l) {
      const Utterance& x = u[static_cast<size_t>(chunks[static_cast<size_t>(l)].first)];
      const int32_t w = chunks[static_cast<size_t>(l)].second;
      for (int32_t j = 0; j < F; ++j)
        for (int32_t k = 0; k < M; ++k)
          buffer[(static_cast<size_t>(l) * F + j) * M + k] =
              x.features[static_cast<size_t>(k) * x.frames + static_cast<size_t>(w) * F + j];
    }
    if (session_compute_ctx_reset(s, 64) != TRANSCRIBE_OK)
      return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                              "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
    VoxtralEncoderGraph g = voxtral_build_batched_encoder_graph(s->graph_ctx, m.w, hp, F, K, s->encoder_flash);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (transcribe_status st = voxtral_graph_alloc(
            s, m, g.graph, "voxtral run_batch: encoder graph allocation failed — out of memory.", kSiteBatchEncoder, K);
        st != TRANSCRIBE_OK)
      return st;
    ggml_backend_tensor_set(g.mel_in, buffer.data(), 0, buffer.size() * sizeof(float));
    if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral run_batch: encoder compute failed (%d)",
                              static_cast<int>(cs));
    std::vector<float> out(static_cast<size_t>(K) * tpw * H);
    ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
    for (Utterance& x : u)
      if (x.active) x.audio.assign(static_cast<size_t>(x.windows) * tpw * H, 0.0f);
    for (int32_t l = 0; l < K; ++l) {
      Utterance& x = u[static_cast<size_t>(chunks[static_cast<size_t>(l)].first)];
      std::memcpy(x.audio.data() + static_cast<size_t>(chunks[static_cast<size_t>(l)].second) * tpw * H,
                  out.data() + static_cast<size_t>(l) * tpw * H, static_cast<size_t>(tpw) * H * sizeof(float));
    }
  }
  const int64_t enc_us = now_us() - t1;

  const int32_t ctx = audio_lm_n_ctx(s, hp.max_position_embeddings);
  int32_t t_max = 0, a_max = 0;
  for (int32_t i = 0; i < count; ++i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (!x.active) continue;
    x.n_audio = x.windows * tpw;
    int32_t prefix = 0, suffix = 0;
    const transcribe_status st =
        instruction.empty() ? voxtral_build_transcribe_prompt(m, p.language, x.n_audio, x.prompt, prefix, suffix)
                            : voxtral_build_instruct_prompt(m, instruction, x.n_audio, x.prompt, prefix, suffix);
    if (st != TRANSCRIBE_OK) {
      x.active = false;
      x.status = TRANSCRIBE_ERR_INVALID_ARG;
      continue;
    }
    const auto T = static_cast<int32_t>(x.prompt.size());
    if (T + kReserve > ctx) {
      log_printf(kLogError,
                 "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the %d-token "
                 "context (need %d incl. generation reserve). Shorten the audio (see "
                 "transcribe_capabilities.max_audio_ms) or split it into segments.",
                 i, x.n_audio, T - x.n_audio, ctx, T + kReserve);
      x.active = false;
      x.status = TRANSCRIBE_ERR_AUDIO_TOO_LONG;
      continue;
    }
    t_max = std::max(t_max, T);
    a_max = std::max(a_max, x.n_audio);
  }
  if (t_max == 0) {
    batch_statuses(s, u);
    return TRANSCRIBE_OK;
  }
  const int32_t B = std::max(0, std::min(std::max(std::max(a_max, 1), kReserve), ctx - t_max));
  const int32_t S = std::min(audio_lm_batch_positions(int64_t{t_max} + B), ctx);
  if (!audio_lm_batched_kv(s->kv_batched, s->batched_n, s->batched_len, m.primary_backend, count, S, hp.head_dim,
                           hp.n_kv_heads, hp.dec_n_layers, audio_lm_kv_type(s)))
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
                            "transcribe_session_params.n_ctx or shorten the audio.");

  const AudioLmBatchPhases phases{.family = kFamily,
                                  .prefill_mib = 64,
                                  .step_mib = 32,
                                  .init_failed = "voxtral run_batch: ggml_init (%s) failed — out of memory.",
                                  .dec = &m.dec,
                                  .kv = &s->kv_batched,
                                  .flash = s->decoder_flash,
                                  .alloc = [&](ggml_cgraph* graph, bool step, int32_t extent) {
                                    return voxtral_graph_alloc(
                                        s, m, graph,
                                        step ? "voxtral run_batch: step graph allocation failed — out of memory."
                                             : "voxtral run_batch: prefill graph allocation failed — out of memory.",
                                        step ? kSiteBatchStep : kSiteBatchPrefill, extent);
                                  }};
  const std::vector<AudioLmBatchRow> rows = audio_lm_batch_rows(u, [](const Utterance& x) {
    return AudioLmBatchRow{x.active, &x.prompt, &x.audio, kPrefixTokens, x.n_audio};
  });
  AudioLmBatchDecoded d;
  if (transcribe_status st = audio_lm_batched_decode(s, rows, {hp.hidden_size, t_max, S, hp.eos_id, B}, phases, d);
      st != TRANSCRIBE_OK)
    return st;
  int32_t v = 0;
  for (const Utterance& x : u) v += x.active ? 1 : 0;
  audio_lm_batch_results(s, u, d.outputs, d.outcomes, hp.eos_id, fe_us, enc_us, d.prefill_us + d.stats.us,
                         std::max(v, 1), [&](UtteranceResult& r, size_t i, const std::vector<int32_t>& tokens) {
                           r.raw_text = tokenizer_decode(m.tok, tokens.data(), static_cast<int64_t>(tokens.size()));
                           r.text = trimmed(r.raw_text);
                           audio_lm_text_segment(r, static_cast<int64_t>(n[i]) * 1000 / hp.fe.sample_rate);
                         });
  return TRANSCRIBE_OK;
}

}  // namespace voxtral

const ArchOps kVoxtralArch{
    .name = voxtral::kFamily,
    .load = voxtral::voxtral_load,
    .init_context = voxtral::voxtral_init_context,
    .run = voxtral::voxtral_run,
    .run_batch = voxtral::voxtral_run_batch,
};

}  // namespace transcribe
