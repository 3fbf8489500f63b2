// granite_nar's graphs and host steps: stacked mel frames, the encoder with its mid-stack CTC feedback and BPE
// window pooling, the window tokens, the windowed query projector, the decoder slots, the one-pass decoder and the
// collapse of its predictions.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include "arch/granite/granite_tensors.h"
#include "arch/granite_nar/granite_nar.h"
#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "run_loops.h"
#include "graph_tensors.h"

namespace transcribe {
namespace granite_nar {

namespace {

ggml_tensor* affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, float eps) {
  return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor* rms(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Names the tensor and keeps it for the run's dumps (once per tensor).
ggml_tensor* tap(std::vector<std::pair<std::string, ggml_tensor*>>& dumps, ggml_tensor* t, const std::string& name) {
  ggml_set_name(t, name.c_str());
  dump_mark_output(t);
  for (const auto& d : dumps)
    if (d.second == t) return t;
  dumps.emplace_back(name, t);
  return t;
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// The block an entry of encoder.layer_indices captures, or -1 for none.
int32_t capture_block(int32_t entry, int32_t n_layers) {
  if (entry >= 1) return entry - 1 < n_layers ? entry - 1 : -1;
  if (entry == 0) return n_layers > 0 ? 0 : -1;
  return n_layers + entry >= 0 ? n_layers + entry : -1;
}

}  // namespace

transcribe_status granite_nar_compute_stacked_mel(const MelFrontend& fe, const float* samples, int32_t n,
                                                  int32_t threads, std::vector<float>& out, int32_t& T) {
  T = 0;
  if (samples == nullptr || n < 1) return TRANSCRIBE_ERR_INVALID_ARG;
  return granite_stack_mel_pairs(fe, samples, n, threads, kFamily, out, T);
}

void build_granite_nar_encoder_graph(GraniteNarEncoderGraph& g, ggml_context* ctx, const GraniteNarWeights& w,
                                     const GraniteNarHParams& hp, int32_t T) {
  g = GraniteNarEncoderGraph{};
  if (ctx == nullptr || T < 1) return;
  const int32_t C = hp.context_size, H = hp.enc_hidden, nL = hp.enc_n_layers;
  g.n_blocks = (T + C - 1) / C;
  g.last_valid = (T - 1) % C + 1;
  const int32_t t_pad = g.n_blocks * C;
  g.mel_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
  g.pos_rows = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1), "enc.pos_rows");
  g.last_block_mask = graph_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, C, 1, g.n_blocks), "enc.last_block_mask");
  if (T < t_pad) g.zero_pad = graph_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, t_pad - T, 1), "enc.zero_pad");
  auto& dumps = g.dumps;
  ggml_tensor* x = tap(dumps, affine(ctx, g.mel_in, w.input_w, w.input_b), "enc.input_linear.out");
  std::vector<ggml_tensor*> captures(hp.layer_indices.size(), nullptr);
  std::vector<int32_t> capture_at;
  for (int32_t entry : hp.layer_indices) capture_at.push_back(capture_block(entry, nL));
  ggml_tensor* blank = nullptr;
  char name[64];
  for (int32_t i = 0; i < nL; ++i) {
    GraniteBlockSteps steps;
    x = granite_conformer_block(ctx, x, w.blocks[static_cast<size_t>(i)], g.zero_pad, g.last_block_mask, g.pos_rows,
                                hp.enc_n_heads, hp.enc_head_dim, C, g.n_blocks, T, hp.conv_kernel_size,
                                hp.conv_expansion * H, &steps);
    if (x == nullptr) {
      g.graph = nullptr;
      return;
    }
    if (i == 0) {
      tap(dumps, steps.post_ff1, "enc.block.0.post_ff1");
      tap(dumps, steps.post_attn, "enc.block.0.post_attn");
      tap(dumps, steps.post_conv, "enc.block.0.post_conv");
      tap(dumps, steps.post_ff2, "enc.block.0.post_ff2");
      tap(dumps, x, "enc.block.0.out");
    }
    if (i == nL / 2 - 1 || i == nL - 1) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      tap(dumps, x, name);
    }
    // The character head's probabilities feed back into the stack half-way; its blank column weighs the BPE
    // windows at the end.
    if (i + 1 == nL / 2) {
      g.ctc_logits = tap(dumps, affine(ctx, x, w.ctc_w, w.ctc_b), "enc.ctc_logits");
      ggml_set_output(g.ctc_logits);
      ggml_tensor* p = ggml_soft_max(ctx, g.ctc_logits);
      blank = ggml_cont(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0));
      g.mid_blank_probs = ggml_reshape_1d(ctx, blank, T);
      ggml_set_name(g.mid_blank_probs, "enc.mid_blank_probs");
      ggml_set_output(g.mid_blank_probs);
      x = ggml_add(ctx, x, affine(ctx, p, w.bypass_w, w.bypass_b));
    }
    for (size_t c = 0; c < captures.size(); ++c)
      if (capture_at[c] == i) captures[c] = x;
    if (i == nL / 2) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      tap(dumps, x, name);
    }
  }
  const int32_t W = hp.bpe_pool_window;
  if (w.bpe_w != nullptr && blank != nullptr && W > 0) {
    const int32_t K = (T + W - 1) / W;
    g.n_windows = K;
    ggml_tensor* v = ggml_scale_bias(ctx, blank, -1.0f, 1.0f);  // [1, T]
    ggml_tensor* xs = x;
    if (K * W > T) {
      v = ggml_pad(ctx, v, 0, K * W - T, 0, 0);
      xs = ggml_pad(ctx, xs, 0, K * W - T, 0, 0);
    }
    v = ggml_reshape_2d(ctx, v, W, K);
    g.window_mass = ggml_sum_rows(ctx, v);  // [1, K]
    ggml_set_name(g.window_mass, "enc.bpe_window_mass");
    ggml_set_output(g.window_mass);
    ggml_tensor* weights = ggml_div(ctx, v, ggml_clamp(ctx, g.window_mass, kBlankMass, FLT_MAX));  // [W, K]
    weights = ggml_reshape_3d(ctx, weights, W, 1, K);
    // [W, H, K] x [W, 1, K] -> the mass-weighted mean of each window's frames, [H, 1, K].
    ggml_tensor* frames = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, xs, H, W, K), 1, 0, 2, 3));
    ggml_tensor* pooled = ggml_reshape_2d(ctx, ggml_mul_mat(ctx, frames, weights), H, K);
    ggml_set_name(pooled, "enc.bpe_pooled");
    for (int32_t from = 0; from < K; from += kArgmaxChunk) {
      const int32_t n = std::min(kArgmaxChunk, K - from);
      ggml_tensor* chunk = ggml_view_2d(ctx, pooled, H, n, pooled->nb[1], static_cast<size_t>(from) * pooled->nb[1]);
      ggml_tensor* ids = ggml_argmax(ctx, affine(ctx, chunk, w.bpe_w, w.bpe_b));
      ggml_set_output(ids);
      g.window_ids.push_back(ids);
    }
  }
  for (size_t c = 0; c < captures.size(); ++c) {
    if (captures[c] == nullptr) {
      log_printf(kLogError, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[c]);
      g.graph = nullptr;
      return;
    }
    g.cat_out = g.cat_out == nullptr ? captures[c] : ggml_concat(ctx, g.cat_out, captures[c], 0);
  }
  if (g.cat_out != nullptr) {
    if (captures.size() == 1) g.cat_out = ggml_cont(ctx, g.cat_out);
    ggml_set_name(g.cat_out, "enc.cat_out");
    ggml_set_output(g.cat_out);
  }
  g.graph = graph_new(ctx, kEncoderGraphNodes, "granite_nar encoder");
  if (g.graph == nullptr) return;
  for (ggml_tensor* t : {g.cat_out, g.ctc_logits, g.mid_blank_probs, g.window_mass})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  for (ggml_tensor* t : g.window_ids) ggml_build_forward_expand(g.graph, t);
  for (const auto& d : dumps) ggml_build_forward_expand(g.graph, d.second);
}

bool granite_nar_window_tokens(const std::vector<int32_t>& ids, const std::vector<float>& masses, int32_t blank_id,
                               std::vector<int32_t>& tokens) {
  tokens.clear();
  if (ids.size() != masses.size()) return false;
  int32_t prev = -1;
  for (size_t k = 0; k < ids.size(); ++k) {
    const int32_t c = masses[k] <= kBlankMass ? blank_id : ids[k];
    if (c != blank_id && c != prev) tokens.push_back(blank_id == 0 ? c - 1 : c);
    prev = c;
  }
  return true;
}

void build_granite_nar_projector_graph(GraniteNarProjectorGraph& g, ggml_context* ctx, const GraniteNarWeights& w,
                                       const GraniteNarHParams& hp, int32_t T) {
  g = GraniteNarProjectorGraph{};
  const int32_t Hp = hp.prj_hidden, nh = hp.prj_n_heads;
  if (nh < 1 || Hp % nh != 0) {
    log_printf(kLogError, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", Hp, nh);
    return;
  }
  if (ctx == nullptr || T < 1) return;
  const int32_t hd = Hp / nh, E = hp.prj_encoder_dim, L = hp.prj_num_encoder_layers, B = hp.block_size;
  const int32_t R = hp.downsample_rate, Q = B / R;
  const float eps = hp.prj_layernorm_eps;
  g.n_windows = (T + B - 1) / B;
  g.pad = g.n_windows * B - T;
  g.n_outputs = Q * g.n_windows;
  g.enc_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, static_cast<int64_t>(E) * L, T), "proj.enc_in");
  ggml_tensor* cat = nullptr;
  for (int32_t i = 0; i < L; ++i) {
    ggml_tensor* slice =
        ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, E, T, g.enc_in->nb[1], static_cast<size_t>(i) * E * sizeof(float)));
    slice = norm(ctx, slice, w.layer_norm_w[static_cast<size_t>(i)], w.layer_norm_b[static_cast<size_t>(i)], eps);
    cat = cat == nullptr ? slice : ggml_concat(ctx, cat, slice, 0);
  }
  ggml_tensor* h = ggml_gelu_erf(ctx, affine(ctx, cat, w.layer_proj_w, w.layer_proj_b));  // [Hp, T]
  if (g.pad > 0) {
    g.t_pad_zero = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hp, g.pad), "proj.t_pad_zero");
    h = ggml_concat(ctx, h, g.t_pad_zero, 1);
  }
  ggml_tensor* kv = ggml_reshape_3d(ctx, ggml_cont(ctx, h), Hp, B, g.n_windows);
  ggml_tensor* kvp = ggml_add(ctx, kv, as_f32(ctx, w.window_positions));
  // Each query starts as the mean of its R frames, before the window positions are added.
  ggml_tensor* groups = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, kv, Hp, R, Q, g.n_windows), 1, 0, 2, 3));
  ggml_tensor* q0 = ggml_reshape_3d(ctx, ggml_mean(ctx, groups), Hp, Q, g.n_windows);
  ggml_tensor* x = ggml_add(ctx, q0, as_f32(ctx, w.query));
  for (const GraniteNarProjectorBlock& b : w.projector) {
    ggml_tensor* q = affine(ctx, norm(ctx, x, b.norm_attn_w, b.norm_attn_b, eps), b.q_w, b.q_b);
    ggml_tensor* k = affine(ctx, kvp, b.k_w, b.k_b);
    ggml_tensor* v = affine(ctx, kvp, b.v_w, b.v_b);
    ggml_tensor* u = ggml_add(ctx, x, affine(ctx, windowed_attn(ctx, q, k, v, nh, hd), b.out_w, b.out_b));
    ggml_tensor* f = ggml_silu(ctx, affine(ctx, norm(ctx, u, b.norm_ffn_w, b.norm_ffn_b, eps), b.fc1_w, b.fc1_b));
    x = ggml_add(ctx, u, affine(ctx, f, b.fc2_w, b.fc2_b));
  }
  g.qformer_out = x;
  ggml_set_name(x, "proj.qformer.out");
  dump_mark_output(x);
  ggml_tensor* flat =
      ggml_reshape_2d(ctx, ggml_cont(ctx, norm(ctx, x, w.out_norm_w, w.out_norm_b, eps)), Hp, g.n_outputs);
  g.out = affine(ctx, flat, w.out_linear_w, w.out_linear_b);
  ggml_set_name(g.out, "proj.out");
  ggml_set_output(g.out);
  g.graph = graph_of(ctx, kProjectorGraphNodes, "granite_nar projector", {g.out, g.qformer_out});
  if (g.graph == nullptr) return;
}

void build_granite_nar_text_ids(const std::vector<int32_t>& tokens, int32_t fill, std::vector<int32_t>& ids) {
  const size_t n = std::max<size_t>(kMinTextSlots, 2 * tokens.size() + 1);
  ids.assign(n, fill);
  for (size_t i = 0; i < tokens.size(); ++i) ids[2 * i + 1] = tokens[i];
}

ggml_tensor* granite_nar_decoder_layer(ggml_context* ctx, ggml_tensor* x, const GraniteNarDecoderLayer& l,
                                       const GraniteNarHParams& hp, int32_t S, ggml_tensor* positions, bool use_flash) {
  const int64_t hd = hp.head_dim, nh = hp.dec_n_heads, nkv = hp.n_kv_heads;
  ggml_tensor* y = rms(ctx, x, l.norm_attn, hp.rms_norm_eps);
  auto rope = [&](ggml_tensor* t) {
    return ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX,
                         hp.max_position_embeddings, hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
  };
  ggml_tensor* q = rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.q, y), hd, nh, S));
  ggml_tensor* k = rope(ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.k, y), hd, nkv, S));
  ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, l.v, y), hd, nkv, S);
  ggml_tensor* qp = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, S, nh]
  ggml_tensor* kp = ggml_permute(ctx, k, 0, 2, 1, 3);  // [hd, S, nkv]
  ggml_tensor* vp = ggml_permute(ctx, v, 0, 2, 1, 3);
  ggml_tensor* attn = nullptr;
  if (use_flash) {
    ggml_tensor* kh = ggml_cast(ctx, kp, GGML_TYPE_F16);
    ggml_tensor* vh = ggml_cast(ctx, vp, GGML_TYPE_F16);
    attn = ggml_flash_attn_ext(ctx, qp, kh, vh, nullptr, hp.attention_multiplier, 0.0f, 0.0f);  // [hd, nh, S]
    ggml_flash_attn_ext_set_prec(attn, GGML_PREC_F32);
    attn = ggml_reshape_2d(ctx, attn, hd * nh, S);
  } else {
    // The products broadcast each key and value head over its n_heads / n_kv_heads query heads.
    ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, kp), qp);  // [S_k, S_q, nh]
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, hp.attention_multiplier, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [S, hd, nkv]
    ggml_tensor* o = ggml_mul_mat(ctx, vt, probs);                       // [hd, S_q, nh]
    attn = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), hd * nh, S);
  }
  x = ggml_add(ctx, x, ggml_scale(ctx, ggml_mul_mat(ctx, l.o, attn), hp.residual_multiplier));
  y = rms(ctx, x, l.norm_ffn, hp.rms_norm_eps);
  ggml_tensor* gated = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, l.gate, y)), ggml_mul_mat(ctx, l.up, y));
  return ggml_add(ctx, x, ggml_scale(ctx, ggml_mul_mat(ctx, l.down, gated), hp.residual_multiplier));
}

void build_granite_nar_decoder_graph(GraniteNarDecoderGraph& g, ggml_context* ctx, const GraniteNarWeights& w,
                                     const GraniteNarHParams& hp, int32_t n_audio, int32_t n_text, bool use_flash,
                                     bool dumping) {
  g = GraniteNarDecoderGraph{};
  if (ctx == nullptr || n_audio < 1 || n_text < 1) {
    log_printf(kLogError, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", n_audio, n_text);
    return;
  }
  const int32_t Hd = hp.hidden_size, S = n_audio + n_text;
  g.n_audio = n_audio;
  g.n_text = n_text;
  g.n_total = S;
  g.audio_in = graph_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hd, n_audio), "dec.audio_in");
  g.text_ids = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_text), "dec.text_ids");
  g.positions = graph_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, S), "dec.positions");
  g.graph = graph_new(ctx, kDecoderGraphNodes, "granite_nar decoder");
  if (g.graph == nullptr) return;
  ggml_tensor* emb = as_f32(ctx, ggml_get_rows(ctx, w.token_embd, g.text_ids));
  g.flat_embeds = ggml_concat(ctx, g.audio_in, emb, 1);
  ggml_set_name(g.flat_embeds, "dec.flat_embeds");
  dump_mark_output(g.flat_embeds);
  ggml_tensor* x = ggml_scale(ctx, g.flat_embeds, hp.embedding_multiplier);
  for (const GraniteNarDecoderLayer& l : w.decoder)
    x = granite_nar_decoder_layer(ctx, x, l, hp, S, g.positions, use_flash);
  x = rms(ctx, x, w.output_norm, hp.rms_norm_eps);
  ggml_tensor* t = ggml_cont(ctx, ggml_view_2d(ctx, x, Hd, n_text, x->nb[1], static_cast<size_t>(n_audio) * x->nb[1]));
  if (dumping) {
    ggml_tensor* logits = ggml_mul_mat(ctx, w.token_embd, t);
    if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f)
      logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
    g.text_logits = logits;
    ggml_set_name(logits, "dec.text_logits");
    ggml_set_output(logits);
    dump_mark_output(logits);
    ggml_build_forward_expand(g.graph, logits);
  } else {
    // A positive scale leaves each slot's arg-max where it is.
    for (int32_t from = 0; from < n_text; from += kArgmaxChunk) {
      const int32_t n = std::min(kArgmaxChunk, n_text - from);
      ggml_tensor* chunk = ggml_view_2d(ctx, t, Hd, n, t->nb[1], static_cast<size_t>(from) * t->nb[1]);
      ggml_tensor* ids = ggml_argmax(ctx, ggml_mul_mat(ctx, w.token_embd, chunk));
      ggml_set_output(ids);
      g.argmax_ids.push_back(ids);
      ggml_build_forward_expand(g.graph, ids);
    }
  }
  ggml_build_forward_expand(g.graph, g.flat_embeds);
}

void decode_granite_nar_logits(const float* logits, int32_t V, int32_t n, int32_t fill, std::vector<int32_t>& tokens) {
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < n && logits != nullptr; ++i)
    ids.push_back(argmax_f32(logits + static_cast<size_t>(i) * static_cast<size_t>(V), V));
  collapse_granite_nar_ids(ids, fill, tokens);
}

void collapse_granite_nar_ids(const std::vector<int32_t>& ids, int32_t fill, std::vector<int32_t>& tokens) {
  tokens.clear();
  int32_t prev = -1;
  for (int32_t id : ids) {
    if (id != fill && id != prev) tokens.push_back(id);
    prev = id;
  }
}

}  // namespace granite_nar
}  // namespace transcribe
