// Conformer building blocks shared by every conformer encoder: the convolutional subsampling front,
// the block (two half-step feed-forwards around relative-position self-attention and a convolution
// module), and the small graph helpers they are made of. Each builder appends ggml operations to a graph
// under construction and returns the output node (NULL on a geometry error); nothing is computed here.
// Shapes are written innermost first, as ggml orders them: [d, T, B] is B sequences of T frames of width d.
//
// Usage, in a family's encoder graph:
//
//   // at load: bind each layer's tensors from the weight context (shape and type checked)
//   ConformerDims dims{d_model, d_ff, n_heads, conv_kernel};
//   for (int il = 0; il < n_layers; ++il)
//     if (!conformer_layer_bind(wctx, "enc.blocks", il, dims, {GGML_TYPE_F32, GGML_TYPE_F16}, "parakeet",
//                               layers[il])) return TRANSCRIBE_ERR_GGUF;
//   // the family fills what the file does not name: layers[il].conv_bn_scale / conv_bn_shift (folded
//   // batch norm) or conv_layer_norm
//
//   // per graph:
//   ggml_tensor* x = conformer_pre_encode(ctx, pre_w, mel /*[T, F, 1, B]*/, opts, "enc.pre_encode",
//                                         "parakeet", &masks);             // [d, T', B] or NULL
//   ConformerLayerContext lc;            // d_model, n_heads, conv_kernel, switches, masks, caches
//   lc.name_prefix = "enc.block";        // nodes become "enc.block.<il>.<stage>"
//   for (int il = 0; il < n_layers; ++il) {
//     lc.layer = il;
//     x = conformer_block(ctx, x, pos_emb /*[d, 2T'-1]*/, layers[il], lc, &tap);
//     if (x == nullptr) return TRANSCRIBE_ERR_BACKEND;                 // geometry error, already reported
//   }
//
// The position embedding runs from relative offset +(T-1) down to -(T-1) (2T-1 columns for square
// attention); with a limited attention context it may instead hold left + right + 1 columns.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe {

// A weight and its optional bias (an absent bias is skipped).
struct ConformerLinear {
  ggml_tensor* w = nullptr;
  ggml_tensor* b = nullptr;
};

// One block's weights. Matrices are stored [in, out] (ggml's ne0 = in).
struct ConformerLayerWeights {
  ConformerLinear norm_ff1;                // [d]
  ConformerLinear ff1_linear1;             // [d, d_ff], [d_ff]
  ConformerLinear ff1_linear2;             // [d_ff, d], [d]
  ConformerLinear norm_attn;               // [d]
  ConformerLinear attn_linear_q;           // [d, d], [d]
  ConformerLinear attn_linear_k;           // [d, d], [d]
  ConformerLinear attn_linear_v;           // [d, d], [d]
  ConformerLinear attn_linear_out;         // [d, d], [d]
  ggml_tensor* attn_linear_pos = nullptr;  // [d, d], no bias
  ggml_tensor* attn_pos_bias_u = nullptr;  // [d_head, heads]
  ggml_tensor* attn_pos_bias_v = nullptr;  // [d_head, heads]
  ConformerLinear norm_conv;               // [d]
  ConformerLinear conv_pointwise1;         // [d, 2d], [2d]
  ConformerLinear conv_depthwise;          // [K, d], [d]
  ConformerLinear conv_pointwise2;         // [d, d], [d]
  ggml_tensor* conv_bn_scale = nullptr;    // [d], the module's batch norm folded by the family loader
  ggml_tensor* conv_bn_shift = nullptr;    // [d]
  ConformerLinear conv_layer_norm;         // [d], used instead of the batch norm when conv_norm_type is 1
  ConformerLinear norm_ff2;                // [d]
  ConformerLinear ff2_linear1;             // [d, d_ff], [d_ff]
  ConformerLinear ff2_linear2;             // [d_ff, d], [d]
  ConformerLinear norm_out;                // [d]
};

struct ConformerDims {
  int64_t d_model = 0;
  int64_t d_ff = 0;
  int64_t n_heads = 0;
  int64_t conv_kernel = 0;
};

// Key/value cast types of flash attention.
constexpr int32_t kKvCastNone = 0;
constexpr int32_t kKvCastF16 = 1;
constexpr int32_t kKvCastAuto = 43;  // F16 unless attn.linear_k is F32

// Run-time switches and state of one block, filled by the family per block and per graph.
struct ConformerLayerContext {
  int32_t d_model = 0;
  int32_t n_heads = 0;
  int32_t conv_kernel = 0;

  // Attention.
  int32_t kv_cast_type = kKvCastNone;
  bool flash_attn = false;
  int32_t att_context_left = -1;  // negative: unlimited
  int32_t att_context_right = -1;
  int32_t att_style = 0;                  // 1: `att_mask` is added to the position scores
  int32_t chunk_size = 0;                 // C; 0 for whole-sequence attention
  int32_t window_left_pad = 0;            // chunked attention: key frames before each chunk
  int32_t window_width = 0;               // W: key frames per chunk window
  int32_t chunk_group = 0;                // chunked attention: chunks per pass (0: all in one pass)
  ggml_tensor* att_mask = nullptr;        // [T_kv, T_q, 1, B] (chunked: [W, C, 1, P*B]), additive
  ggml_tensor* att_score_bias = nullptr;  // extra additive score bias, broadcast like the mask
  // Limited context with flash attention: [T_kv, T_q, 1, 1] 0 for the keys of each query's context and
  // -infinity for the others (F32 or F16); null windows the keys instead.
  ggml_tensor* att_band = nullptr;
  ggml_tensor* pos_proj = nullptr;  // precomputed attn.linear_pos(pos_emb), [d, L_p] or per head [dh, L_p, H]
  // Without pos_proj: the block's projection is written into this [d, L_p] F32 tensor, for a caller that keeps
  // it, and read from there. Only where the product is a kernel of our own (each column summed on its own).
  ggml_tensor* pos_proj_keep = nullptr;
  // pos_emb rounded to F16 once for all layers, the input their position products take where those read F16
  // weights on the offline CPU graph (each would otherwise round the same table itself).
  ggml_tensor* pos_emb_half = nullptr;
  // Whole-sequence flash attention over one sequence: the position scores of all heads come from one
  // product while their F32 scores take at most this many bytes, else head by head.
  size_t pos_scores_all_heads_bytes = size_t{16} << 20;
  // Whole-sequence flash attention takes its queries in passes of at least this many frames (rounded up to
  // whole tiles of 64; 0: all in one pass): the F16 mask of position scores holds T_kv x T_q x heads values,
  // which a long clip's single pass would make the largest buffer of the graph (about 900 MB at 7500 frames
  // and the 0.6B shape). Each pass's mask is free again for the next; the values are the same.
  int32_t att_pass_rows = 0;

  // The graph runs on the CPU backend, which takes kernels of our own (ggml_map_custom*).
  bool cpu_kernels = false;

  // Convolution module.
  bool pw_as_matmul = false;       // pointwise convolutions as plain matrix products
  bool dw_direct = false;          // depthwise by ggml_conv_2d_dw_direct
  int32_t conv_context_left = -1;  // negative: symmetric (K-1)/2
  int32_t conv_context_right = -1;
  ggml_tensor* conv_pad_mask = nullptr;  // [T, 1, B]: 1 for real frames, 0 for padding
  int32_t conv_norm_type = 0;            // 1: conv_layer_norm; otherwise conv_bn_scale/shift
  // F16 pointwise kernels are widened to F32 inside the graph before their products: the values of F32
  // copies without the memory of keeping them beside the file's kernels. Only for a graph on the CPU
  // backend (the widening is a kernel of our own).
  bool pw_widen = false;
  // Q8_0 weights of the block's linear layers are widened to this type (F16 or F32) in compute memory before
  // their products; GGML_TYPE_COUNT multiplies them as they are. Only for a graph on the CPU backend.
  ggml_type q8_widen = GGML_TYPE_COUNT;
  // With `pw_widen`, the F16 point-wise kernels multiplied by the CPU kernel of our own (cpu_f16_product)
  // where it runs, instead of widened to F32 for ggml's F32 product: the same values from half the bytes.
  // Where it runs, each of the block's layer norms with its weight and bias is one kernel of our own too (the
  // same values as ggml's norm and the affine kernel, in one node instead of two).
  bool own_products = false;
  // A product of one frame that the graph's owner supplies (w, x, bias -> w x + bias, or NULL where it does not
  // apply): the block's linear layers and point-wise convolutions try it before ggml's product and bias add.
  ggml_tensor* (*frame_product)(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) = nullptr;

  // Streaming state (all optional). Update targets receive the new cache contents through a copy that
  // is added to `graph`.
  ggml_tensor* att_cache = nullptr;  // last L normalised inputs [d, L, B]
  ggml_tensor* att_cache_out = nullptr;
  ggml_tensor* conv_cache = nullptr;  // last left-context frames of the GLU output [d, left, B]
  ggml_tensor* conv_cache_out = nullptr;
  ggml_tensor* k_cache = nullptr;  // projected keys [d, L, B]
  ggml_tensor* k_cache_out = nullptr;
  ggml_tensor* v_cache = nullptr;  // projected values [d, L, B]
  ggml_tensor* v_cache_out = nullptr;
  // Keys and values of a stream kept in place, which take the place of the caches above: `kv_keys`
  // [d, kv_len + room] holds the cached keys in its first `kv_len` rows and takes the block's own keys after
  // them, `kv_values_t` [kv_len + room, d] likewise the values transposed (the layout the attention's product
  // reads). The newest `kv_len` of each are copied to the front of `kv_keys_next` and `kv_values_t_next` (the
  // other buffer of each pair) for the next chunk; the buffers read stay as they were.
  ggml_tensor* kv_keys = nullptr;
  ggml_tensor* kv_values_t = nullptr;
  ggml_tensor* kv_keys_next = nullptr;
  ggml_tensor* kv_values_t_next = nullptr;
  int32_t kv_len = 0;
  ggml_cgraph* graph = nullptr;

  // Node labels: "<name_prefix>.<layer>.<stage>"; no prefix names nothing.
  const char* name_prefix = nullptr;
  int32_t layer = 0;
};

// One block's tensors as the NeMo-style files store them (convolution kernels with their unit axes); a
// family may leave biases null, and the running statistics and the folded scale/shift for a layer norm.
struct ConformerBlockTensors {
  ggml_tensor* norm_ff1_w = nullptr;
  ggml_tensor* norm_ff1_b = nullptr;
  ggml_tensor* ff1_linear1_w = nullptr;
  ggml_tensor* ff1_linear1_b = nullptr;
  ggml_tensor* ff1_linear2_w = nullptr;
  ggml_tensor* ff1_linear2_b = nullptr;
  ggml_tensor* norm_attn_w = nullptr;
  ggml_tensor* norm_attn_b = nullptr;
  ggml_tensor* linear_q_w = nullptr;
  ggml_tensor* linear_q_b = nullptr;
  ggml_tensor* linear_k_w = nullptr;
  ggml_tensor* linear_k_b = nullptr;
  ggml_tensor* linear_v_w = nullptr;
  ggml_tensor* linear_v_b = nullptr;
  ggml_tensor* linear_out_w = nullptr;
  ggml_tensor* linear_out_b = nullptr;
  ggml_tensor* linear_pos_w = nullptr;
  ggml_tensor* pos_bias_u = nullptr;
  ggml_tensor* pos_bias_v = nullptr;
  ggml_tensor* norm_conv_w = nullptr;
  ggml_tensor* norm_conv_b = nullptr;
  ggml_tensor* pointwise1_w = nullptr;
  ggml_tensor* pointwise1_b = nullptr;
  ggml_tensor* depthwise_w = nullptr;
  ggml_tensor* depthwise_b = nullptr;
  ggml_tensor* pointwise2_w = nullptr;
  ggml_tensor* pointwise2_b = nullptr;
  ggml_tensor* bn_w = nullptr;
  ggml_tensor* bn_b = nullptr;
  ggml_tensor* bn_mean = nullptr;
  ggml_tensor* bn_var = nullptr;
  ggml_tensor* bn_scale = nullptr;
  ggml_tensor* bn_shift = nullptr;
  ggml_tensor* norm_ff2_w = nullptr;
  ggml_tensor* norm_ff2_b = nullptr;
  ggml_tensor* ff2_linear1_w = nullptr;
  ggml_tensor* ff2_linear1_b = nullptr;
  ggml_tensor* ff2_linear2_w = nullptr;
  ggml_tensor* ff2_linear2_b = nullptr;
  ggml_tensor* norm_out_w = nullptr;
  ggml_tensor* norm_out_b = nullptr;
};

// Symbolic extents of a block tensor, which each family resolves against its own sizes.
enum class ConformerExtent { One, D, Dff, D2, K, Dh, H };
// An extent against a block's sizes (Dh is 0 without heads).
int64_t conformer_extent(ConformerExtent x, const ConformerDims& d);
// The kinds of type a block tensor may have: F32, F32 or F16 (convolution kernels), or any matrix type (each
// loader names its list).
enum class ConformerTypes { F32, F32F16, Matrix };
// One block tensor: its record slot, its name after "<prefix>.<layer>." (names/conformer_names.h), its kind
// of type and its extents.
struct ConformerBlockRow {
  ggml_tensor* ConformerBlockTensors::*field;
  const char* suffix;
  ConformerTypes types;
  ConformerExtent ne[3];
  int rank;
  bool bias = false;             // a linear or convolution bias, which a file without biases leaves out
  bool batch_norm_stat = false;  // a running statistic, present when the convolution norm is batch norm
};
// Every tensor a block reads from the file, in the files' order.
extern const ConformerBlockRow kConformerBlockRows[39];

// The block in the record conformer_block takes: the kernels' unit axes dropped (graph-time reshapes), the
// folded batch norm in the scale and shift slots and the module's layer norm in the batch-norm slots.
ConformerLayerWeights conformer_block_view(ggml_context* ctx, const ConformerBlockTensors& b);

// Debug tap: called after each stage with "after_ff1", "after_attn", "after_conv", "after_ff2", "out".
struct ConformerTap {
  void (*fn)(void* user, const char* name, ggml_tensor* node) = nullptr;
  void* user = nullptr;
};

// The subsampling front (factor 8). conv.0 has 1 input channel and C outputs, conv.2 and conv.5 are
// depthwise, conv.3 and conv.6 pointwise (1x1); `out` maps F'*C to d.
struct PreEncodeWeights {
  ConformerLinear conv0;
  ConformerLinear conv2;
  ConformerLinear conv3;
  ConformerLinear conv5;
  ConformerLinear conv6;
  ConformerLinear out;
};

// Seven switch bytes; 0 and 2 are not read by the subsampling.
struct PreEncodeOptions {
  uint8_t b[7] = {0, 0, 0, 0, 0, 0, 0};
  // The graph runs on the CPU backend: conv.0 as an F32 im2col and one matrix product with the taps padded
  // to 16, which the CPU's tiled kernels take (its direct convolution multiplies 9-tap rows one dot product
  // at a time; this overrides byte 1), and each stage's bias and ReLU as one kernel of our own.
  bool cpu_kernels = false;
};
constexpr int kPreEncodeConv0Direct = 1;     // ggml_conv_2d_direct for conv.0
constexpr int kPreEncodeDwDirect = 3;        // depthwise by ggml_conv_2d_dw_direct
constexpr int kPreEncodeCausal = 4;          // causal subsampling
constexpr int kPreEncodeMaskEveryStage = 5;  // masks after every stage
constexpr int kPreEncodePwIm2colF32 = 6;     // pointwise by conv2d_im2col_f32

// Mask inputs created by conformer_pre_encode when asked (F32 [1, T_stage, 1, B], flagged as inputs);
// the family fills them: 1 for frames inside a sequence, 0 beyond it.
struct PreEncodeMasks {
  ggml_tensor* valid_s1 = nullptr;
  ggml_tensor* valid_s2 = nullptr;
  ggml_tensor* valid_s3 = nullptr;
  ggml_tensor* extent_s2 = nullptr;
  ggml_tensor* extent_s3 = nullptr;
};

// mel [T, F, 1, B] -> [d, T', B]; NULL (logged) when F'*C does not match `out`.
ggml_tensor* conformer_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                  const PreEncodeOptions& opts, const char* prefix, const char* family,
                                  PreEncodeMasks* masks);

// x [d, T, B], pos_emb [d, L_p] -> [d, T, B]; NULL on a geometry error.
ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                             const ConformerLayerContext& c, const ConformerTap* tap = nullptr);

// Attention output [d, T_q, B], or NULL on a geometry error (message on standard error).
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_in, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                          const ConformerLayerContext& c, ggml_tensor* q_in = nullptr, ggml_tensor* k_pre = nullptr,
                          ggml_tensor* v_pre = nullptr);

// Normalised input [d, T, B] -> [d, T, B], plus `residual` [d, T, B] when given (a module output of another
// length is returned without it).
ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerLayerContext& c, ggml_tensor* residual = nullptr);

// Helpers.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const ConformerLinear& l);
// w [K, M] (F16, rows contiguous) times contiguous F32 frames x [K, N, ...] -> [M, N, ...], plus `bias` [M]
// (F32, may be NULL), by a CPU kernel of our own where the processor has AVX-512 and K is a multiple of 16;
// NULL elsewhere (the caller takes ggml's product). The frames are read exactly: the values of an F32 product
// with the weights widened, only the order of the sums differing. TRANSCRIBE_GGML_F16_PRODUCTS=1 keeps
// ggml's products.
// `residual` (F32 [M, N...], contiguous, or NULL) is added after the bias, as a following add would add it.
ggml_tensor* cpu_f16_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                             ggml_tensor* residual = nullptr);
// The position scores of whole-sequence attention over one sequence as the F16 mask flash attention adds:
// [T_kv, T_q, H] with entry (j, i, h) = ((q_i + bias) * scale) . p_(T_q - 1 - i + j) over head h's part of
// the width, for queries q [d, T_q], the position bias [dh, H] and projected positions p [d, T_q + T_kv - 1]
// (positions running from +(T_q - 1) down; all F32 and contiguous). Only the scores the mask holds are
// computed, by a CPU kernel of our own where the processor has AVX-512; NULL elsewhere.
ggml_tensor* cpu_rel_pos_scores(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias, ggml_tensor* p, float scale);
// A 3x3 stride-2 stage of the subsampling over one sequence, by a CPU kernel of our own where the processor
// has AVX-512 (NULL elsewhere): with `first`, conv.0 of one input channel with its bias and ReLU, the values
// of conv.0's tiled product with the taps padded to 16; otherwise a depthwise stage with its bias, the values
// of ggml_conv_2d_dw_direct. Kernel [3, 3, 1, C] (F16 or F32), bias [C] (F32), input [W, H, 1, 1] (conv.0)
// or [W, H, C, 1], contiguous F32, padded by `pad` (0 to 2) on both axes -> [OW, OH, C, 1].
ggml_tensor* cpu_subsampling_stage(ggml_context* ctx, ggml_tensor* k, ggml_tensor* bias, ggml_tensor* x, int pad,
                                   bool first);
// conv.0 with its bias and ReLU and the depthwise stage after it with its bias, over one sequence, by one CPU
// kernel of our own where both stages' kernels above run (NULL elsewhere): their values, without conv.0's
// output in memory. Kernels [3, 3, 1, C] (F16 or F32), biases [C] (F32), input [W, H, 1, 1] -> [OW, OH, C, 1].
ggml_tensor* cpu_subsampling_front(ggml_context* ctx, ggml_tensor* k0, ggml_tensor* b0, ggml_tensor* k2,
                                   ggml_tensor* b2, ggml_tensor* x, int pad);
// A 1x1 stage of the subsampling over one sequence as ggml_conv_2d computes it (frames rounded to F16, one
// F16 product), with the frames laid out for the product by a CPU kernel of our own where the processor has
// AVX-512 (NULL elsewhere). Kernel [1, 1, C_in, C_out] (F16), input [W, H, C_in, 1] (contiguous F32) ->
// [W, H, C_out, 1]. With `bias` [C_out] (F32), relu(stage + bias) in one kernel where ggml's tiled product
// would take the stage (NULL elsewhere).
ggml_tensor* cpu_pointwise_stage(ggml_context* ctx, ggml_tensor* k, ggml_tensor* x, ggml_tensor* bias = nullptr);
// ggml_mul_mat, at F32 precision when the weight is F16.
ggml_tensor* mul_mat_f32prec(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);
ggml_tensor* feed_forward_half_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                    ggml_tensor* up_w, ggml_tensor* up_b, ggml_tensor* down_w, ggml_tensor* down_b);
ggml_tensor* scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);
ggml_tensor* tensor_set_name(ggml_tensor* t, const char* name);
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores);
// Time-major input [T, C_in, B]; weight [K, C_in, C_out] (or [C_in, C_out] for K = 1) -> [C_out, T', B].
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int padding, int dilation);
// Depthwise: weight [K, C], time-major input [T, C, B] -> time-major [T', C, B].
ggml_tensor* conv1d_im2col_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int padding,
                               int dilation);
// ggml_conv_2d_dw_direct with the kernel widened to F32. Kernel [KW, KH, 1, C], input [W, H, C, N].
ggml_tensor* conv2d_f32_input(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                              int d1);
// Depthwise 2-D convolution by im2col and one matrix product per channel.
ggml_tensor* conv2d_dw_im2col(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                              int d1);
// 2-D convolution by F32 im2col and a matrix product. Kernel [KW, KH, IC, OC], input [W, H, IC, N].
ggml_tensor* conv2d_im2col_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1,
                               int d0, int d1);

// The relative-position table [d, positions]: column m holds sin and cos of (centre - m) at the
// frequencies exp(-ln(10000) * 2i / d), so columns run from +centre down.
void pos_table(int64_t d, int64_t positions, double centre, std::vector<float>& out);

bool env_flag_either(const char* name_on, const char* name_off, bool default_value);
bool conv_direct_pw_enabled(const char* backend_name);
// Whether a graph for `backend_name` widens its F16 point-wise kernels itself (the CPU backend, which runs the
// widening kernel): the products then read F32 values without F32 copies of the kernels kept in memory.
bool conv_pw_widen_enabled(const char* backend_name);

// Where ggml's Q8_0 product (8-bit activations, integer dot products) is slower on this processor than its
// F16 product, a Q8_0 weight widened to F16 in compute memory first can pay: the widening costs about as
// much as multiplying a few dozen columns. The fewest product columns from which it pays, measured once per
// process at the first call on one thread (a few milliseconds); INT64_MAX where it never does.
int64_t q8_widen_min_columns();
// ConformerLayerContext::q8_widen for a graph on `backend_name` whose block weights are of `weight_type`
// and whose products have `columns` columns (frames times sequences): GGML_TYPE_F16 where widening pays,
// else GGML_TYPE_COUNT. `tiles`: the graph multiplies Q8_0 weights by the own kernels where they run (a
// ConformerLayerContext with cpu_kernels and own_products), so `cpu_q8_route` (cpu_q8_product.h) chooses
// between them, at any width and without a measurement: GGML_TYPE_F16 for the tile-by-tile widening,
// GGML_TYPE_COUNT for the integer kernel. TRANSCRIBE_Q8_WIDEN=1 widens at any width, TRANSCRIBE_NO_Q8_WIDEN=1
// never.
ggml_type q8_widen_type(const char* backend_name, ggml_type weight_type, int64_t columns, bool tiles = false);

// Looks up `name` in the weight context and checks its type against `allowed` and its sizes against
// `expected` (1 to 4 sizes; further dimensions must be 1). NULL, logged at error level, on any failure.
ggml_tensor* require_tensor(ggml_context* weights, const char* name, const std::vector<ggml_type>& allowed,
                            const std::vector<int64_t>& expected, const char* owner);

// Binds one block's tensors named "<prefix>.<layer>.<suffix>" with the suffixes of names/conformer_names.h
// (the parakeet layout, without the batch-norm statistics). Matrices take a type of
// `matrix_types`; norms, biases and position biases are F32. Biases may be absent; everything else is
// required. The batch-norm scale and shift and the module layer norm are left to the family.
bool conformer_layer_bind(ggml_context* weights, const char* prefix, int layer, const ConformerDims& dims,
                          const std::vector<ggml_type>& matrix_types, const char* owner, ConformerLayerWeights& out);

// Decode budget: 12 tokens per second of audio for n encoder frames of ms milliseconds each.
int32_t audio_token_budget(int64_t n_frames, double ms_per_frame);

}  // namespace transcribe
