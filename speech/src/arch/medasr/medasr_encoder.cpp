// medasr's encoder graph: dense / two valid stride-2 convolutions / dense subsampling, conformer blocks with
// NEOX rotary attention and weighted residuals, a bias-free final norm and the CTC projection.
#include <cmath>
#include <cstdio>

#include "attention.h"
#include "causal_lm.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"
#include "medasr.h"

namespace transcribe {
namespace medasr {

namespace {

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// A residual weight of exactly 1 adds no operation; anything else (NaN included) scales the term.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* x, float w) { return w == 1.0f ? x : ggml_scale(ctx, x, w); }

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* up, ggml_tensor* down) {
  return mul_mat_f32prec(ctx, down, ggml_silu(ctx, mul_mat_f32prec(ctx, up, x)));
}

ggml_tensor* rope_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const MedAsrBlockWeights& b,
                            const MedAsrHparams& hp, bool flash, ggml_tensor* mask) {
  const int64_t h = hp.hidden, nh = hp.n_heads, d = h / nh, t = x->ne[1], nb = x->ne[2];
  auto rotate = [&](ggml_tensor* y) {
    y = ggml_reshape_4d(ctx, y, d, nh, t, nb);
    y = ggml_rope_ext(ctx, y, positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                      hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
    return ggml_reshape_3d(ctx, y, h, t, nb);
  };
  ggml_tensor* q = heads_split(ctx, rotate(mul_mat_f32prec(ctx, b.attn_q, x)), d, nh);
  ggml_tensor* k = heads_split(ctx, rotate(mul_mat_f32prec(ctx, b.attn_k, x)), d, nh);
  ggml_tensor* v = heads_split(ctx, mul_mat_f32prec(ctx, b.attn_v, x), d, nh);
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  return mul_mat_f32prec(ctx, b.attn_o, attend_heads(ctx, q, k, v, scale, flash, mask));
}

ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const MedAsrBlockWeights& b, ggml_tensor* scale,
                         ggml_tensor* bias, const MedAsrHparams& hp, bool pw_direct, ggml_tensor* mask) {
  ConformerLayerWeights v;
  // The file keeps the kernels with their unit axes; the module wants plain matrices.
  v.conv_pointwise1.w = ggml_reshape_2d(ctx, b.conv_pointwise1, hp.hidden, 2 * static_cast<int64_t>(hp.hidden));
  v.conv_depthwise.w = ggml_reshape_2d(ctx, b.conv_depthwise, hp.conv_kernel, hp.hidden);
  v.conv_pointwise2.w = ggml_reshape_2d(ctx, b.conv_pointwise2, hp.hidden, hp.hidden);
  v.conv_bn_scale = scale;
  v.conv_bn_shift = bias;
  ConformerLayerContext c;
  c.d_model = hp.hidden;
  c.n_heads = hp.n_heads;
  c.conv_kernel = hp.conv_kernel;
  c.pw_as_matmul = pw_direct;
  c.dw_direct = true;
  c.conv_context_left = (hp.conv_kernel - 1) / 2;
  c.conv_context_right = hp.conv_kernel - 1 - (hp.conv_kernel - 1) / 2;
  c.conv_pad_mask = mask;
  return conformer_conv_module(ctx, x, v, c);
}

ggml_tensor* subsampling(ggml_context* ctx, const MedAsrWeights& w, ggml_tensor* mel, ggml_tensor** relu) {
  ggml_tensor* x = ggml_reshape_3d(ctx, mel, mel->ne[0], mel->ne[1], mel->ne[3]);
  x = relu[0] = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32prec(ctx, w.dense0_w, x), w.dense0_b));       // [H, T_mel, B]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                                         // [T_mel, H, B]
  x = relu[1] = ggml_relu(ctx, ggml_add(ctx, conv1d_im2col(ctx, w.conv0_w, x, 2, 0, 1), w.conv0_b));  // [H, T1, B]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                                         // [T1, H, B]
  x = relu[2] = ggml_relu(ctx, ggml_add(ctx, conv1d_im2col(ctx, w.conv1_w, x, 2, 0, 1), w.conv1_b));  // [C, T, B]
  ggml_tensor* dense1 = w.dense1_w;
  if (dense1->type != GGML_TYPE_F32 && dense1->type != GGML_TYPE_F16) dense1 = ggml_cast(ctx, dense1, GGML_TYPE_F32);
  return ggml_add(ctx, mul_mat_f32prec(ctx, dense1, x), w.dense1_b);
}

}  // namespace

ggml_tensor* medasr_conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions,
                                    const MedAsrBlockWeights& b, ggml_tensor* bn_scale, ggml_tensor* bn_bias,
                                    const MedAsrHparams& hp, bool pw_direct, bool flash, ggml_tensor* attn_mask,
                                    ggml_tensor* conv_mask, ggml_tensor** taps) {
  const float eps = hp.layer_norm_eps;
  auto ff_step = [&](ggml_tensor* y, ggml_tensor* n, ggml_tensor* up, ggml_tensor* down) {
    ggml_tensor* f = feed_forward(ctx, norm(ctx, y, n, eps), up, down);
    return ggml_add(ctx, weighted(ctx, y, hp.ff_residual_w0), weighted(ctx, f, hp.ff_residual_w1));
  };
  x = ff_step(x, b.norm_ff1, b.ff1_up, b.ff1_down);
  if (taps != nullptr) taps[0] = x;
  x = ggml_add(ctx, x, rope_attention(ctx, norm(ctx, x, b.norm_attn, eps), positions, b, hp, flash, attn_mask));
  if (taps != nullptr) taps[1] = x;
  ggml_tensor* c = conv_module(ctx, norm(ctx, x, b.norm_conv, eps), b, bn_scale, bn_bias, hp, pw_direct, conv_mask);
  x = ggml_add(ctx, weighted(ctx, x, hp.conv_residual_w0), weighted(ctx, c, hp.conv_residual_w1));
  if (taps != nullptr) taps[2] = x;
  x = ff_step(x, b.norm_ff2, b.ff2_up, b.ff2_down);
  if (taps != nullptr) taps[3] = x;
  return norm(ctx, x, b.norm_post, eps);
}

MedAsrEncoderGraph medasr_build_encoder(ggml_context* ctx, const MedAsrWeights& w, const MedAsrHparams& hp,
                                        int32_t n_mel_frames, const char* backend_name, int32_t batch, bool ragged) {
  MedAsrEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    log_printf(kLogError, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return g;
  }
  const int64_t nb = batch < 1 ? 1 : batch;
  // ggml cannot build a convolution longer than its input: such audio has no encoder frame.
  const int32_t t = medasr_encoder_frames(hp, n_mel_frames);
  if (t < 1) {
    log_printf(kLogError, "medasr encoder: %d mel frames give no encoder frame", n_mel_frames);
    return g;
  }
  g.mel = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, n_mel_frames, 1, nb), "mel.in");
  dump_mark_output(g.mel);
  g.subsampling = graph_tap(subsampling(ctx, w, g.mel, g.sub_relu), "enc.subsampling.out");
  for (ggml_tensor* r : g.sub_relu) dump_mark_output(r);
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "enc.positions");
  if (nb > 1 && ragged) {
    g.attn_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, 1, nb), "enc.attn_pad_mask");
    g.conv_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, nb, 1), "enc.conv_pad_mask");
  }
  char name[64];
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    ggml_tensor* s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.hidden);
    if (s == nullptr) return {};
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", l);
    g.bn_scale.push_back(graph_input(s, name));
    ggml_tensor* bias = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, hp.hidden);
    if (bias == nullptr) return {};
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", l);
    g.bn_bias.push_back(graph_input(bias, name));
  }
  bool flash = true, unused = true;
  causal_lm_flash_enabled(flash, unused);
  const bool pw_direct = conv_direct_pw_enabled(backend_name);
  ggml_tensor* x = g.subsampling;
  static const char* const kTapNames[4] = {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv",
                                           "enc.block.0.post_ff2"};
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    const auto u = static_cast<size_t>(l);
    x = medasr_conformer_block(ctx, x, g.positions, w.blocks[u], g.bn_scale[u], g.bn_bias[u], hp, pw_direct, flash,
                               g.attn_mask, g.conv_mask, l == 0 ? g.block0 : nullptr);
    if (l == 0) {
      for (int i = 0; i < 4; ++i) graph_tap(g.block0[i], kTapNames[i]);
    }
    std::snprintf(name, sizeof name, "enc.block.%d.out", l);
    g.block_out.push_back(graph_tap(x, name));
  }
  g.out_norm = graph_tap(norm(ctx, x, w.out_norm, hp.layer_norm_eps), "enc.out_norm.out");
  ggml_tensor* proj = ggml_reshape_2d(ctx, w.ctc_w, hp.hidden, hp.vocab_size);
  g.logits_raw = graph_tap(ggml_add(ctx, mul_mat_f32prec(ctx, proj, g.out_norm), w.ctc_b), "enc.ctc_logits.raw");
  g.logits_t = graph_tap(ggml_cont(ctx, ggml_permute(ctx, g.logits_raw, 1, 0, 2, 3)), "enc.ctc_logits");
  g.logits = g.logits_raw;
  ggml_set_output(g.logits_raw);
  ggml_set_output(g.logits_t);
  g.graph = graph_of(ctx, kGraphNodes, "medasr encoder", {g.logits_raw, g.logits_t});
  return g;
}

}  // namespace medasr
}  // namespace transcribe
