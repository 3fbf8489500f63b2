// The conformer block the three granite families share: block-local self-attention with Shaw relative-position
// embeddings, a convolution module whose batch norm is folded at load, the host builders of the attention's
// auxiliary inputs, and the unmasked windowed attention of the Q-Former projectors. Everything appends nodes to a
// graph the caller is building; nothing here allocates backend memory, computes or keeps state.
//
//   std::vector<int32_t> rows = build_rel_pos_rows(C, P);     // -> the I32 input [2C - 1]
//   ggml_tensor* a = shaw_block_attn(ctx, x, zero_pad, mask, shaw_weights(block), heads, head_dim, C,
//                                    n_blocks, T, 1e-5f, pos_rows);  // [D, T, B] without the residual
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "names/granite_names.h"

namespace transcribe {

// A half-step feed-forward module of the block: norm, up [D -> F], down [F -> D].
struct GraniteFeedForward {
  ggml_tensor* norm_w = nullptr;  // [D]
  ggml_tensor* norm_b = nullptr;  // [D]
  ggml_tensor* up_w = nullptr;    // [D, F]
  ggml_tensor* up_b = nullptr;    // [F]
  ggml_tensor* down_w = nullptr;  // [F, D]
  ggml_tensor* down_b = nullptr;  // [D]
};

// One encoder layer, 34 slots; the comments give the shapes (innermost first) with D the width, F the
// feed-forward width, I the convolution width, K the depth-wise kernel and P the largest relative distance.
struct GraniteConformerBlockWeights {
  GraniteFeedForward ff1;              // before the attention
  ggml_tensor* attn_norm_w = nullptr;  // [D]
  ggml_tensor* attn_norm_b = nullptr;  // [D]
  ggml_tensor* q_w = nullptr;          // [D, H]
  ggml_tensor* kv_w = nullptr;         // [D, 2H]: keys, then values
  ggml_tensor* attn_out_w = nullptr;   // [H, D]
  ggml_tensor* attn_out_b = nullptr;   // [D]
  ggml_tensor* rel_pos_emb = nullptr;  // [head_dim, 2P + 1]
  ggml_tensor* conv_norm_w = nullptr;  // [D]
  ggml_tensor* conv_norm_b = nullptr;  // [D]
  ggml_tensor* pw1_w = nullptr;        // [1, D, 2I] (or a matrix [D, 2I])
  ggml_tensor* pw1_b = nullptr;        // [2I]
  ggml_tensor* dw_w = nullptr;         // [K, 1, I]
  ggml_tensor* bn_w = nullptr;         // [I]
  ggml_tensor* bn_b = nullptr;         // [I]
  ggml_tensor* bn_mean = nullptr;      // [I]
  ggml_tensor* bn_var = nullptr;       // [I]
  ggml_tensor* pw2_w = nullptr;        // [1, I, D] (or a matrix [I, D])
  ggml_tensor* pw2_b = nullptr;        // [D]
  ggml_tensor* bn_scale = nullptr;     // [I], folded at load
  ggml_tensor* bn_shift = nullptr;     // [I], folded at load
  GraniteFeedForward ff2;              // after the convolution
  ggml_tensor* post_norm_w = nullptr;  // [D]
  ggml_tensor* post_norm_b = nullptr;  // [D]
};

// The sizes the block's shapes follow: D the width, F the feed-forward width, A heads x head_dim, I the
// convolution width, K the depth-wise kernel and `pos_rows` the rows of the distance table (2P + 1).
struct GraniteBlockDims {
  int64_t d, f, a, i, head_dim, pos_rows, kernel;
};

// Binds every block of `blocks` in the record's slot order; false at the first tensor missing or of the wrong
// type or shape, logged by require_tensor under `family`.
bool granite_blocks_bind(ggml_context* weights, const GraniteBlockNames& names, const GraniteBlockDims& dims,
                         const char* family, std::vector<GraniteConformerBlockWeights>& blocks);

struct ShawAttentionWeights {
  ggml_tensor* norm_w = nullptr;
  ggml_tensor* norm_b = nullptr;
  ggml_tensor* q_w = nullptr;
  ggml_tensor* kv_w = nullptr;
  ggml_tensor* rel_pos_emb = nullptr;
  ggml_tensor* out_w = nullptr;
  ggml_tensor* out_b = nullptr;
};

ShawAttentionWeights shaw_weights(const GraniteConformerBlockWeights& b);

// The half step of module `ff` over x, with its residual (feed_forward_half_step).
ggml_tensor* granite_feed_forward(ggml_context* ctx, ggml_tensor* x, const GraniteFeedForward& ff);

// The most distance scores one group of attention blocks holds at once (8 MiB: a few blocks of 200 frames).
constexpr size_t kShawGroupBytes = size_t{8} << 20;

// x [D, T, B] -> the attention branch [D, T, B], or null (logged) when padding is needed and `zero_pad` is null.
// `mask` is F32 [C, C, 1, n_blocks * B] (or [C, C, 1, 1] for every block), `zero_pad` [D, n_blocks * C - T, B],
// `pos_rows` I32 [2C - 1]. The blocks' scores are formed in groups of at most `group_bytes` of distance scores
// (at least one block per group); the result does not depend on the grouping.
ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* mask,
                             const ShawAttentionWeights& w, int32_t n_heads, int32_t head_dim, int32_t C,
                             int32_t n_blocks, int32_t T, float eps, ggml_tensor* pos_rows,
                             size_t group_bytes = kShawGroupBytes);

// The convolution branch of granite's encoder: x [D, T] -> [D, T].
ggml_tensor* granite_conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerBlockWeights& w,
                                 ggml_tensor* bn_scale, ggml_tensor* bn_shift, int32_t K, int32_t I);

// The same arithmetic over a batch [D, L, B] with a depth-wise stride (the output has ceil(L / stride) frames) and
// an optional frame mask [1, L, B] applied after the gate.
ggml_tensor* granite_conv_module_strided(ggml_context* ctx, ggml_tensor* x, const GraniteConformerBlockWeights& w,
                                         int32_t K, int32_t I, int32_t stride, ggml_tensor* frame_mask);

// What a block holds after each of its steps, for the families that dump them.
struct GraniteBlockSteps {
  ggml_tensor *post_ff1 = nullptr, *post_attn = nullptr, *post_conv = nullptr, *post_ff2 = nullptr;
};

// One encoder block over x [D, T] (attention as shaw_block_attn takes it, the convolution of kernel K and width I
// with the block's folded batch norm): the first feed-forward half, the attention, the convolution, the second
// half and the block's own norm, each added to what came before. Null when the attention cannot be built.
ggml_tensor* granite_conformer_block(ggml_context* ctx, ggml_tensor* x, const GraniteConformerBlockWeights& b,
                                     ggml_tensor* zero_pad, ggml_tensor* mask, ggml_tensor* pos_rows, int32_t n_heads,
                                     int32_t head_dim, int32_t C, int32_t n_blocks, int32_t T, int32_t K, int32_t I,
                                     GraniteBlockSteps* steps = nullptr);

// pos_rows[k] = P + C - 1 - k for k in [0, 2C - 1).
std::vector<int32_t> build_rel_pos_rows(int32_t C, int32_t P);
// C x C zeros; for 0 < valid < C every row gets -infinity in the key columns valid ... C - 1.
std::vector<float> build_last_block_mask(int32_t C, int32_t valid);

// q [n_heads * head_dim, Lq, W], k and v [n_heads * head_dim, Lk, W] -> [n_heads * head_dim, Lq, W]; every window
// (third dimension) is its own attention problem.
ggml_tensor* windowed_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                           int32_t head_dim);

// The folded batch norms of a model: two F32 tensors of `channels` values per block in a context and CPU buffer
// of their own.
struct GraniteFoldedNorms {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;

  GraniteFoldedNorms() = default;
  GraniteFoldedNorms(const GraniteFoldedNorms&) = delete;
  GraniteFoldedNorms& operator=(const GraniteFoldedNorms&) = delete;
  ~GraniteFoldedNorms();
};

// scale = weight / sqrt(running_var + 1e-5), shift = bias - running_mean * scale, into every block's bn_scale and
// bn_shift; 7 after "<family>: BatchNorm-fusion context|buffer allocation failed — out of memory.".
transcribe_status granite_fold_batchnorm(std::vector<GraniteConformerBlockWeights>& blocks, int64_t channels,
                                         const BackendSet& backends, const char* family, GraniteFoldedNorms& out);

}  // namespace transcribe
