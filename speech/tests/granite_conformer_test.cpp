// The shared granite conformer pieces against plain loops: Shaw block attention over whole and partial blocks,
// the convolution module, windowed attention, the auxiliary inputs and the batch-norm fold.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "arch/granite/granite_conformer.h"
#include "ggml-cpu.h"
#include "granite_reference.h"
#include "test_support.h"

namespace transcribe::test {
namespace {

namespace ref = granite_ref;

struct Ctx {
  ggml_context* c;
  Ctx() : c(ggml_init({size_t{64} << 20, nullptr, false})) {}
  ~Ctx() { ggml_free(c); }
  operator ggml_context*() const { return c; }
};

ggml_tensor* rnd(ggml_context* ctx, std::vector<int64_t> ne, uint64_t seed, float scale = 0.5f, float offset = 0.0f) {
  ne.resize(4, 1);
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
  auto v = random_floats(static_cast<size_t>(ggml_nelements(t)), seed, scale);
  for (float& x : v) x += offset;
  std::memcpy(t->data, v.data(), v.size() * sizeof(float));
  return t;
}

std::vector<float> compute(ggml_context* ctx, ggml_tensor* out) {
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
  ggml_build_forward_expand(gf, out);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
  return ref::host(out);
}

TEST(GraniteConformer, AuxiliaryInputs) {
  EXPECT_EQ(build_rel_pos_rows(3, 8), (std::vector<int32_t>{10, 9, 8, 7, 6}));
  EXPECT_EQ(build_rel_pos_rows(1, 5), (std::vector<int32_t>{5}));
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(build_last_block_mask(3, 1), (std::vector<float>{0, -inf, -inf, 0, -inf, -inf, 0, -inf, -inf}));
  for (int valid : {0, 3, -1}) EXPECT_EQ(build_last_block_mask(3, valid), std::vector<float>(9, 0.0f)) << valid;
}

// T below, at and past one block, and past two; every case with one utterance and granite's last-block mask, the
// blocks' scores formed all at once and in groups of one and two blocks (three blocks: an odd group count).
TEST(GraniteConformer, ShawBlockAttentionMatchesLoops) {
  const int D = 12, heads = 2, hd = 4, C = 4, P = 5;
  const size_t one_block = static_cast<size_t>(2 * C - 1) * C * heads * sizeof(float);
  for (const auto& [T, group_bytes] : std::vector<std::pair<int, size_t>>{{C - 1, kShawGroupBytes},
                                                                          {C, kShawGroupBytes},
                                                                          {C + 1, kShawGroupBytes},
                                                                          {C + 1, one_block},
                                                                          {2 * C + 3, kShawGroupBytes},
                                                                          {2 * C + 3, one_block},
                                                                          {2 * C + 3, 2 * one_block}}) {
    SCOPED_TRACE(testing::Message() << "T " << T << " group bytes " << group_bytes);
    Ctx ctx;
    ggml_tensor* x = rnd(ctx, {D, T}, 1, 1.0f);
    ShawAttentionWeights w{rnd(ctx, {D}, 2, 0.1f, 1.0f), rnd(ctx, {D}, 3, 0.1f),
                           rnd(ctx, {D, heads * hd}, 4), rnd(ctx, {D, 2 * heads * hd}, 5),
                           rnd(ctx, {hd, 2 * P + 1}, 6), rnd(ctx, {heads * hd, D}, 7),
                           rnd(ctx, {D}, 8, 0.1f)};
    const int blocks = (T + C - 1) / C, valid = T - (blocks - 1) * C;
    ggml_tensor* rows = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2 * C - 1);
    const auto r = build_rel_pos_rows(C, P);
    std::memcpy(rows->data, r.data(), r.size() * sizeof(int32_t));
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, C, 1, blocks);
    std::memset(mask->data, 0, ggml_nbytes(mask));
    const auto last = build_last_block_mask(C, valid);
    std::memcpy(static_cast<float*>(mask->data) + static_cast<size_t>(blocks - 1) * C * C, last.data(),
                last.size() * sizeof(float));
    ggml_tensor* pad = nullptr;
    if (blocks * C > T) {
      pad = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, blocks * C - T, 1);
      std::memset(pad->data, 0, ggml_nbytes(pad));
    }
    ggml_tensor* out = shaw_block_attn(ctx, x, pad, mask, w, heads, hd, C, blocks, T, 1e-5f, rows, group_bytes);
    ASSERT_NE(out, nullptr);
    const auto got = compute(ctx, out);
    const auto want = ref::shaw_attention(ref::split(ref::host(x), D), w.norm_w, w.norm_b, w.q_w, w.kv_w, w.rel_pos_emb,
                                          w.out_w, w.out_b, heads, hd, C, P, ref::block_valid(T, C, T));
    expect_near(got, ref::join(want), 1e-4f);
  }
}

TEST(GraniteConformer, ShawAttentionRefusesMissingPadding) {
  Ctx ctx;
  LogCapture log;
  ShawAttentionWeights w{rnd(ctx, {4}, 1),    rnd(ctx, {4}, 2),    rnd(ctx, {4, 4}, 3), rnd(ctx, {4, 8}, 4),
                         rnd(ctx, {2, 7}, 5), rnd(ctx, {4, 4}, 6), rnd(ctx, {4}, 7)};
  EXPECT_EQ(shaw_block_attn(ctx, rnd(ctx, {4, 3}, 8), nullptr, nullptr, w, 2, 2, 2, 2, 3, 1e-5f, nullptr), nullptr);
  EXPECT_TRUE(log.contains_at(kLogError, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc"));
}

TEST(GraniteConformer, ConvModuleMatchesLoops) {
  const int D = 6, I = 8, K = 3;
  for (int stride : {1, 2}) {
    for (int T : {5, 6}) {
      SCOPED_TRACE(testing::Message() << "stride " << stride << " T " << T);
      Ctx ctx;
      GraniteConformerBlockWeights b;
      b.conv_norm_w = rnd(ctx, {D}, 1, 0.1f, 1.0f);
      b.conv_norm_b = rnd(ctx, {D}, 2, 0.1f);
      b.pw1_w = rnd(ctx, {1, D, 2 * I}, 3);
      b.pw1_b = rnd(ctx, {2 * I}, 4, 0.1f);
      b.dw_w = rnd(ctx, {K, 1, I}, 5);
      b.bn_scale = rnd(ctx, {I}, 6, 0.2f, 1.0f);
      b.bn_shift = rnd(ctx, {I}, 7, 0.1f);
      b.pw2_w = rnd(ctx, {1, I, D}, 8);
      b.pw2_b = rnd(ctx, {D}, 9, 0.1f);
      ggml_tensor* x = rnd(ctx, {D, T}, 10, 1.0f);
      ggml_tensor* out = stride == 1 ? granite_conv_module(ctx, x, b, b.bn_scale, b.bn_shift, K, I)
                                     : granite_conv_module_strided(ctx, x, b, K, I, stride, nullptr);
      const auto got = compute(ctx, out);
      const auto want =
          ref::conv_module(ref::split(ref::host(x), D), b.conv_norm_w, b.conv_norm_b, b.pw1_w, b.pw1_b, b.dw_w,
                           ref::host(b.bn_scale), ref::host(b.bn_shift), b.pw2_w, b.pw2_b, K, I, stride);
      expect_near(got, ref::join(want), 1e-4f);
    }
  }
}

TEST(GraniteConformer, WindowedAttentionKeepsWindowsApart) {
  const int heads = 2, hd = 3, H = heads * hd, Lq = 2, Lk = 5, W = 3;
  Ctx ctx;
  ggml_tensor* q = rnd(ctx, {H, Lq, W}, 1, 1.0f);
  ggml_tensor* k = rnd(ctx, {H, Lk, W}, 2, 1.0f);
  ggml_tensor* v = rnd(ctx, {H, Lk, W}, 3, 1.0f);
  const auto got = compute(ctx, windowed_attn(ctx, q, k, v, heads, hd));
  const auto qv = ref::host(q), kv = ref::host(k), vv = ref::host(v);
  std::vector<float> want(static_cast<size_t>(H * Lq * W), 0.0f);
  for (int w = 0; w < W; ++w)
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < Lq; ++i) {
        std::vector<double> s(Lk);
        double mx = -1e300, sum = 0;
        for (int j = 0; j < Lk; ++j) {
          double acc = 0;
          for (int d = 0; d < hd; ++d) acc += qv[(w * Lq + i) * H + h * hd + d] * kv[(w * Lk + j) * H + h * hd + d];
          mx = std::max(mx, s[j] = acc / std::sqrt(static_cast<double>(hd)));
        }
        for (double& x : s) sum += (x = std::exp(x - mx));
        for (int j = 0; j < Lk; ++j)
          for (int d = 0; d < hd; ++d)
            want[(w * Lq + i) * H + h * hd + d] += static_cast<float>(s[j] / sum * vv[(w * Lk + j) * H + h * hd + d]);
      }
  expect_near(got, want, 1e-5f);
}

TEST(GraniteConformer, BatchNormFoldGivesScaleAndShift) {
  BackendSet set;
  ASSERT_EQ(backend_choose(0, nullptr, "test", set), TRANSCRIBE_OK);
  ggml_context* ctx = ggml_init({16 * ggml_tensor_overhead(), nullptr, true});
  std::vector<GraniteConformerBlockWeights> blocks(1);
  GraniteConformerBlockWeights& b = blocks[0];
  for (ggml_tensor** t : {&b.bn_w, &b.bn_b, &b.bn_mean, &b.bn_var}) *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, set.backends.back());
  // Channel 0: zero variance; channel 1: the identity map.
  const float w[2] = {2.0f, 1.0f}, bias[2] = {0.5f, 0.0f}, mean[2] = {1.0f, 0.0f}, var[2] = {0.0f, 1.0f - 1e-5f};
  ggml_backend_tensor_set(b.bn_w, w, 0, sizeof w);
  ggml_backend_tensor_set(b.bn_b, bias, 0, sizeof bias);
  ggml_backend_tensor_set(b.bn_mean, mean, 0, sizeof mean);
  ggml_backend_tensor_set(b.bn_var, var, 0, sizeof var);
  {
    GraniteFoldedNorms folded;
    ASSERT_EQ(granite_fold_batchnorm(blocks, 2, set, "granite5_ctc", folded), TRANSCRIBE_OK);
    const auto scale = ref::host(b.bn_scale), shift = ref::host(b.bn_shift);
    EXPECT_NEAR(scale[0], 2.0f * 316.2278f, 1e-2f);
    EXPECT_NEAR(shift[0], 0.5f - 2.0f * 316.2278f, 1e-2f);
    EXPECT_NEAR(scale[1], 1.0f, 1e-6f);
    EXPECT_NEAR(shift[1], 0.0f, 1e-6f);
    std::vector<GraniteConformerBlockWeights> none;
    GraniteFoldedNorms empty;
    EXPECT_EQ(granite_fold_batchnorm(none, 2, set, "granite5_ctc", empty), TRANSCRIBE_OK);
    EXPECT_EQ(empty.ctx, nullptr);
  }
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe::test
