// GigaAM's encoder graph: two stride-2 convolutions, then conformer blocks with rotary self-attention and a
// layer-normed convolution module.
#include <cmath>
#include <cstring>

#include "attention.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "gigaam.h"
#include "graph_tensors.h"

namespace transcribe {
namespace gigaam {

namespace {

ConformerLayerWeights conv_view(ggml_context* ctx, const GigaamBlockWeights& b) {
  ConformerLayerWeights v;
  // The file keeps the kernels with their unit axes; the module wants plain matrices.
  v.conv_pointwise1 = {ggml_reshape_2d(ctx, b.pw1_w, b.pw1_w->ne[1], b.pw1_w->ne[2]), b.pw1_b};
  v.conv_depthwise = {ggml_reshape_2d(ctx, b.dw_w, b.dw_w->ne[0], b.dw_w->ne[2]), b.dw_b};
  v.conv_pointwise2 = {ggml_reshape_2d(ctx, b.pw2_w, b.pw2_w->ne[1], b.pw2_w->ne[2]), b.pw2_b};
  v.conv_layer_norm = {b.conv_ln_w, b.conv_ln_b};
  return v;
}

// One subsampling stage: time-major input [T, C, B] -> channel-major [D, T', B].
ggml_tensor* subsample(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int pad, ggml_tensor* mask) {
  ggml_tensor* y = conv1d_im2col(ctx, w, x, 2, pad, 1);
  y = ggml_relu(ctx, ggml_add(ctx, y, b));
  if (mask != nullptr) y = ggml_mul(ctx, y, ggml_reshape_3d(ctx, mask, 1, mask->ne[0], mask->ne[2]));
  return y;
}

}  // namespace

ggml_tensor* gigaam_rotary_self_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions,
                                          const GigaamBlockWeights& b, int32_t d, int32_t h, bool flash,
                                          ggml_tensor* mask) {
  const int64_t hd = d / h, t = x->ne[1], nb = x->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  // The rotation turns the normalised input, before the projections; the values see it unturned.
  ggml_tensor* xr = ggml_reshape_4d(ctx, ggml_cont(ctx, x), hd, h, t, nb);
  xr = ggml_rope_ext(ctx, xr, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, kRopeBase, 1.0f, 0.0f,
                     1.0f, 32.0f, 1.0f);
  xr = ggml_cont(ctx, ggml_reshape_3d(ctx, xr, d, t, nb));
  ggml_tensor* q = heads_split(ctx, linear(ctx, xr, {b.q_w, b.q_b}), hd, h);
  ggml_tensor* k = heads_split(ctx, linear(ctx, xr, {b.k_w, b.k_b}), hd, h);
  ggml_tensor* v = heads_split(ctx, linear(ctx, x, {b.v_w, b.v_b}), hd, h);
  ggml_tensor* o = attend_heads(ctx, q, k, v, scale, flash, mask);
  return linear(ctx, o, {b.out_w, b.out_b});
}

GigaamEncoderGraph gigaam_build_encoder_graph(ggml_context* ctx, const GigaamWeights& w, const GigaamHParams& hp,
                                              int32_t n_mel_frames, const char* backend_name, int32_t batch,
                                              bool padding) {
  GigaamEncoderGraph g;
  if (ctx == nullptr || n_mel_frames < 1) {
    log_printf(kLogError, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
               n_mel_frames);
    return {};
  }
  const int64_t nb = batch < 1 ? 1 : batch;
  const int64_t t1 = (n_mel_frames - 1) / 2 + 1;
  const int64_t t = (n_mel_frames - 1) / 4 + 1;
  const bool masks = padding && nb > 1;
  g.input = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, n_mel_frames, hp.num_mels, nb);
  if (g.input == nullptr) {
    log_printf(kLogError, "gigaam encoder: failed to allocate mel_in tensor");
    return {};
  }
  graph_input(g.input, "mel.in");
  if (masks) {
    g.mask_s1 = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t1, 1, nb), "enc.pre_encode.mask_s1");
    g.mask_s2 = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t, 1, nb), "enc.pre_encode.mask_s2");
  }
  const int pad = (hp.subs_kernel_size - 1) / 2;
  ggml_tensor* x = subsample(ctx, g.input, w.pre_conv0_w, w.pre_conv0_b, pad, g.mask_s1);  // [D, T1, B]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                              // [T1, D, B]
  x = subsample(ctx, x, w.pre_conv2_w, w.pre_conv2_b, pad, g.mask_s2);                     // [D, T, B]
  x = ggml_cont(ctx, x);
  ggml_set_name(x, "enc.subsample.out");
  dump_mark_output(x);
  g.subsample = x;
  if (hp.n_layers == 0) {
    g.output = x;
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, x);
    return g;
  }
  if (masks) {
    g.attn_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, 1, nb), "enc.attn_pad_mask");
    g.conv_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t, 1, nb, 1), "enc.conv_pad_mask");
  }
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t), "enc.positions");
  ConformerLayerContext lc;
  lc.d_model = hp.d_model;
  lc.n_heads = hp.n_heads;
  lc.conv_kernel = hp.conv_kernel;
  lc.pw_as_matmul = conv_direct_pw_enabled(backend_name);
  lc.dw_direct = true;
  lc.conv_norm_type = 1;
  lc.conv_pad_mask = g.conv_mask;
  const bool flash = backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
  g.mid_index = hp.n_layers / 2 - 1;
  g.last_index = hp.n_layers - 1;
  char name[64];
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    const GigaamBlockWeights& b = w.blocks[static_cast<size_t>(i)];
    ggml_tensor* r1 =
        feed_forward_half_step(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_l1_w, b.ff1_l1_b, b.ff1_l2_w, b.ff1_l2_b);
    ggml_tensor* a = layer_norm(ctx, r1, b.norm_attn_w, b.norm_attn_b);
    ggml_tensor* r2 = ggml_add(
        ctx, r1, gigaam_rotary_self_attention(ctx, a, g.positions, b, hp.d_model, hp.n_heads, flash, g.attn_mask));
    ggml_tensor* c = layer_norm(ctx, r2, b.norm_conv_w, b.norm_conv_b);
    ggml_tensor* r3 = ggml_add(ctx, r2, conformer_conv_module(ctx, c, conv_view(ctx, b), lc));
    if (i == 0) {
      g.block0_after_attn = ggml_set_name(r2, "enc.block.0.after_attn");
      g.block0_after_conv = ggml_set_name(r3, "enc.block.0.after_conv");
      dump_mark_output(r2);
      dump_mark_output(r3);
    }
    ggml_tensor* r4 =
        feed_forward_half_step(ctx, r3, b.norm_ff2_w, b.norm_ff2_b, b.ff2_l1_w, b.ff2_l1_b, b.ff2_l2_w, b.ff2_l2_b);
    x = layer_norm(ctx, r4, b.norm_out_w, b.norm_out_b);
    g.blocks.push_back(x);
    if (i == 0) {
      ggml_set_name(x, "enc.block.0.out");
      g.block0 = x;
      dump_mark_output(x);
    }
    if (i == g.mid_index || i == g.last_index) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      ggml_set_name(x, name);
      dump_mark_output(x);
      if (i == g.mid_index) g.block_mid = x;
      if (i == g.last_index) g.block_last = x;
    }
  }
  g.encoded = ggml_set_name(x, "rnnt.encoded");
  ggml_set_output(x);
  ggml_tensor* root = x;
  if (dump_enabled()) {
    g.enc_out = ggml_set_name(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out");
    dump_mark_output(g.enc_out);
    root = g.enc_out;
  }
  g.output = root;
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  ggml_build_forward_expand(g.graph, root);
  return g;
}

}  // namespace gigaam
}  // namespace transcribe
