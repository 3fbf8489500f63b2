// medasr runs: the front end, the encoder graph on the session's scheduler, greedy CTC with 40 ms token
// slots, padded batches, and the registry record.
#include <algorithm>
#include <cstring>
#include <string>

#include "batch_features.h"
#include "core.h"
#include "dump.h"
#include "medasr.h"
#include "run_loops.h"

namespace transcribe {

namespace medasr {

namespace {

const char* const kBeyondRange =
    "beyond the %d-frame RoPE range this model was trained on; transcription may be degraded past this point. See "
    "transcribe_capabilities.max_audio_ms.";

bool session_ready(const transcribe_session* s) {
  if (s == nullptr || s->model == nullptr) return false;
  const auto* m = static_cast<const MedAsrModel*>(s->model);
  return !m->weights.backends.backends.empty() && m->frontend.has_value();
}

transcribe_status compute_ctx_new(MedAsrSession* s) {
  s->enc_out = nullptr;
  return session_run_ctx_reset(s, kComputeCtxMiB, kFamily);
}

transcribe_status sched_prepare(MedAsrSession* s, const MedAsrModel* m, ggml_cgraph* graph, int64_t extent) {
  return session_run_sched_alloc(s, m->weights.backends.backends, kGraphNodes, graph, kFamily, extent);
}

// Positions and the fused batch-norm vectors of every layer.
void upload_common(const MedAsrEncoderGraph& g, const MedAsrModel* m, int32_t t) {
  upload_positions(g.positions, 0, t);
  for (size_t l = 0; l < g.bn_scale.size(); ++l) {
    ggml_backend_tensor_set(g.bn_scale[l], m->w.bn_scale[l].data(), 0, m->w.bn_scale[l].size() * sizeof(float));
    ggml_backend_tensor_set(g.bn_bias[l], m->w.bn_bias[l].data(), 0, m->w.bn_bias[l].size() * sizeof(float));
  }
}

void dump_single(const MedAsrEncoderGraph& g, MedAsrSession* s, const MedAsrHparams& hp) {
  if (!dump_enabled()) return;
  dump_tensor("enc.subsampling.out", g.subsampling, "encoder.subsampling");
  for (ggml_tensor* t : g.block0) dump_tensor(ggml_get_name(t), t, "encoder.block.0");
  for (ggml_tensor* t : g.block_out) dump_tensor(ggml_get_name(t), t, "encoder.block");
  dump_tensor("enc.out_norm.out", g.out_norm, "encoder.out_norm");
  dump_tensor("enc.ctc_logits", g.logits_t, "encoder.ctc_logits");
  const int64_t t = g.out_norm->ne[1];
  s->enc_buf.resize(static_cast<size_t>(t) * static_cast<size_t>(hp.hidden));
  ggml_backend_tensor_get(g.out_norm, s->enc_buf.data(), 0, s->enc_buf.size() * sizeof(float));
  const int64_t shape[2] = {t, hp.hidden};
  dump_host_f32("dec.enc_out", s->enc_buf.data(), static_cast<int64_t>(s->enc_buf.size()), shape, 2, "decoder.enc_out");
}

void dump_batch(const MedAsrEncoderGraph& g, MedAsrSession* s, const MedAsrHparams& hp, int32_t count) {
  if (!dump_enabled()) return;
  const int64_t t = g.out_norm->ne[1];
  const size_t per = static_cast<size_t>(t) * static_cast<size_t>(hp.hidden);
  s->enc_buf.resize(per * static_cast<size_t>(count));
  ggml_backend_tensor_get(g.out_norm, s->enc_buf.data(), 0, s->enc_buf.size() * sizeof(float));
  const int64_t shape[2] = {t, hp.hidden};
  for (int32_t i = 0; i < count; ++i) {
    const std::string name = "dec.enc_out.b" + std::to_string(i);
    dump_host_f32(name.c_str(), s->enc_buf.data() + per * static_cast<size_t>(i), static_cast<int64_t>(per), shape, 2,
                  "decoder.enc_out");
  }
}

// Text, raw text and one token per emitted id with its 40 ms slot; the result replaces earlier ones.
void fill_result(MedAsrSession* s, const MedAsrModel* m, const std::vector<CtcToken>& emitted) {
  std::vector<int32_t> ids;
  ids.reserve(emitted.size());
  for (const CtcToken& e : emitted) ids.push_back(e.id);
  s->raw_text = ids.empty() ? std::string() : tokenizer_decode(m->tok, ids.data(), static_cast<int64_t>(ids.size()));
  s->text = !s->raw_text.empty() && s->raw_text[0] == ' ' ? s->raw_text.substr(1) : s->raw_text;
  s->tokens.clear();
  for (const CtcToken& e : emitted) {
    TokenEntry t;
    t.id = e.id;
    t.text = tokenizer_token_text(m->tok, e.id);
    t.start_ms = kTokenSlotMs * e.frame;
    t.end_ms = t.start_ms + kTokenSlotMs;
    t.word = -1;
    s->tokens.push_back(std::move(t));
  }
  s->timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  s->has_result = true;
}

void warn_beyond_range(const MedAsrHparams& hp, int32_t t, int32_t index) {
  if (t <= hp.max_pos_emb) return;
  const double seconds = static_cast<double>(t) * static_cast<double>(medasr_frame_ms(hp)) / 1000.0;
  if (index < 0)
    log_printf(kLogWarn, (std::string("medasr run: audio is %.1f s (%d encoder frames), ") + kBeyondRange).c_str(),
               seconds, t, hp.max_pos_emb);
  else
    log_printf(kLogWarn,
               (std::string("medasr run: utterance %d: audio is %.1f s (%d encoder frames), ") + kBeyondRange).c_str(),
               index, seconds, t, hp.max_pos_emb);
}

// Frames of the front end's [mels][frames] output, one frame after another.
void frames_major(const std::vector<float>& bands, int32_t mels, int32_t frames, float* out) {
  for (int32_t f = 0; f < frames; ++f) {
    for (int32_t b = 0; b < mels; ++b)
      out[static_cast<size_t>(f) * mels + b] = bands[static_cast<size_t>(b) * frames + f];
  }
}

transcribe_status run_padded_batch(MedAsrSession* s, const MedAsrModel* m, const std::vector<std::vector<float>>& mels,
                                   const std::vector<int32_t>& frames, int32_t f_max, int64_t frontend_us) {
  const MedAsrHparams& hp = m->hp;
  const auto count = static_cast<int32_t>(mels.size());
  bool ragged = false;
  for (int32_t f : frames) ragged = ragged || f != f_max;
  const auto per = static_cast<size_t>(f_max) * static_cast<size_t>(hp.num_mels);
  s->mel.assign(per * static_cast<size_t>(count), 0.0f);
  for (size_t i = 0; i < mels.size(); ++i) std::copy(mels[i].begin(), mels[i].end(), s->mel.begin() + i * per);
  if (transcribe_status st = compute_ctx_new(s); st != TRANSCRIBE_OK) return st;
  MedAsrEncoderGraph g = medasr_build_encoder(s->graph_ctx, m->w, hp, f_max, m->backend_name.c_str(), count, ragged);
  if (g.mel == nullptr || g.logits == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_prepare(s, m, g.graph, f_max); st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.mel, s->mel.data(), 0, s->mel.size() * sizeof(float));
  const int32_t t_max = static_cast<int32_t>(g.logits->ne[1]);
  upload_common(g, m, t_max);
  std::vector<int32_t> t_i(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    t_i[static_cast<size_t>(i)] = medasr_encoder_frames(hp, frames[static_cast<size_t>(i)]);
    warn_beyond_range(hp, t_i[static_cast<size_t>(i)], i);
  }
  if (g.attn_mask != nullptr) {
    mask_pad_additive(g.attn_mask, t_i.data(), t_max, count);
    mask_pad_multiplicative(g.conv_mask, t_i.data(), t_max, count);
  }
  backend_set_threads(s->sched, s->n_threads);
  const int64_t t0 = now_us();
  if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "medasr run_batch: graph_compute failed");
  const int64_t encoder_us = now_us() - t0;
  dump_batch(g, s, hp, count);
  const int32_t v = static_cast<int32_t>(g.logits->ne[0]);
  if (v != hp.vocab_size || t_max < 1) return TRANSCRIBE_ERR_GGUF;
  s->enc_out = g.logits;
  const int64_t stride = static_cast<int64_t>(v) * t_max;
  s->logits.resize(static_cast<size_t>(stride) * static_cast<size_t>(count));
  ggml_backend_tensor_get(g.logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  return session_run_chunked(s, count, s->logits.data(), stride, encoder_us, frontend_us,
                             [&](int32_t i, const float* lg) {
                               const int64_t t_dec = now_us();
                               fill_result(s, m, medasr_ctc_decode(lg, v, t_i[static_cast<size_t>(i)], hp.blank_id));
                               s->decoder_us = now_us() - t_dec;
                               return TRANSCRIBE_OK;
                             });
}

}  // namespace

std::vector<CtcToken> medasr_ctc_decode(const float* logits, int32_t vocab, int32_t frames, int32_t blank_id) {
  std::vector<CtcToken> out;
  int32_t prev = -1;
  for (int32_t t = 0; t < frames; ++t) {
    const int32_t best = argmax_f32(logits + static_cast<size_t>(t) * static_cast<size_t>(vocab), vocab);
    if (best == blank_id) {
      prev = -1;
      continue;
    }
    if (best == prev) continue;
    prev = best;
    // The tokenizer's markers (ids 1 to 3) are never text, but they end a run of repeats.
    if (best >= 1 && best <= 3) continue;
    out.push_back({best, t});
  }
  return out;
}

transcribe_status medasr_run(transcribe_session* session, const float* pcm, int32_t n,
                             const transcribe_run_params& params) {
  (void)params;
  if (pcm == nullptr || n <= 0 || !session_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MedAsrSession*>(session);
  const auto* m = static_cast<const MedAsrModel*>(s->model);
  const MedAsrHparams& hp = m->hp;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  const int64_t t_fe = now_us();
  std::vector<float> bands;
  int32_t mels = 0, frames = 0;
  if (transcribe_status st = m->frontend->compute(pcm, n, bands, mels, frames, s->n_threads); st != TRANSCRIBE_OK)
    return st;
  s->mel.resize(static_cast<size_t>(mels) * static_cast<size_t>(frames));
  frames_major(bands, mels, frames, s->mel.data());
  s->frontend_us = now_us() - t_fe;
  const int32_t t = medasr_encoder_frames(hp, frames);
  if (t < 1)
    return log_error_status(TRANSCRIBE_ERR_AUDIO_TOO_SHORT,
                            "medasr run: input audio too short (%d mel frames give no encoder frame)", frames);
  warn_beyond_range(hp, t, -1);
  if (transcribe_status st = compute_ctx_new(s); st != TRANSCRIBE_OK) return st;
  MedAsrEncoderGraph g = medasr_build_encoder(s->graph_ctx, m->w, hp, frames, m->backend_name.c_str(), 1, false);
  if (g.mel == nullptr || g.logits == nullptr || g.graph == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_prepare(s, m, g.graph, frames); st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.mel, s->mel.data(), 0, s->mel.size() * sizeof(float));
  dump_tensor("mel.in", g.mel, "encoder.mel");
  upload_common(g, m, t);
  const int64_t t0 = now_us();
  if (ggml_backend_sched_graph_compute(s->sched, g.graph) != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "medasr: graph_compute failed");
  s->encoder_us = now_us() - t0;
  dump_single(g, s, hp);
  s->enc_out = g.logits;
  const auto v = static_cast<int32_t>(g.logits->ne[0]), tl = static_cast<int32_t>(g.logits->ne[1]);
  if (v != hp.vocab_size || tl < 1)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", v, tl);
  const int64_t t_dec = now_us();
  s->logits.resize(static_cast<size_t>(v) * static_cast<size_t>(tl));
  ggml_backend_tensor_get(g.logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  const std::vector<CtcToken> emitted = medasr_ctc_decode(s->logits.data(), v, tl, hp.blank_id);
  fill_result(s, m, emitted);
  s->decoder_us = now_us() - t_dec;
  return TRANSCRIBE_OK;
}

transcribe_status medasr_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n,
                                   int32_t count, const transcribe_run_params& params) {
  if (pcm == nullptr || n == nullptr || count <= 0 || !session_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<MedAsrSession*>(session);
  const auto* m = static_cast<const MedAsrModel*>(s->model);
  const MedAsrHparams& hp = m->hp;
  dump_init_from_env();
  return run_batch_of_features(
      s, pcm, n, count, params, s->n_threads,
      [&](int32_t i, std::vector<float>& mel) {
        std::vector<float> bands;
        int32_t nm = 0, nf = 0;
        if (m->frontend->compute(pcm[i], n[i], bands, nm, nf, 1) != TRANSCRIBE_OK || nf < 1) return 0;
        mel.resize(static_cast<size_t>(nm) * static_cast<size_t>(nf));
        frames_major(bands, nm, nf, mel.data());
        return nf;
      },
      [&](const BatchFeatures& b) -> std::optional<transcribe_status> {
        // The longest utterance sets the graph; too short for one encoder frame, none of them has any.
        if (medasr_encoder_frames(hp, b.longest) < 1) return std::nullopt;
        return run_padded_batch(s, m, b.features, b.frames, b.longest, b.frontend_us);
      });
}

}  // namespace medasr

const ArchOps kMedAsrArch{
    .name = medasr::kFamily,
    .load = medasr::medasr_load,
    .init_context = medasr::medasr_init_context,
    .run = medasr::medasr_run,
    .run_batch = medasr::medasr_run_batch,
};

}  // namespace transcribe
