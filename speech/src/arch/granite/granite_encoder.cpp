// granite_speech's audio path: stacked mel frames, the conformer encoder with its mid-stack CTC bypass and captured
// layers, and the windowed Q-Former projector.
#include <algorithm>
#include <cmath>

#include "arch/granite/granite.h"
#include "arch/granite/granite_tensors.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "graph_tensors.h"

namespace transcribe {
namespace granite {

namespace {

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor* affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

}  // namespace

transcribe_status granite_compute_stacked_mel(const MelFrontend& fe, const float* samples, int32_t n, int32_t threads,
                                              std::vector<float>& out, int32_t& T) {
  return granite_stack_mel_pairs(fe, samples, n, threads, kFamily, out, T);
}

GraniteEncoderGraph build_granite_encoder_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHParams& hp,
                                                int32_t T) {
  GraniteEncoderGraph g;
  if (ctx == nullptr || T < 1) return g;
  const int32_t C = hp.context_size, D = hp.enc_hidden, L = hp.enc_n_layers;
  g.n_blocks = (T + C - 1) / C;
  const int32_t t_pad = g.n_blocks * C;
  g.last_valid = T - (t_pad - C);
  g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
  g.pos_rows = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
  g.last_block_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, C, 1, g.n_blocks), "enc.last_block_mask");
  if (T < t_pad) g.zero_pad = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, t_pad - T, 1), "enc.zero_pad");
  ggml_tensor* x = graph_tap(affine(ctx, g.mel_in, w.input_w, w.input_b), "enc.input_linear.out");
  g.input_linear_out = x;
  std::vector<ggml_tensor*> captured;
  char name[64];
  for (int32_t i = 0; i < L; ++i) {
    x = granite_conformer_block(ctx, x, w.blocks[static_cast<size_t>(i)], g.zero_pad, g.last_block_mask, g.pos_rows,
                                hp.enc_n_heads, hp.enc_head_dim, C, g.n_blocks, T, hp.conv_kernel_size,
                                hp.conv_expansion * D);
    if (x == nullptr) return GraniteEncoderGraph{};
    // Entries count layers from 1; the capture is the block's own output, before any bypass.
    if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), i + 1) != hp.cat_hidden_layers.end())
      captured.push_back(x);
    if (i + 1 == L / 2) {
      ggml_tensor* logits = affine(ctx, x, w.ctc_w, w.ctc_b);
      x = ggml_add(ctx, x, affine(ctx, ggml_soft_max(ctx, logits), w.bypass_w, w.bypass_b));
    }
    if (i == 0 || i == L / 2 || i == L - 1) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      graph_tap(x, name);
      if (i == 0) g.block0_out = x;
      if (i == L / 2) g.mid_out = x;
      if (i == L - 1) g.last_out = x;
    }
  }
  ggml_tensor* out = nullptr;
  for (ggml_tensor* c : captured) out = out == nullptr ? c : ggml_concat(ctx, out, c, 0);
  out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
  out = graph_tap(out, "enc.out");
  ggml_set_output(out);
  g.out = g.out_dump = out;
  g.graph = graph_of(ctx, kEncoderGraphNodes, "granite encoder",
                     {out, g.input_linear_out, g.block0_out, g.mid_out, g.last_out});
  return g;
}

ggml_tensor* qformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* enc, const QFormerBlockWeights& w,
                           int32_t n_heads, int32_t head_dim, float eps) {
  ggml_tensor* a = windowed_attn(ctx, affine(ctx, x, w.sa_q_w, w.sa_q_b), affine(ctx, x, w.sa_k_w, w.sa_k_b),
                                 affine(ctx, x, w.sa_v_w, w.sa_v_b), n_heads, head_dim);
  ggml_tensor* h = norm(ctx, ggml_add(ctx, affine(ctx, a, w.sa_out_w, w.sa_out_b), x), w.sa_norm_w, w.sa_norm_b, eps);
  ggml_tensor* c = windowed_attn(ctx, affine(ctx, h, w.ca_q_w, w.ca_q_b), affine(ctx, enc, w.ca_k_w, w.ca_k_b),
                                 affine(ctx, enc, w.ca_v_w, w.ca_v_b), n_heads, head_dim);
  ggml_tensor* h2 = norm(ctx, ggml_add(ctx, affine(ctx, c, w.ca_out_w, w.ca_out_b), h), w.ca_norm_w, w.ca_norm_b, eps);
  ggml_tensor* f = affine(ctx, ggml_gelu_erf(ctx, affine(ctx, h2, w.ffn_up_w, w.ffn_up_b)), w.ffn_down_w, w.ffn_down_b);
  return norm(ctx, ggml_add(ctx, f, h2), w.ffn_norm_w, w.ffn_norm_b, eps);
}

GraniteProjectorGraph build_granite_projector_graph(ggml_context* ctx, const GraniteWeights& w,
                                                    const GraniteHParams& hp, int32_t T) {
  GraniteProjectorGraph g;
  if (ctx == nullptr || T < 1) return g;
  const int32_t hp_ = hp.prj_hidden, E = hp.prj_encoder_hidden_size, W = hp.window_size;
  if (hp.prj_n_heads < 1 || hp_ % hp.prj_n_heads != 0) {
    log_printf(kLogError, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", hp_, hp.prj_n_heads);
    return g;
  }
  const int32_t head_dim = hp_ / hp.prj_n_heads;
  const int32_t nq = W / hp.downsample_rate;
  g.n_windows = (T + W - 1) / W;
  g.pad = g.n_windows * W - T;
  g.n_audio = nq * g.n_windows;
  g.enc_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T), "proj.enc_in");
  ggml_tensor* s = g.enc_in;
  if (g.pad > 0) {
    g.enc_pad = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, g.pad), "proj.enc_pad");
    s = ggml_concat(ctx, s, g.enc_pad, 1);
  }
  s = ggml_reshape_3d(ctx, ggml_cont(ctx, s), E, W, g.n_windows);
  ggml_tensor* q = ggml_cast(ctx, w.query, GGML_TYPE_F32);
  q = norm(ctx, ggml_reshape_3d(ctx, q, hp_, q->ne[1], 1), w.query_norm_w, w.query_norm_b, hp.prj_layer_norm_eps);
  q = ggml_repeat_4d(ctx, q, hp_, nq, g.n_windows, 1);
  for (const QFormerBlockWeights& layer : w.qformer)
    q = qformer_block(ctx, q, s, layer, hp.prj_n_heads, head_dim, hp.prj_layer_norm_eps);
  g.qformer_out = graph_tap(q, "proj.qformer.out");
  ggml_tensor* flat = ggml_reshape_2d(ctx, ggml_cont(ctx, q), hp_, g.n_audio);
  g.out = graph_tap(affine(ctx, flat, w.proj_w, w.proj_b), "proj.out");
  ggml_set_output(g.out);
  g.out_dump = g.out;
  g.graph = graph_of(ctx, kProjectorGraphNodes, "granite projector", {g.out, g.qformer_out});
  return g;
}

}  // namespace granite
}  // namespace transcribe
