// Conformer building blocks against a plain reference computed here, plus the geometry and loading
// helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "conformer.h"
#include "cpu_q8_product.h"
#include "cpu_simd.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "names/conformer_names.h"
#include "names/tensor_names.h"
#include "test_support.h"

namespace transcribe::test {
namespace {

namespace cn = conformer_names;

struct Ctx {
  ggml_context* c;
  explicit Ctx(size_t mib = 64) {
    ggml_init_params p{mib << 20, nullptr, false};
    c = ggml_init(p);
  }
  ~Ctx() { ggml_free(c); }
  operator ggml_context*() const { return c; }
};

ggml_tensor* rnd(ggml_context* ctx, std::vector<int64_t> ne, uint64_t seed, float scale = 0.5f) {
  ne.resize(4, 1);
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
  const auto v = random_floats(static_cast<size_t>(ggml_nelements(t)), seed, scale);
  std::memcpy(t->data, v.data(), v.size() * sizeof(float));
  return t;
}

void fill(ggml_tensor* t, float value) {
  float* p = static_cast<float*>(t->data);
  for (int64_t i = 0; i < ggml_nelements(t); ++i) p[i] = value;
}

ggml_cgraph* compute(ggml_context* ctx, ggml_tensor* out, ggml_cgraph* gf = nullptr) {
  if (gf == nullptr) gf = ggml_new_graph_custom(ctx, 8192, false);
  ggml_build_forward_expand(gf, out);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
  return gf;
}

// Computes `out` in a graph of its own on `threads` threads and returns the graph.
ggml_cgraph* compute_on(ggml_context* ctx, ggml_tensor* out, int threads) {
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
  ggml_build_forward_expand(gf, out);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
  return gf;
}

// Computes every tensor of `outs` in one graph on `threads` threads.
void compute_all(ggml_context* ctx, std::initializer_list<ggml_tensor*> outs, int threads) {
  ggml_cgraph* gf = ggml_new_graph(ctx);
  for (ggml_tensor* t : outs) ggml_build_forward_expand(gf, t);
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, threads), GGML_STATUS_SUCCESS);
}

std::vector<float> values(const ggml_tensor* t) {
  EXPECT_TRUE(ggml_is_contiguous(t));
  const float* p = static_cast<const float*>(t->data);
  return std::vector<float>(p, p + ggml_nelements(t));
}

// Plain matrices for the reference: m[row][col] with rows = frames.
using Mat = std::vector<std::vector<float>>;

Mat frames(const ggml_tensor* x, int64_t batch = 0) {  // [d, T, B] -> T rows of d
  Mat m(static_cast<size_t>(x->ne[1]), std::vector<float>(static_cast<size_t>(x->ne[0])));
  const float* p = static_cast<const float*>(x->data) + batch * x->ne[0] * x->ne[1];
  for (int64_t t = 0; t < x->ne[1]; ++t)
    for (int64_t i = 0; i < x->ne[0]; ++i) m[t][i] = p[t * x->ne[0] + i];
  return m;
}

// y = W x + b with W stored [in, out] (ggml order).
Mat apply(const Mat& x, const ggml_tensor* w, const ggml_tensor* b) {
  const int64_t in = w->ne[0], out = w->ne[1];
  const float* wp = static_cast<const float*>(w->data);
  Mat y(x.size(), std::vector<float>(static_cast<size_t>(out)));
  for (size_t t = 0; t < x.size(); ++t) {
    for (int64_t o = 0; o < out; ++o) {
      double s = b != nullptr ? static_cast<const float*>(b->data)[o] : 0.0;
      for (int64_t i = 0; i < in; ++i) s += static_cast<double>(wp[o * in + i]) * x[t][i];
      y[t][o] = static_cast<float>(s);
    }
  }
  return y;
}

std::vector<float> flat(const Mat& m) {
  std::vector<float> v;
  for (const auto& r : m) v.insert(v.end(), r.begin(), r.end());
  return v;
}

struct Fixture {
  int64_t d = 8, heads = 2, d_ff = 16, k = 3;
  ConformerLayerWeights w;
  ConformerLayerContext c;

  explicit Fixture(ggml_context* ctx, int64_t d_model = 8, int64_t n_heads = 2, int64_t kernel = 3, int64_t ff = 16)
      : d(d_model), heads(n_heads), d_ff(ff), k(kernel) {
    uint64_t seed = 100;
    auto vec = [&](int64_t n, float base) {
      ggml_tensor* t = rnd(ctx, {n}, seed++, 0.1f);
      float* p = static_cast<float*>(t->data);
      for (int64_t i = 0; i < n; ++i) p[i] += base;
      return t;
    };
    auto mat = [&](int64_t in, int64_t out) { return rnd(ctx, {in, out}, seed++, 1.0f / std::sqrt(float(in))); };
    w.norm_ff1 = {vec(d, 1), vec(d, 0)};
    w.ff1_linear1 = {mat(d, d_ff), vec(d_ff, 0)};
    w.ff1_linear2 = {mat(d_ff, d), vec(d, 0)};
    w.norm_attn = {vec(d, 1), vec(d, 0)};
    w.attn_linear_q = {mat(d, d), vec(d, 0)};
    w.attn_linear_k = {mat(d, d), vec(d, 0)};
    w.attn_linear_v = {mat(d, d), vec(d, 0)};
    w.attn_linear_out = {mat(d, d), vec(d, 0)};
    w.attn_linear_pos = mat(d, d);
    w.attn_pos_bias_u = rnd(ctx, {d / heads, heads}, seed++, 0.2f);
    w.attn_pos_bias_v = rnd(ctx, {d / heads, heads}, seed++, 0.2f);
    w.norm_conv = {vec(d, 1), vec(d, 0)};
    w.conv_pointwise1 = {mat(d, 2 * d), vec(2 * d, 0)};
    w.conv_depthwise = {rnd(ctx, {k, d}, seed++, 0.5f), vec(d, 0)};
    w.conv_pointwise2 = {mat(d, d), vec(d, 0)};
    w.conv_bn_scale = vec(d, 1);
    w.conv_bn_shift = vec(d, 0);
    w.norm_ff2 = {vec(d, 1), vec(d, 0)};
    w.ff2_linear1 = {mat(d, d_ff), vec(d_ff, 0)};
    w.ff2_linear2 = {mat(d_ff, d), vec(d, 0)};
    w.norm_out = {vec(d, 1), vec(d, 0)};
    c.d_model = static_cast<int32_t>(d);
    c.n_heads = static_cast<int32_t>(heads);
    c.conv_kernel = static_cast<int32_t>(k);
  }
};

// Reference relative-position attention. `pos_col(i, j)` gives the projected-position column of query i
// and key j, or -1 when the pair is masked out.
template <typename PosCol>
Mat ref_attention(const Fixture& f, const Mat& q_in, const Mat& kv_in, const Mat& pos, PosCol pos_col) {
  const Mat q = apply(q_in, f.w.attn_linear_q.w, f.w.attn_linear_q.b);
  const Mat k = apply(kv_in, f.w.attn_linear_k.w, f.w.attn_linear_k.b);
  const Mat v = apply(kv_in, f.w.attn_linear_v.w, f.w.attn_linear_v.b);
  const Mat p = apply(pos, f.w.attn_linear_pos, nullptr);
  const int64_t dh = f.d / f.heads;
  const float* u = static_cast<const float*>(f.w.attn_pos_bias_u->data);
  const float* bv = static_cast<const float*>(f.w.attn_pos_bias_v->data);
  const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
  Mat out(q.size(), std::vector<float>(static_cast<size_t>(f.d), 0.0f));
  for (size_t i = 0; i < q.size(); ++i) {
    for (int64_t h = 0; h < f.heads; ++h) {
      std::vector<double> s(k.size(), -INFINITY);
      double mx = -INFINITY;
      for (size_t j = 0; j < k.size(); ++j) {
        const int64_t col = pos_col(static_cast<int64_t>(i), static_cast<int64_t>(j));
        if (col < 0) continue;
        double ac = 0, bd = 0;
        for (int64_t e = 0; e < dh; ++e) {
          const int64_t x = h * dh + e;
          ac += (q[i][x] + u[x]) * k[j][x];
          bd += (q[i][x] + bv[x]) * p[static_cast<size_t>(col)][x];
        }
        s[j] = (ac + bd) * scale;
        mx = std::max(mx, s[j]);
      }
      double z = 0;
      for (double& e : s) z += (e = std::isinf(e) ? 0.0 : std::exp(e - mx));
      for (size_t j = 0; j < k.size(); ++j)
        for (int64_t e = 0; e < dh; ++e) out[i][h * dh + e] += static_cast<float>(s[j] / z * v[j][h * dh + e]);
    }
  }
  return apply(out, f.w.attn_linear_out.w, f.w.attn_linear_out.b);
}

TEST(ConformerAttention, SquareMatchesReferenceWithAndWithoutFlash) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    Ctx ctx;
    Fixture f(ctx);
    const int64_t t = 5;
    ggml_tensor* x = rnd(ctx, {f.d, t, 1}, 1);
    ggml_tensor* pos = rnd(ctx, {f.d, 2 * t - 1}, 2);
    f.c.flash_attn = flash;
    ggml_tensor* y = rel_pos_mhsa(ctx, x, pos, f.w, f.c);
    ASSERT_NE(y, nullptr);
    compute(ctx, y);
    const Mat ref =
        ref_attention(f, frames(x), frames(x), frames(pos), [&](int64_t i, int64_t j) { return t - 1 - i + j; });
    expect_near(values(y), flat(ref), flash ? 2e-2f : 1e-4f);
  }
}

// Heads of 32 and a few dozen frames: big enough that the CPU's tiled products take the position scores
// (whole SIMD blocks on the shared axis), and odd position counts that only work padded to whole blocks.
TEST(ConformerAttention, TiledSizesMatchReferenceOnEveryPath) {
  struct Case {
    bool flash;
    int64_t batch;
    int64_t t;
    int64_t left, right;  // negative: whole-sequence attention
    bool band;            // the limited context as a band mask over all keys
  };
  // The banded cases have more frames than positions (the position rows are padded past T), and 70 frames
  // take the flash kernel's tiles, some of them wholly outside the band.
  const Case cases[] = {{false, 1, 13, -1, -1, false}, {true, 1, 13, -1, -1, false}, {false, 2, 21, -1, -1, false},
                        {true, 2, 21, -1, -1, false},  {false, 1, 24, 7, 3, false},  {true, 1, 24, 7, 3, false},
                        {true, 1, 24, 7, 3, true},     {true, 2, 21, 4, 6, true},    {true, 1, 70, 20, 5, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(::testing::Message() << (k.flash ? "flash" : "plain") << " B=" << k.batch << " T=" << k.t
                                      << " context " << k.left << "/" << k.right << (k.band ? " band" : ""));
    Ctx ctx;
    Fixture f(ctx, 64, 2);
    const bool limited = k.left >= 0;
    ggml_tensor* x = rnd(ctx, {f.d, k.t, k.batch}, 11);
    ggml_tensor* pos = rnd(ctx, {f.d, limited ? k.left + k.right + 1 : 2 * k.t - 1}, 12);
    f.c.flash_attn = k.flash;
    if (limited) {
      f.c.att_context_left = static_cast<int32_t>(k.left);
      f.c.att_context_right = static_cast<int32_t>(k.right);
    }
    if (k.band) {
      f.c.att_band = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, k.t, k.t);
      auto* m = static_cast<ggml_fp16_t*>(f.c.att_band->data);
      for (int64_t i = 0; i < k.t; ++i)
        for (int64_t j = 0; j < k.t; ++j)
          m[i * k.t + j] = ggml_fp32_to_fp16(j - i < -k.left || j - i > k.right ? -INFINITY : 0.0f);
    }
    ggml_tensor* y = rel_pos_mhsa(ctx, x, pos, f.w, f.c);
    ASSERT_NE(y, nullptr);
    compute(ctx, y);
    const auto all = values(y);
    for (int64_t b = 0; b < k.batch; ++b) {
      const Mat ref = ref_attention(f, frames(x, b), frames(x, b), frames(pos), [&](int64_t i, int64_t j) -> int64_t {
        if (!limited) return k.t - 1 - i + j;
        const int64_t off = j - i;
        return off < -k.left || off > k.right ? -1 : off + k.left;
      });
      const auto per = static_cast<std::ptrdiff_t>(f.d * k.t);
      expect_near(std::vector<float>(all.begin() + b * per, all.begin() + (b + 1) * per), flat(ref),
                  k.flash ? 2e-2f : 1e-4f);
    }
  }
}

// Whole-sequence flash attention over one sequence takes all heads' position scores from one product while
// they are small: the same values bit for bit as head by head, unpadded (T under 16) and padded, in fewer
// graph nodes.
TEST(ConformerAttention, AllHeadsAtOnceGiveTheHeadByHeadScores) {
  for (const int64_t t : {5, 21}) {
    SCOPED_TRACE(::testing::Message() << "T=" << t);
    Ctx ctx;
    Fixture f(ctx, 64, 4);
    ggml_tensor* x = rnd(ctx, {f.d, t, 1}, 14);
    ggml_tensor* pos = rnd(ctx, {f.d, 2 * t - 1}, 15);
    f.c.flash_attn = true;
    std::vector<float> out[2];
    int nodes[2] = {0, 0};
    for (const int i : {0, 1}) {
      f.c.pos_scores_all_heads_bytes = i == 0 ? size_t{16} << 20 : 0;
      ggml_tensor* y = rel_pos_mhsa(ctx, x, pos, f.w, f.c);
      ASSERT_NE(y, nullptr);
      nodes[i] = ggml_graph_n_nodes(compute(ctx, y));
      out[i] = values(y);
    }
    EXPECT_LT(nodes[0], nodes[1]);
    ASSERT_EQ(out[0].size(), out[1].size());
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
  }
}

// Whole-sequence flash attention in passes of query frames: each pass's position scores come from the slice
// of positions its queries read, so every path gives the one-pass values bit for bit. 200 frames in passes
// of 64 take three passes, the last one 72 frames long (a pass shorter than a tile joins the one before it),
// and with 60 frames a pass all flash kernels of the one-pass graph still run.
TEST(ConformerAttention, PassesOfQueriesGiveTheOnePassValues) {
  struct Case {
    const char* name;
    bool cpu, own;
    int64_t batch;
    size_t all_heads_bytes;  // 0: the position scores head by head
  };
  const Case cases[] = {{"ggml", false, false, 1, size_t{16} << 20},
                        {"ggml head by head", false, false, 1, 0},
                        {"ggml batch", false, false, 2, size_t{16} << 20},
                        {"own scores", true, false, 1, size_t{16} << 20},
                        {"own kernels", true, true, 1, size_t{16} << 20}};
  for (const Case& k : cases) {
    for (const int32_t rows : {64, 60}) {
      SCOPED_TRACE(::testing::Message() << k.name << ", passes of " << rows);
      Ctx ctx(256);
      Fixture f(ctx, 64, 2);
      const int64_t t = 200;
      ggml_tensor* x = rnd(ctx, {f.d, t, k.batch}, 16, 2.0f);
      ggml_tensor* pos = rnd(ctx, {f.d, 2 * t - 1}, 17);
      f.c.flash_attn = true;
      f.c.kv_cast_type = kKvCastF16;
      f.c.cpu_kernels = k.cpu;
      f.c.own_products = k.own;
      f.c.pos_scores_all_heads_bytes = k.all_heads_bytes;
      f.c.name_prefix = "b";
      std::vector<float> out[2];
      int masks[2] = {0, 0};
      for (const int i : {0, 1}) {
        f.c.att_pass_rows = i == 0 ? 0 : rows;
        ggml_tensor* y = rel_pos_mhsa(ctx, x, pos, f.w, f.c);
        ASSERT_NE(y, nullptr);
        ggml_cgraph* gf = compute_on(ctx, y, 3);
        for (int n = 0; n < ggml_graph_n_nodes(gf); ++n)
          masks[i] += std::strcmp(ggml_get_name(ggml_graph_node(gf, n)), "b.0.attn.pos_mask") == 0;
        out[i] = values(y);
      }
      EXPECT_EQ(masks[0], 1);
      EXPECT_EQ(masks[1], 3);
      ASSERT_EQ(out[0].size(), out[1].size());
      EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
    }
  }
}

// The compute buffer of whole-sequence attention in passes grows with the frames, where one pass holds a
// mask of T x T x heads scores: four times the frames take at most about four times the buffer, and a fraction
// of one pass's.
TEST(ConformerAttention, PassesKeepTheBufferLinearInTheFrames) {
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own kernels" : "ggml");
    Ctx weights(64);
    Fixture f(weights, 64, 4);
    f.c.flash_attn = true;
    f.c.kv_cast_type = kKvCastF16;
    f.c.cpu_kernels = f.c.own_products = own;
    auto buffer = [&](int64_t t, int32_t rows) {
      ggml_init_params p{size_t{16} << 20, nullptr, true};
      ggml_context* ctx = ggml_init(p);
      f.c.att_pass_rows = rows;
      ggml_tensor* x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, f.d, t, 1);
      ggml_tensor* pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, f.d, 2 * t - 1);
      ggml_tensor* y = rel_pos_mhsa(ctx, x, pos, f.w, f.c);
      EXPECT_NE(y, nullptr);
      ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
      ggml_build_forward_expand(gf, y);
      ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_cpu_buffer_type());
      EXPECT_TRUE(ggml_gallocr_reserve(galloc, gf));
      const size_t bytes = ggml_gallocr_get_buffer_size(galloc, 0);
      ggml_gallocr_free(galloc);
      ggml_free(ctx);
      return static_cast<double>(bytes);
    };
    // One pass: 6 to 12 times the buffer for four times the frames here; passes of 256 frames: about 3.5 to 4.
    EXPECT_LT(buffer(2048, 256) / buffer(512, 256), 4.5);
    EXPECT_LT(buffer(2048, 256), buffer(2048, 0) / 3);
  }
}

TEST(ConformerAttention, BatchedSequencesAreIndependent) {
  Ctx ctx;
  Fixture f(ctx);
  const int64_t t = 4;
  ggml_tensor* x = rnd(ctx, {f.d, t, 2}, 3);
  ggml_tensor* pos = rnd(ctx, {f.d, 2 * t - 1}, 4);
  ggml_tensor* y = rel_pos_mhsa(ctx, x, pos, f.w, f.c);
  ASSERT_NE(y, nullptr);
  compute(ctx, y);
  const auto all = values(y);
  for (int64_t b = 0; b < 2; ++b) {
    const Mat ref =
        ref_attention(f, frames(x, b), frames(x, b), frames(pos), [&](int64_t i, int64_t j) { return t - 1 - i + j; });
    expect_near(std::vector<float>(all.begin() + b * f.d * t, all.begin() + (b + 1) * f.d * t), flat(ref), 1e-4f);
  }
}

TEST(ConformerAttention, LimitedContextUsesShortEmbedding) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    Ctx ctx;
    Fixture f(ctx);
    const int64_t t = 6, left = 2, right = 1;
    ggml_tensor* x = rnd(ctx, {f.d, t, 1}, 5);
    ggml_tensor* pos = rnd(ctx, {f.d, left + right + 1}, 6);
    f.c.att_context_left = static_cast<int32_t>(left);
    f.c.att_context_right = static_cast<int32_t>(right);
    f.c.flash_attn = flash;
    ggml_tensor* y = rel_pos_mhsa(ctx, x, pos, f.w, f.c);
    ASSERT_NE(y, nullptr);
    compute(ctx, y);
    // Short column c covers the offset j - i = c - left.
    const Mat ref = ref_attention(f, frames(x), frames(x), frames(pos), [&](int64_t i, int64_t j) -> int64_t {
      const int64_t off = j - i;
      return off < -left || off > right ? -1 : off + left;
    });
    expect_near(values(y), flat(ref), flash ? 2e-2f : 1e-4f);
  }
}

TEST(ConformerAttention, ChunkedWindowsMatchMaskedFullAttention) {
  for (bool flash : {false, true}) {
    SCOPED_TRACE(flash ? "flash" : "plain");
    Ctx ctx;
    Fixture f(ctx);
    const int64_t t = 5, chunk = 2, lpad = 1, width = 4, n_chunks = 3;
    ggml_tensor* x = rnd(ctx, {f.d, t, 1}, 7);
    ggml_tensor* pos = rnd(ctx, {f.d, chunk + width - 1}, 8);
    ggml_tensor* mask = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, width, chunk, 1, n_chunks);
    float* m = static_cast<float*>(mask->data);
    // Chunk k, query i, window key j: absolute query k*C + i, key k*C - lpad + j; keys past the end
    // and the query's own future beyond the next frame are hidden.
    auto visible = [&](int64_t qa, int64_t ka) { return ka >= 0 && ka < t && ka <= qa + 1; };
    for (int64_t kc = 0; kc < n_chunks; ++kc)
      for (int64_t i = 0; i < chunk; ++i)
        for (int64_t j = 0; j < width; ++j)
          m[(kc * chunk + i) * width + j] = visible(kc * chunk + i, kc * chunk - lpad + j) ? 0.0f : -INFINITY;
    f.c.chunk_size = static_cast<int32_t>(chunk);
    f.c.window_left_pad = static_cast<int32_t>(lpad);
    f.c.window_width = static_cast<int32_t>(width);
    f.c.att_mask = mask;
    f.c.flash_attn = flash;
    ggml_tensor* y = rel_pos_mhsa(ctx, x, pos, f.w, f.c);
    ASSERT_NE(y, nullptr);
    compute(ctx, y);
    const Mat ref = ref_attention(f, frames(x), frames(x), frames(pos), [&](int64_t i, int64_t j) -> int64_t {
      const int64_t kc = i / chunk;
      const int64_t wj = j - (kc * chunk - lpad);
      if (wj < 0 || wj >= width || !visible(i, j)) return -1;
      return chunk - 1 + lpad + (j - i);
    });
    expect_near(values(y), flat(ref), flash ? 2e-2f : 1e-4f);
  }
}

TEST(ConformerAttention, GeometryErrorsReturnNoneWithMessage) {
  Ctx ctx;
  Fixture f(ctx);
  ggml_tensor* kv = rnd(ctx, {f.d, 6, 1}, 9);
  ggml_tensor* q = rnd(ctx, {f.d, 2, 1}, 10);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rel_pos_mhsa(ctx, kv, rnd(ctx, {f.d, 2 + 6}, 11), f.w, f.c, q), nullptr);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("conformer rel_pos_mhsa: rectangular pos_emb length 8 != T_q + T_kv - 1 = 7"), std::string::npos)
      << err;

  f.c.chunk_size = 2;
  f.c.window_width = 3;  // C + W must equal L_p + 1 = 12
  f.c.att_mask = rnd(ctx, {3, 2, 1, 3}, 12);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(rel_pos_mhsa(ctx, kv, rnd(ctx, {f.d, 11}, 13), f.w, f.c), nullptr);
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("conformer rel_pos_mhsa: invalid windowed attention geometry (T=6 B=1 C=2 W=3 N=3 pos=11)"),
            std::string::npos)
      << err;
}

// Reference convolution module: pointwise to 2d, GLU, depthwise over time with the given paddings,
// folded batch norm, SiLU, pointwise back.
Mat ref_conv(const Fixture& f, const Mat& x, int64_t left, int64_t right, const Mat* cache = nullptr) {
  Mat h = apply(x, f.w.conv_pointwise1.w, f.w.conv_pointwise1.b);
  Mat g(h.size(), std::vector<float>(static_cast<size_t>(f.d)));
  for (size_t t = 0; t < h.size(); ++t)
    for (int64_t i = 0; i < f.d; ++i) g[t][i] = h[t][i] / (1.0f + std::exp(-h[t][i + f.d]));
  Mat padded;
  for (int64_t i = 0; i < left; ++i)
    padded.push_back(cache != nullptr ? (*cache)[static_cast<size_t>(i)]
                                      : std::vector<float>(static_cast<size_t>(f.d), 0.0f));
  padded.insert(padded.end(), g.begin(), g.end());
  for (int64_t i = 0; i < right; ++i) padded.emplace_back(static_cast<size_t>(f.d), 0.0f);
  const float* kw = static_cast<const float*>(f.w.conv_depthwise.w->data);
  const float* kb = static_cast<const float*>(f.w.conv_depthwise.b->data);
  const float* sc = static_cast<const float*>(f.w.conv_bn_scale->data);
  const float* sh = static_cast<const float*>(f.w.conv_bn_shift->data);
  Mat y(padded.size() - static_cast<size_t>(f.k) + 1, std::vector<float>(static_cast<size_t>(f.d)));
  for (size_t t = 0; t < y.size(); ++t) {
    for (int64_t ch = 0; ch < f.d; ++ch) {
      double s = kb[ch];
      for (int64_t j = 0; j < f.k; ++j) s += kw[ch * f.k + j] * padded[t + static_cast<size_t>(j)][ch];
      const double z = s * sc[ch] + sh[ch];
      y[t][ch] = static_cast<float>(z / (1.0 + std::exp(-z)));
    }
  }
  return apply(y, f.w.conv_pointwise2.w, f.w.conv_pointwise2.b);
}

TEST(ConformerConv, EveryPathMatchesReference) {
  struct Case {
    bool matmul, direct;
    int64_t batch;
    bool cpu;  // the gate as our own CPU kernel
  };
  for (const Case cs : {Case{false, false, 1, false}, Case{true, false, 1, false}, Case{true, true, 1, false},
                        Case{false, true, 1, false}, Case{true, true, 2, false}, Case{false, false, 3, false},
                        Case{true, true, 1, true}, Case{true, true, 3, true}}) {
    SCOPED_TRACE(::testing::Message() << "matmul=" << cs.matmul << " direct=" << cs.direct << " B=" << cs.batch
                                      << " cpu=" << cs.cpu);
    Ctx ctx;
    Fixture f(ctx, 8, 2, 5);
    const int64_t t = 7;
    ggml_tensor* x = rnd(ctx, {f.d, t, cs.batch}, 20);
    f.c.pw_as_matmul = cs.matmul;
    f.c.dw_direct = cs.direct;
    f.c.cpu_kernels = cs.cpu;
    ggml_tensor* y = conformer_conv_module(ctx, x, f.w, f.c);
    compute(ctx, y);
    ASSERT_EQ(y->ne[0], f.d);
    ASSERT_EQ(y->ne[1], t);
    ASSERT_EQ(y->ne[2], cs.batch);
    const auto all = values(y);
    for (int64_t b = 0; b < cs.batch; ++b) {
      const Mat ref = ref_conv(f, frames(x, b), 2, 2);
      expect_near(std::vector<float>(all.begin() + b * f.d * t, all.begin() + (b + 1) * f.d * t), flat(ref), 1e-4f);
    }
  }
}

// F16 point-wise kernels widened inside the graph give bit for bit what F32 copies of them give, on each
// product path (one frame, several, a batch, im2col), while the F16 product itself, which rounds the
// frames to F16, does not.
TEST(ConformerConv, WidenedHalfKernelsGiveTheirF32CopiesValues) {
  struct Case {
    int64_t t, batch;
    bool matmul;
  };
  for (const Case cs : {Case{1, 1, true}, Case{9, 1, true}, Case{9, 2, true}, Case{9, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << "T=" << cs.t << " B=" << cs.batch << " matmul=" << cs.matmul);
    Ctx ctx;
    Fixture f(ctx, 32, 4, 5);
    // The file's F16 kernel and the F32 copy of its values.
    const auto split = [&](ggml_tensor* w) {
      ggml_tensor* h = ggml_new_tensor(ctx, GGML_TYPE_F16, ggml_n_dims(w), w->ne);
      ggml_tensor* copy = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(w), w->ne);
      ggml_fp32_to_fp16_row(static_cast<const float*>(w->data), static_cast<ggml_fp16_t*>(h->data), ggml_nelements(w));
      ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(h->data), static_cast<float*>(copy->data),
                            ggml_nelements(w));
      return std::pair{h, copy};
    };
    const auto [h1, c1] = split(f.w.conv_pointwise1.w);
    const auto [h2, c2] = split(f.w.conv_pointwise2.w);
    ConformerLayerWeights halves = f.w, copies = f.w;
    halves.conv_pointwise1.w = h1;
    halves.conv_pointwise2.w = h2;
    copies.conv_pointwise1.w = c1;
    copies.conv_pointwise2.w = c2;
    ggml_tensor* x = rnd(ctx, {f.d, cs.t, cs.batch}, 24);
    f.c.pw_as_matmul = cs.matmul;
    f.c.dw_direct = true;
    f.c.cpu_kernels = true;
    const auto run = [&](const ConformerLayerWeights& w, bool widen) {
      f.c.pw_widen = widen;
      ggml_tensor* y = conformer_conv_module(ctx, x, w, f.c);
      compute(ctx, y);
      return values(y);
    };
    const std::vector<float> want = run(copies, false);
    const std::vector<float> widened = run(halves, true);
    const std::vector<float> half = run(halves, false);
    ASSERT_EQ(widened.size(), want.size());
    EXPECT_EQ(std::memcmp(widened.data(), want.data(), want.size() * sizeof(float)), 0);
    ASSERT_EQ(half.size(), want.size());
    EXPECT_NE(std::memcmp(half.data(), want.data(), want.size() * sizeof(float)), 0);
    // The own kernel reads the F16 kernels as they are: the F32 copies' values up to the order of the sums,
    // far nearer than the F16 product, which rounds the frames.
    f.c.own_products = true;
    const std::vector<float> own = run(halves, true);
    f.c.own_products = false;
    ASSERT_EQ(own.size(), want.size());
    float own_err = 0.0f, half_err = 0.0f;
    for (size_t i = 0; i < want.size(); ++i) {
      own_err = std::max(own_err, std::fabs(own[i] - want[i]));
      half_err = std::max(half_err, std::fabs(half[i] - want[i]));
    }
    EXPECT_LT(own_err, 2e-6f);
    EXPECT_GT(half_err, 20.0f * own_err);
  }
}

TEST(ConformerConv, CausalContextAndCache) {
  Ctx ctx;
  Fixture f(ctx, 8, 2, 5);
  const int64_t t = 6;
  ggml_tensor* x = rnd(ctx, {f.d, t, 1}, 21);
  // Left 4, right 0: four zero frames in front, none behind, no padding inside the convolution.
  f.c.conv_context_left = 4;
  f.c.conv_context_right = 0;
  ggml_tensor* y = conformer_conv_module(ctx, x, f.w, f.c);
  compute(ctx, y);
  expect_near(values(y), flat(ref_conv(f, frames(x), 4, 0)), 1e-4f);

  // The same with a cache in front; its update target receives the last four GLU frames.
  ggml_tensor* cache = rnd(ctx, {f.d, 4, 1}, 22);
  ggml_tensor* target = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, f.d, 4, 1);
  fill(target, 42.0f);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
  f.c.conv_cache = cache;
  f.c.conv_cache_out = target;
  f.c.graph = gf;
  f.c.name_prefix = "blk";
  ggml_tensor* yc = conformer_conv_module(ctx, x, f.w, f.c);
  compute(ctx, yc, gf);
  const Mat cache_rows = frames(cache);
  expect_near(values(yc), flat(ref_conv(f, frames(x), 4, 0, &cache_rows)), 1e-4f);
  const ggml_tensor* glu = ggml_graph_get_tensor(gf, "blk.0.conv.glu");
  ASSERT_NE(glu, nullptr);
  const Mat g = frames(glu);
  expect_near(values(target), flat(Mat(g.end() - 4, g.end())), 0.0f);

  // Left 4 with a negative right falls back to the symmetric pair.
  Ctx ctx2;
  Fixture f2(ctx2, 8, 2, 9);
  ggml_tensor* x2 = rnd(ctx2, {f2.d, t, 1}, 21);
  f2.c.conv_context_left = 4;
  f2.c.conv_context_right = -1;
  ggml_tensor* y2 = conformer_conv_module(ctx2, x2, f2.w, f2.c);
  compute(ctx2, y2);
  expect_near(values(y2), flat(ref_conv(f2, frames(x2), 4, 4)), 1e-4f);

  // Left 4, right 0 with K = 9 pads four frames in front only, so the module yields T - 4 frames; the
  // block refuses that instead of adding mismatched shapes.
  f2.c.conv_context_right = 0;
  ggml_tensor* y3 = conformer_conv_module(ctx2, x2, f2.w, f2.c);
  compute(ctx2, y3);
  EXPECT_EQ(y3->ne[1], t - 4);
  expect_near(values(y3), flat(ref_conv(f2, frames(x2), 4, 0)), 1e-4f);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(conformer_block(ctx2, x2, rnd(ctx2, {f2.d, 2 * t - 1}, 23), f2.w, f2.c), nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("conformer block: convolution context left 4 + right 0 does not fit kernel 9"), std::string::npos)
      << err;
}

TEST(ConformerBlock, TapsLabelsAndFeedForwardReference) {
  Ctx ctx;
  Fixture f(ctx);
  const int64_t t = 5;
  ggml_tensor* x = rnd(ctx, {f.d, t, 1}, 30);
  ggml_tensor* pos = rnd(ctx, {f.d, 2 * t - 1}, 31);
  std::vector<std::string> seen;
  ConformerTap tap;
  tap.user = &seen;
  tap.fn = [](void* user, const char* name, ggml_tensor*) {
    static_cast<std::vector<std::string>*>(user)->push_back(name);
  };
  f.c.name_prefix = "enc.block";
  f.c.layer = 3;
  ggml_tensor* y = conformer_block(ctx, x, pos, f.w, f.c, &tap);
  ASSERT_NE(y, nullptr);
  ggml_cgraph* gf = compute(ctx, y);
  EXPECT_EQ(seen, (std::vector<std::string>{"after_ff1", "after_attn", "after_conv", "after_ff2", "out"}));
  for (const char* n : {"enc.block.3.after_ff1", "enc.block.3.after_attn", "enc.block.3.after_conv",
                        "enc.block.3.after_ff2", "enc.block.3.out", "enc.block.3.attn.q", "enc.block.3.conv.dw"}) {
    EXPECT_NE(ggml_graph_get_tensor(gf, n), nullptr) << n;
  }
  // after_ff1 = x + 0.5 * ff(LN(x)).
  Mat ln = frames(x);
  const float* g = static_cast<const float*>(f.w.norm_ff1.w->data);
  const float* bb = static_cast<const float*>(f.w.norm_ff1.b->data);
  for (auto& r : ln) {
    double mean = 0, var = 0;
    for (float v : r) mean += v;
    mean /= r.size();
    for (float v : r) var += (v - mean) * (v - mean);
    var /= r.size();
    for (size_t i = 0; i < r.size(); ++i)
      r[i] = static_cast<float>((r[i] - mean) / std::sqrt(var + 1e-5)) * g[i] + bb[i];
  }
  Mat up = apply(ln, f.w.ff1_linear1.w, f.w.ff1_linear1.b);
  for (auto& r : up)
    for (float& v : r) v = v / (1.0f + std::exp(-v));
  Mat ff = apply(up, f.w.ff1_linear2.w, f.w.ff1_linear2.b);
  Mat x0 = frames(x);
  for (size_t i = 0; i < ff.size(); ++i)
    for (size_t j = 0; j < ff[i].size(); ++j) ff[i][j] = x0[i][j] + 0.5f * ff[i][j];
  expect_near(values(ggml_graph_get_tensor(gf, "enc.block.3.after_ff1")), flat(ff), 1e-4f);
  // The block ends in a layer norm without bias: every frame of the output has mean bias-mean.
  const auto out = values(y);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
}

TEST(ConformerBlock, CpuKernelsGiveTheSameValues) {
  // The CPU's own gate, half-step residual and norm scale-and-bias kernels compute the expressions of the
  // ggml operations they stand for, and so do the fused layer norms (`own_products`, rows of 8 and of 40:
  // sixteen-wide blocks and what is left), so the whole block comes out bit for bit the same, rows split
  // unevenly over the threads (two sequences of 7 frames).
  for (const int64_t d : {8, 40}) {
    SCOPED_TRACE(::testing::Message() << "d=" << d);
    Ctx ctx;
    Fixture f(ctx, d);
    ASSERT_NE(f.w.conv_bn_scale, nullptr);
    ggml_tensor* x = rnd(ctx, {f.d, 7, 2}, 32);
    ggml_tensor* pos = rnd(ctx, {f.d, 13}, 33);
    std::vector<float> out[3];
    for (const int mode : {0, 1, 2}) {
      f.c.cpu_kernels = mode > 0;
      f.c.own_products = mode == 2;
      ggml_tensor* y = conformer_block(ctx, x, pos, f.w, f.c);
      ASSERT_NE(y, nullptr);
      compute(ctx, y);
      out[mode] = values(y);
    }
    for (const int mode : {1, 2}) {
      ASSERT_EQ(out[0].size(), out[mode].size());
      EXPECT_EQ(std::memcmp(out[0].data(), out[mode].data(), out[0].size() * sizeof(float)), 0) << "mode " << mode;
    }
  }
}

TEST(ConformerBlock, OwnDepthwiseStageGivesTheRoutesValues) {
  // The offline graph's one kernel for the depthwise convolution, its bias, the batch norm and the SiLU must
  // give the values of ggml's four nodes bit for bit: kernels of 3 and 9 taps (frames near both ends see
  // fewer taps), F16 and F32 taps, with and without a bias, frames not a multiple of the threads, scores
  // wide enough that the SiLU meets large values of both signs. On AVX2 (the avx2 build) the kernel's
  // eight-lane form meets ggml's AVX2 route.
  if (ggml_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 or AVX-512 here or in ggml's build";
  struct Case {
    int64_t d, k, t;
    bool half, bias;
  };
  for (const Case cs : {Case{32, 3, 2, false, true}, Case{48, 9, 23, true, true}, Case{16, 9, 5, true, false},
                        Case{64, 9, 70, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "d=" << cs.d << " K=" << cs.k << " T=" << cs.t << (cs.half ? " F16" : "")
                                      << (cs.bias ? " bias" : ""));
    Ctx ctx;
    Fixture f(ctx, cs.d, 2, cs.k, 2 * cs.d);
    if (cs.half) {
      ggml_tensor* kf = f.w.conv_depthwise.w;
      ggml_tensor* kh = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, cs.k, cs.d);
      ggml_fp32_to_fp16_row(static_cast<const float*>(kf->data), static_cast<ggml_fp16_t*>(kh->data), cs.k * cs.d);
      f.w.conv_depthwise.w = kh;
    }
    if (!cs.bias) f.w.conv_depthwise.b = nullptr;
    ggml_tensor* x = rnd(ctx, {cs.d, cs.t, 1}, 36, 6.0f);
    f.c.cpu_kernels = f.c.pw_as_matmul = f.c.pw_widen = f.c.dw_direct = true;
    f.c.name_prefix = "b";
    std::vector<float> out[2];
    for (const bool own : {false, true}) {
      f.c.own_products = own;
      ggml_tensor* y = conformer_conv_module(ctx, x, f.w, f.c);
      ASSERT_NE(y, nullptr);
      ggml_cgraph* gf = compute_on(ctx, y, 3);
      // The own kernel ran (else both runs took the route).
      const ggml_tensor* dw = ggml_graph_get_tensor(gf, "b.0.conv.dw");
      ASSERT_NE(dw, nullptr);
      EXPECT_EQ(dw->op == GGML_OP_CUSTOM, own);
      out[own] = values(y);
    }
    ASSERT_EQ(out[0].size(), out[1].size());
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
  }
}

TEST(ConformerBlock, OwnFlashAttentionGivesTheRoutesValues) {
  // The offline graph's own flash attention must give ggml's tiled kernel's values bit for bit: keys and
  // values cast to F16 or kept in F32, head widths of 32, 64 and 96 (16-lane blocks of the output that do not
  // fill 64; on AVX2 one, two and three registers of a row at a time) and on AVX2 40 (eight-lane blocks
  // only), query and key counts that leave a partial tile or fill whole ones, three threads. Large inputs
  // make the running maximum grow from tile to tile. On AVX2 (the avx2 build) the kernels' eight-lane forms
  // meet ggml's AVX2 route.
  if (ggml_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 or AVX-512 here or in ggml's build";
  struct Case {
    int64_t d, heads, t;
    int32_t cast;
  };
  std::vector<Case> cases = {{64, 2, 70, kKvCastF16}, {128, 2, 64, kKvCastNone}, {96, 1, 130, kKvCastF16}};
  if (ggml_kernel_path() == CpuKernelPath::Avx2) cases.push_back({80, 2, 100, kKvCastNone});
  for (const Case cs : cases) {
    SCOPED_TRACE(::testing::Message() << "d=" << cs.d << " H=" << cs.heads << " T=" << cs.t << " cast " << cs.cast);
    Ctx ctx(256);
    Fixture f(ctx, cs.d, cs.heads, 3, 2 * cs.d);
    ggml_tensor* x = rnd(ctx, {cs.d, cs.t, 1}, 37, 3.0f);
    ggml_tensor* pos = rnd(ctx, {cs.d, 2 * cs.t - 1}, 38);
    f.c.cpu_kernels = f.c.flash_attn = true;
    f.c.kv_cast_type = cs.cast;
    f.c.name_prefix = "b";
    std::vector<float> out[2];
    for (const bool own : {false, true}) {
      f.c.own_products = own;
      ggml_tensor* y = rel_pos_mhsa(ctx, x, pos, f.w, f.c);
      ASSERT_NE(y, nullptr);
      ggml_cgraph* gf = compute_on(ctx, y, 3);
      const ggml_tensor* att = ggml_graph_get_tensor(gf, "b.0.attn.ctx");
      ASSERT_NE(att, nullptr);
      EXPECT_EQ(att->op == GGML_OP_CUSTOM, own);  // the own kernel ran (else both runs took the route)
      out[own] = values(att);
    }
    ASSERT_EQ(out[0].size(), out[1].size());
    EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
  }
}

// An F16 copy of an F32 matrix.
ggml_tensor* as_f16(ggml_context* ctx, const ggml_tensor* w) {
  ggml_tensor* h = ggml_new_tensor(ctx, GGML_TYPE_F16, ggml_n_dims(w), w->ne);
  ggml_fp32_to_fp16_row(static_cast<const float*>(w->data), static_cast<ggml_fp16_t*>(h->data), ggml_nelements(w));
  return h;
}

TEST(ConformerBlock, OwnKernelsKeepTheBlocksValuesWithF16Weights) {
  // With F16 weights the offline graph's own kernels hand the products their input in F16 (the norms before
  // the feed-forward and attention products, the SiLU between the feed-forward products with its bias, the
  // attention's output): a whole block over one sequence must come out bit for bit as ggml's route gives it.
  // (The point-wise convolutions stay F32 here, so both runs take ggml's product for them.)
  if (ggml_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 or AVX-512 here or in ggml's build";
  Ctx ctx(256);
  Fixture f(ctx, 64, 2, 9, 128);
  for (auto member : {&ConformerLayerWeights::ff1_linear1, &ConformerLayerWeights::ff1_linear2,
                      &ConformerLayerWeights::attn_linear_q, &ConformerLayerWeights::attn_linear_k,
                      &ConformerLayerWeights::attn_linear_v, &ConformerLayerWeights::attn_linear_out,
                      &ConformerLayerWeights::ff2_linear1, &ConformerLayerWeights::ff2_linear2})
    (f.w.*member).w = as_f16(ctx, (f.w.*member).w);
  f.w.attn_linear_pos = as_f16(ctx, f.w.attn_linear_pos);
  ggml_tensor* x = rnd(ctx, {f.d, 70, 1}, 39, 2.0f);
  ggml_tensor* pos = rnd(ctx, {f.d, 139}, 40);
  f.c.cpu_kernels = f.c.flash_attn = f.c.pw_as_matmul = f.c.pw_widen = f.c.dw_direct = true;
  f.c.kv_cast_type = kKvCastAuto;
  f.c.name_prefix = "b";
  std::vector<float> out[2];
  for (const bool own : {false, true}) {
    f.c.own_products = own;
    // The position table's one F16 copy, which the own graph's position product reads.
    f.c.pos_emb_half = own ? ggml_cast(ctx, pos, GGML_TYPE_F16) : nullptr;
    ggml_tensor* y = conformer_block(ctx, x, pos, f.w, f.c);
    ASSERT_NE(y, nullptr);
    ggml_cgraph* gf = compute_on(ctx, y, 3);
    for (const char* name : {"b.0.attn_norm", "b.0.attn.ctx"}) {  // the F16 inputs were taken
      const ggml_tensor* t = ggml_graph_get_tensor(gf, name);
      ASSERT_NE(t, nullptr) << name;
      EXPECT_EQ(t->type == GGML_TYPE_F16, own) << name;
    }
    const ggml_tensor* p = ggml_graph_get_tensor(gf, "b.0.attn.p");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->src[1]->type == GGML_TYPE_F16, own);
    out[own] = values(y);
  }
  ASSERT_EQ(out[0].size(), out[1].size());
  EXPECT_EQ(std::memcmp(out[0].data(), out[1].data(), out[0].size() * sizeof(float)), 0);
}

TEST(ConformerBlock, ConvModuleResidualInTheOwnProductIsTheAddsSum) {
  // The residual the conv module adds inside its own second point-wise product must be the sum a following
  // add gives, and a module whose output does not fit the residual returns the output alone.
  if (cpu_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 on this processor";
  Ctx ctx;
  Fixture f(ctx, 32, 2, 3, 64);
  f.w.conv_pointwise1.w = as_f16(ctx, f.w.conv_pointwise1.w);
  f.w.conv_pointwise2.w = as_f16(ctx, f.w.conv_pointwise2.w);
  f.c.cpu_kernels = f.c.pw_as_matmul = f.c.pw_widen = f.c.dw_direct = f.c.own_products = true;
  ggml_tensor* x = rnd(ctx, {f.d, 9, 1}, 41);
  ggml_tensor* res = rnd(ctx, {f.d, 9, 1}, 42, 4.0f);
  ggml_tensor* folded = conformer_conv_module(ctx, x, f.w, f.c, res);
  ggml_tensor* added = ggml_add(ctx, res, conformer_conv_module(ctx, x, f.w, f.c));
  ASSERT_NE(folded, nullptr);
  EXPECT_EQ(folded->op, GGML_OP_CUSTOM);  // taken by the product itself
  compute_all(ctx, {folded, added}, 3);
  const auto a = values(folded), b = values(added);
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
  ggml_tensor* other = rnd(ctx, {f.d, 8, 1}, 43);
  EXPECT_EQ(conformer_conv_module(ctx, x, f.w, f.c, other)->ne[1], 9);
}

TEST(ConformerBlock, WidenedQ8WeightsGiveTheValuesOfTheirCopies) {
  // A Q8_0 weight widened in the graph must feed its product exactly the values a copy of the dequantised
  // weight in the widened type holds: F32 (each value exact) or F16 (the nearest half). Block counts per
  // row (1 and 3) do not divide evenly over the threads.
  struct Case {
    ggml_type wide;
    int64_t t, batch;
  };
  for (const Case cs : {Case{GGML_TYPE_F32, 7, 1}, Case{GGML_TYPE_F16, 7, 1}, Case{GGML_TYPE_F16, 5, 2}}) {
    SCOPED_TRACE(::testing::Message() << ggml_type_name(cs.wide) << " T=" << cs.t << " B=" << cs.batch);
    Ctx ctx;
    Fixture f(ctx, 32, 4, 3, 96);
    ConformerLayerWeights quantised = f.w, copies = f.w;
    // Replaces `q`, an F32 weight, by its Q8_0 form and `copy` by the copy of the dequantised values.
    const auto split = [&](ggml_tensor*& q, ggml_tensor*& copy) {
      ggml_tensor* w = q;
      const int64_t n = ggml_nelements(w);
      q = ggml_new_tensor(ctx, GGML_TYPE_Q8_0, ggml_n_dims(w), w->ne);
      ggml_quantize_chunk(GGML_TYPE_Q8_0, static_cast<const float*>(w->data), q->data, 0, w->ne[1], w->ne[0], nullptr);
      std::vector<float> exact(static_cast<size_t>(n));
      ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(q->data, exact.data(), n);
      copy = ggml_new_tensor(ctx, cs.wide, ggml_n_dims(w), w->ne);
      if (cs.wide == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(exact.data(), static_cast<ggml_fp16_t*>(copy->data), n);
      } else {
        std::memcpy(copy->data, exact.data(), exact.size() * sizeof(float));
      }
    };
    for (auto member : {&ConformerLayerWeights::ff1_linear1, &ConformerLayerWeights::ff1_linear2,
                        &ConformerLayerWeights::attn_linear_q, &ConformerLayerWeights::attn_linear_k,
                        &ConformerLayerWeights::attn_linear_v, &ConformerLayerWeights::attn_linear_out,
                        &ConformerLayerWeights::ff2_linear1, &ConformerLayerWeights::ff2_linear2})
      split((quantised.*member).w, (copies.*member).w);
    split(quantised.attn_linear_pos, copies.attn_linear_pos);
    ggml_tensor* x = rnd(ctx, {f.d, cs.t, cs.batch}, 34);
    ggml_tensor* pos = rnd(ctx, {f.d, 2 * cs.t - 1}, 35);
    f.c.cpu_kernels = true;
    const auto run = [&](const ConformerLayerWeights& w, ggml_type wide) {
      f.c.q8_widen = wide;
      ggml_tensor* y = conformer_block(ctx, x, pos, w, f.c);
      EXPECT_NE(y, nullptr);
      if (y == nullptr) return std::vector<float>{};
      compute(ctx, y);
      return values(y);
    };
    const std::vector<float> want = run(copies, GGML_TYPE_COUNT);
    const std::vector<float> widened = run(quantised, cs.wide);
    const std::vector<float> as_is = run(quantised, GGML_TYPE_COUNT);
    ASSERT_EQ(widened.size(), want.size());
    EXPECT_EQ(std::memcmp(widened.data(), want.data(), want.size() * sizeof(float)), 0);
    // The Q8_0 product rounds the frames to 8 bits, so the check above is not met by chance.
    ASSERT_EQ(as_is.size(), want.size());
    EXPECT_NE(std::memcmp(as_is.data(), want.data(), want.size() * sizeof(float)), 0);
  }
}

TEST(ConformerBlock, AttentionCacheKeepsLastFrames) {
  // L = 8 cached frames: with T = 3 new ones the cache keeps its last 5 followed by the 3; with T = 10
  // it keeps new frames 2..9.
  for (int64_t t : {3, 10}) {
    SCOPED_TRACE(t);
    Ctx ctx;
    Fixture f(ctx);
    const int64_t l = 8;
    ggml_tensor* x = rnd(ctx, {f.d, t, 1}, 40);
    ggml_tensor* cache = rnd(ctx, {f.d, l, 1}, 41);
    ggml_tensor* target = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, f.d, l, 1);
    ggml_tensor* pos = rnd(ctx, {f.d, t + (l + t) - 1}, 42);
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    f.c.att_cache = cache;
    f.c.att_cache_out = target;
    f.c.graph = gf;
    f.c.name_prefix = "b";
    ggml_tensor* y = conformer_block(ctx, x, pos, f.w, f.c);
    ASSERT_NE(y, nullptr);
    compute(ctx, y, gf);
    const Mat h = frames(ggml_graph_get_tensor(gf, "b.0.attn_norm"));
    Mat all = frames(cache);
    all.insert(all.end(), h.begin(), h.end());
    expect_near(values(target), flat(Mat(all.end() - l, all.end())), 0.0f);
    // The attention itself sees [cache, h] as keys and h as queries.
    const Mat ref = ref_attention(f, h, all, frames(pos), [&](int64_t i, int64_t j) { return t - 1 - i + j; });
    const ggml_tensor* after_attn = ggml_graph_get_tensor(gf, "b.0.after_attn");
    const ggml_tensor* after_ff1 = ggml_graph_get_tensor(gf, "b.0.after_ff1");
    ASSERT_NE(after_attn, nullptr);
    std::vector<float> att = values(after_attn);
    const std::vector<float> x1 = values(after_ff1);
    for (size_t i = 0; i < att.size(); ++i) att[i] -= x1[i];
    expect_near(att, flat(ref), 1e-4f);
  }
}

TEST(ConformerBlock, CachedKeysAndValuesUpdateTargets) {
  Ctx ctx;
  Fixture f(ctx);
  const int64_t t = 3, l = 4;
  ggml_tensor* x = rnd(ctx, {f.d, t, 1}, 50);
  ggml_tensor* k_cache = rnd(ctx, {f.d, l, 1}, 51);
  ggml_tensor* v_cache = rnd(ctx, {f.d, l, 1}, 52);
  ggml_tensor* k_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, f.d, l, 1);
  ggml_tensor* v_out = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, f.d, l, 1);
  ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
  f.c.att_cache = rnd(ctx, {f.d, l, 1}, 53);  // present: selects the key/value form
  f.c.k_cache = k_cache;
  f.c.v_cache = v_cache;
  f.c.k_cache_out = k_out;
  f.c.v_cache_out = v_out;
  f.c.graph = gf;
  f.c.name_prefix = "b";
  ggml_tensor* y = conformer_block(ctx, x, rnd(ctx, {f.d, t + l + t - 1}, 54), f.w, f.c);
  ASSERT_NE(y, nullptr);
  compute(ctx, y, gf);
  const Mat h = frames(ggml_graph_get_tensor(gf, "b.0.attn_norm"));
  Mat keys = frames(k_cache), vals = frames(v_cache);
  const Mat kn = apply(h, f.w.attn_linear_k.w, f.w.attn_linear_k.b);
  const Mat vn = apply(h, f.w.attn_linear_v.w, f.w.attn_linear_v.b);
  keys.insert(keys.end(), kn.begin(), kn.end());
  vals.insert(vals.end(), vn.begin(), vn.end());
  expect_near(values(k_out), flat(Mat(keys.end() - l, keys.end())), 1e-5f);
  expect_near(values(v_out), flat(Mat(vals.end() - l, vals.end())), 1e-5f);
}

PreEncodeWeights pre_weights(ggml_context* ctx, int64_t ch, int64_t f_out, int64_t d) {
  PreEncodeWeights w;
  uint64_t seed = 60;
  w.conv0 = {rnd(ctx, {3, 3, 1, ch}, seed++), rnd(ctx, {ch}, seed++, 0.1f)};
  w.conv2 = {rnd(ctx, {3, 3, 1, ch}, seed++), rnd(ctx, {ch}, seed++, 0.1f)};
  w.conv3 = {rnd(ctx, {1, 1, ch, ch}, seed++), rnd(ctx, {ch}, seed++, 0.1f)};
  w.conv5 = {rnd(ctx, {3, 3, 1, ch}, seed++), rnd(ctx, {ch}, seed++, 0.1f)};
  w.conv6 = {rnd(ctx, {1, 1, ch, ch}, seed++), rnd(ctx, {ch}, seed++, 0.1f)};
  w.out = {rnd(ctx, {f_out * ch, d}, seed++, 0.2f), rnd(ctx, {d}, seed++, 0.1f)};
  return w;
}

TEST(ConformerPreEncode, CausalStagesZeroAndCutExtraFrames) {
  Ctx ctx;
  const int64_t ch = 4, mels = 16, d = 8;
  // Causal: 16 bins -> 9, 6 (expected 5), 4 (cut to 3).
  PreEncodeWeights w = pre_weights(ctx, ch, 3, d);
  ggml_tensor* mel = rnd(ctx, {101, mels, 1, 1}, 70);
  PreEncodeOptions opts;
  opts.b[kPreEncodeCausal] = 1;
  opts.b[kPreEncodeConv0Direct] = 1;
  opts.b[kPreEncodeDwDirect] = 1;
  ggml_tensor* y = conformer_pre_encode(ctx, w, mel, opts, "pre", "test", nullptr);
  ASSERT_NE(y, nullptr);
  ggml_cgraph* gf = compute(ctx, y);
  EXPECT_EQ(y->ne[0], d);
  EXPECT_EQ(y->ne[1], 14);
  const ggml_tensor* relu0 = ggml_graph_get_tensor(gf, "pre.relu0");
  ASSERT_NE(relu0, nullptr);
  EXPECT_EQ(relu0->ne[1], 52);
  // Masked in place: stage 1 keeps its 9 bins and loses its 52nd frame; stage 2 (27 frames, 6 bins
  // against the expected 26 and 5) loses its last frame and bin.
  auto zero_edges = [&](const ggml_tensor* n, bool last_bin) {
    const float* r = static_cast<const float*>(n->data);
    const int64_t nf = n->ne[0], nt = n->ne[1];
    bool zero = true, inner_nonzero = false;
    for (int64_t c = 0; c < ch; ++c) {
      for (int64_t f = 0; f < nf; ++f) zero = zero && r[(c * nt + nt - 1) * nf + f] == 0.0f;
      for (int64_t t = 0; t < nt; ++t) {
        if (last_bin) zero = zero && r[(c * nt + t) * nf + nf - 1] == 0.0f;
        inner_nonzero = inner_nonzero || r[(c * nt + t) * nf + 1] != 0.0f;
      }
    }
    EXPECT_TRUE(zero) << n->name;
    EXPECT_TRUE(inner_nonzero) << n->name;
  };
  EXPECT_EQ(relu0->ne[0], 9);
  zero_edges(relu0, false);
  const ggml_tensor* relu3 = ggml_graph_get_tensor(gf, "pre.relu3");
  ASSERT_NE(relu3, nullptr);
  EXPECT_EQ(relu3->ne[0], 6);
  EXPECT_EQ(relu3->ne[1], 27);
  zero_edges(relu3, true);
  EXPECT_EQ(ggml_graph_get_tensor(gf, "pre.relu6")->ne[1], 15);
}

TEST(ConformerPreEncode, PathsAgreeAndMasksAreInputs) {
  const int64_t ch = 4, mels = 16, d = 8, t = 40;
  std::vector<std::vector<float>> outs;
  // Variants 3 and 4 take conv.0 by the tiled product, over one sequence and over two (the first the same).
  for (int variant = 0; variant < 5; ++variant) {
    Ctx ctx;
    PreEncodeWeights w = pre_weights(ctx, ch, 2, d);
    ggml_tensor* mel = rnd(ctx, {t, mels, 1, variant == 4 ? 2 : 1}, 71);
    PreEncodeOptions opts;
    if (variant != 0 && variant != 2)
      opts.b[kPreEncodeConv0Direct] = opts.b[kPreEncodeDwDirect] = opts.b[kPreEncodePwIm2colF32] = 1;
    opts.cpu_kernels = variant >= 3;
    PreEncodeMasks masks;
    ggml_tensor* y = conformer_pre_encode(ctx, w, mel, opts, nullptr, nullptr, variant == 2 ? &masks : nullptr);
    ASSERT_NE(y, nullptr);
    if (variant == 2) {
      ASSERT_NE(masks.valid_s1, nullptr);
      ASSERT_NE(masks.valid_s3, nullptr);
      EXPECT_EQ(masks.extent_s2, nullptr);  // only with masks after every stage
      EXPECT_STREQ(masks.valid_s1->name, "pre_encode.valid_mask.s1");
      EXPECT_TRUE(masks.valid_s1->flags & GGML_TENSOR_FLAG_INPUT);
      EXPECT_EQ(masks.valid_s1->ne[1], 20);
      fill(masks.valid_s1, 1.0f);
      fill(masks.valid_s2, 1.0f);
      fill(masks.valid_s3, 1.0f);
    }
    compute(ctx, y);
    EXPECT_EQ(y->ne[1], 5);
    outs.push_back(values(y));
  }
  // ggml_conv_2d gathers in F16, the F32 paths do not: agreement within F16 rounding.
  expect_near(outs[1], outs[0], 2e-2f);
  expect_near(outs[2], outs[0], 0.0f);
  // The same 9-tap sums in another order.
  expect_near(outs[3], outs[1], 1e-5f);
  expect_near(std::vector<float>(outs[4].begin(), outs[4].begin() + static_cast<std::ptrdiff_t>(outs[3].size())),
              outs[3], 0.0f);
}

TEST(ConformerPreEncode, WidthMismatchIsLogged) {
  Ctx ctx;
  PreEncodeWeights w = pre_weights(ctx, 4, 3, 8);  // F' is 2 without causal mode
  LogCapture log;
  EXPECT_EQ(
      conformer_pre_encode(ctx, w, rnd(ctx, {40, 16, 1, 1}, 72), PreEncodeOptions{}, nullptr, "parakeet", nullptr),
      nullptr);
  EXPECT_TRUE(log.contains_at(kLogError, "parakeet encoder: pre_encode_in mismatch: F'*C=8 but out_w expects 12"));
}

TEST(ConformerHelpers, RelShiftMovesRows) {
  Ctx ctx;
  ggml_tensor* s = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
  for (int i = 0; i < 9; ++i) static_cast<float*>(s->data)[i] = static_cast<float>(i + 1);
  ggml_tensor* y = rel_shift(ctx, s);
  compute(ctx, y);
  // Zero column in front -> [0 1 2 3 | 0 4 5 6 | 0 7 8 9] read as 4 rows of 3, first row dropped.
  EXPECT_EQ(values(y), (std::vector<float>{3, 0, 4, 5, 6, 0, 7, 8, 9}));
}

TEST(ConformerHelpers, RequireTensorChecks) {
  Ctx ctx;
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4, 3);
  ggml_set_name(t, "w");
  struct Case {
    const char* name;
    std::vector<ggml_type> types;
    std::vector<int64_t> ne;
    const char* message;  // NULL: found
  };
  const Case cases[] = {
      {"w", {GGML_TYPE_F32, GGML_TYPE_F16}, {4, 3}, nullptr},
      {"w", {GGML_TYPE_F16}, {4, 3, 1, 1}, nullptr},
      {"nope", {GGML_TYPE_F16}, {4, 3}, "fam: missing tensor \"nope\""},
      {"w",
       {GGML_TYPE_F32, GGML_TYPE_Q8_0},
       {4, 3},
       "fam: tensor \"w\" type mismatch: expected one of {f32,q8_0}, got f16"},
      {"w", {}, {4, 3}, "fam: tensor \"w\" type mismatch: expected one of {}, got f16"},
      {"w", {GGML_TYPE_F16}, {}, "fam: bad expected_ne size 0 for \"w\""},
      {"w", {GGML_TYPE_F16}, {4, 3, 1, 1, 1}, "fam: bad expected_ne size 5 for \"w\""},
      {"w", {GGML_TYPE_F16}, {4, 5}, "fam: tensor \"w\" shape mismatch: expected ne[1]=5, got 3"},
      {"w", {GGML_TYPE_F16}, {4}, "fam: tensor \"w\" has unexpected non-1 ne[1]=3 (rank too high)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message != nullptr ? c.message : "found");
    LogCapture log;
    ggml_tensor* got = require_tensor(ctx, c.name, c.types, c.ne, "fam");
    if (c.message == nullptr) {
      EXPECT_EQ(got, t);
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(got, nullptr);
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].level, kLogError);
      EXPECT_EQ(log.lines()[0].text, c.message);
    }
  }
}

TEST(ConformerHelpers, LayerBindFindsNamedTensorsAndOptionalBiases) {
  ggml_init_params p{64 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* wctx = ggml_init(p);
  const ConformerDims dims{8, 16, 2, 3};
  auto add = [&](const char* suffix, std::vector<int64_t> ne, ggml_type type = GGML_TYPE_F32) {
    ne.resize(2, 1);
    ggml_tensor* t = ggml_new_tensor_2d(wctx, type, ne[0], ne[1]);
    ggml_set_name(t, layer_tensor_name(cn::kBlocks, 1, suffix).c_str());
  };
  for (const char* n : {cn::kNormFf1W, cn::kNormAttnW, cn::kNormConvW, cn::kNormFf2W, cn::kNormOutW}) add(n, {8});
  add(cn::kNormOutB, {8});
  for (const char* n : {cn::kFf1Linear1W, cn::kFf2Linear1W}) add(n, {8, 16}, GGML_TYPE_F16);
  for (const char* n : {cn::kFf1Linear2W, cn::kFf2Linear2W}) add(n, {16, 8}, GGML_TYPE_F16);
  for (const char* n :
       {cn::kLinearQW, cn::kLinearKW, cn::kLinearVW, cn::kLinearOutW, cn::kLinearPosW, cn::kPointwise2W})
    add(n, {8, 8}, GGML_TYPE_F16);
  add(cn::kPosBiasU, {4, 2});
  add(cn::kPosBiasV, {4, 2});
  add(cn::kPointwise1W, {8, 16}, GGML_TYPE_F16);
  add(cn::kDepthwiseW, {3, 8});
  ConformerLayerWeights w;
  {
    LogCapture log;
    EXPECT_TRUE(conformer_layer_bind(wctx, "enc.blocks", 1, dims, {GGML_TYPE_F32, GGML_TYPE_F16}, "parakeet", w));
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_NE(w.norm_out.b, nullptr);
  EXPECT_EQ(w.norm_ff1.b, nullptr);
  EXPECT_STREQ(w.attn_pos_bias_v->name, "enc.blocks.1.attn.pos_bias_v");
  EXPECT_EQ(w.conv_depthwise.w->ne[0], 3);
  {
    LogCapture log;
    EXPECT_FALSE(conformer_layer_bind(wctx, "enc.blocks", 0, dims, {GGML_TYPE_F32}, "parakeet", w));
    EXPECT_TRUE(log.contains("parakeet: missing tensor \"enc.blocks.0.norm_ff1.weight\""));
  }
  {
    LogCapture log;
    EXPECT_FALSE(conformer_layer_bind(wctx, "enc.blocks", 1, dims, {GGML_TYPE_F32}, "parakeet", w));
    EXPECT_TRUE(
        log.contains("tensor \"enc.blocks.1.ff1.linear1.weight\" type mismatch: expected one of {f32}, got f16"));
  }
  ggml_free(wctx);
}

TEST(ConformerHelpers, AudioTokenBudget) {
  EXPECT_EQ(audio_token_budget(250, 80.0), 240);
  EXPECT_EQ(audio_token_budget(0, 80.0), 0);
  EXPECT_EQ(audio_token_budget(-3, 80.0), 0);
  EXPECT_EQ(audio_token_budget(250, 0.0), 250);
  EXPECT_EQ(audio_token_budget(250, -1.0), 250);
  EXPECT_EQ(audio_token_budget(1, 1.0), 0);  // 0.012 truncates to 0
  EXPECT_EQ(audio_token_budget(int64_t{1} << 40, 80.0), 2147483647);
}

TEST(ConformerHelpers, DirectPointwiseSwitches) {
  {
    ScopedEnv on("TRANSCRIBE_CONV_DIRECT_PW", nullptr);
    ScopedEnv off("TRANSCRIBE_CONV_NO_DIRECT_PW", nullptr);
    EXPECT_TRUE(conv_direct_pw_enabled("CPU"));
    EXPECT_FALSE(conv_direct_pw_enabled("Vulkan0"));
    EXPECT_TRUE(conv_direct_pw_enabled(nullptr));
  }
  {
    ScopedEnv on("TRANSCRIBE_CONV_DIRECT_PW", "1");
    ScopedEnv off("TRANSCRIBE_CONV_NO_DIRECT_PW", "1");
    EXPECT_TRUE(conv_direct_pw_enabled("Vulkan0"));
  }
  {
    ScopedEnv on("TRANSCRIBE_CONV_DIRECT_PW", "0");
    ScopedEnv off("TRANSCRIBE_CONV_NO_DIRECT_PW", "yes");
    EXPECT_FALSE(conv_direct_pw_enabled("CPU"));
    EXPECT_FALSE(env_flag_either("TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW", true));
  }
  EXPECT_TRUE(env_flag_either("TRANSCRIBE_TEST_UNSET_A", "TRANSCRIBE_TEST_UNSET_B", true));
}

// The own F16 kernel against a double-precision product of the same F16 weights and F32 frames: rows and
// columns that leave partial tiles, frames with batch axes, column blocks (long rows), rows in several runs
// with a last tile of one row, an odd thread count, and the bias and the residual. Where it cannot run it says
// so (NULL) and the caller keeps ggml's product.
void expect_f16_products_as_reference() {
  struct Case {
    int64_t k, m, n1, n2;
    bool bias, residual;
    int threads;
  };
  for (const Case cs :
       {Case{48, 37, 13, 1, true, false, 2}, Case{64, 8, 5, 3, false, false, 3}, Case{4096, 9, 40, 1, true, false, 4},
        Case{16, 1, 1, 1, false, false, 1}, Case{32, 101, 14, 2, true, true, 3}}) {
    SCOPED_TRACE(::testing::Message() << "K=" << cs.k << " M=" << cs.m << " N=" << cs.n1 << "x" << cs.n2);
    Ctx ctx(128);
    ggml_tensor* wf = rnd(ctx, {cs.k, cs.m}, 31, 0.2f);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, cs.k, cs.m);
    ggml_fp32_to_fp16_row(static_cast<const float*>(wf->data), static_cast<ggml_fp16_t*>(w->data), cs.k * cs.m);
    ggml_tensor* x = rnd(ctx, {cs.k, cs.n1, cs.n2}, 32);
    ggml_tensor* b = cs.bias ? rnd(ctx, {cs.m}, 33) : nullptr;
    ggml_tensor* r = cs.residual ? rnd(ctx, {cs.m, cs.n1, cs.n2}, 37) : nullptr;
    ggml_tensor* y = cpu_f16_product(ctx, w, x, b, r);
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(y->ne[0], cs.m);
    ASSERT_EQ(y->ne[1], cs.n1);
    ASSERT_EQ(y->ne[2], cs.n2);
    compute_all(ctx, {y}, cs.threads);
    const auto* wh = static_cast<const ggml_fp16_t*>(w->data);
    const auto* xv = static_cast<const float*>(x->data);
    std::vector<float> want(static_cast<size_t>(cs.m * cs.n1 * cs.n2));
    for (int64_t j = 0; j < cs.n1 * cs.n2; ++j) {
      for (int64_t i = 0; i < cs.m; ++i) {
        double sum = 0.0;
        for (int64_t p = 0; p < cs.k; ++p)
          sum += static_cast<double>(ggml_fp16_to_fp32(wh[i * cs.k + p])) * static_cast<double>(xv[j * cs.k + p]);
        if (b != nullptr) sum += static_cast<const float*>(b->data)[i];
        if (r != nullptr) sum += static_cast<const float*>(r->data)[j * cs.m + i];
        want[static_cast<size_t>(j * cs.m + i)] = static_cast<float>(sum);
      }
    }
    expect_near(values(y), want, 1e-5f * std::sqrt(static_cast<float>(cs.k)));
  }
  Ctx ctx;
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 40, 4);
  ggml_tensor* x = rnd(ctx, {40, 3}, 34);
  EXPECT_EQ(cpu_f16_product(ctx, w, x, nullptr), nullptr);  // rows not a multiple of 16
  ggml_tensor* w32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 4);
  ggml_tensor* x32 = rnd(ctx, {32, 6}, 35);
  EXPECT_EQ(cpu_f16_product(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 4), x32, nullptr), nullptr);
  EXPECT_EQ(cpu_f16_product(ctx, w32, ggml_view_2d(ctx, x32, 32, 3, x32->nb[1] * 2, 0), nullptr), nullptr);
  EXPECT_EQ(cpu_f16_product(ctx, w32, x32, rnd(ctx, {5}, 36)), nullptr);  // bias of the wrong length
  {
    ScopedEnv keep("TRANSCRIBE_GGML_F16_PRODUCTS", "1");
    EXPECT_EQ(cpu_f16_product(ctx, w32, x32, nullptr), nullptr);
  }
}

TEST(ConformerHelpers, OwnF16ProductMatchesItsReference) {
  if (cpu_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 on this processor";
  for_each_kernel_path(expect_f16_products_as_reference);
}

// The own position scores against a double-precision reference of the same expression, rounded to F16 as
// the mask is: short and long sequences (partial query tiles and position tiles), three head widths, an odd
// thread count, and rectangular attention (more keys than queries). Where it cannot run it says so.
void expect_position_scores_as_reference() {
  if (ggml_kernel_path() == CpuKernelPath::None) return;  // ggml built for more than this path
  struct Case {
    int64_t d, heads, t_q, t_kv;
    int threads;
  };
  for (const Case cs : {Case{64, 2, 5, 5, 2}, Case{64, 4, 70, 70, 3}, Case{256, 2, 13, 150, 4}, Case{32, 1, 1, 1, 1}}) {
    SCOPED_TRACE(::testing::Message() << "d=" << cs.d << " H=" << cs.heads << " T=" << cs.t_q << "x" << cs.t_kv);
    Ctx ctx;
    const int64_t dh = cs.d / cs.heads, n_pos = cs.t_q + cs.t_kv - 1;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    ggml_tensor* q = rnd(ctx, {cs.d, cs.t_q}, 41, 2.0f);
    ggml_tensor* bias = rnd(ctx, {dh, cs.heads}, 42);
    ggml_tensor* p = rnd(ctx, {cs.d, n_pos}, 43, 2.0f);
    ggml_tensor* y = cpu_rel_pos_scores(ctx, q, bias, p, scale);
    ASSERT_NE(y, nullptr);
    ASSERT_EQ(y->type, GGML_TYPE_F16);
    ASSERT_EQ(y->ne[0], cs.t_kv);
    ASSERT_EQ(y->ne[1], cs.t_q);
    ASSERT_EQ(y->ne[2], cs.heads);
    compute_all(ctx, {y}, cs.threads);
    const auto* qv = static_cast<const float*>(q->data);
    const auto* bv = static_cast<const float*>(bias->data);
    const auto* pv = static_cast<const float*>(p->data);
    const auto* got = static_cast<const ggml_fp16_t*>(y->data);
    float worst = 0.0f;
    for (int64_t h = 0; h < cs.heads; ++h) {
      for (int64_t i = 0; i < cs.t_q; ++i) {
        for (int64_t j = 0; j < cs.t_kv; ++j) {
          double sum = 0.0;
          const int64_t m = cs.t_q - 1 - i + j;
          for (int64_t e = 0; e < dh; ++e) {
            const int64_t x = h * dh + e;
            sum += static_cast<double>((qv[i * cs.d + x] + bv[x]) * scale) * pv[m * cs.d + x];
          }
          const float want = ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(sum)));
          const float have = ggml_fp16_to_fp32(got[(h * cs.t_q + i) * cs.t_kv + j]);
          // The F32 sums may round to the neighbouring F16 value, never further.
          worst = std::max(worst, std::fabs(have - want) / std::max(1.0f, std::fabs(want)));
        }
      }
    }
    EXPECT_LE(worst, 1.0f / 512.0f);
  }
  {
    // Square attention at a size where ggml's route takes its tiled F32 product: the same mask bit for bit
    // (what keeps a transcript unchanged where two tokens score within a few thousandths).
    Ctx ctx;
    const int64_t d = 256, heads = 2, dh = 128, t = 70, n_pos = 2 * t - 1;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    ggml_tensor* q = rnd(ctx, {d, t}, 51, 2.0f);
    ggml_tensor* bias = rnd(ctx, {dh, heads}, 52);
    ggml_tensor* p = rnd(ctx, {d, n_pos}, 53, 2.0f);
    ggml_tensor* own = cpu_rel_pos_scores(ctx, q, bias, p, scale);
    ASSERT_NE(own, nullptr);
    ggml_tensor* q_v = ggml_permute(ctx, ggml_add(ctx, ggml_reshape_4d(ctx, q, dh, heads, t, 1), bias), 0, 2, 1, 3);
    ggml_tensor* q_vs = ggml_scale(ctx, ggml_cont(ctx, q_v), scale);
    ggml_tensor* p4 = ggml_pad(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, p, dh, heads, n_pos, 1), 0, 2, 1, 3), 0,
                               static_cast<int>((n_pos + 15) / 16 * 16 - n_pos), 0, 0);
    ggml_tensor* bd = ggml_mul_mat(ctx, p4, q_vs);
    ggml_tensor* route = ggml_cast(
        ctx, ggml_view_4d(ctx, bd, t, t, heads, 1, bd->nb[1] - sizeof(float), bd->nb[2], bd->nb[3], (t - 1) * 4),
        GGML_TYPE_F16);
    compute_all(ctx, {own, route}, 2);
    ASSERT_EQ(ggml_nbytes(own), ggml_nbytes(route));
    EXPECT_EQ(std::memcmp(own->data, route->data, ggml_nbytes(own)), 0);
  }
  Ctx ctx;
  ggml_tensor* q = rnd(ctx, {64, 5}, 44);
  ggml_tensor* p = rnd(ctx, {64, 9}, 45);
  EXPECT_EQ(cpu_rel_pos_scores(ctx, q, rnd(ctx, {16, 3}, 46), p, 1.0f), nullptr);  // 3 heads do not split 64
  EXPECT_EQ(cpu_rel_pos_scores(ctx, q, rnd(ctx, {32, 2}, 47), rnd(ctx, {64, 4}, 48), 1.0f), nullptr);  // too few
  EXPECT_EQ(cpu_rel_pos_scores(ctx, ggml_view_2d(ctx, q, 64, 2, q->nb[1] * 2, 0), rnd(ctx, {32, 2}, 49), p, 1.0f),
            nullptr);  // strided queries
}

TEST(ConformerHelpers, OwnPositionScoresMatchTheirReference) {
  if (ggml_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 here or in ggml's build";
  for_each_kernel_path(expect_position_scores_as_reference);
}

// The own subsampling stages against the ggml routes they stand for, bit for bit: conv.0 as the taps padded to
// 16 through one product, then bias and ReLU; a depthwise stage as ggml's direct depthwise convolution plus
// the bias; a 1x1 stage as ggml_conv_2d. Widths that leave a partial block of sixteen outputs, both paddings the family uses, odd heights,
// F16 and F32 kernels, three threads. Where the geometry does not fit, or the route would not take the tiled
// product, it says so.
TEST(ConformerHelpers, OwnSubsamplingStagesGiveTheRoutesValues) {
  if (ggml_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 or AVX-512 here or in ggml's build";
  struct Case {
    int64_t w, h, c;
    int pad;
    bool first, half;
  };
  for (const Case cs :
       {Case{128, 41, 8, 1, true, false}, Case{40, 13, 5, 2, true, true}, Case{64, 21, 6, 1, false, true},
        Case{19, 7, 3, 2, false, false}, Case{32, 1, 2, 1, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "W=" << cs.w << " H=" << cs.h << " C=" << cs.c << " pad " << cs.pad
                                      << (cs.first ? " conv.0" : " depthwise") << (cs.half ? " F16" : " F32"));
    Ctx ctx;
    ggml_tensor* kf = rnd(ctx, {3, 3, 1, cs.c}, 61, 0.7f);
    ggml_tensor* k = kf;
    if (cs.half) {
      k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 1, cs.c);
      ggml_fp32_to_fp16_row(static_cast<const float*>(kf->data), static_cast<ggml_fp16_t*>(k->data), 9 * cs.c);
      ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(k->data), static_cast<float*>(kf->data), 9 * cs.c);
    }
    ggml_tensor* bias = rnd(ctx, {cs.c}, 62);
    ggml_tensor* x = rnd(ctx, {cs.w, cs.h, cs.first ? 1 : cs.c}, 63, 2.0f);
    if (!cs.first) {  // a depthwise stage reads the ReLU of the stage before it
      auto* v = static_cast<float*>(x->data);
      for (int64_t i = 0; i < ggml_nelements(x); ++i) v[i] = std::max(v[i], 0.0f);
    }
    ggml_tensor* own = cpu_subsampling_stage(ctx, k, bias, x, cs.pad, cs.first);
    ASSERT_NE(own, nullptr);
    ggml_tensor* route;
    ggml_tensor* b4 = ggml_reshape_4d(ctx, bias, 1, 1, cs.c, 1);
    if (cs.first) {
      ggml_tensor* cols = ggml_im2col(ctx, kf, x, 2, 2, cs.pad, cs.pad, 1, 1, true, GGML_TYPE_F32);
      const int64_t ow = cols->ne[1], oh = cols->ne[2];
      ggml_tensor* rows = ggml_pad(ctx, ggml_reshape_2d(ctx, cols, 9, ow * oh), 7, 0, 0, 0);
      ggml_tensor* kernel = ggml_pad(ctx, ggml_reshape_2d(ctx, kf, 9, cs.c), 7, 0, 0, 0);
      route = ggml_reshape_4d(ctx, ggml_mul_mat(ctx, rows, kernel), ow, oh, cs.c, 1);
      route = ggml_relu(ctx, ggml_add(ctx, route, b4));
    } else {
      route = ggml_add(ctx, conv2d_f32_input(ctx, k, x, 2, 2, cs.pad, cs.pad, 1, 1), b4);
    }
    compute_all(ctx, {own, route}, 3);
    ASSERT_TRUE(ggml_are_same_shape(own, route));
    EXPECT_EQ(std::memcmp(own->data, route->data, ggml_nbytes(own)), 0);
  }
  for (const int64_t w : {32, 19}) {  // the 1x1 stages: ggml_conv_2d's values, 16 x 16 blocks and partial ones
    SCOPED_TRACE(::testing::Message() << "1x1, W=" << w);
    Ctx ctx;
    ggml_tensor* kf = rnd(ctx, {1, 1, 40, 24}, 74);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, 1, 40, 24);
    ggml_fp32_to_fp16_row(static_cast<const float*>(kf->data), static_cast<ggml_fp16_t*>(k->data), 40 * 24);
    ggml_tensor* x = rnd(ctx, {w, 7, 40}, 75, 2.0f);
    ggml_tensor* own = cpu_pointwise_stage(ctx, k, x);
    ASSERT_NE(own, nullptr);
    ggml_tensor* route = ggml_conv_2d(ctx, k, x, 1, 1, 0, 0, 1, 1);
    compute_all(ctx, {own, route}, 3);
    ASSERT_TRUE(ggml_are_same_shape(own, route));
    EXPECT_EQ(std::memcmp(own->data, route->data, ggml_nbytes(own)), 0);
    EXPECT_EQ(cpu_pointwise_stage(ctx, kf, x), nullptr);  // F32 kernels take ggml's own route
  }
  struct Fused {
    int64_t w, h, c, c_out;
    bool runs;
  };
  // The 1x1 stages with their bias and ReLU in one kernel: the route's values where ggml's tiled product takes
  // the stage (frames in fours, channels in sixteens), no kernel elsewhere (the route sums in another order).
  for (const Fused cs : {Fused{32, 7, 48, 12, true}, Fused{6, 2, 256, 8, true}, Fused{19, 7, 48, 12, false},
                         Fused{32, 7, 40, 12, false}}) {
    SCOPED_TRACE(::testing::Message() << "1x1 with ReLU, " << cs.w << "x" << cs.h << " C=" << cs.c);
    Ctx ctx;
    ggml_tensor* kf = rnd(ctx, {1, 1, cs.c, cs.c_out}, 76);
    ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 1, 1, cs.c, cs.c_out);
    ggml_fp32_to_fp16_row(static_cast<const float*>(kf->data), static_cast<ggml_fp16_t*>(k->data), cs.c * cs.c_out);
    ggml_tensor* x = rnd(ctx, {cs.w, cs.h, cs.c}, 77, 2.0f);
    ggml_tensor* bias = rnd(ctx, {cs.c_out}, 78);
    ggml_tensor* own = cpu_pointwise_stage(ctx, k, x, bias);
    if (!cs.runs) {
      EXPECT_EQ(own, nullptr);
      continue;
    }
    ASSERT_NE(own, nullptr);
    ASSERT_EQ(own->op, GGML_OP_RESHAPE);
    EXPECT_EQ(own->src[0]->op, GGML_OP_CUSTOM);  // the kernel, not ggml's product
    ggml_tensor* route = ggml_relu(
        ctx, ggml_add(ctx, ggml_conv_2d(ctx, k, x, 1, 1, 0, 0, 1, 1), ggml_reshape_4d(ctx, bias, 1, 1, cs.c_out, 1)));
    compute_all(ctx, {own, route}, 3);
    ASSERT_TRUE(ggml_are_same_shape(own, route));
    EXPECT_EQ(std::memcmp(own->data, route->data, ggml_nbytes(own)), 0);
    const auto y = values(own);
    EXPECT_GT(std::count(y.begin(), y.end(), 0.0f), 0);  // the ReLU had values to clip
  }
  Ctx ctx;
  ggml_tensor* k = rnd(ctx, {3, 3, 1, 4}, 64);
  ggml_tensor* bias = rnd(ctx, {4}, 65);
  EXPECT_EQ(cpu_subsampling_stage(ctx, rnd(ctx, {5, 5, 1, 4}, 66), bias, rnd(ctx, {16, 8}, 67), 1, true), nullptr);
  EXPECT_EQ(cpu_subsampling_stage(ctx, k, rnd(ctx, {3}, 68), rnd(ctx, {16, 8}, 69), 1, true), nullptr);
  EXPECT_EQ(cpu_subsampling_stage(ctx, k, bias, rnd(ctx, {16, 8, 3}, 70), 1, false), nullptr);     // 3 of 4 channels
  EXPECT_EQ(cpu_subsampling_stage(ctx, k, bias, rnd(ctx, {16, 8, 4, 2}, 71), 1, false), nullptr);  // two sequences
  EXPECT_EQ(cpu_subsampling_stage(ctx, k, bias, rnd(ctx, {300, 8}, 72), 1, true), nullptr);  // too wide for conv.0
  // 21 x 5 outputs: the route's product takes ggml's other kernel, which sums in another order.
  EXPECT_EQ(cpu_subsampling_stage(ctx, k, bias, rnd(ctx, {40, 9}, 73), 2, true), nullptr);
}

TEST(ConformerHelpers, OwnSubsamplingFrontGivesItsStagesValues) {
  // conv.0 and the depthwise stage in one kernel must give the two stages' own kernels' values bit for bit:
  // F16 and F32 taps, pads 1 and 2, output rows that do not divide evenly over the threads (each thread
  // starts its ring of conv.0 rows afresh), a width that leaves a partial 16-lane block.
  if (ggml_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 or AVX-512 here or in ggml's build";
  struct Case {
    int64_t w, h, c;
    int pad;
    bool half;
  };
  for (const Case cs : {Case{128, 41, 8, 1, true}, Case{40, 13, 5, 2, false}, Case{72, 30, 3, 1, false}}) {
    SCOPED_TRACE(::testing::Message() << "W=" << cs.w << " H=" << cs.h << " C=" << cs.c << " pad " << cs.pad);
    Ctx ctx;
    auto taps = [&](uint64_t seed) {
      ggml_tensor* kf = rnd(ctx, {3, 3, 1, cs.c}, seed, 0.7f);
      if (!cs.half) return kf;
      ggml_tensor* k = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 1, cs.c);
      ggml_fp32_to_fp16_row(static_cast<const float*>(kf->data), static_cast<ggml_fp16_t*>(k->data), 9 * cs.c);
      return k;
    };
    ggml_tensor* k0 = taps(76);
    ggml_tensor* k2 = taps(77);
    ggml_tensor* b0 = rnd(ctx, {cs.c}, 78);
    ggml_tensor* b2 = rnd(ctx, {cs.c}, 79);
    ggml_tensor* x = rnd(ctx, {cs.w, cs.h}, 80, 2.0f);
    ggml_tensor* front = cpu_subsampling_front(ctx, k0, b0, k2, b2, x, cs.pad);
    ASSERT_NE(front, nullptr);
    ggml_tensor* first = cpu_subsampling_stage(ctx, k0, b0, x, cs.pad, true);
    ASSERT_NE(first, nullptr);
    ggml_tensor* stages = cpu_subsampling_stage(ctx, k2, b2, first, cs.pad, false);
    ASSERT_NE(stages, nullptr);
    compute_all(ctx, {front, stages}, 3);
    ASSERT_TRUE(ggml_are_same_shape(front, stages));
    EXPECT_EQ(std::memcmp(front->data, stages->data, ggml_nbytes(front)), 0);
  }
  Ctx ctx;
  ggml_tensor* k = rnd(ctx, {3, 3, 1, 4}, 81);
  ggml_tensor* b = rnd(ctx, {4}, 82);
  // conv.0 of 21 x 5 outputs takes ggml's other kernel, and the stages must have as many channels.
  EXPECT_EQ(cpu_subsampling_front(ctx, k, b, k, b, rnd(ctx, {40, 9}, 83), 2), nullptr);
  EXPECT_EQ(cpu_subsampling_front(ctx, k, b, rnd(ctx, {3, 3, 1, 2}, 84), rnd(ctx, {2}, 85), rnd(ctx, {16, 8}, 86), 1),
            nullptr);
}

TEST(ConformerHelpers, Q8WideningChoice) {
  // Only Q8_0 weights on the CPU widen; the switches force either choice, else the measured width decides
  // where the own kernels do not run.
  const int64_t from = q8_widen_min_columns();
  EXPECT_GT(from, 0);
  {
    ScopedEnv on("TRANSCRIBE_Q8_WIDEN", nullptr);
    ScopedEnv off("TRANSCRIBE_NO_Q8_WIDEN", nullptr);
    EXPECT_EQ(q8_widen_type("CPU", GGML_TYPE_F16, INT64_MAX), GGML_TYPE_COUNT);
    EXPECT_EQ(q8_widen_type("Vulkan0", GGML_TYPE_Q8_0, INT64_MAX), GGML_TYPE_COUNT);
    EXPECT_EQ(q8_widen_type("CPU", GGML_TYPE_Q8_0, from - 1), GGML_TYPE_COUNT);
    EXPECT_EQ(q8_widen_type("CPU", GGML_TYPE_Q8_0, from), from == INT64_MAX ? GGML_TYPE_COUNT : GGML_TYPE_F16);
  }
  // A graph of the own kernels takes the one the processor's features name, at any width and whatever the
  // measurement found: the integer kernel wherever ggml's build is AVX2 or VNNI runs, the tile-by-tile
  // widening where AVX-512 meets no VNNI.
  const auto expect_route = [&] {
    ScopedEnv on("TRANSCRIBE_Q8_WIDEN", nullptr);
    ScopedEnv off("TRANSCRIBE_NO_Q8_WIDEN", nullptr);
    const CpuQ8Route route = cpu_q8_route();
    if (route == CpuQ8Route::None) return;
    for (const int64_t columns : {int64_t{2}, from, INT64_MAX}) {
      EXPECT_EQ(q8_widen_type("CPU", GGML_TYPE_Q8_0, columns, true),
                route == CpuQ8Route::Tiles ? GGML_TYPE_F16 : GGML_TYPE_COUNT)
          << columns;
    }
    Ctx ctx;
    const bool integer = cpu_q8_int_product(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 4), rnd(ctx, {32, 2}, 47),
                                            nullptr) != nullptr;
    if (integer && (ggml_kernel_path() == CpuKernelPath::Avx2 || cpu_has_avx512_vnni())) {
      EXPECT_EQ(route, CpuQ8Route::Integer);
    }
    if (ggml_kernel_path() == CpuKernelPath::Avx512 && !cpu_has_avx512_vnni() && !cpu_has_avx_vnni()) {
      EXPECT_EQ(route, CpuQ8Route::Tiles);
    }
  };
  for_each_kernel_path(expect_route);
  ScopedEnv no_vnni("TRANSCRIBE_NO_VNNI", "1");
  SCOPED_TRACE("without VNNI");
  for_each_kernel_path(expect_route);
  {
    ScopedEnv on("TRANSCRIBE_Q8_WIDEN", "1");
    ScopedEnv off("TRANSCRIBE_NO_Q8_WIDEN", nullptr);
    EXPECT_EQ(q8_widen_type("CPU", GGML_TYPE_Q8_0, 1), GGML_TYPE_F16);
    EXPECT_EQ(q8_widen_type("CPU", GGML_TYPE_F16, 1), GGML_TYPE_COUNT);
  }
  {
    ScopedEnv on("TRANSCRIBE_Q8_WIDEN", "1");
    ScopedEnv off("TRANSCRIBE_NO_Q8_WIDEN", "1");
    EXPECT_EQ(q8_widen_type("CPU", GGML_TYPE_Q8_0, INT64_MAX), GGML_TYPE_COUNT);
  }
}

// The tiled products against the routes they replace, bit for bit: Q8_0 weights against the weight widened
// to F16 in full, ggml's product and ggml's bias add; F16 weights against ggml's product and bias add. Frames
// in F32 (converted by the kernel) and F16, column counts that leave partial tiles and, at K=1024, a second
// column block, batched frames, odd thread counts, rows that are a view of wider ones, M=100 over two whole
// runs of rows and a short one with the bias.
void expect_tiled_products_as_ggmls() {
  if (ggml_kernel_path() == CpuKernelPath::None) return;  // ggml built for more than this path
  struct Case {
    int64_t k, m, n1, n2;
    bool bias, half;
    int threads;
  };
  for (const ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_F16}) {
    for (const Case cs : {Case{64, 8, 7, 1, true, false, 3}, Case{1024, 36, 70, 1, false, true, 4},
                          Case{4096, 12, 13, 2, true, false, 2}, Case{32, 4, 2, 1, true, true, 1},
                          Case{256, 100, 15, 1, true, false, 3}}) {
      SCOPED_TRACE(::testing::Message() << ggml_type_name(type) << " K=" << cs.k << " M=" << cs.m << " N=" << cs.n1
                                        << "x" << cs.n2 << (cs.half ? " F16" : " F32") << " frames");
      Ctx ctx(256);
      ggml_tensor* wf = rnd(ctx, {cs.k, cs.m}, 41, 0.3f);
      ggml_tensor* w = nullptr;
      ggml_tensor* wide = nullptr;  // the weight as ggml's route multiplies it
      if (type == GGML_TYPE_Q8_0) {
        w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, cs.k, cs.m);
        ggml_quantize_chunk(GGML_TYPE_Q8_0, static_cast<const float*>(wf->data), w->data, 0, cs.m, cs.k, nullptr);
        std::vector<float> exact(static_cast<size_t>(cs.k * cs.m));
        ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float(w->data, exact.data(), cs.k * cs.m);
        wide = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, cs.k, cs.m);
        ggml_fp32_to_fp16_row(exact.data(), static_cast<ggml_fp16_t*>(wide->data), cs.k * cs.m);
      } else {
        // Every other row of a matrix twice as tall: rows further apart than their length.
        ggml_tensor* tall = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, cs.k, 2 * cs.m);
        ggml_tensor* wf2 = rnd(ctx, {cs.k, 2 * cs.m}, 41, 0.3f);
        ggml_fp32_to_fp16_row(static_cast<const float*>(wf2->data), static_cast<ggml_fp16_t*>(tall->data),
                              2 * cs.k * cs.m);
        w = wide = ggml_view_2d(ctx, tall, cs.k, cs.m, tall->nb[1] * 2, 0);
      }
      ggml_tensor* x = rnd(ctx, {cs.k, cs.n1, cs.n2}, 42);
      if (cs.half) {
        ggml_tensor* h = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, cs.k, cs.n1, cs.n2);
        ggml_fp32_to_fp16_row(static_cast<const float*>(x->data), static_cast<ggml_fp16_t*>(h->data),
                              ggml_nelements(x));
        x = h;
      }
      ggml_tensor* b = cs.bias ? rnd(ctx, {cs.m}, 43) : nullptr;
      ggml_tensor* y = type == GGML_TYPE_Q8_0 ? cpu_q8_f16_product(ctx, w, x, b) : cpu_f16_tiled_product(ctx, w, x, b);
      ASSERT_NE(y, nullptr);
      EXPECT_EQ(y->op, GGML_OP_CUSTOM);  // the kernel itself, not a route through ggml's product
      ggml_tensor* want = ggml_mul_mat(ctx, wide, x);
      if (b != nullptr) want = ggml_add(ctx, want, b);
      compute_all(ctx, {y, want}, cs.threads);
      ASSERT_EQ(ggml_nelements(y), ggml_nelements(want));
      ASSERT_EQ(y->ne[1], cs.n1);
      EXPECT_EQ(std::memcmp(y->data, want->data, ggml_nbytes(want)), 0);
    }
  }
  Ctx ctx;
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 8);
  ggml_tensor* x = rnd(ctx, {32, 5}, 44);
  EXPECT_EQ(cpu_q8_f16_product(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 6), x, nullptr), nullptr);  // rows
  EXPECT_EQ(cpu_q8_f16_product(ctx, w, rnd(ctx, {32, 1}, 45), nullptr), nullptr);  // one frame: ggml's vector route
  EXPECT_EQ(cpu_q8_f16_product(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 8), x, nullptr), nullptr);
  EXPECT_EQ(cpu_q8_f16_product(ctx, w, ggml_view_2d(ctx, x, 32, 2, x->nb[1] * 2, 0), nullptr), nullptr);
  EXPECT_EQ(cpu_q8_f16_product(ctx, w, x, rnd(ctx, {5}, 46)), nullptr);  // bias of the wrong length
  EXPECT_EQ(cpu_f16_tiled_product(ctx, w, x, nullptr), nullptr);         // Q8_0 weights: the other kernel
  // K of 40 fills no whole register of sixteen lanes (nor, on AVX2, of eight with 36): ggml's other kernel.
  const int64_t odd = ggml_kernel_path() == CpuKernelPath::Avx512 ? 40 : 36;
  EXPECT_EQ(cpu_f16_tiled_product(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, odd, 8), rnd(ctx, {odd, 5}, 47), nullptr),
            nullptr);
}

TEST(ConformerHelpers, TiledProductsGiveTheRoutesValues) {
  if (ggml_kernel_path() == CpuKernelPath::None) GTEST_SKIP() << "no AVX2 here or in ggml's build";
  for_each_kernel_path(expect_tiled_products_as_ggmls);
}

// The integer Q8_0 product against ggml's Q8_0 product and bias add, bit for bit, in each of its forms
// (AVX-512 VNNI, AVX-VNNI, AVX2's pair sums where VNNI is switched off): partial tiles, a second column block
// at K=4096, batched frames, odd thread counts, frames large and small enough to use the full byte range, M=100
// over two whole runs of rows and a short one.
void expect_int_products_as_ggmls() {
  struct Case {
    int64_t k, m, n1, n2;
    bool bias;
    int threads;
    float scale;
  };
  for (const Case cs :
       {Case{64, 8, 7, 1, true, 3, 1.0f}, Case{1024, 36, 70, 1, false, 4, 1.0f}, Case{4096, 12, 13, 5, true, 2, 30.0f},
        Case{32, 4, 2, 1, true, 1, 1e-3f}, Case{256, 100, 15, 1, true, 3, 1.0f}}) {
    SCOPED_TRACE(::testing::Message() << "K=" << cs.k << " M=" << cs.m << " N=" << cs.n1 << "x" << cs.n2);
    Ctx ctx(256);
    ggml_tensor* wf = rnd(ctx, {cs.k, cs.m}, 51, 0.3f);
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, cs.k, cs.m);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, static_cast<const float*>(wf->data), w->data, 0, cs.m, cs.k, nullptr);
    ggml_tensor* x = rnd(ctx, {cs.k, cs.n1, cs.n2}, 52, cs.scale);
    ggml_tensor* b = cs.bias ? rnd(ctx, {cs.m}, 53) : nullptr;
    ggml_tensor* y = cpu_q8_int_product(ctx, w, x, b);
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(y->op, GGML_OP_CUSTOM);
    ggml_tensor* want = ggml_mul_mat(ctx, w, x);
    if (b != nullptr) want = ggml_add(ctx, want, b);
    compute_all(ctx, {y, want}, cs.threads);
    ASSERT_EQ(ggml_nelements(y), ggml_nelements(want));
    EXPECT_EQ(std::memcmp(y->data, want->data, ggml_nbytes(want)), 0);
  }
  Ctx ctx;
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 8);
  ggml_tensor* x = rnd(ctx, {32, 5}, 54);
  EXPECT_EQ(cpu_q8_int_product(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 6), x, nullptr), nullptr);  // rows
  EXPECT_EQ(cpu_q8_int_product(ctx, w, rnd(ctx, {32, 1}, 55), nullptr), nullptr);  // one frame: ggml's vector route
  EXPECT_EQ(cpu_q8_int_product(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 8), x, nullptr), nullptr);
  EXPECT_EQ(cpu_q8_int_product(ctx, w, ggml_view_2d(ctx, x, 32, 2, x->nb[1] * 2, 0), nullptr), nullptr);
  EXPECT_EQ(cpu_q8_int_product(ctx, w, x, rnd(ctx, {5}, 56)), nullptr);  // bias of the wrong length
}

TEST(ConformerHelpers, IntegerQ8ProductGivesGgmlsValues) {
  Ctx probe;
  if (cpu_q8_int_product(probe, ggml_new_tensor_2d(probe, GGML_TYPE_Q8_0, 32, 4), rnd(probe, {32, 2}, 57), nullptr) ==
      nullptr)
    GTEST_SKIP() << "no AVX2 here or no tiled Q8_0 product in ggml's build";
  for_each_kernel_path(expect_int_products_as_ggmls);
  ScopedEnv no_vnni("TRANSCRIBE_NO_VNNI", "1");
  SCOPED_TRACE("without VNNI");
  for_each_kernel_path(expect_int_products_as_ggmls);
}

}  // namespace
}  // namespace transcribe::test
