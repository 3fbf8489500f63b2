// sensevoice runs: the encoder graph with its four prefix rows, greedy CTC, the result, padded batches, and
// the registry record.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "batch_features.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"
#include "run_loops.h"
#include "sensevoice.h"

namespace transcribe {

namespace sensevoice {

namespace {

int64_t duration_ms(const SenseVoiceHparams& hp, int64_t n) {
  return hp.sample_rate > 0 ? n * 1000 / hp.sample_rate : 0;
}

const char* const kLongAudio =
    "beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows quadratically. "
    "Split long audio into <=%d s segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.";

transcribe_status compute_ctx_new(SenseVoiceSession* s) { return session_run_ctx_reset(s, kComputeCtxMiB, kFamily); }

transcribe_status sched_prepare(SenseVoiceSession* s, const SenseVoiceModel* m, ggml_cgraph* graph, int64_t extent) {
  return session_run_sched_alloc(s, m->weights.backends.backends, kGraphNodes, graph, kFamily, extent);
}

void upload_prefix(const SenseVoiceEncoderGraph& g, const SenseVoiceHparams& hp, const transcribe_run_params* p) {
  const int32_t lid = sensevoice_language_token(hp, p != nullptr ? p->language : nullptr);
  const int32_t ev[2] = {kEventRow, kEmotionRow};
  const int32_t tn = (p != nullptr && p->itn == 1) ? hp.woitn : hp.withitn;
  ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
  ggml_backend_tensor_set(g.event_emo_idx, ev, 0, sizeof ev);
  ggml_backend_tensor_set(g.textnorm_idx, &tn, 0, sizeof tn);
}

void dump_taps(const SenseVoiceEncoderGraph& g) {
  const struct {
    const ggml_tensor* t;
    const char* stage;
  } taps[] = {{g.features, "frontend.lfr.cmvn"},
              {g.lid_emb, "encoder.prefix.lid"},
              {g.event_emo_emb, "encoder.prefix.event_emo"},
              {g.textnorm_emb, "encoder.prefix.textnorm"},
              {g.with_prefix, "encoder.input.with_prefix"},
              {g.taps.embed, "encoder.embed.pos_added"},
              {g.taps.first, "encoder.encoders0.0"},
              {g.taps.enc_first, "encoder.encoders.0"},
              {g.taps.enc_mid, "encoder.encoders.mid"},
              {g.taps.enc_last, "encoder.encoders.last"},
              {g.taps.after_norm, "encoder.after_norm"},
              {g.taps.tp_first, "encoder.tp_encoders.0"},
              {g.taps.tp_mid, "encoder.tp_encoders.mid"},
              {g.taps.tp_last, "encoder.tp_encoders.last"},
              {g.taps.tp_norm, "encoder.tp_norm"},
              {g.logits_raw, "ctc.logits.raw"},
              {g.log_probs, "ctc.log_probs"}};
  for (const auto& t : taps) {
    if (t.t != nullptr) dump_tensor(ggml_get_name(t.t), t.t, t.stage);
  }
}

bool session_ready(const transcribe_session* s) {
  if (s == nullptr || s->model == nullptr) return false;
  const auto* m = static_cast<const SenseVoiceModel*>(s->model);
  return !m->weights.backends.backends.empty() && m->frontend.has_value();
}

// Every utterance's features in one padded graph, then one decode per utterance over its own frames.
transcribe_status encode_batch(SenseVoiceSession* s, const SenseVoiceModel* m,
                               const std::vector<std::vector<float>>& feats, const std::vector<int32_t>& t_lfr,
                               int32_t t_max, const int32_t* n, int64_t frontend_us,
                               const transcribe_run_params& params) {
  const SenseVoiceHparams& hp = m->hp;
  const auto count = static_cast<int32_t>(feats.size());
  bool masks = false;
  for (int32_t t : t_lfr) masks = masks || t != t_max;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t ms = duration_ms(hp, n[i]);
    if (ms > kTrainedWindowMs)
      log_printf(kLogWarn, (std::string("sensevoice run: utterance %d: audio is %.1f s, ") + kLongAudio).c_str(), i,
                 static_cast<double>(ms) / 1000.0, 30, 30);
  }
  const auto d = static_cast<size_t>(hp.d_input);
  std::vector<float> packed(static_cast<size_t>(count) * static_cast<size_t>(t_max) * d, 0.0f);
  for (size_t i = 0; i < feats.size(); ++i)
    std::copy(feats[i].begin(), feats[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(i * t_max * d));
  if (transcribe_status st = compute_ctx_new(s); st != TRANSCRIBE_OK) return st;
  SenseVoiceEncoderGraph g = sensevoice_build_encoder_graph(s->graph_ctx, m->w, hp, t_max, count, masks);
  if (g.graph == nullptr || g.log_probs == nullptr || g.features == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_prepare(s, m, g.graph, t_max); st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.features, packed.data(), 0, packed.size() * sizeof(float));
  upload_prefix(g, hp, &params);
  const int32_t frames = t_max + kPrefixFrames;
  if (g.pe == nullptr) return TRANSCRIBE_ERR_GGUF;
  sinusoidal_position_table(s->pos_table, hp.d_input, frames);
  ggml_backend_tensor_set(g.pe, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
  std::vector<int32_t> lengths(static_cast<size_t>(count));
  for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = t_lfr[i] + kPrefixFrames;
  if (masks) {
    mask_pad_additive(g.attn_mask, lengths.data(), frames, count);
    mask_pad_multiplicative(g.conv_mask, lengths.data(), frames, count);
  }
  const int64_t t0 = now_us();
  if (const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, g.graph); cst != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "sensevoice run_batch: graph compute failed (%d)",
                            static_cast<int>(cst));
  const int64_t encoder_us = now_us() - t0;
  const int64_t stride = static_cast<int64_t>(hp.vocab_size) * frames;
  s->log_probs.resize(static_cast<size_t>(stride) * static_cast<size_t>(count));
  ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
  return session_run_chunked(
      s, count, s->log_probs.data(), stride, encoder_us, frontend_us, [&](int32_t i, const float* lp) {
        const int32_t l = lengths[static_cast<size_t>(i)];
        if (dump_enabled()) {
          const std::string name = "ctc.log_probs.b" + std::to_string(i);
          const int64_t shape[2] = {l, hp.vocab_size};
          dump_host_f32(name.c_str(), lp, static_cast<int64_t>(l) * hp.vocab_size, shape, 2, "ctc.log_probs");
        }
        return sensevoice_decode_result(s, m, &params, lp, l, hp.vocab_size, params.language, n[i]);
      });
}

}  // namespace

int32_t sensevoice_language_token(const SenseVoiceHparams& hp, const char* language) {
  if (language == nullptr) return hp.lang_auto;
  const struct {
    const char* code;
    int32_t row;
  } rows[] = {{"zh", hp.lang_zh}, {"en", hp.lang_en}, {"yue", hp.lang_yue},
              {"ja", hp.lang_ja}, {"ko", hp.lang_ko}, {"nospeech", hp.lang_nospeech}};
  for (const auto& r : rows) {
    if (std::strcmp(language, r.code) == 0) return r.row;
  }
  return hp.lang_auto;
}

SenseVoiceEncoderGraph sensevoice_build_encoder_graph(ggml_context* ctx, const SenseVoiceWeights& w,
                                                      const SenseVoiceHparams& hp, int32_t n_lfr_frames,
                                                      int32_t n_batch, bool use_masks) {
  SenseVoiceEncoderGraph g;
  if (ctx == nullptr || n_lfr_frames <= 0 || n_batch <= 0) {
    log_printf(kLogError, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
               static_cast<void*>(ctx), n_lfr_frames, n_batch);
    return g;
  }
  const bool masks = use_masks && n_batch > 1;
  const int64_t t = n_lfr_frames, frames = t + kPrefixFrames, d = hp.d_input;
  SanmAttentionParams p;
  p.n_heads = hp.n_heads;
  p.d_model = hp.d_model;
  p.kernel_size = hp.kernel_size;
  p.use_flash = !masks;
  g.features = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d, t, n_batch), "frontend.in");
  graph_tap(g.features, "frontend.fbank.lfr.cmvn.out");
  if (masks) {
    g.attn_mask = p.attn_pad_mask =
        graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, frames, 1, 1, n_batch), "batch.attn_pad_mask");
    g.conv_mask = p.conv_pad_mask =
        graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, frames, n_batch), "batch.conv_pad_mask");
  }
  g.lid_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
  g.event_emo_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
  g.textnorm_idx = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
  g.pe = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, frames), "pe.in");
  g.lid_emb = graph_tap(ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb");
  g.event_emo_emb = graph_tap(ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb");
  g.textnorm_emb = graph_tap(ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb");
  ggml_tensor* x;
  if (n_batch == 1) {
    x = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1),
                    ggml_concat(ctx, g.textnorm_emb, g.features, 1), 1);
  } else {
    ggml_tensor* prefix = ggml_concat(ctx, ggml_concat(ctx, g.lid_emb, g.event_emo_emb, 1), g.textnorm_emb, 1);
    prefix = ggml_repeat_4d(ctx, prefix, d, kPrefixFrames, n_batch, 1);
    x = ggml_concat(ctx, prefix, g.features, 1);
  }
  g.with_prefix = graph_tap(x, "enc.input.with_prefix");
  ggml_tensor* y = sanm_stack(ctx, x, g.pe, w.stack, p, &g.taps);
  g.logits_raw = graph_tap(ggml_add(ctx, ggml_mul_mat(ctx, w.ctc_w, y), w.ctc_b), "ctc.logits.raw");
  g.log_probs = graph_tap(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "ctc.log_probs");
  ggml_set_output(g.log_probs);
  g.graph = graph_of(ctx, kGraphNodes, "sensevoice encoder", {g.log_probs});
  return g;
}

transcribe_status sensevoice_decode_result(SenseVoiceSession* s, const SenseVoiceModel* m,
                                           const transcribe_run_params* params, const float* log_probs, int32_t frames,
                                           int32_t vocab, const char* language, int64_t n_samples) {
  const int64_t t0 = now_us();
  s->ids.clear();
  int32_t prev = -1;
  for (int32_t f = 0; f < frames; ++f) {
    const float* row = log_probs + static_cast<size_t>(f) * vocab;
    const int32_t best = argmax_f32(row, vocab);
    if (best != prev && best != 0) s->ids.push_back(best);
    prev = best;
  }
  if (s->ids.empty()) {
    s->decoder_us = now_us() - t0;
    return TRANSCRIBE_OK;
  }
  const Tokenizer& tok = m->tok;
  auto decode = [&](const std::vector<int32_t>& ids) {
    std::string text = tokenizer_decode(tok, ids.data(), static_cast<int64_t>(ids.size()));
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    return text;
  };
  s->language.clear();
  if ((language == nullptr || language[0] == '\0' || std::strcmp(language, "auto") == 0) &&
      tokenizer_is_control(tok, s->ids[0])) {
    const std::string tag = decode({s->ids[0]});
    if (tag.size() >= 5 && tag.compare(0, 2, "<|") == 0 && tag.compare(tag.size() - 2, 2, "|>") == 0) {
      const std::string code = tag.substr(2, tag.size() - 4);
      for (const char* known : {"zh", "en", "yue", "ja", "ko"}) {
        if (code == known) s->language = code;
      }
    }
  }
  s->tokens.clear();
  for (int32_t id : s->ids) {
    TokenEntry e;
    e.id = id;
    e.text = tokenizer_decode(tok, &id, 1);
    s->tokens.push_back(std::move(e));
  }
  const bool keep = params != nullptr && params->keep_special_tokens != 0;
  std::vector<int32_t> kept;
  for (int32_t id : s->ids) {
    if (keep || !tokenizer_is_control(tok, id)) kept.push_back(id);
  }
  s->text = kept.empty() ? std::string() : decode(kept);
  s->raw_text = tokenizer_decode(tok, s->ids.data(), static_cast<int64_t>(s->ids.size()));
  SegmentEntry seg;
  seg.text = s->text;
  seg.end_ms = m->hp.sample_rate > 0 ? std::llround(static_cast<double>(n_samples) * 1000.0 / m->hp.sample_rate) : 0;
  seg.n_tokens = static_cast<int32_t>(s->tokens.size());
  s->segments.assign(1, std::move(seg));
  s->timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  s->has_result = true;
  s->decoder_us = now_us() - t0;
  return TRANSCRIBE_OK;
}

transcribe_status sensevoice_run(transcribe_session* session, const float* pcm, int32_t n,
                                 const transcribe_run_params& params) {
  if (pcm == nullptr || n <= 0 || !session_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<SenseVoiceSession*>(session);
  const auto* m = static_cast<const SenseVoiceModel*>(s->model);
  const SenseVoiceHparams& hp = m->hp;
  if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
  dump_init_from_env();
  session_result_reset(s);
  s->frontend_us = s->encoder_us = s->decoder_us = 0;
  const int64_t ms = duration_ms(hp, n);
  if (ms > kTrainedWindowMs)
    log_printf(kLogWarn, (std::string("sensevoice run: audio is %.1f s, ") + kLongAudio).c_str(),
               static_cast<double>(ms) / 1000.0, 30, 30);
  const int64_t t_fe = now_us();
  const int32_t t = kaldi_fbank_lfr_compute(*m->frontend, pcm, n, s->features);
  s->frontend_us = now_us() - t_fe;
  if (t < 1) {
    log_printf(kLogError, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  if (transcribe_status st = compute_ctx_new(s); st != TRANSCRIBE_OK) return st;
  SenseVoiceEncoderGraph g = sensevoice_build_encoder_graph(s->graph_ctx, m->w, hp, t, 1, false);
  if (g.graph == nullptr || g.log_probs == nullptr) return TRANSCRIBE_ERR_GGUF;
  if (transcribe_status st = sched_prepare(s, m, g.graph, t); st != TRANSCRIBE_OK) return st;
  ggml_backend_tensor_set(g.features, s->features.data(), 0, s->features.size() * sizeof(float));
  upload_prefix(g, hp, &params);
  const int32_t frames = t + kPrefixFrames;
  if (g.pe == nullptr) return log_error_status(TRANSCRIBE_ERR_GGUF, "sensevoice run: pe.in not found in graph");
  sinusoidal_position_table(s->pos_table, hp.d_input, frames);
  ggml_backend_tensor_set(g.pe, s->pos_table.data(), 0, s->pos_table.size() * sizeof(float));
  dump_tensor("frontend.in", g.features, "frontend.in");
  const int64_t t0 = now_us();
  if (const ggml_status cst = ggml_backend_sched_graph_compute(s->sched, g.graph); cst != GGML_STATUS_SUCCESS)
    return log_error_status(TRANSCRIBE_ERR_BACKEND, "sensevoice run: graph compute failed (%d)", static_cast<int>(cst));
  s->encoder_us = now_us() - t0;
  dump_taps(g);
  s->log_probs.resize(static_cast<size_t>(hp.vocab_size) * static_cast<size_t>(frames));
  ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
  return sensevoice_decode_result(s, m, &params, s->log_probs.data(), frames, hp.vocab_size, params.language, n);
}

transcribe_status sensevoice_run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n,
                                       int32_t count, const transcribe_run_params& params) {
  if (pcm == nullptr || n == nullptr || count <= 0 || !session_ready(session)) return TRANSCRIBE_ERR_INVALID_ARG;
  auto* s = static_cast<SenseVoiceSession*>(session);
  const auto* m = static_cast<const SenseVoiceModel*>(s->model);
  dump_init_from_env();
  return run_batch_of_features(
      s, pcm, n, count, params, s->n_threads,
      [&](int32_t i, std::vector<float>& feats) { return kaldi_fbank_lfr_compute(*m->frontend, pcm[i], n[i], feats); },
      [&](const BatchFeatures& b) -> std::optional<transcribe_status> {
        return encode_batch(s, m, b.features, b.frames, b.longest, n, b.frontend_us, params);
      });
}

}  // namespace sensevoice

const ArchOps kSenseVoiceArch{
    .name = sensevoice::kFamily,
    .load = sensevoice::sensevoice_load,
    .init_context = sensevoice::sensevoice_init_context,
    .run = sensevoice::sensevoice_run,
    .run_batch = sensevoice::sensevoice_run_batch,
};

}  // namespace transcribe
