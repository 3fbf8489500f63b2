// The shared granite conformer pieces: Shaw block attention, the convolution module, the auxiliary inputs,
// windowed attention and the batch-norm fold.
#include "arch/granite/granite_conformer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "arch/granite/granite_tensors.h"
#include "conformer.h"
#include "core.h"
#include "names/conformer_names.h"
#include "names/tensor_names.h"
#include "weights.h"

namespace transcribe {

namespace cn = conformer_names;
namespace gn = granite_names;

namespace {

// `x` itself when its frames are one run of rows of stride nb1, else a contiguous copy.
ggml_tensor* frame_rows(ggml_context* ctx, ggml_tensor* x) {
  const bool rows = x->nb[2] == static_cast<size_t>(x->ne[1]) * x->nb[1] && x->nb[3] == x->ne[2] * x->nb[2];
  return rows && x->nb[0] == ggml_type_size(x->type) ? x : ggml_cont(ctx, x);
}

// Heads of `x` [W, L, B] (from `offset`, W >= n_heads * head_dim: a column range of a wider tensor) viewed per
// attention problem of `len` frames, [head_dim, n_heads, len, L * B / len], then permuted by (a0, a1, a2, 3) in
// one copy.
ggml_tensor* permuted_heads(ggml_context* ctx, ggml_tensor* x, int64_t head_dim, int64_t n_heads, int64_t len,
                            size_t offset, int a0, int a1, int a2) {
  x = frame_rows(ctx, x);
  const int64_t problems = x->ne[1] * x->ne[2] / len;
  ggml_tensor* r = ggml_view_4d(ctx, x, head_dim, n_heads, len, problems, static_cast<size_t>(head_dim) * x->nb[0],
                                x->nb[1], static_cast<size_t>(len) * x->nb[1], offset);
  return ggml_cont(ctx, ggml_permute(ctx, r, a0, a1, a2, 3));
}

// The heads laid out per problem: [head_dim, len, n_heads, problems].
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int64_t head_dim, int64_t n_heads, int64_t len,
                         size_t offset = 0) {
  return permuted_heads(ctx, x, head_dim, n_heads, len, offset, 0, 2, 1);
}

// The values transposed for the weighted sum: [len, head_dim, n_heads, problems].
ggml_tensor* split_values_transposed(ggml_context* ctx, ggml_tensor* x, int64_t head_dim, int64_t n_heads, int64_t len,
                                     size_t offset = 0) {
  return permuted_heads(ctx, x, head_dim, n_heads, len, offset, 1, 2, 0);
}

// Probabilities [Lk, Lq, n_heads, problems] and transposed values [Lk, head_dim, n_heads, problems] ->
// [head_dim * n_heads, Lq, problems].
ggml_tensor* weigh_values(ggml_context* ctx, ggml_tensor* vt, ggml_tensor* probs) {
  ggml_tensor* o = ggml_mul_mat(ctx, vt, probs);         // [head_dim, Lq, n_heads, problems]
  o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [head_dim, n_heads, Lq, problems]
  return ggml_reshape_3d(ctx, o, o->ne[0] * o->ne[1], o->ne[2], o->ne[3]);
}

}  // namespace

bool granite_blocks_bind(ggml_context* weights, const GraniteBlockNames& names, const GraniteBlockDims& dims,
                         const char* family, std::vector<GraniteConformerBlockWeights>& blocks) {
  const std::vector<ggml_type> v{GGML_TYPE_F32};
  const std::vector<ggml_type> k{GGML_TYPE_F32, GGML_TYPE_F16};
  const std::vector<ggml_type>& m = granite_matrix_types();
  const std::vector<ggml_type>& pw = names.pointwise_kernels ? k : m;
  auto pointwise = [&](int64_t in, int64_t out) {
    return names.pointwise_kernels ? std::vector<int64_t>{1, in, out} : std::vector<int64_t>{in, out};
  };
  const int64_t d = dims.d, f = dims.f, a = dims.a, i = dims.i;
  const std::string up = names.ff_up, down = names.ff_down, at = names.attn, cv = names.conv;
  const std::string post = names.post_norm;
  for (size_t il = 0; il < blocks.size(); ++il) {
    GraniteConformerBlockWeights& b = blocks[il];
    const std::string block = names.prefix + std::to_string(il) + ".";
    auto feed_forward = [&](GraniteFeedForward& ff, const char* norm_w, const char* norm_b, const std::string& ffn) {
      return granite_bind_rows(weights, block, family,
                               {
                                   {&ff.norm_w, norm_w, &v, {d}},
                                   {&ff.norm_b, norm_b, &v, {d}},
                                   {&ff.up_w, ffn + up + gn::kWeight, &m, {d, f}},
                                   {&ff.up_b, ffn + up + gn::kBias, &v, {f}},
                                   {&ff.down_w, ffn + down + gn::kWeight, &m, {f, d}},
                                   {&ff.down_b, ffn + down + gn::kBias, &v, {d}},
                               });
    };
    if (!feed_forward(b.ff1, cn::kNormFf1W, cn::kNormFf1B, gn::kFf1) ||
        !granite_bind_rows(weights, block, family,
                           {
                               {&b.attn_norm_w, cn::kNormAttnW, &v, {d}},
                               {&b.attn_norm_b, cn::kNormAttnB, &v, {d}},
                               {&b.q_w, at + gn::kQ + gn::kWeight, &m, {d, a}},
                               {&b.kv_w, at + gn::kKv + gn::kWeight, &m, {d, 2 * a}},
                               {&b.attn_out_w, at + gn::kOut + gn::kWeight, &m, {a, d}},
                               {&b.attn_out_b, at + gn::kOut + gn::kBias, &v, {d}},
                               {&b.rel_pos_emb, at + gn::kRelPosEmb + gn::kWeight, &m, {dims.head_dim, dims.pos_rows}},
                               {&b.conv_norm_w, cn::kNormConvW, &v, {d}},
                               {&b.conv_norm_b, cn::kNormConvB, &v, {d}},
                               {&b.pw1_w, cv + gn::kPointwise1 + gn::kWeight, &pw, pointwise(d, 2 * i)},
                               {&b.pw1_b, cv + gn::kPointwise1 + gn::kBias, &v, {2 * i}},
                               {&b.dw_w, cv + gn::kDepthwise + gn::kWeight, &k, {dims.kernel, 1, i}},
                               {&b.bn_w, cv + gn::kBn + gn::kWeight, &v, {i}},
                               {&b.bn_b, cv + gn::kBn + gn::kBias, &v, {i}},
                               {&b.bn_mean, cv + gn::kBn + gn::kRunningMean, &v, {i}},
                               {&b.bn_var, cv + gn::kBn + gn::kRunningVar, &v, {i}},
                               {&b.pw2_w, cv + gn::kPointwise2 + gn::kWeight, &pw, pointwise(i, d)},
                               {&b.pw2_b, cv + gn::kPointwise2 + gn::kBias, &v, {d}},
                           }) ||
        !feed_forward(b.ff2, cn::kNormFf2W, cn::kNormFf2B, gn::kFf2) ||
        !granite_bind_rows(weights, block, family,
                           {
                               {&b.post_norm_w, post + gn::kWeight, &v, {d}},
                               {&b.post_norm_b, post + gn::kBias, &v, {d}},
                           }))
      return false;
  }
  return true;
}

ggml_tensor* granite_feed_forward(ggml_context* ctx, ggml_tensor* x, const GraniteFeedForward& ff) {
  return feed_forward_half_step(ctx, x, ff.norm_w, ff.norm_b, ff.up_w, ff.up_b, ff.down_w, ff.down_b);
}

ShawAttentionWeights shaw_weights(const GraniteConformerBlockWeights& b) {
  return {b.attn_norm_w, b.attn_norm_b, b.q_w, b.kv_w, b.rel_pos_emb, b.attn_out_w, b.attn_out_b};
}

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* mask,
                             const ShawAttentionWeights& w, int32_t n_heads, int32_t head_dim, int32_t C,
                             int32_t n_blocks, int32_t T, float eps, ggml_tensor* pos_rows, size_t group_bytes) {
  const int64_t h = static_cast<int64_t>(n_heads) * head_dim;
  const int64_t t_pad = static_cast<int64_t>(n_blocks) * C;
  const int64_t batch = x->ne[2];
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  y = ggml_add(ctx, ggml_mul(ctx, y, w.norm_w), w.norm_b);
  if (t_pad > T) {
    if (zero_pad == nullptr) {
      log_printf(kLogError, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    y = ggml_concat(ctx, y, zero_pad, 1);  // [D, T_pad, B]
  }
  ggml_tensor* q = ggml_mul_mat(ctx, w.q_w, y);    // [H, T_pad, B]
  ggml_tensor* kv = ggml_mul_mat(ctx, w.kv_w, y);  // [2H, T_pad, B]: keys, then values
  const size_t values = static_cast<size_t>(h) * kv->nb[0];
  q = split_heads(ctx, q, head_dim, n_heads, C);  // [head_dim, C, n_heads, n_blocks * B]
  ggml_tensor* k = split_heads(ctx, kv, head_dim, n_heads, C);
  ggml_tensor* vt = split_values_transposed(ctx, kv, head_dim, n_heads, C, values);
  // One product with the 2C - 1 distance rows; row r of query i scores key j = i + r - (C - 1). The skew is a
  // view: element (j, i) sits at r + i (2C - 1) = j + (C - 1) + i (2C - 2), so rows of stride 2C - 2 from
  // offset C - 1 read every query's keys in order without the padded copies of a general shift.
  ggml_tensor* rows = ggml_get_rows(ctx, w.rel_pos_emb, pos_rows);  // [head_dim, 2C - 1]
  // The scores of every block at once would be the largest tensors of the encoder on long audio (the distance
  // products alone 2C - 1 floats per query and head): the blocks go through in groups of at most
  // `group_bytes` of distance scores, and only the groups' outputs are joined.
  const int64_t problems = q->ne[3];
  const auto per_problem =
      static_cast<size_t>(2 * C - 1) * static_cast<size_t>(C) * static_cast<size_t>(n_heads) * sizeof(float);
  const int64_t group = std::clamp<int64_t>(static_cast<int64_t>(group_bytes / per_problem), 1, problems);
  std::vector<ggml_tensor*> outputs;
  for (int64_t first = 0; first < problems; first += group) {
    const int64_t n = std::min(group, problems - first);
    auto part = [&](ggml_tensor* t) {
      if (n == problems) return t;
      return ggml_view_4d(ctx, t, t->ne[0], t->ne[1], t->ne[2], n, t->nb[1], t->nb[2], t->nb[3],
                          static_cast<size_t>(first) * t->nb[3]);
    };
    ggml_tensor* qg = part(q);
    ggml_tensor* content = ggml_mul_mat(ctx, part(k), qg);   // [C key, C query, n_heads, n]
    ggml_tensor* by_distance = ggml_mul_mat(ctx, rows, qg);  // [2C - 1, C, n_heads, n]
    ggml_tensor* position = ggml_view_4d(ctx, by_distance, C, C, by_distance->ne[2], by_distance->ne[3],
                                         static_cast<size_t>(2 * C - 2) * by_distance->nb[0], by_distance->nb[2],
                                         by_distance->nb[3], static_cast<size_t>(C - 1) * by_distance->nb[0]);
    // The scale and the last block's mask go into the soft-max itself (the mask broadcasts over the heads).
    ggml_tensor* probs = ggml_soft_max_ext(ctx, ggml_add(ctx, content, position), mask->ne[3] == 1 ? mask : part(mask),
                                           1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);
    outputs.push_back(weigh_values(ctx, part(vt), probs));  // [H, C, n]
  }
  // Joined pairwise, so each frame is copied about log2(groups) times rather than once per later group.
  while (outputs.size() > 1) {
    std::vector<ggml_tensor*> joined;
    for (size_t i = 0; i + 1 < outputs.size(); i += 2)
      joined.push_back(ggml_concat(ctx, outputs[i], outputs[i + 1], 2));
    if (outputs.size() % 2 == 1) joined.push_back(outputs.back());
    outputs = std::move(joined);
  }
  ggml_tensor* o = outputs.front();
  o = ggml_reshape_3d(ctx, o, h, t_pad, batch);
  if (t_pad > T) o = ggml_cont(ctx, ggml_view_3d(ctx, o, h, T, batch, o->nb[1], o->nb[2], 0));
  return ggml_add(ctx, ggml_mul_mat(ctx, w.out_w, o), w.out_b);
}

ggml_tensor* granite_conv_module_strided(ggml_context* ctx, ggml_tensor* x, const GraniteConformerBlockWeights& w,
                                         int32_t K, int32_t I, int32_t stride, ggml_tensor* frame_mask) {
  const int64_t d = x->ne[0], len = x->ne[1], batch = x->ne[2];
  ggml_tensor* y = layer_norm(ctx, x, w.conv_norm_w, w.conv_norm_b);
  // Both stored layouts ([1, D, 2I] kernels or [D, 2I] matrices) hold the same matrix.
  ggml_tensor* pw1 = ggml_reshape_2d(ctx, w.pw1_w, d, 2 * static_cast<int64_t>(I));
  // One product per half of the output channels (values, then gate): the gate's sigmoid and the product then
  // work in place, and no [2I, L] tensor exists, the largest of the block on long audio.
  auto half = [&](int64_t first) {
    ggml_tensor* rows = ggml_view_2d(ctx, pw1, d, I, pw1->nb[1], static_cast<size_t>(first) * pw1->nb[1]);
    ggml_tensor* bias = ggml_view_1d(ctx, w.pw1_b, I, static_cast<size_t>(first) * w.pw1_b->nb[0]);
    return ggml_add(ctx, mul_mat_f32prec(ctx, rows, y), bias);  // [I, L, B]
  };
  ggml_tensor* a = half(0);
  ggml_tensor* g = ggml_mul(ctx, a, ggml_sigmoid(ctx, half(I)));
  if (frame_mask != nullptr) g = ggml_mul(ctx, g, frame_mask);
  if (len > 1) {
    // The depth-wise convolution reads the gate's output as it lies, channels innermost ([W = L, H = 1, C = I, B]
    // by strides), and writes the same layout: no transposes, and the kernel runs along the channels.
    // That form wants the kernel channels innermost as well: [I, K] in memory, [K, 1, 1, I] by strides.
    ggml_tensor* dw = ggml_reshape_2d(ctx, w.dw_w, K, I);
    if (dw->type != GGML_TYPE_F32) dw = ggml_cast(ctx, dw, GGML_TYPE_F32);
    dw = ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, ggml_transpose(ctx, dw)), I, 1, K, 1), 3, 2, 0, 1);
    ggml_tensor* in = ggml_permute(ctx, ggml_reshape_4d(ctx, g, I, len, 1, batch), 2, 0, 1, 3);
    ggml_tensor* out = ggml_conv_2d_dw_direct(ctx, dw, in, stride, 1, (K - 1) / 2, 0, 1, 1);
    g = ggml_reshape_3d(ctx, ggml_permute(ctx, out, 1, 2, 0, 3), I, out->ne[0], batch);  // [I, L', B]
  } else {
    // One frame has no layout to keep; only the kernel's centre tap meets it.
    g = ggml_cont(ctx, ggml_transpose(ctx, g));  // [1, I, B]
    g = conv1d_im2col_f32(ctx, ggml_reshape_2d(ctx, w.dw_w, K, I), g, stride, (K - 1) / 2, 1);
    g = ggml_cont(ctx, ggml_transpose(ctx, g));  // [I, 1, B]
  }
  g = ggml_silu(ctx, ggml_add(ctx, ggml_mul(ctx, g, w.bn_scale), w.bn_shift));
  ggml_tensor* pw2 = ggml_reshape_2d(ctx, w.pw2_w, I, d);
  return ggml_add(ctx, mul_mat_f32prec(ctx, pw2, g), w.pw2_b);
}

ggml_tensor* granite_conv_module(ggml_context* ctx, ggml_tensor* x, const GraniteConformerBlockWeights& w,
                                 ggml_tensor* bn_scale, ggml_tensor* bn_shift, int32_t K, int32_t I) {
  GraniteConformerBlockWeights folded = w;
  folded.bn_scale = bn_scale;
  folded.bn_shift = bn_shift;
  return granite_conv_module_strided(ctx, x, folded, K, I, 1, nullptr);
}

ggml_tensor* granite_conformer_block(ggml_context* ctx, ggml_tensor* x, const GraniteConformerBlockWeights& b,
                                     ggml_tensor* zero_pad, ggml_tensor* mask, ggml_tensor* pos_rows, int32_t n_heads,
                                     int32_t head_dim, int32_t C, int32_t n_blocks, int32_t T, int32_t K, int32_t I,
                                     GraniteBlockSteps* steps) {
  ggml_tensor* ff1 = granite_feed_forward(ctx, x, b.ff1);
  ggml_tensor* attn =
      shaw_block_attn(ctx, ff1, zero_pad, mask, shaw_weights(b), n_heads, head_dim, C, n_blocks, T, 1e-5f, pos_rows);
  if (attn == nullptr) return nullptr;
  ggml_tensor* post_attn = ggml_add(ctx, ff1, attn);
  ggml_tensor* post_conv =
      ggml_add(ctx, post_attn, granite_conv_module(ctx, post_attn, b, b.bn_scale, b.bn_shift, K, I));
  ggml_tensor* ff2 = granite_feed_forward(ctx, post_conv, b.ff2);
  if (steps != nullptr) *steps = {ff1, post_attn, post_conv, ff2};
  return layer_norm(ctx, ff2, b.post_norm_w, b.post_norm_b);
}

std::vector<int32_t> build_rel_pos_rows(int32_t C, int32_t P) {
  std::vector<int32_t> rows;
  if (C < 1) return rows;
  rows.resize(static_cast<size_t>(2 * C - 1));
  for (int32_t k = 0; k < 2 * C - 1; ++k) rows[static_cast<size_t>(k)] = P + C - 1 - k;
  return rows;
}

std::vector<float> build_last_block_mask(int32_t C, int32_t valid) {
  std::vector<float> mask(static_cast<size_t>(C > 0 ? C : 0) * static_cast<size_t>(C > 0 ? C : 0), 0.0f);
  if (valid <= 0 || valid >= C) return mask;
  for (int32_t r = 0; r < C; ++r)
    for (int32_t j = valid; j < C; ++j) mask[static_cast<size_t>(r) * C + j] = -std::numeric_limits<float>::infinity();
  return mask;
}

ggml_tensor* windowed_attn(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t n_heads,
                           int32_t head_dim) {
  ggml_tensor* qh = split_heads(ctx, q, head_dim, n_heads, q->ne[1]);  // [head_dim, Lq, n_heads, W]
  ggml_tensor* kh = split_heads(ctx, k, head_dim, n_heads, k->ne[1]);
  ggml_tensor* vt = split_values_transposed(ctx, v, head_dim, n_heads, v->ne[1]);
  ggml_tensor* scores = ggml_mul_mat(ctx, kh, qh);  // [Lk, Lq, n_heads, W]
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);
  return weigh_values(ctx, vt, probs);
}

GraniteFoldedNorms::~GraniteFoldedNorms() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
}

transcribe_status granite_fold_batchnorm(std::vector<GraniteConformerBlockWeights>& blocks, int64_t channels,
                                         const BackendSet& backends, const char* family, GraniteFoldedNorms& out) {
  if (blocks.empty()) return TRANSCRIBE_OK;
  if (backends.backends.empty()) return TRANSCRIBE_ERR_INVALID_ARG;
  ggml_init_params ip{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
  out.ctx = ggml_init(ip);
  if (out.ctx == nullptr)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "%s: BatchNorm-fusion context allocation failed — out of memory.", family);
  // Named here: a graph names any tensor that has no name when it is built, and two sessions on one model
  // build their graphs at the same time.
  for (size_t i = 0; i < blocks.size(); ++i) {
    GraniteConformerBlockWeights& b = blocks[i];
    b.bn_scale = ggml_new_tensor_1d(out.ctx, GGML_TYPE_F32, channels);
    b.bn_shift = ggml_new_tensor_1d(out.ctx, GGML_TYPE_F32, channels);
    ggml_set_name(b.bn_scale, layer_tensor_name(cn::kBlocks, static_cast<int>(i), cn::kBnScale).c_str());
    ggml_set_name(b.bn_shift, layer_tensor_name(cn::kBlocks, static_cast<int>(i), cn::kBnShift).c_str());
  }
  out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backends.backends.back());
  if (out.buffer == nullptr)
    return log_error_status(TRANSCRIBE_ERR_OUT_OF_MEMORY,
                            "%s: BatchNorm-fusion buffer allocation failed — out of memory.", family);
  weights_fold_batch_norm(blocks, channels);
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
