// Multi-head attention sub-graphs of the encoder-decoder speech models. Each builder appends one
// attention block to a graph under construction and returns its output; none allocates or computes.
//
// Shapes are ggml's (innermost first): activations are [d_model, n]; head size hd = d_model / n_head;
// masks are additive F16 ([n_kv, n_q]). Every bias is optional (whisper's key projection has none). Cached keys and values are stored one row of d_model values per position, so a head is a
// strided view of the cache and nothing is copied per head. Cache layouts, in elements:
//   single self:   layer l, position p at (l*n_ctx + p)*d_model
//   single cross:  layer l, position t at (l*T_cap + t)*d_model
//   batched self:  layer l, sequence b, position p at ((l*n_batch + b)*n_ctx + p)*d_model
//   batched cross: layer l, sequence b, position t at ((l*n_batch + b)*T + t)*d_model
// Builders that write into a cache add the writes to `graph` before the reading nodes exist: ggml runs
// nodes in insertion order, so the rows are in place when the attention reads them.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe {

// The four flat cache tensors the builders read and write.
struct AttentionCache {
  ggml_tensor* self_k = nullptr;
  ggml_tensor* self_v = nullptr;
  ggml_tensor* cross_k = nullptr;
  ggml_tensor* cross_v = nullptr;
  int32_t n_ctx = 0;      // self positions per sequence
  int32_t n_batch = 1;    // sequences
  int32_t cross_cap = 0;  // cross positions per sequence (0: the caller's T_enc)
  // cross_v holds each layer transposed ([cross_cap, d_model]: one row per channel), so one query reads the
  // values with long contiguous dot products instead of the flash kernel's row-at-a-time walk.
  bool cross_v_transposed = false;
  // self_v likewise holds each layer transposed ([n_ctx, d_model]); only the per-pass builder
  // (whisper_build_self_attention_kv) reads and writes that layout.
  bool self_v_transposed = false;
  // cross_k holds each layer head by head ([hd, cross_cap, n_head]; only with cross_v_transposed), so a
  // head's keys are read as one contiguous run.
  bool cross_k_by_head = false;
};

struct AttentionWeights {
  ggml_tensor* q_w = nullptr;
  ggml_tensor* q_b = nullptr;
  ggml_tensor* k_w = nullptr;
  ggml_tensor* v_w = nullptr;
  ggml_tensor* v_b = nullptr;
  ggml_tensor* o_w = nullptr;
  ggml_tensor* o_b = nullptr;
  ggml_tensor* k_b = nullptr;  // last, so the whisper records (no key bias) list the others in order
  // Optional: q_w, k_w and v_w packed as one [d_model, 3 * d_model] matrix and their biases as one [3 * d_model]
  // (zeros for the keys), so a step projects its one token with one product.
  ggml_tensor* qkv_w = nullptr;
  ggml_tensor* qkv_b = nullptr;
};

ggml_tensor* whisper_build_encoder_attention(ggml_context* ctx, ggml_tensor* x, const AttentionWeights& w,
                                             int32_t n_head, int32_t d_model, bool use_flash);
// src NULL means x. mask may be NULL.
ggml_tensor* whisper_build_attention_full(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* mask,
                                          const AttentionWeights& w, int32_t n_head, int32_t d_model, bool use_flash);
ggml_tensor* whisper_build_self_attention_kv(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                             const AttentionCache& cache, ggml_tensor* mask, const AttentionWeights& w,
                                             int32_t n_head, int32_t d_model, int32_t layer, int32_t n_past,
                                             int32_t n_tokens, int32_t n_kv, bool use_flash);
ggml_tensor* whisper_build_self_attention_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                               const AttentionCache& cache, ggml_tensor* mask, ggml_tensor* kv_idx,
                                               const AttentionWeights& w, int32_t n_head, int32_t d_model,
                                               int32_t layer, int32_t n_kv, bool use_flash);
ggml_tensor* whisper_build_self_attention_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x,
                                                       const AttentionCache& cache, ggml_tensor* mask,
                                                       ggml_tensor* kv_idx, const AttentionWeights& w, int32_t n_head,
                                                       int32_t d_model, int32_t layer, int32_t n_kv, int32_t n_batch);
ggml_tensor* whisper_build_cross_attention_seq(ggml_context* ctx, ggml_tensor* x, const AttentionCache& cache,
                                               ggml_tensor* mask, const AttentionWeights& w, int32_t n_head,
                                               int32_t d_model, int32_t layer, int32_t t_enc, bool use_flash);
ggml_tensor* whisper_build_cross_attention(ggml_context* ctx, ggml_tensor* x, const AttentionCache& cache,
                                           ggml_tensor* mask, const AttentionWeights& w, int32_t n_head,
                                           int32_t d_model, int32_t layer, int32_t t, int32_t n_batch);

// Batched whole-sequence self-attention of the encoder families. x [d, T, B] -> heads [hd, T, H, B]
// (contiguous).
ggml_tensor* heads_split(ggml_context* ctx, ggml_tensor* x, int64_t hd, int64_t n_head);
// q, k, v [hd, T, H, B] -> [hd * H, T, B]. With flash and no mask by ggml's flash attention; otherwise the
// scores K·Q get the additive mask [T, 1, 1, B] (when given) before the soft-max scaled by `scale`.
ggml_tensor* attend_heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                          bool use_flash, ggml_tensor* mask);

}  // namespace transcribe
