// The attention builders: one scheme (project, split into heads, attend, merge, project out) that differs
// only in where keys and values come from and how many queries there are.
#include "attention.h"

#include <cmath>

namespace transcribe {

namespace {

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b != nullptr ? ggml_add(ctx, x, b) : x;
}

ggml_tensor* project_out(ggml_context* ctx, ggml_tensor* merged, const AttentionWeights& w) {
  return add_bias(ctx, ggml_mul_mat(ctx, w.o_w, merged), w.o_b);
}

float head_scale(int32_t d_model, int32_t n_head) {
  const int32_t hd = d_model / n_head;
  return 1.0f / std::sqrt(static_cast<float>(hd));
}

// q [hd, n_q, H], k and v [hd, n_k, H] (views allowed) -> [d_model, n_q].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, float scale,
                    int32_t d_model, bool use_flash) {
  const int64_t n_q = q->ne[1];
  if (use_flash) {
    // Flash attention reads strided head views in place; copying them would cost a pass over the cache.
    // F32 keys and values go to the kernel as F16, the type its fast path reads.
    if (k->type == GGML_TYPE_F32) k = ggml_cast(ctx, k, GGML_TYPE_F16);
    if (v->type == GGML_TYPE_F32) v = ggml_cast(ctx, v, GGML_TYPE_F16);
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    return ggml_reshape_2d(ctx, out, d_model, n_q);
  }
  ggml_tensor* kq = ggml_mul_mat(ctx, ggml_is_contiguous(k) ? k : ggml_cont(ctx, k), q);  // [n_k, n_q, H]
  kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_k, hd, H]
  ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);                        // [hd, n_q, H]
  ggml_tensor* merged = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
  return ggml_reshape_2d(ctx, merged, d_model, n_q);
}

// [d_model, n] -> [hd, n, H] (a permuted view).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int32_t n_head, int32_t d_model) {
  const int32_t hd = d_model / n_head;
  return ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, n_head, t->ne[1]), 0, 2, 1, 3);
}

// A head-strided view [hd, n, H] of one layer (one sequence) of a flat cache tensor.
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int32_t n_head, int32_t d_model, int64_t n,
                        int64_t first_element) {
  const int32_t hd = d_model / n_head;
  const size_t es = ggml_element_size(cache);
  return ggml_view_3d(ctx, cache, hd, n, n_head, es * d_model, es * hd, es * static_cast<size_t>(first_element));
}

ggml_tensor* queries(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w) {
  return add_bias(ctx, ggml_mul_mat(ctx, w.q_w, x), w.q_b);
}

ggml_tensor* keys(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w) {
  return add_bias(ctx, ggml_mul_mat(ctx, w.k_w, x), w.k_b);
}

// Queries from x (or the projected queries q_proj) against n rows of one layer of a cache, then the output
// projection.
ggml_tensor* attend_cached(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w, ggml_tensor* k_cache,
                           ggml_tensor* v_cache, int32_t n_head, int32_t d_model, int64_t n, int64_t first,
                           ggml_tensor* mask, bool use_flash, ggml_tensor* q_proj = nullptr) {
  ggml_tensor* q = split_heads(ctx, q_proj != nullptr ? q_proj : queries(ctx, x, w), n_head, d_model);
  ggml_tensor* k = cache_view(ctx, k_cache, n_head, d_model, n, first);
  ggml_tensor* v = cache_view(ctx, v_cache, n_head, d_model, n, first);
  // One query's heads already lie one after another: no copy, and no barrier after one.
  if (use_flash && !ggml_is_contiguous(q)) q = ggml_cont(ctx, q);
  return project_out(ctx, attend(ctx, q, k, v, mask, head_scale(d_model, n_head), d_model, use_flash), w);
}

}  // namespace

ggml_tensor* whisper_build_attention_full(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* mask,
                                          const AttentionWeights& w, int32_t n_head, int32_t d_model, bool use_flash) {
  if (src == nullptr) src = x;
  ggml_tensor* q = ggml_cont(ctx, split_heads(ctx, queries(ctx, x, w), n_head, d_model));
  ggml_tensor* k = split_heads(ctx, keys(ctx, src, w), n_head, d_model);
  ggml_tensor* v = split_heads(ctx, add_bias(ctx, ggml_mul_mat(ctx, w.v_w, src), w.v_b), n_head, d_model);
  return project_out(ctx, attend(ctx, q, k, v, mask, head_scale(d_model, n_head), d_model, use_flash), w);
}

ggml_tensor* whisper_build_encoder_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w,
                                             int32_t n_head, int32_t d_model, bool use_flash) {
  return whisper_build_attention_full(ctx, x, nullptr, nullptr, w, n_head, d_model, use_flash);
}

ggml_tensor* whisper_build_self_attention_kv(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                             const AttentionCache& cache, ggml_tensor* mask, const AttentionWeights& w,
                                             int32_t n_head, int32_t d_model, int32_t layer, int32_t n_past,
                                             int32_t n_tokens, int32_t n_kv, bool use_flash) {
  ggml_tensor* k_new = keys(ctx, x, w);
  ggml_tensor* v_new = add_bias(ctx, ggml_mul_mat(ctx, w.v_w, x), w.v_b);
  const int64_t layer_first = static_cast<int64_t>(d_model) * cache.n_ctx * layer;
  const int64_t at = layer_first + static_cast<int64_t>(d_model) * n_past;
  const int64_t count = static_cast<int64_t>(n_tokens) * d_model;
  ggml_tensor* k_dst = ggml_view_1d(ctx, cache.self_k, count, ggml_element_size(cache.self_k) * at);
  ggml_build_forward_expand(graph, ggml_cpy(ctx, k_new, k_dst));
  if (!cache.self_v_transposed) {
    ggml_tensor* v_dst = ggml_view_1d(ctx, cache.self_v, count, ggml_element_size(cache.self_v) * at);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, v_new, v_dst));
    return attend_cached(ctx, x, w, cache.self_k, cache.self_v, n_head, d_model, n_kv, layer_first, mask, use_flash);
  }
  // The new values go in as columns of the transposed layer, so the second product below reads every head's
  // values as contiguous rows of n_kv; the flash kernel's walk row by row costs more than both products for
  // the few queries of a pass.
  const size_t es = ggml_element_size(cache.self_v);
  const auto row = static_cast<size_t>(cache.n_ctx);
  ggml_tensor* v_dst =
      ggml_view_2d(ctx, cache.self_v, n_tokens, d_model, es * row, es * static_cast<size_t>(layer_first + n_past));
  ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_transpose(ctx, v_new), v_dst));
  const int32_t hd = d_model / n_head;
  ggml_tensor* q = split_heads(ctx, queries(ctx, x, w), n_head, d_model);              // [hd, n_q, H]
  ggml_tensor* k = cache_view(ctx, cache.self_k, n_head, d_model, n_kv, layer_first);  // [hd, n_kv, H]
  ggml_tensor* kq = ggml_soft_max_ext(ctx, ggml_mul_mat(ctx, k, q), mask, head_scale(d_model, n_head), 0.0f);
  ggml_tensor* vt = ggml_view_3d(ctx, cache.self_v, n_kv, hd, n_head, es * row, es * row * hd,
                                 es * static_cast<size_t>(layer_first));  // [n_kv, hd, H]
  ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);                           // [hd, n_q, H]
  ggml_tensor* merged = n_tokens == 1 ? kqv : ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
  return project_out(ctx, ggml_reshape_2d(ctx, merged, d_model, n_tokens), w);
}

ggml_tensor* whisper_build_self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                               const AttentionCache& cache, ggml_tensor* mask, ggml_tensor* kv_idx,
                                               const AttentionWeights& w, int32_t n_head, int32_t d_model,
                                               int32_t layer, int32_t n_kv, bool use_flash) {
  const int64_t layer_first = static_cast<int64_t>(d_model) * cache.n_ctx * layer;
  auto layer_rows = [&](ggml_tensor* t) {
    return ggml_view_2d(ctx, t, d_model, cache.n_ctx, ggml_element_size(t) * d_model,
                        ggml_element_size(t) * static_cast<size_t>(layer_first));
  };
  ggml_tensor *q = nullptr, *k_new = nullptr, *v_new = nullptr;
  if (w.qkv_w != nullptr) {
    // One product and one bias for the three projections: each op ends in a barrier across the threads, and
    // a step's products are too small to hide it.
    ggml_tensor* qkv = add_bias(ctx, ggml_mul_mat(ctx, w.qkv_w, x), w.qkv_b);
    auto part = [&](int i) {
      return ggml_view_2d(ctx, qkv, d_model, 1, qkv->nb[1], ggml_element_size(qkv) * static_cast<size_t>(i) * d_model);
    };
    q = part(0), k_new = part(1), v_new = part(2);
  } else {
    k_new = ggml_reshape_2d(ctx, keys(ctx, x, w), d_model, 1);
    v_new = ggml_reshape_2d(ctx, add_bias(ctx, ggml_mul_mat(ctx, w.v_w, x), w.v_b), d_model, 1);
  }
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, layer_rows(cache.self_k), k_new, kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, layer_rows(cache.self_v), v_new, kv_idx));
  return attend_cached(ctx, x, w, cache.self_k, cache.self_v, n_head, d_model, n_kv, layer_first, mask, use_flash, q);
}

ggml_tensor* whisper_build_self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                                       const AttentionCache& cache, ggml_tensor* mask,
                                                       ggml_tensor* kv_idx, const AttentionWeights& w, int32_t n_head,
                                                       int32_t d_model, int32_t layer, int32_t n_kv, int32_t n_batch) {
  const int32_t hd = d_model / n_head;
  const int64_t layer_first = static_cast<int64_t>(d_model) * layer * n_batch * cache.n_ctx;
  auto layer_rows = [&](ggml_tensor* t) {
    const size_t es = ggml_element_size(t);
    return ggml_view_3d(ctx, t, d_model, cache.n_ctx, n_batch, es * d_model, es * d_model * cache.n_ctx,
                        es * static_cast<size_t>(layer_first));
  };
  ggml_tensor* k_new = ggml_reshape_3d(ctx, keys(ctx, x, w), d_model, 1, n_batch);
  ggml_tensor* v_new = ggml_reshape_3d(ctx, add_bias(ctx, ggml_mul_mat(ctx, w.v_w, x), w.v_b), d_model, 1, n_batch);
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, layer_rows(cache.self_k), k_new, kv_idx));
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, layer_rows(cache.self_v), v_new, kv_idx));
  ggml_tensor* q = ggml_reshape_3d(ctx, queries(ctx, x, w), hd, n_head, n_batch);
  q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 3, 1));  // [hd, 1, H, B]
  auto view4 = [&](ggml_tensor* t) {
    const size_t es = ggml_element_size(t);
    return ggml_view_4d(ctx, t, hd, n_kv, n_head, n_batch, es * d_model, es * hd, es * d_model * cache.n_ctx,
                        es * static_cast<size_t>(layer_first));
  };
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q, view4(cache.self_k), view4(cache.self_v), mask,
                                         head_scale(d_model, n_head), 0.0f, 0.0f);
  return project_out(ctx, ggml_reshape_2d(ctx, out, d_model, n_batch), w);
}

ggml_tensor* whisper_build_cross_attention_seq(ggml_context* ctx, ggml_tensor* x, const AttentionCache& cache,
                                               ggml_tensor* mask, const AttentionWeights& w, int32_t n_head,
                                               int32_t d_model, int32_t layer, int32_t t_enc, bool use_flash) {
  const int32_t t_v = cache.cross_cap > 0 ? cache.cross_cap : t_enc;
  const int64_t first = static_cast<int64_t>(d_model) * t_v * layer;
  if (!cache.cross_v_transposed)
    return attend_cached(ctx, x, w, cache.cross_k, cache.cross_v, n_head, d_model, t_v, first, mask, use_flash);
  // Plain attention on the cache as it lies: the keys' head views (strided rows, or contiguous when stored
  // head by head) are read in place, and the transposed values make the second product a contiguous one per
  // head.
  const int32_t hd = d_model / n_head;
  ggml_tensor* q = split_heads(ctx, queries(ctx, x, w), n_head, d_model);  // [hd, n_q, H]
  const size_t ek = ggml_element_size(cache.cross_k);
  ggml_tensor* k = cache.cross_k_by_head ? ggml_view_3d(ctx, cache.cross_k, hd, t_v, n_head, ek * hd, ek * hd * t_v,
                                                        ek * static_cast<size_t>(first))
                                         : cache_view(ctx, cache.cross_k, n_head, d_model, t_v, first);  // [hd, t_v, H]
  ggml_tensor* kq = nullptr;  // [t_v, n_q, H]
  if (cache.cross_k_by_head && q->ne[1] == 1) {
    // One query makes the scores one 64-element dot call per audio frame and head; with the query twice
    // the CPU's tiled product takes them, walking each head's contiguous keys in blocks. The copy's column
    // is dropped.
    ggml_tensor* kq2 = ggml_mul_mat(ctx, k, ggml_concat(ctx, q, q, 1));  // [t_v, 2, H]
    kq = ggml_cont(ctx, ggml_view_3d(ctx, kq2, t_v, 1, n_head, kq2->nb[1], kq2->nb[2], 0));
  } else {
    kq = ggml_mul_mat(ctx, k, q);
  }
  kq = ggml_soft_max_ext(ctx, kq, mask, head_scale(d_model, n_head), 0.0f);
  const size_t es = ggml_element_size(cache.cross_v);
  ggml_tensor* vt = ggml_view_3d(ctx, cache.cross_v, t_v, hd, n_head, es * t_v, es * t_v * hd,
                                 es * static_cast<size_t>(first));  // [t_v, hd, H]
  ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);                     // [hd, n_q, H]
  // One query's heads already lie one after another.
  ggml_tensor* merged = q->ne[1] == 1 ? kqv : ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
  return project_out(ctx, ggml_reshape_2d(ctx, merged, d_model, q->ne[1]), w);
}

ggml_tensor* whisper_build_cross_attention(ggml_context* ctx, ggml_tensor* x, const AttentionCache& cache,
                                           ggml_tensor* mask, const AttentionWeights& w, int32_t n_head,
                                           int32_t d_model, int32_t layer, int32_t t, int32_t n_batch) {
  const int32_t hd = d_model / n_head;
  ggml_tensor* q = ggml_reshape_3d(ctx, queries(ctx, x, w), hd, n_head, n_batch);
  q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 3, 1));
  const int64_t first = static_cast<int64_t>(d_model) * t * layer * n_batch;
  auto view4 = [&](ggml_tensor* c) {
    const size_t es = ggml_element_size(c);
    return ggml_view_4d(ctx, c, hd, t, n_head, n_batch, es * d_model, es * hd, es * d_model * t,
                        es * static_cast<size_t>(first));
  };
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q, view4(cache.cross_k), view4(cache.cross_v), mask,
                                         head_scale(d_model, n_head), 0.0f, 0.0f);
  return project_out(ctx, ggml_reshape_2d(ctx, out, d_model, n_batch), w);
}

ggml_tensor* heads_split(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t n_head) {
  ggml_tensor* r = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), hd, n_head, x->ne[1], x->ne[2]);
  return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

ggml_tensor* attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                          bool use_flash, ggml_tensor* mask) {
  const int64_t hd = q->ne[0], t = q->ne[1], h = q->ne[2], b = q->ne[3];
  ggml_tensor* o;
  if (use_flash && mask == nullptr) {
    // As in `attend`: the kernel's fast path reads F16 keys and values.
    if (k->type == GGML_TYPE_F32) k = ggml_cast(ctx, k, GGML_TYPE_F16);
    if (v->type == GGML_TYPE_F32) v = ggml_cast(ctx, v, GGML_TYPE_F16);
    o = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, H, T, B]
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
    if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T, hd, H, B]
    o = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));
  }
  return ggml_reshape_3d(ctx, o, hd * h, t, b);
}

}  // namespace transcribe
