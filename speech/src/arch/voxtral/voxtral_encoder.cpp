// voxtral's audio encoder: 30-second windows of log-mel frames through a whisper-style encoder and the
// projector that joins groups of encoder frames into decoder embeddings.
#include <cmath>
#include <cstring>

#include "attention.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"
#include "run_loops.h"
#include "voxtral.h"

namespace transcribe {
namespace voxtral {

namespace {

constexpr int kSiteEncoder = 2201;

ggml_tensor* ffn(ggml_context* ctx, ggml_tensor* h, const VoxtralEncoderBlockWeights& l) {
  h = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, l.fc1_w, h), l.fc1_b));
  return ggml_add(ctx, ggml_mul_mat(ctx, l.fc2_w, h), l.fc2_b);
}

// Convolutions, positions, blocks and the final norm: [M, F, B] -> [d, P, B]; `attend` builds each block's
// attention.
template <class Attend>
ggml_tensor* encoder_body(ggml_context* ctx, const VoxtralWeights& w, ggml_tensor* mel,
                          std::vector<ggml_tensor*>* blocks, Attend attend) {
  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, mel));  // [F, M, B]
  x = ggml_gelu_erf(ctx, ggml_add(ctx, conv1d_im2col(ctx, w.conv0_w, x, 1, 1, 1), w.conv0_b));
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                                   // [F, d, B]
  x = ggml_gelu_erf(ctx, ggml_add(ctx, conv1d_im2col(ctx, w.conv1_w, x, 2, 1, 1), w.conv1_b));  // [d, P, B]
  x = ggml_add(ctx, x, w.pos_emb);
  for (size_t i = 0; i < w.enc.size(); ++i) {
    const VoxtralEncoderBlockWeights& l = w.enc[i];
    x = ggml_add(ctx, x, attend(layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b), l));
    x = ggml_add(ctx, x, ffn(ctx, layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b), l));
    if (blocks != nullptr) blocks->push_back(audio_lm_encoder_block_tap(x, static_cast<int64_t>(i)));
  }
  return layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
}

ggml_tensor* projector(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHparams& hp, ggml_tensor* y,
                       int64_t b) {
  const int64_t groups = hp.max_source_positions / hp.downsample_factor;
  ggml_tensor* z = ggml_reshape_3d(ctx, ggml_cont(ctx, y), hp.proj_input_dim, groups, b);
  z = ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1, z));
  return ggml_mul_mat(ctx, w.proj2, z);
}

}  // namespace

VoxtralWindows voxtral_windows(const VoxtralHparams& hp, int64_t n_samples) {
  VoxtralWindows v;
  const int64_t rate = hp.fe.sample_rate;
  v.samples = hp.fe.n_samples > 0 ? static_cast<int32_t>(hp.fe.n_samples)
                                  : static_cast<int32_t>((hp.fe.chunk_length > 0 ? hp.fe.chunk_length : 30) * rate);
  v.frames = hp.fe.nb_max_frames > 0 ? static_cast<int32_t>(hp.fe.nb_max_frames)
                                     : (hp.fe.hop_length > 0 ? v.samples / hp.fe.hop_length : 0);
  v.tokens = voxtral_tokens_per_window(hp);
  v.count = v.samples > 0 ? static_cast<int32_t>(std::max<int64_t>(1, (n_samples + v.samples - 1) / v.samples)) : 0;
  v.audio = v.count * v.tokens;
  return v;
}

VoxtralEncoderGraph voxtral_build_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHparams& hp,
                                                int32_t frames, bool flash) {
  if (ctx == nullptr || frames <= 0 || frames % 2 != 0) {
    log_printf(kLogError, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", frames);
    return {};
  }
  if (frames / 2 != hp.max_source_positions) {
    log_printf(kLogError, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
               frames / 2, hp.max_source_positions, 2 * hp.max_source_positions);
    return {};
  }
  VoxtralEncoderGraph g;
  g.mel_in = tensor_set_name(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, frames), "enc.mel.in");
  ggml_set_input(g.mel_in);
  g.enc_out = encoder_body(ctx, w, g.mel_in, &g.blocks, [&](ggml_tensor* h, const VoxtralEncoderBlockWeights& l) {
    return whisper_build_encoder_attention(ctx, h, {l.q_w, l.q_b, l.k_w, l.v_w, l.v_b, l.out_w, l.out_b},
                                           hp.enc_n_heads, hp.enc_d_model, flash);
  });
  tensor_set_name(g.enc_out, "enc.out");
  dump_mark_output(g.enc_out);
  g.out = tensor_set_name(ggml_reshape_2d(ctx, projector(ctx, w, hp, g.enc_out, 1), hp.hidden_size,
                                          hp.max_source_positions / hp.downsample_factor),
                          "proj.out");
  dump_mark_output(g.out);
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 8192, "voxtral encoder", {g.out, g.enc_out});
  if (g.graph == nullptr) return {};
  for (ggml_tensor* t : g.blocks) ggml_build_forward_expand(g.graph, t);
  return g;
}

ggml_tensor* voxtral_batched_encoder_attention(ggml_context* ctx, ggml_tensor* x, const VoxtralEncoderBlockWeights& l,
                                               int32_t n_heads, int32_t d_model) {
  const int64_t hd = d_model / n_heads, t = x->ne[1], b = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  auto heads = [&](ggml_tensor* p, ggml_type type) {
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, p, hd, n_heads, t, b), 0, 2, 1, 3));
    return type == GGML_TYPE_F32 ? p : ggml_cast(ctx, p, type);
  };
  ggml_tensor* q = heads(ggml_add(ctx, ggml_mul_mat(ctx, l.q_w, x), l.q_b), GGML_TYPE_F32);
  // Flash attention's fast path reads F16 keys and values.
  ggml_tensor* k = heads(ggml_mul_mat(ctx, l.k_w, x), GGML_TYPE_F16);
  ggml_tensor* v = heads(ggml_add(ctx, ggml_mul_mat(ctx, l.v_w, x), l.v_b), GGML_TYPE_F16);
  ggml_tensor* o = ggml_reshape_3d(ctx, ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f), d_model, t, b);
  return ggml_add(ctx, ggml_mul_mat(ctx, l.out_w, o), l.out_b);
}

VoxtralEncoderGraph voxtral_build_batched_encoder_graph(ggml_context* ctx, const VoxtralWeights& w,
                                                        const VoxtralHparams& hp, int32_t frames, int32_t windows,
                                                        bool flash) {
  if (ctx == nullptr || frames <= 0 || frames % 2 != 0 || windows <= 0 || !flash) {
    log_printf(kLogError, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)", frames,
               windows, flash ? 1 : 0);
    return {};
  }
  if (frames / 2 != hp.max_source_positions) {
    log_printf(kLogError, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", frames / 2,
               hp.max_source_positions);
    return {};
  }
  VoxtralEncoderGraph g;
  g.mel_in =
      tensor_set_name(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, frames, windows), "enc.mel.in.batched");
  ggml_set_input(g.mel_in);
  ggml_tensor* y = encoder_body(ctx, w, g.mel_in, nullptr, [&](ggml_tensor* h, const VoxtralEncoderBlockWeights& l) {
    return voxtral_batched_encoder_attention(ctx, h, l, hp.enc_n_heads, hp.enc_d_model);
  });
  g.out = tensor_set_name(projector(ctx, w, hp, y, windows), "proj.out.batched");
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, 8192, "voxtral encoder(batched)", {g.out});
  if (g.graph == nullptr) return {};
  return g;
}

transcribe_status voxtral_graph_alloc(VoxtralSession* s, const VoxtralModel& m, ggml_cgraph* graph, const char* what,
                                      int site, int64_t extent) {
  return audio_lm_graph_alloc(s, m.weights.backends.backends, graph, kFamily, what, "voxtral run", site, extent);
}

transcribe_status voxtral_encode(VoxtralSession* s, const VoxtralModel& m, const float* pcm, int32_t n,
                                 VoxtralWindows& win) {
  const VoxtralHparams& hp = m.hp;
  win = voxtral_windows(hp, n);
  const int64_t t0 = now_us();
  int32_t mels = 0, frames = 0;
  {
    const int64_t length =
        audio_lm_padded_samples(hp.fe, n, int64_t{win.count} * win.samples, int64_t{win.count} * win.frames);
    std::vector<float> padded(static_cast<size_t>(length), 0.0f);
    std::memcpy(padded.data(), pcm, static_cast<size_t>(n) * sizeof(float));
    if (transcribe_status st = m.mel.compute(padded.data(), static_cast<int64_t>(padded.size()), s->mel, mels, frames,
                                             backend_thread_count(s->n_threads));
        st != TRANSCRIBE_OK)
      return log_error_status(st, "voxtral run: MelFrontend::compute failed (%s)", status_name(st));
  }
  s->frontend_us = now_us() - t0;
  if (mels != hp.num_mel_bins)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral run: mel bins %d != %d", mels, hp.num_mel_bins);
  if (static_cast<int64_t>(frames) < int64_t{win.count} * win.frames)
    return log_error_status(TRANSCRIBE_ERR_GGUF, "voxtral run: mel frames %d < %d*%d", frames, win.count, win.frames);
  if (dump_enabled()) {
    const int64_t shape[2] = {mels, frames};
    dump_host_f32("enc.mel.in", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2, "frontend.mel.norm");
  }
  const size_t H = static_cast<size_t>(hp.hidden_size);
  s->audio_embeddings.assign(H * win.audio, 0.0f);
  const int64_t t1 = now_us();
  std::vector<float> input(static_cast<size_t>(win.frames) * mels);
  for (int32_t i = 0; i < win.count; ++i) {
    if (session_poll_abort(s)) return TRANSCRIBE_ERR_ABORTED;
    if (session_compute_ctx_reset(s, 32) != TRANSCRIBE_OK)
      return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY, "voxtral run: ggml_init (encoder) failed — out of memory.");
    VoxtralEncoderGraph g = voxtral_build_encoder_graph(s->graph_ctx, m.w, hp, win.frames, s->encoder_flash);
    if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_ERR_GGUF;
    if (transcribe_status st = voxtral_graph_alloc(
            s, m, g.graph, "voxtral run: encoder graph allocation failed — out of memory.", kSiteEncoder, win.frames);
        st != TRANSCRIBE_OK)
      return st;
    for (int32_t j = 0; j < win.frames; ++j)
      for (int32_t k = 0; k < mels; ++k)
        input[static_cast<size_t>(j) * mels + k] =
            s->mel[static_cast<size_t>(k) * frames + static_cast<size_t>(i) * win.frames + j];
    ggml_backend_tensor_set(g.mel_in, input.data(), 0, input.size() * sizeof(float));
    if (ggml_status cs = ggml_backend_sched_graph_compute(s->sched, g.graph); cs != GGML_STATUS_SUCCESS)
      return log_error_status(TRANSCRIBE_ERR_BACKEND, "voxtral run: encoder compute failed (%d)", static_cast<int>(cs));
    if (i == 0 && dump_enabled()) {
      for (ggml_tensor* t : g.blocks) dump_tensor(ggml_get_name(t), t, "enc.block");
      dump_tensor("enc.out", g.enc_out, "enc");
      dump_tensor("proj.out", g.out, "proj");
    }
    ggml_backend_tensor_get(g.out, s->audio_embeddings.data() + H * win.tokens * i, 0, H * win.tokens * sizeof(float));
  }
  s->encoder_us = now_us() - t1;
  return TRANSCRIBE_OK;
}

}  // namespace voxtral
}  // namespace transcribe
