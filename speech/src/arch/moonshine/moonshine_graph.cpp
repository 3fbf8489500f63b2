// Moonshine's graphs: the encoder over raw samples, the cross-attention projection into the cache, the
// cached decoder pass, the fixed-width step graph, and their batched forms.
//
// Every attention here splits d_model into heads of hd values, rotates the first `rot` values of each
// query and key head (adjacent pairs), optionally zero-pads heads to hd_p so a flash kernel of a supported
// size applies, attends, and crops back to hd. Attention results are [hd_p, H, n_q, B] before the crop.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <type_traits>

#include "conformer.h"
#include "core.h"
#include "dump.h"
#include "moonshine.h"
#include "graph_tensors.h"

namespace transcribe {

ggml_tensor* gated_silu_ffn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                            ggml_tensor* fc2_w, ggml_tensor* fc2_b, int64_t f) {
  ggml_tensor* g = ggml_mul_mat(ctx, fc1_w, x);
  if (fc1_b != nullptr) g = ggml_add(ctx, g, fc1_b);
  ggml_tensor* value = ggml_cont(ctx, ggml_view_2d(ctx, g, f, g->ne[1], g->nb[1], 0));
  ggml_tensor* gate = ggml_cont(ctx, ggml_view_2d(ctx, g, f, g->ne[1], g->nb[1], static_cast<size_t>(f) * g->nb[0]));
  ggml_tensor* y = ggml_mul_mat(ctx, fc2_w, ggml_mul(ctx, value, ggml_silu(ctx, gate)));
  if (fc2_b != nullptr) y = ggml_add(ctx, y, fc2_b);
  return y;
}

namespace moonshine {

HeadGeometry head_geometry(const MoonshineHParams& hp, int32_t n_heads, int32_t d_model) {
  HeadGeometry g;
  g.n_heads = n_heads;
  g.d_model = d_model;
  g.hd = d_model / n_heads;
  g.hd_p = g.hd;
  const int32_t m = hp.pad_head_dim_to_multiple_of;
  if (m > 0) g.hd_p = (g.hd + m - 1) / m * m;
  const float r = static_cast<float>(g.hd) * hp.partial_rotary_factor;
  g.rot = static_cast<int32_t>(r) / 2 * 2;
  return g;
}

int32_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples) {
  if (hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
  const int64_t k0 = hp.conv_kernel_sizes[0], k1 = hp.conv_kernel_sizes[1], k2 = hp.conv_kernel_sizes[2];
  const int64_t s0 = hp.conv_strides[0], s1 = hp.conv_strides[1], s2 = hp.conv_strides[2];
  if (s0 <= 0 || s1 <= 0 || s2 <= 0 || n_samples < k0) return 0;
  const int64_t l1 = (n_samples - k0) / s0 + 1;
  if (l1 < k1) return 0;
  const int64_t l2 = (l1 - k1) / s1 + 1;
  if (l2 < k2) return 0;
  const int64_t t = (l2 - k2) / s2 + 1;
  return t > 0 && t <= INT32_MAX ? static_cast<int32_t>(t) : 0;
}

namespace {

constexpr float kNormEpsilon = 1e-5f;

ggml_tensor* norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w) {
  return ggml_mul(ctx, ggml_norm(ctx, x, kNormEpsilon), w);
}

// [hd, H, n] -> rotated in place of the first `rot` values of every head, positions per n.
ggml_tensor* rope(ggml_context* ctx, ggml_tensor* t, ggml_tensor* positions, const HeadGeometry& g,
                  const MoonshineHParams& hp) {
  if (g.rot <= 0) return t;
  return ggml_rope_ext(ctx, t, positions, nullptr, g.rot, GGML_ROPE_TYPE_NORMAL, 0, hp.rope_theta, 1.0f, 0.0f, 1.0f,
                       32.0f, 1.0f);
}

// Zero-pads the first dimension from hd to hd_p (the pad operation works on F32 only).
ggml_tensor* pad_heads(ggml_context* ctx, ggml_tensor* t, const HeadGeometry& g) {
  if (g.hd_p <= g.hd) return t;
  if (t->type != GGML_TYPE_F32) t = ggml_cast(ctx, t, GGML_TYPE_F32);
  if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
  return ggml_pad(ctx, t, g.hd_p - g.hd, 0, 0, 0);
}

// q [hd_p, n_q, H, B], k and v [hd_p, n_k, H, B] -> [hd_p, H, n_q, B].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const HeadGeometry& g, bool flash) {
  const float scale = 1.0f / std::sqrt(static_cast<float>(g.hd));
  if (flash) {
    // The CPU kernel's fast path reads F16 keys and values.
    if (k->type == GGML_TYPE_F32) k = ggml_cast(ctx, k, GGML_TYPE_F16);
    if (v->type == GGML_TYPE_F32) v = ggml_cast(ctx, v, GGML_TYPE_F16);
    return ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
  }
  ggml_tensor* kq = ggml_mul_mat(ctx, ggml_is_contiguous(k) ? k : ggml_cont(ctx, k), q);  // [n_k, n_q, H, B]
  kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_k, hd_p, H, B]
  ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);                        // [hd_p, n_q, H, B]
  return ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
}

// [hd_p, H, n, B] -> the out projection of [D, n*B].
ggml_tensor* merge(ggml_context* ctx, ggml_tensor* a, const HeadGeometry& g, ggml_tensor* o_w) {
  const int64_t n = a->ne[2] * a->ne[3];
  if (g.hd_p > g.hd) {
    a = ggml_cont(ctx, ggml_view_4d(ctx, a, g.hd, a->ne[1], a->ne[2], a->ne[3], a->nb[1], a->nb[2], a->nb[3], 0));
  } else if (!ggml_is_contiguous(a)) {
    a = ggml_cont(ctx, a);
  }
  return ggml_mul_mat(ctx, o_w, ggml_reshape_2d(ctx, a, g.d_model, n));
}

// [hd, H, n] -> [hd_p, n, H], contiguous.
ggml_tensor* heads_first(ggml_context* ctx, ggml_tensor* t, const HeadGeometry& g) {
  return pad_heads(ctx, ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3)), g);
}

// One layer of a flat cache as [hd, n, H] (row stride D, head stride hd) from element `first`.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const HeadGeometry& g, int64_t n, int64_t first) {
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, g.hd, n, g.n_heads, es * g.d_model, es * g.hd, es * static_cast<size_t>(first));
}

// The same for n sequences: [hd, n_k, H, n_seq] with sequence stride `seq_stride` elements.
ggml_tensor* cache_heads_batched(ggml_context* ctx, ggml_tensor* cache, const HeadGeometry& g, int64_t n_k,
                                 int64_t n_seq, int64_t seq_stride, int64_t first) {
  const size_t es = ggml_element_size(cache);
  return ggml_view_4d(ctx, cache, g.hd, n_k, g.n_heads, n_seq, es * g.d_model, es * g.hd,
                      es * static_cast<size_t>(seq_stride), es * static_cast<size_t>(first));
}

ggml_tensor* f16_of(ggml_context* ctx, ggml_tensor* mask) {
  return mask == nullptr || mask->type == GGML_TYPE_F16 ? mask : ggml_cast(ctx, mask, GGML_TYPE_F16);
}

HeadGeometry decoder_geometry(const MoonshineHParams& hp) { return head_geometry(hp, hp.dec_n_heads, hp.dec_d_model); }

// Self-attention over the cache for n new tokens at n_past.
ggml_tensor* self_attention_kv(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* h, const MoonshineKvCache& cache,
                               ggml_tensor* positions, ggml_tensor* mask, const MoonshineDecoderBlock& b,
                               const MoonshineHParams& hp, int32_t layer, int32_t n_past, int32_t n_kv, bool flash) {
  const HeadGeometry g = decoder_geometry(hp);
  const int64_t n = h->ne[1];
  ggml_tensor* q =
      rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_q_w, h), g.hd, g.n_heads, n), positions, g, hp);
  ggml_tensor* k =
      rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_k_w, h), g.hd, g.n_heads, n), positions, g, hp);
  ggml_tensor* v = ggml_mul_mat(ctx, b.self_v_w, h);
  const int64_t layer_first = static_cast<int64_t>(layer) * cache.n_ctx * g.d_model;
  const int64_t at = layer_first + static_cast<int64_t>(n_past) * g.d_model;
  const int64_t count = n * g.d_model;
  ggml_build_forward_expand(
      graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.self_k, count, ggml_element_size(cache.self_k) * at)));
  ggml_build_forward_expand(
      graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.self_v, count, ggml_element_size(cache.self_v) * at)));
  ggml_tensor* kc = pad_heads(ctx, ggml_cont(ctx, cache_heads(ctx, cache.self_k, g, n_kv, layer_first)), g);
  ggml_tensor* vc = pad_heads(ctx, ggml_cont(ctx, cache_heads(ctx, cache.self_v, g, n_kv, layer_first)), g);
  return merge(ctx, attend(ctx, heads_first(ctx, q, g), kc, vc, mask, g, flash), g, b.self_o_w);
}

// Self-attention of one token: its K and V go to row kv_idx of the layer, attention reads max_n_kv rows.
ggml_tensor* self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* h, const MoonshineKvCache& cache,
                                 ggml_tensor* positions, ggml_tensor* mask, ggml_tensor* kv_idx,
                                 const MoonshineDecoderBlock& b, const MoonshineHParams& hp, int32_t layer,
                                 int32_t max_n_kv, bool flash) {
  const HeadGeometry g = decoder_geometry(hp);
  ggml_tensor* q =
      rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_q_w, h), g.hd, g.n_heads, 1), positions, g, hp);
  ggml_tensor* k =
      rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_k_w, h), g.hd, g.n_heads, 1), positions, g, hp);
  ggml_tensor* v = ggml_mul_mat(ctx, b.self_v_w, h);
  const int64_t layer_first = static_cast<int64_t>(layer) * cache.n_ctx * g.d_model;
  auto rows = [&](ggml_tensor* t) {
    const size_t es = ggml_element_size(t);
    return ggml_view_2d(ctx, t, g.d_model, cache.n_ctx, es * g.d_model, es * static_cast<size_t>(layer_first));
  };
  ggml_build_forward_expand(
      graph, ggml_set_rows(ctx, rows(cache.self_k), ggml_reshape_2d(ctx, ggml_cont(ctx, k), g.d_model, 1), kv_idx));
  ggml_build_forward_expand(graph,
                            ggml_set_rows(ctx, rows(cache.self_v), ggml_reshape_2d(ctx, v, g.d_model, 1), kv_idx));
  ggml_tensor* kc = pad_heads(ctx, ggml_cont(ctx, cache_heads(ctx, cache.self_k, g, max_n_kv, layer_first)), g);
  ggml_tensor* vc = pad_heads(ctx, ggml_cont(ctx, cache_heads(ctx, cache.self_v, g, max_n_kv, layer_first)), g);
  return merge(ctx, attend(ctx, heads_first(ctx, q, g), kc, vc, mask, g, flash), g, b.self_o_w);
}

ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* h, const MoonshineKvCache& cache,
                             const MoonshineDecoderBlock& b, const MoonshineHParams& hp, int32_t layer, int32_t t_enc,
                             bool flash) {
  const HeadGeometry g = decoder_geometry(hp);
  const int64_t n = h->ne[1];
  ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_q_w, h), g.hd, g.n_heads, n);
  const int64_t first = static_cast<int64_t>(layer) * t_enc * g.d_model;
  ggml_tensor* kc = pad_heads(ctx, ggml_cont(ctx, cache_heads(ctx, cache.cross_k, g, t_enc, first)), g);
  ggml_tensor* vc = pad_heads(ctx, ggml_cont(ctx, cache_heads(ctx, cache.cross_v, g, t_enc, first)), g);
  return merge(ctx, attend(ctx, heads_first(ctx, q, g), kc, vc, nullptr, g, flash), g, b.cross_o_w);
}

// [hd, H, n] queries of n sequences -> [hd_p, 1, H, n].
ggml_tensor* batched_queries(ggml_context* ctx, ggml_tensor* q, const HeadGeometry& g) {
  return pad_heads(ctx, ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 3, 1)), g);
}

ggml_tensor* self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* h,
                                         const MoonshineKvCache& cache, ggml_tensor* positions, ggml_tensor* mask,
                                         ggml_tensor* kv_idx, const MoonshineDecoderBlock& b,
                                         const MoonshineHParams& hp, int32_t layer, int32_t width, int32_t n) {
  const HeadGeometry g = decoder_geometry(hp);
  ggml_tensor* q =
      rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_q_w, h), g.hd, g.n_heads, n), positions, g, hp);
  ggml_tensor* k =
      rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.self_k_w, h), g.hd, g.n_heads, n), positions, g, hp);
  ggml_tensor* v = ggml_mul_mat(ctx, b.self_v_w, h);
  const int64_t seq_stride = static_cast<int64_t>(cache.n_ctx) * g.d_model;
  const int64_t layer_first = static_cast<int64_t>(layer) * n * seq_stride;
  auto rows = [&](ggml_tensor* t) {
    const size_t es = ggml_element_size(t);
    return ggml_view_3d(ctx, t, g.d_model, cache.n_ctx, n, es * g.d_model, es * static_cast<size_t>(seq_stride),
                        es * static_cast<size_t>(layer_first));
  };
  ggml_build_forward_expand(
      graph, ggml_set_rows(ctx, rows(cache.self_k), ggml_reshape_3d(ctx, ggml_cont(ctx, k), g.d_model, 1, n), kv_idx));
  ggml_build_forward_expand(graph,
                            ggml_set_rows(ctx, rows(cache.self_v), ggml_reshape_3d(ctx, v, g.d_model, 1, n), kv_idx));
  ggml_tensor* kc = pad_heads(ctx, cache_heads_batched(ctx, cache.self_k, g, width, n, seq_stride, layer_first), g);
  ggml_tensor* vc = pad_heads(ctx, cache_heads_batched(ctx, cache.self_v, g, width, n, seq_stride, layer_first), g);
  return merge(ctx, attend(ctx, batched_queries(ctx, q, g), kc, vc, mask, g, true), g, b.self_o_w);
}

ggml_tensor* cross_attention_batched(ggml_context* ctx, ggml_tensor* h, const MoonshineKvCache& cache,
                                     ggml_tensor* mask, const MoonshineDecoderBlock& b, const MoonshineHParams& hp,
                                     int32_t layer, int32_t t_max, int32_t n) {
  const HeadGeometry g = decoder_geometry(hp);
  ggml_tensor* q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.cross_q_w, h), g.hd, g.n_heads, n);
  const int64_t seq_stride = static_cast<int64_t>(t_max) * g.d_model;
  const int64_t first = static_cast<int64_t>(layer) * n * seq_stride;
  ggml_tensor* kc =
      pad_heads(ctx, ggml_cont(ctx, cache_heads_batched(ctx, cache.cross_k, g, t_max, n, seq_stride, first)), g);
  ggml_tensor* vc =
      pad_heads(ctx, ggml_cont(ctx, cache_heads_batched(ctx, cache.cross_v, g, t_max, n, seq_stride, first)), g);
  return merge(ctx, attend(ctx, batched_queries(ctx, q, g), kc, vc, mask, g, true), g, b.cross_o_w);
}

// The decoder blocks in turn, each around the two attentions the caller builds for block `b` at layer `il`
// (cached, stepped or batched); `done`, where given, sees each block's output.
template <class Self, class Cross, class Done = std::nullptr_t>
ggml_tensor* decoder_blocks(ggml_context* ctx, ggml_tensor* x, const MoonshineWeights& w, const MoonshineHParams& hp,
                            Self self, Cross cross, Done done = nullptr) {
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const MoonshineDecoderBlock& b = w.dec[l];
    const auto il = static_cast<int32_t>(l);
    x = ggml_add(ctx, x, self(norm(ctx, x, b.norm_self_w), b, il));
    x = ggml_add(ctx, x, cross(norm(ctx, x, b.norm_cross_w), b, il));
    x = ggml_add(ctx, x,
                 gated_silu_ffn(ctx, norm(ctx, x, b.norm_ffn_w), b.fc1_w, b.fc1_b, b.fc2_w, b.fc2_b, hp.dec_ffn_dim));
    if constexpr (!std::is_same_v<Done, std::nullptr_t>) done(l, x);
  }
  return x;
}

// Cross keys and values of every layer into the cache, from `enc` [D, frames].
void project_cross(ggml_context* ctx, ggml_cgraph* graph, const MoonshineWeights& w, const MoonshineKvCache& cache,
                   ggml_tensor* enc, int64_t per_layer) {
  for (size_t l = 0; l < w.dec.size(); ++l) {
    const MoonshineDecoderBlock& b = w.dec[l];
    const int64_t at = static_cast<int64_t>(l) * per_layer;
    ggml_tensor* k = ggml_mul_mat(ctx, b.cross_k_w, enc);
    ggml_tensor* v = ggml_mul_mat(ctx, b.cross_v_w, enc);
    ggml_build_forward_expand(graph,
                              ggml_cpy(ctx, k,
                                       ggml_view_1d(ctx, cache.cross_k, per_layer,
                                                    ggml_element_size(cache.cross_k) * static_cast<size_t>(at))));
    ggml_build_forward_expand(graph,
                              ggml_cpy(ctx, v,
                                       ggml_view_1d(ctx, cache.cross_v, per_layer,
                                                    ggml_element_size(cache.cross_v) * static_cast<size_t>(at))));
  }
}

}  // namespace

ggml_tensor* moonshine_attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    ggml_tensor* mask, const HeadGeometry& g, bool flash) {
  return attend(ctx, heads_first(ctx, q, g), heads_first(ctx, k, g), heads_first(ctx, v, g), mask, g, flash);
}

ggml_tensor* moonshine_merge_heads(ggml_context* ctx, ggml_tensor* a, const HeadGeometry& g, ggml_tensor* o_w) {
  return merge(ctx, a, g, o_w);
}

ggml_tensor* moonshine_encoder_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions,
                                         const MoonshineEncoderBlock& b, const MoonshineHParams& hp, int32_t n_heads,
                                         int32_t d_model, bool flash) {
  HeadGeometry g = head_geometry(hp, n_heads, d_model);
  g.hd_p = head_geometry(hp, hp.enc_n_heads, hp.enc_d_model).hd_p;
  // The CPU's blocked matrix kernels and its tiled flash attention take head widths of whole 16-float vectors
  // only; other widths fall to one dot product per score, several times slower. Zero columns change no score,
  // and merge drops them.
  g.hd_p = (g.hd_p + 15) / 16 * 16;
  const int64_t t = x->ne[1];
  ggml_tensor* q = rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.q_w, x), g.hd, n_heads, t), positions, g, hp);
  ggml_tensor* k = rope(ctx, ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.k_w, x), g.hd, n_heads, t), positions, g, hp);
  ggml_tensor* v = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, b.v_w, x), g.hd, n_heads, t);
  q = heads_first(ctx, q, g);
  k = heads_first(ctx, k, g);
  v = heads_first(ctx, v, g);
  ggml_tensor* mask = nullptr;
  const int64_t t_p = (t + 15) / 16 * 16;
  if (!flash && t_p > t) {
    // The plain path's value product runs over the keys, where the blocked kernels take whole 16-float vectors
    // too: zero keys pad them to a multiple of 16, and a mask built in the graph hides those from the soft-max.
    k = ggml_pad(ctx, k, 0, static_cast<int>(t_p - t), 0, 0);
    v = ggml_pad(ctx, v, 0, static_cast<int>(t_p - t), 0, 0);
    ggml_tensor* column = ggml_arange(ctx, 0.0f, static_cast<float>(t_p), 1.0f);
    ggml_tensor* padding = ggml_step(ctx, ggml_scale_bias(ctx, column, 1.0f, 0.5f - static_cast<float>(t)));
    mask = ggml_repeat(ctx, ggml_reshape_2d(ctx, ggml_scale(ctx, padding, -1e30f), t_p, 1),
                       ggml_new_tensor_2d(ctx, GGML_TYPE_F32, t_p, t));
  }
  return merge(ctx, attend(ctx, q, k, v, mask, g, flash), g, b.o_w);
}

ggml_tensor* moonshine_encoder_ffn(ggml_context* ctx, ggml_tensor* x, const MoonshineEncoderBlock& b) {
  ggml_tensor* h = norm(ctx, x, b.norm_ffn_w);
  h = ggml_add(ctx,
               ggml_mul_mat(ctx, b.fc2_w, ggml_gelu_erf(ctx, ggml_add(ctx, ggml_mul_mat(ctx, b.fc1_w, h), b.fc1_b))),
               b.fc2_b);
  return ggml_add(ctx, x, h);
}

ggml_cgraph* moonshine_encoder_output(ggml_context* ctx, ggml_tensor* x, ggml_tensor* final_norm, const char* label,
                                      ggml_tensor*& out) {
  out = tensor_set_name(norm(ctx, x, final_norm), "enc.final");
  ggml_set_output(out);
  ggml_cgraph* graph = graph_new(ctx, 8192, label);
  if (graph != nullptr) ggml_build_forward_expand(graph, out);
  return graph;
}

MoonshineEncoderGraph moonshine_build_encoder_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                    const MoonshineHParams& hp, int32_t n_samples, bool flash) {
  MoonshineEncoderGraph g;
  if (ctx == nullptr || n_samples <= 0) {
    log_printf(kLogError, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx), n_samples);
    return g;
  }
  const int32_t t_enc = encoder_frames(hp, n_samples);
  if (t_enc <= 0) {
    log_printf(kLogError, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
    return MoonshineEncoderGraph{};
  }
  ggml_tensor* audio = graph_new_input(ctx, GGML_TYPE_F32, "enc.audio.in", n_samples);
  dump_mark_output(audio);
  ggml_tensor* pos = graph_new_input(ctx, GGML_TYPE_I32, "enc.pos_ids", t_enc);
  g.t_enc = t_enc;
  // The stem's convolution gives channels first ([C_out, L]); the next one reads time first.
  ggml_tensor* x = ggml_reshape_3d(ctx, audio, n_samples, 1, 1);
  x = ggml_tanh(ctx, conv1d_im2col(ctx, w.conv0_w, x, hp.conv_strides[0], 0, 1));
  x = ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]);
  g.conv1 = tensor_set_name(x, "enc.conv1.out");
  x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, 1), hp.groupnorm_num_groups,
                      hp.groupnorm_eps);
  x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), w.conv_norm_w), w.conv_norm_b);
  g.groupnorm = tensor_set_name(x, "enc.groupnorm.out");
  x = conv1d_im2col(ctx, w.conv1_w, ggml_cont(ctx, ggml_transpose(ctx, x)), hp.conv_strides[1], 0, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), w.conv1_b));
  g.conv2 = tensor_set_name(x, "enc.conv2.out");
  x = conv1d_im2col(ctx, w.conv2_w, ggml_cont(ctx, ggml_transpose(ctx, x)), hp.conv_strides[2], 0, 1);
  x = ggml_gelu_erf(ctx, ggml_add(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), w.conv2_b));
  g.conv3 = tensor_set_name(x, "enc.conv3.out");
  for (ggml_tensor* tap : {g.conv1, g.groupnorm, g.conv2, g.conv3}) dump_mark_output(tap);
  for (size_t i = 0; i < w.enc.size(); ++i) {
    const MoonshineEncoderBlock& b = w.enc[i];
    x = ggml_add(ctx, x,
                 moonshine_encoder_attention(ctx, norm(ctx, x, b.norm_attn_w), pos, b, hp, hp.enc_n_heads,
                                             hp.enc_d_model, flash));
    x = moonshine_encoder_ffn(ctx, x, b);
    ggml_format_name(x, "enc.block.%zu.out", i);
    dump_mark_output(x);
    g.blocks.push_back(x);
  }
  if (!moonshine_encoder_finish(ctx, x, w.enc_final_norm, "moonshine encoder", audio, g))
    return MoonshineEncoderGraph{};
  g.pos_ids = pos;
  return g;
}

MoonshineDecoderGraph moonshine_build_cross_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                     const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                     int32_t t_enc) {
  MoonshineDecoderGraph g;
  if (ctx == nullptr || t_enc <= 0) {
    log_printf(kLogError, "moonshine cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), t_enc);
    return g;
  }
  g.encoder_out = graph_new_input(ctx, GGML_TYPE_F32, "dec.encoder_out", hp.dec_d_model, t_enc);
  g.graph = graph_new(ctx, 4096, "moonshine cross_kv");
  if (g.graph == nullptr) return g;
  project_cross(ctx, g.graph, w, cache, g.encoder_out, static_cast<int64_t>(t_enc) * hp.dec_d_model);
  return g;
}

MoonshineDecoderGraph moonshine_build_decoder_kv_graph(ggml_context* ctx, const MoonshineWeights& w,
                                                       const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                       int32_t n_tokens, int32_t n_past, int32_t t_enc, bool argmax,
                                                       bool flash) {
  MoonshineDecoderGraph g;
  if (!kv_step_fits("moonshine decoder_kv", ctx, n_tokens, n_past, t_enc, cache.n_ctx)) return g;
  const int32_t n_kv = n_tokens + n_past;
  MoonshineDecoderGraph r;
  r.token_ids = graph_new_input(ctx, GGML_TYPE_I32, "dec.token_ids", n_tokens);
  r.pos_ids = graph_new_input(ctx, GGML_TYPE_I32, "dec.pos_ids", n_tokens);
  if (n_tokens > 1) r.causal_mask = graph_new_input(ctx, GGML_TYPE_F32, "dec.causal_mask", n_kv, n_tokens);
  ggml_tensor* mask = f16_of(ctx, r.causal_mask);
  r.token_emb = tensor_set_name(ggml_get_rows(ctx, w.token_embd, r.token_ids), "dec.token_emb");
  r.embed_sum = tensor_set_name(ggml_scale(ctx, r.token_emb, 1.0f), "dec.embed_sum");
  r.graph = graph_new(ctx, 8192, "moonshine decoder_kv");
  if (r.graph == nullptr) return g;
  ggml_tensor* x = decoder_blocks(
      ctx, r.embed_sum, w, hp,
      [&](ggml_tensor* h, const MoonshineDecoderBlock& b, int32_t il) {
        return self_attention_kv(ctx, r.graph, h, cache, r.pos_ids, mask, b, hp, il, n_past, n_kv, flash);
      },
      [&](ggml_tensor* h, const MoonshineDecoderBlock& b, int32_t il) {
        return cross_attention(ctx, h, cache, b, hp, il, t_enc, flash);
      },
      [&](size_t l, ggml_tensor* out) {
        ggml_format_name(out, "dec.block.%zu.out", l);
        r.blocks.push_back(out);
      });
  r.out_before_head = tensor_set_name(norm(ctx, x, w.dec_final_norm), "dec.out_before_head");
  r.logits_raw = tensor_set_name(ggml_mul_mat(ctx, w.lm_head != nullptr ? w.lm_head : w.token_embd, r.out_before_head),
                                 "dec.logits_raw");
  if (argmax) {
    ggml_set_output(r.logits_raw);
    r.output = r.logits_raw;
    ggml_tensor* last = r.logits_raw;
    if (n_tokens > 1)
      last =
          ggml_view_1d(ctx, r.logits_raw, r.logits_raw->ne[0], r.logits_raw->nb[1] * static_cast<size_t>(n_tokens - 1));
    r.argmax = graph_argmax_output(ctx, r.graph, last, "dec.argmax");
  } else {
    r.logits = tensor_set_name(ggml_log(ctx, ggml_soft_max(ctx, r.logits_raw)), "dec.logits");
    ggml_set_output(r.logits);
    ggml_build_forward_expand(r.graph, r.logits);
    r.output = r.logits;
  }
  if (n_past == 0) {
    for (ggml_tensor* t : {r.token_emb, r.embed_sum, r.out_before_head, r.logits_raw, r.logits}) dump_mark_output(t);
    for (ggml_tensor* t : r.blocks) dump_mark_output(t);
  } else {
    r.token_emb = r.embed_sum = r.out_before_head = nullptr;
    r.logits = argmax ? nullptr : r.logits;
    r.blocks.clear();
  }
  return r;
}

namespace {

// A step's greedy choice: the head over the final norm, its argmax the graph's output.
ggml_tensor* head_argmax(ggml_context* ctx, ggml_cgraph* graph, const MoonshineWeights& w, ggml_tensor* x) {
  ggml_tensor* logits =
      ggml_mul_mat(ctx, w.lm_head != nullptr ? w.lm_head : w.token_embd, norm(ctx, x, w.dec_final_norm));
  return graph_argmax_output(ctx, graph, logits, "step.argmax");
}

}  // namespace

MoonshineStepGraph moonshine_build_step_graph(ggml_context* ctx, const MoonshineWeights& w, const MoonshineHParams& hp,
                                              MoonshineKvCache& cache, int32_t max_n_kv, int32_t t_enc, bool flash) {
  MoonshineStepGraph g;
  g.width = max_n_kv;
  if (!kv_step_window_fits("moonshine step", ctx, max_n_kv, t_enc, cache.n_ctx)) return g;
  MoonshineStepGraph r;
  r.width = max_n_kv;
  kv_step_inputs(ctx, max_n_kv, r);
  r.graph = graph_new(ctx, 8192, "moonshine step");
  if (r.graph == nullptr) return g;
  ggml_tensor* x = decoder_blocks(
      ctx, ggml_get_rows(ctx, w.token_embd, r.token_id), w, hp,
      [&](ggml_tensor* h, const MoonshineDecoderBlock& b, int32_t il) {
        return self_attention_step(ctx, r.graph, h, cache, r.pos_id, r.mask, r.kv_idx, b, hp, il, max_n_kv, flash);
      },
      [&](ggml_tensor* h, const MoonshineDecoderBlock& b, int32_t il) {
        return cross_attention(ctx, h, cache, b, hp, il, t_enc, flash);
      });
  r.argmax = head_argmax(ctx, r.graph, w, x);
  return r;
}

MoonshineDecoderGraph moonshine_build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                             const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                             int32_t t_max, int32_t n) {
  MoonshineDecoderGraph g;
  if (ctx == nullptr || t_max <= 0 || n <= 0) return g;
  g.encoder_out = graph_new_input(ctx, GGML_TYPE_F32, "dec.encoder_out", hp.dec_d_model, t_max, n);
  g.graph = ggml_new_graph_custom(ctx, 8192, false);
  if (g.graph == nullptr) return MoonshineDecoderGraph{};
  ggml_tensor* enc = ggml_reshape_2d(ctx, g.encoder_out, hp.dec_d_model, static_cast<int64_t>(t_max) * n);
  project_cross(ctx, g.graph, w, cache, enc, static_cast<int64_t>(t_max) * n * hp.dec_d_model);
  return g;
}

MoonshineBatchedStepGraph moonshine_build_step_graph_batched(ggml_context* ctx, const MoonshineWeights& w,
                                                             const MoonshineHParams& hp, MoonshineKvCache& cache,
                                                             int32_t width, int32_t t_max, int32_t n, bool flash) {
  MoonshineBatchedStepGraph g;
  if (!kv_batched_step_fits("moonshine", ctx, width, t_max, n, flash)) return g;
  MoonshineBatchedStepGraph r;
  r.width = width;
  r.n = n;
  if (!kv_batched_step_open(ctx, width, t_max, n, r)) return g;
  ggml_tensor* x = decoder_blocks(
      ctx, ggml_get_rows(ctx, w.token_embd, r.token_ids), w, hp,
      [&](ggml_tensor* h, const MoonshineDecoderBlock& b, int32_t il) {
        return self_attention_step_batched(ctx, r.graph, h, cache, r.pos_ids, r.self_mask, r.kv_idx, b, hp, il, width,
                                           n);
      },
      [&](ggml_tensor* h, const MoonshineDecoderBlock& b, int32_t il) {
        return cross_attention_batched(ctx, h, cache, r.cross_mask, b, hp, il, t_max, n);
      });
  r.argmax = head_argmax(ctx, r.graph, w, x);
  return r;
}

}  // namespace moonshine
}  // namespace transcribe
