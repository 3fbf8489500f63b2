// The one-token attention kernel against a plain double-precision loop over the same cache layout (kv heads of
// a position side by side), its exponential against std::exp, and when it may run.
#include "step_attention.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "test_support.h"

namespace transcribe::test {
namespace {

struct Case {
  int64_t hd, nkv, group, n_kv;
  std::vector<int> open;  // open positions; empty: all
  ggml_type type;
  int threads;
  float bias = 0.0f;  // finite mask value of the odd open positions
};

std::string describe(const Case& c) {
  return "hd=" + std::to_string(c.hd) + " nkv=" + std::to_string(c.nkv) + " group=" + std::to_string(c.group) +
         " n_kv=" + std::to_string(c.n_kv) + " open=" + (c.open.empty() ? "all" : std::to_string(c.open.size())) + " " +
         ggml_type_name(c.type) + " threads=" + std::to_string(c.threads);
}

// The cache as the blocks lay it out: position p, kv head h at (p * nkv + h) * hd. F16 values are rounded once,
// and the reference reads the rounded ones.
struct Fixture {
  Case c;
  std::vector<float> q, k, v, mask;
  ggml_context* ctx = nullptr;
  ggml_tensor *tq = nullptr, *tk = nullptr, *tv = nullptr, *tm = nullptr;

  explicit Fixture(const Case& cs, uint64_t seed) : c(cs) {
    const int64_t nh = c.nkv * c.group;
    q = random_floats(static_cast<size_t>(c.hd * nh), seed, 1.0f);
    k = random_floats(static_cast<size_t>(c.hd * c.nkv * c.n_kv), seed + 1, 1.0f);
    v = random_floats(static_cast<size_t>(c.hd * c.nkv * c.n_kv), seed + 2, 1.0f);
    mask.assign(static_cast<size_t>(c.n_kv), c.open.empty() ? 0.0f : -INFINITY);
    for (int p : c.open) mask[static_cast<size_t>(p)] = p % 2 == 1 ? c.bias : 0.0f;
    ggml_init_params ip{64u << 20, nullptr, false};
    ctx = ggml_init(ip);
    // q sits in a wider buffer with a gap after each head, as a view of a fused projection does.
    ggml_tensor* qbuf = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.hd + 8, nh);
    tq = ggml_view_2d(ctx, qbuf, c.hd, nh, qbuf->nb[1], 0);
    for (int64_t j = 0; j < nh; ++j)
      std::copy_n(q.begin() + j * c.hd, c.hd,
                  reinterpret_cast<float*>(static_cast<char*>(qbuf->data) + j * qbuf->nb[1]));
    auto cache = [&](std::vector<float>& host) {
      ggml_tensor* t = ggml_new_tensor_1d(ctx, c.type, static_cast<int64_t>(host.size()));
      for (size_t i = 0; i < host.size(); ++i) {
        if (c.type == GGML_TYPE_F16) {
          static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(host[i]);
          host[i] = ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(t->data)[i]);
        } else {
          static_cast<float*>(t->data)[i] = host[i];
        }
      }
      const size_t ts = ggml_type_size(c.type);
      return ggml_view_3d(ctx, t, c.hd, c.n_kv, c.nkv, static_cast<size_t>(c.hd * c.nkv) * ts,
                          static_cast<size_t>(c.hd) * ts, 0);
    };
    tk = cache(k);
    tv = cache(v);
    tm = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, c.n_kv, 1);
    for (int64_t p = 0; p < c.n_kv; ++p) {
      static_cast<ggml_fp16_t*>(tm->data)[p] = ggml_fp32_to_fp16(mask[static_cast<size_t>(p)]);
    }
  }
  ~Fixture() { ggml_free(ctx); }

  std::vector<float> reference(float scale) const {
    const int64_t nh = c.nkv * c.group;
    std::vector<float> out(static_cast<size_t>(c.hd * nh), 0.0f);
    for (int64_t j = 0; j < nh; ++j) {
      const int64_t h = j / c.group;
      std::vector<double> s(static_cast<size_t>(c.n_kv), -INFINITY);
      double top = -INFINITY;
      for (int64_t p = 0; p < c.n_kv; ++p) {
        if (std::isinf(mask[static_cast<size_t>(p)])) continue;
        double dot = 0.0;
        for (int64_t d = 0; d < c.hd; ++d) dot += static_cast<double>(q[j * c.hd + d]) * k[(p * c.nkv + h) * c.hd + d];
        s[p] = dot * scale + mask[static_cast<size_t>(p)];
        top = std::max(top, s[p]);
      }
      if (std::isinf(top)) continue;
      double z = 0.0;
      for (double& e : s) z += (e = std::exp(e - top));
      for (int64_t p = 0; p < c.n_kv; ++p)
        for (int64_t d = 0; d < c.hd; ++d)
          out[j * c.hd + d] += static_cast<float>(s[p] / z * v[(p * c.nkv + h) * c.hd + d]);
    }
    return out;
  }

  std::vector<float> run(float scale) {
    ggml_tensor* out = step_attention(ctx, tq, tk, tv, tm, scale);
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return {};
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, c.threads), GGML_STATUS_SUCCESS);
    const auto* o = static_cast<const float*>(out->data);
    return std::vector<float>(o, o + ggml_nelements(out));
  }
};

std::vector<int> range(int from, int to) {
  std::vector<int> r;
  for (int p = from; p < to; ++p) r.push_back(p);
  return r;
}

TEST(StepAttention, MatchesPlainAttentionOverTheCache) {
  const Case cases[] = {
      // The decoder step's shape with a closed tail.
      {128, 8, 4, 96, range(0, 61), GGML_TYPE_F16, 2},
      {128, 8, 4, 96, range(0, 61), GGML_TYPE_F32, 8},
      // One open position: its value row comes out unchanged.
      {128, 2, 4, 16, {0}, GGML_TYPE_F16, 3},
      // Eight query heads per kv head (two blocks of four), threads whose shares cross kv heads, head sizes
      // with tails of eight and of single values.
      {72, 2, 8, 40, {}, GGML_TYPE_F16, 3},
      {20, 3, 2, 33, {}, GGML_TYPE_F32, 4},
      // One query head per kv head, and more threads than query heads.
      {64, 2, 1, 24, {}, GGML_TYPE_F32, 5},
      // One thread over more positions than it scores in one go, and more threads than position ranges.
      {64, 2, 4, 300, range(0, 290), GGML_TYPE_F16, 1},
      {32, 2, 2, 40, {}, GGML_TYPE_F32, 17},
      // Holes in the middle and finite mask values on the open positions.
      {128, 4, 3, 70, {1, 2, 3, 10, 11, 40, 41, 42, 43, 44, 45, 46, 47, 48, 69}, GGML_TYPE_F16, 2, -1.5f},
  };
  uint64_t seed = 10;
  for (bool plain : {false, true}) {
    step_attention_plain_for_testing(plain);
    for (const Case& c : cases) {
      const std::string what = describe(c) + (plain ? " plain" : " vector");
      Fixture f(c, seed += 3);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
      const std::vector<float> got = f.run(scale), want = f.reference(scale);
      ASSERT_EQ(got.size(), want.size()) << what;
      float worst = 0.0f;
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(std::isfinite(got[i])) << what << " at " << i;
        worst = std::max(worst, std::fabs(got[i] - want[i]));
      }
      // F32 sums in another order and the exponential within two units in the last place (about 1.5e-7 seen).
      EXPECT_LE(worst, 1e-6f) << what;
      if (c.open.size() == 1) {
        for (int64_t j = 0; j < c.nkv * c.group; ++j)
          for (int64_t d = 0; d < c.hd; ++d) EXPECT_EQ(got[j * c.hd + d], f.v[(j / c.group) * c.hd + d]) << what;
      }
    }
  }
  step_attention_plain_for_testing(false);
}

TEST(StepAttention, EveryPositionClosedGivesZeros) {
  Fixture f({16, 2, 2, 8, {}, GGML_TYPE_F16, 2}, 3);
  for (int64_t p = 0; p < 8; ++p) static_cast<ggml_fp16_t*>(f.tm->data)[p] = ggml_fp32_to_fp16(-INFINITY);
  for (float x : f.run(0.25f)) ASSERT_EQ(x, 0.0f);
}

TEST(StepAttention, ExponentialStaysWithinTwoUnitsInTheLastPlace) {
  std::vector<float> x;
  for (float t = -87.0f; t <= 10.0f; t += 0.0137f) x.push_back(t);
  x.push_back(0.0f);
  x.push_back(-1e-7f);
  std::vector<float> e = x;
  for (bool plain : {false, true}) {
    step_attention_plain_for_testing(plain);
    e = x;
    step_attention_exp(e.data(), static_cast<int64_t>(e.size()));
    double worst = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
      const double want = std::exp(static_cast<double>(x[i]));
      worst = std::max(worst, std::fabs(e[i] - want) / want);
    }
    EXPECT_LE(worst, 2.4e-7) << (plain ? "plain" : "vector");
  }
  step_attention_plain_for_testing(false);
  // A NaN score is not hidden.
  float nan[3] = {0.0f, NAN, -1.0f};
  step_attention_exp(nan, 3);
  EXPECT_TRUE(std::isnan(nan[1]));
  EXPECT_EQ(nan[0], 1.0f);
}

TEST(StepAttention, RunsOnlyOverCpuCachesItCanRead) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_init_params ip{8 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* f16 = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 1024);
  ggml_tensor* q8 = ggml_new_tensor_1d(ctx, GGML_TYPE_Q8_0, 1024);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ASSERT_NE(buf, nullptr);
  ggml_tensor* k = ggml_view_3d(ctx, f16, 32, 8, 4, 256, 64, 0);
  EXPECT_TRUE(step_attention_cpu(buf, k, k));
  EXPECT_FALSE(step_attention_cpu(nullptr, k, k));
  EXPECT_FALSE(step_attention_cpu(buf, k, ggml_view_3d(ctx, q8, 32, 8, 4, 272, 68, 0)));
  {
    ScopedEnv off("TRANSCRIBE_NO_STEP_ATTENTION", "1");
    EXPECT_FALSE(step_attention_cpu(buf, k, k));
  }
  LogCapture log;
  EXPECT_EQ(step_attention(ctx, k, k, k, k, 1.0f), nullptr);  // an F16 query and mask
  EXPECT_TRUE(log.contains("step attention"));
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace transcribe::test
