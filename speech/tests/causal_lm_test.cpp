// Decoder-only language-model helpers: the blocks against a plain reference computed here (RoPE, grouped
// key/value heads, SwiGLU), the cache and its growth, prompt chunking, gate/up packing and the batched
// greedy decode loop on a real step graph.
#include "causal_lm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-cpu.h"
#include "test_support.h"

namespace transcribe::test {
namespace {

using Mat = std::vector<std::vector<float>>;

constexpr int32_t kD = 16, kHeads = 4, kKvHeads = 2, kHeadDim = 8, kFf = 12;

CausalLmHParams hparams() {
  CausalLmHParams hp;
  hp.n_heads = kHeads;
  hp.n_kv_heads = kKvHeads;
  hp.head_dim = kHeadDim;
  hp.n_ctx_train = 4096;
  hp.rms_eps = 1e-5f;
  hp.rope_freq_base = 10000.0f;
  return hp;
}

// One layer's weights, as host arrays for the reference and as CPU-backend tensors for the graphs.
struct Layer {
  std::vector<float> attn_norm, ffn_norm, wq, wk, wv, wo, q_norm, k_norm, gate_up, down, ffn_scale, qkv;
  CausalLmLayer t;
};

struct Model {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  std::vector<Layer> layers;
  CausalLmHParams hp = hparams();

  // `fused`: every layer also carries q, k and v as one matrix, which the blocks then use.
  Model(int n_layers, bool qk_norm, bool ffn_scale, uint64_t seed = 1, bool fused = false) {
    ggml_init_params ip{64 * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    layers.resize(static_cast<size_t>(n_layers));
    std::vector<std::pair<ggml_tensor*, const std::vector<float>*>> fill;
    auto mk = [&](std::vector<float>& host, int64_t in, int64_t out, float base, float scale) {
      host = random_floats(static_cast<size_t>(in * out), seed++, scale);
      for (float& v : host) v += base;
      ggml_tensor* t =
          out == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, in) : ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, out);
      fill.emplace_back(t, &host);
      return t;
    };
    const float s = 1.0f / std::sqrt(static_cast<float>(kD));
    for (Layer& l : layers) {
      l.t.attn_norm = mk(l.attn_norm, kD, 1, 1.0f, 0.2f);
      l.t.ffn_norm = mk(l.ffn_norm, kD, 1, 1.0f, 0.2f);
      l.t.wq = mk(l.wq, kD, kHeads * kHeadDim, 0.0f, s);
      l.t.wk = mk(l.wk, kD, kKvHeads * kHeadDim, 0.0f, s);
      l.t.wv = mk(l.wv, kD, kKvHeads * kHeadDim, 0.0f, s);
      l.t.wo = mk(l.wo, kHeads * kHeadDim, kD, 0.0f, s);
      if (fused) {
        l.qkv = l.wq;
        l.qkv.insert(l.qkv.end(), l.wk.begin(), l.wk.end());
        l.qkv.insert(l.qkv.end(), l.wv.begin(), l.wv.end());
        l.t.qkv = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kD, (kHeads + 2 * kKvHeads) * kHeadDim);
        fill.emplace_back(l.t.qkv, &l.qkv);
      }
      if (qk_norm) {
        l.t.q_norm = mk(l.q_norm, kHeadDim, 1, 1.0f, 0.2f);
        l.t.k_norm = mk(l.k_norm, kHeadDim, 1, 1.0f, 0.2f);
      }
      l.t.gate_up = mk(l.gate_up, kD, 2 * kFf, 0.0f, s);
      l.t.down = mk(l.down, kFf, kD, 0.0f, 1.0f / std::sqrt(static_cast<float>(kFf)));
      if (ffn_scale) l.t.ffn_scale = mk(l.ffn_scale, kD, 1, 1.0f, 0.3f);
    }
    buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    for (auto& [t, host] : fill) ggml_backend_tensor_set(t, host->data(), 0, host->size() * sizeof(float));
    // The separate projections of a fused model are zero: a block that read them would miss the reference.
    for (Layer& l : layers) {
      if (l.t.qkv == nullptr) continue;
      for (ggml_tensor* t : {l.t.wq, l.t.wk, l.t.wv}) ggml_backend_tensor_memset(t, 0, 0, ggml_nbytes(t));
    }
  }
  ~Model() {
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
};

// ---- plain reference ----------------------------------------------------------------------------------

// y = x W with W stored [in, out].
Mat matmul(const Mat& x, const std::vector<float>& w, size_t in, size_t out) {
  Mat y(x.size(), std::vector<float>(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t o = 0; o < out; ++o) {
      double acc = 0;
      for (size_t i = 0; i < in; ++i) acc += static_cast<double>(w[o * in + i]) * x[t][i];
      y[t][o] = static_cast<float>(acc);
    }
  return y;
}

// RMS norm over groups of `width` values, times the weight.
void rms_norm(std::vector<float>& v, const std::vector<float>& w, size_t width, float eps) {
  for (size_t g = 0; g < v.size(); g += width) {
    double ss = 0;
    for (size_t i = 0; i < width; ++i) ss += static_cast<double>(v[g + i]) * v[g + i];
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(width) + eps);
    for (size_t i = 0; i < width; ++i) v[g + i] = static_cast<float>(v[g + i] * inv * w[i]);
  }
}

// NeoX rotation: value i pairs with value i + head_dim/2.
void rope(std::vector<float>& v, int32_t pos, float base) {
  const int half = kHeadDim / 2;
  for (size_t h = 0; h < v.size(); h += kHeadDim)
    for (int i = 0; i < half; ++i) {
      const double theta = pos * std::pow(static_cast<double>(base), -2.0 * i / kHeadDim);
      const double a = v[h + i], b = v[h + i + half];
      v[h + i] = static_cast<float>(a * std::cos(theta) - b * std::sin(theta));
      v[h + i + half] = static_cast<float>(a * std::sin(theta) + b * std::cos(theta));
    }
}

struct RefOut {
  Mat y, k, v;  // block output and the roped keys / values per position
};

// Causal block over the whole sequence x (positions 0..T-1).
RefOut ref_block(const Layer& l, const CausalLmHParams& hp, const Mat& x) {
  const size_t T = x.size();
  Mat h = x;
  for (auto& r : h) rms_norm(r, l.attn_norm, kD, hp.rms_eps);
  Mat q = matmul(h, l.wq, kD, kHeads * kHeadDim);
  Mat k = matmul(h, l.wk, kD, kKvHeads * kHeadDim);
  Mat v = matmul(h, l.wv, kD, kKvHeads * kHeadDim);
  for (size_t t = 0; t < T; ++t) {
    if (!l.q_norm.empty()) rms_norm(q[t], l.q_norm, kHeadDim, hp.rms_eps);
    if (!l.k_norm.empty()) rms_norm(k[t], l.k_norm, kHeadDim, hp.rms_eps);
    rope(q[t], static_cast<int32_t>(t), hp.rope_freq_base);
    rope(k[t], static_cast<int32_t>(t), hp.rope_freq_base);
  }
  const int group = kHeads / kKvHeads;
  const double scale = 1.0 / std::sqrt(static_cast<double>(kHeadDim));
  Mat att(T, std::vector<float>(kHeads * kHeadDim, 0.0f));
  for (size_t t = 0; t < T; ++t)
    for (int j = 0; j < kHeads; ++j) {
      const int kvh = j / group;
      std::vector<double> s(t + 1);
      double mx = -INFINITY;
      for (size_t u = 0; u <= t; ++u) {
        double dot = 0;
        for (int e = 0; e < kHeadDim; ++e)
          dot += static_cast<double>(q[t][j * kHeadDim + e]) * k[u][kvh * kHeadDim + e];
        s[u] = dot * scale;
        mx = std::max(mx, s[u]);
      }
      double z = 0;
      for (double& e : s) z += (e = std::exp(e - mx));
      for (size_t u = 0; u <= t; ++u)
        for (int e = 0; e < kHeadDim; ++e)
          att[t][j * kHeadDim + e] += static_cast<float>(s[u] / z * v[u][kvh * kHeadDim + e]);
    }
  Mat o = matmul(att, l.wo, kHeads * kHeadDim, kD);
  Mat x1 = x;
  for (size_t t = 0; t < T; ++t)
    for (int i = 0; i < kD; ++i) x1[t][i] += o[t][i];
  Mat f = x1;
  for (auto& r : f) {
    rms_norm(r, l.ffn_norm, kD, hp.rms_eps);
    if (!l.ffn_scale.empty())
      for (int i = 0; i < kD; ++i) r[i] *= l.ffn_scale[i];
  }
  Mat g = matmul(f, l.gate_up, kD, 2 * kFf);
  Mat a(T, std::vector<float>(kFf));
  for (size_t t = 0; t < T; ++t)
    for (int i = 0; i < kFf; ++i) {
      const double gv = g[t][i];
      a[t][i] = static_cast<float>(gv / (1.0 + std::exp(-gv)) * g[t][kFf + i]);
    }
  Mat dn = matmul(a, l.down, kFf, kD);
  for (size_t t = 0; t < T; ++t)
    for (int i = 0; i < kD; ++i) x1[t][i] += dn[t][i];
  return {x1, k, v};
}

Mat ref_stack(const Model& m, Mat x) {
  for (const Layer& l : m.layers) x = ref_block(l, m.hp, x).y;
  return x;
}

Mat random_rows(size_t T, uint64_t seed) {
  const auto v = random_floats(T * kD, seed, 1.0f);
  Mat m(T, std::vector<float>(kD));
  for (size_t t = 0; t < T; ++t) std::copy(v.begin() + t * kD, v.begin() + (t + 1) * kD, m[t].begin());
  return m;
}

// ---- graph helpers --------------------------------------------------------------------------------------

struct Graph {
  ggml_context* ctx;
  ggml_cgraph* gf;
  Graph() {
    ggml_init_params ip{32u << 20, nullptr, false};
    ctx = ggml_init(ip);
    gf = ggml_new_graph_custom(ctx, 4096, false);
  }
  ~Graph() { ggml_free(ctx); }

  ggml_tensor* rows_in(const Mat& x, int64_t b = 1) {
    const int64_t t = static_cast<int64_t>(x.size()) / b;
    ggml_tensor* in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, kD, t, b);
    for (size_t r = 0; r < x.size(); ++r)
      std::memcpy(static_cast<float*>(in->data) + r * kD, x[r].data(), kD * sizeof(float));
    return in;
  }
  ggml_tensor* i32(const std::vector<int32_t>& v) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(v.size()));
    std::memcpy(t->data, v.data(), v.size() * sizeof(int32_t));
    return t;
  }
  ggml_tensor* i64(const std::vector<int64_t>& v, int64_t ne1 = 1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_I64, static_cast<int64_t>(v.size()) / ne1, ne1);
    std::memcpy(t->data, v.data(), v.size() * sizeof(int64_t));
    return t;
  }
  // Causal prompt mask at n_past, n_kv wide.
  ggml_tensor* mask(int32_t n_kv, int32_t t, int32_t n_past) {
    ggml_tensor* m = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, n_kv, t);
    EXPECT_TRUE(causal_lm_prefill_mask(static_cast<ggml_fp16_t*>(m->data), n_kv, t, n_past));
    return m;
  }
  Mat run(ggml_tensor* out) {
    EXPECT_NE(out, nullptr);
    if (out == nullptr) return {};
    ggml_build_forward_expand(gf, out);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
    const int64_t n = out->ne[1] * out->ne[2];
    Mat m(static_cast<size_t>(n), std::vector<float>(static_cast<size_t>(out->ne[0])));
    for (int64_t r = 0; r < n; ++r)
      std::memcpy(m[r].data(), static_cast<const float*>(out->data) + r * out->ne[0], out->ne[0] * sizeof(float));
    return m;
  }
};

std::vector<int32_t> iota32(int32_t from, int32_t n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[i] = from + i;
  return v;
}
std::vector<int64_t> iota64(int32_t from, int32_t n) {
  std::vector<int64_t> v(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) v[i] = from + i;
  return v;
}

void expect_near(const Mat& a, const Mat& b, float tol, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  float worst = 0.0f;
  for (size_t r = 0; r < a.size(); ++r) {
    ASSERT_EQ(a[r].size(), b[r].size()) << what;
    for (size_t i = 0; i < a[r].size(); ++i) {
      ASSERT_TRUE(std::isfinite(a[r][i])) << what << " row " << r;
      worst = std::max(worst, std::fabs(a[r][i] - b[r][i]));
    }
  }
  EXPECT_LE(worst, tol) << what;
}

// Positions [from, from + n) of one cache tensor's block (layer, seq), as F32 rows of G values.
Mat cache_rows(const KvCache& kv, ggml_tensor* cache, int32_t layer, int32_t seq, int32_t from, int32_t n) {
  const size_t g = kHeadDim * kKvHeads;
  const size_t start = ((static_cast<size_t>(layer) * kv.n_seq + seq) * kv.capacity + from) * g;
  std::vector<float> vals(g * n);
  if (cache->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(g * n);
    ggml_backend_tensor_get(cache, h.data(), start * sizeof(ggml_fp16_t), h.size() * sizeof(ggml_fp16_t));
    for (size_t i = 0; i < h.size(); ++i) vals[i] = ggml_fp16_to_fp32(h[i]);
  } else {
    ggml_backend_tensor_get(cache, vals.data(), start * sizeof(float), vals.size() * sizeof(float));
  }
  Mat m(static_cast<size_t>(n), std::vector<float>(g));
  for (int32_t r = 0; r < n; ++r) std::copy(vals.begin() + r * g, vals.begin() + (r + 1) * g, m[r].begin());
  return m;
}

Mat slice(const Mat& m, size_t from, size_t n) { return Mat(m.begin() + from, m.begin() + from + n); }

// ---- blocks ---------------------------------------------------------------------------------------------

TEST(CausalLmBlock, PromptAndStepMatchReference) {
  struct Case {
    bool flash;
    int32_t kv_type;
    bool qk_norm;
    bool ffn_scale;
    float tol;
    bool fused = false;
  };
  const Case cases[] = {
      {false, kKvTypeF32, false, false, 2e-4f},       {true, kKvTypeF32, false, true, 2e-4f},
      {false, kKvTypeF16, true, false, 2e-2f},        {true, kKvTypeF16, true, true, 2e-2f},
      {false, kKvTypeF32, false, false, 2e-4f, true}, {true, kKvTypeF32, false, true, 2e-4f, true},
      {true, kKvTypeF16, true, false, 2e-2f, true},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.flash ? "flash" : "plain") + (c.kv_type ? " f16" : " f32") +
                             (c.qk_norm ? " qk-norm" : "") + (c.ffn_scale ? " ffn-scale" : "") +
                             (c.fused ? " fused" : "");
    Model m(1, c.qk_norm, c.ffn_scale, 1, c.fused);
    const int32_t T = 5;
    const Mat x = random_rows(T + 1, 7);
    const RefOut ref = ref_block(m.layers[0], m.hp, x);
    KvCache kv;
    ASSERT_TRUE(kv_init(kv, m.cpu, 8, kHeadDim, kKvHeads, 1, c.kv_type));

    CausalLmBlockFlags flags;
    flags.flash = c.flash;
    {
      Graph g;
      const Mat prompt = slice(x, 0, T);
      ggml_tensor* out = causal_lm_block_prefill(g.ctx, g.gf, g.rows_in(prompt), m.layers[0].t, m.hp, kv, 0, T,
                                                 g.mask(T, T, 0), g.i32(iota32(0, T)), flags);
      ASSERT_NE(out, nullptr);
      EXPECT_STREQ(ggml_get_name(out), "causal_lm.0.out");
      expect_near(g.run(out), slice(ref.y, 0, T), c.tol, what + " prompt");
    }
    expect_near(cache_rows(kv, kv.k, 0, 0, 0, T), slice(ref.k, 0, T), c.tol, what + " cached keys");
    expect_near(cache_rows(kv, kv.v, 0, 0, 0, T), slice(ref.v, 0, T), c.tol, what + " cached values");
    {
      // The next token at position T attends to the cached prompt and itself.
      Graph g;
      ggml_tensor* out = causal_lm_block_step(g.ctx, g.gf, g.rows_in(slice(x, T, 1)), m.layers[0].t, m.hp, kv, 0, T + 1,
                                              g.mask(T + 1, 1, T), g.i32({T}), g.i64({T}), c.flash);
      expect_near(g.run(out), slice(ref.y, T, 1), c.tol, what + " step");
    }
    {
      // Keeping only the last position gives the prompt's last row.
      Graph g;
      KvCache kv2;
      ASSERT_TRUE(kv_init(kv2, m.cpu, 8, kHeadDim, kKvHeads, 1, c.kv_type));
      CausalLmBlockFlags last = flags;
      last.last_only = true;
      ggml_tensor* out = causal_lm_block_prefill(g.ctx, g.gf, g.rows_in(slice(x, 0, T)), m.layers[0].t, m.hp, kv2, 0, T,
                                                 g.mask(T, T, 0), g.i32(iota32(0, T)), last);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->ne[1], 1);
      expect_near(g.run(out), slice(ref.y, T - 1, 1), c.tol, what + " last only");
    }
  }
}

TEST(CausalLmBlock, PrefillInChunksEqualsOneShot) {
  for (auto [flash, fused] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    Model m(2, true, false, 40, fused);
    const int32_t T = 7, cap = 16;
    const Mat x = random_rows(T, 9);
    const Mat ref = ref_stack(m, x);

    KvCache one;
    ASSERT_TRUE(kv_init(one, m.cpu, cap, kHeadDim, kKvHeads, 2, kKvTypeF32));
    Mat whole;
    {
      Graph g;
      CausalLmBlockFlags flags;
      flags.flash = flash;
      ggml_tensor* h = g.rows_in(x);
      ggml_tensor* mask = g.mask(T, T, 0);
      ggml_tensor* pos = g.i32(iota32(0, T));
      for (int il = 0; il < 2; ++il)
        h = causal_lm_block_prefill(g.ctx, g.gf, h, m.layers[il].t, m.hp, one, il, T, mask, pos, flags);
      whole = g.run(h);
    }
    expect_near(whole, ref, 3e-4f, "one-shot prefill");

    KvCache chunked;
    ASSERT_TRUE(kv_init(chunked, m.cpu, cap, kHeadDim, kKvHeads, 2, kKvTypeF32));
    Mat pieces;
    int32_t n_past = 0;
    for (int32_t len : {3, 3, 1}) {
      Graph g;
      ggml_tensor* h = g.rows_in(slice(x, n_past, len));
      ggml_tensor* mask = g.mask(cap, len, n_past);
      ggml_tensor* pos = g.i32(iota32(n_past, len));
      ggml_tensor* rows = g.i64(iota64(n_past, len));
      for (int il = 0; il < 2; ++il)
        h = causal_lm_block_kv_view(g.ctx, g.gf, h, m.layers[il].t, m.hp, chunked, il, len, cap, mask, pos, rows,
                                    flash);
      for (auto& r : g.run(h)) pieces.push_back(r);
      n_past += len;
      chunked.n_used = n_past;
    }
    expect_near(pieces, whole, 1e-5f, std::string(flash ? "chunked, flash" : "chunked") + (fused ? ", fused" : ""));
    for (int il = 0; il < 2; ++il) {
      expect_near(cache_rows(chunked, chunked.k, il, 0, 0, T), cache_rows(one, one.k, il, 0, 0, T), 1e-6f, "keys");
      expect_near(cache_rows(chunked, chunked.v, il, 0, 0, T), cache_rows(one, one.v, il, 0, 0, T), 1e-6f, "values");
    }
  }
}

// The one-token step over a cache longer than its live part, on the CPU kernel and on ggml's flash kernel: the
// closed rows hold NaN, so a path that read them would fail.
TEST(CausalLmBlock, StepOverALongerCacheReadsOnlyTheOpenPositions) {
  for (int32_t kv_type : {kKvTypeF32, kKvTypeF16}) {
    Model m(1, false, false, 80);
    const int32_t T = 5, cap = 12;
    const Mat x = random_rows(T + 1, 13);
    const RefOut ref = ref_block(m.layers[0], m.hp, x);
    Mat outs[2];
    for (int path = 0; path < 2; ++path) {
      ScopedEnv off("TRANSCRIBE_NO_STEP_ATTENTION", path == 1 ? "1" : nullptr);
      KvCache kv;
      ASSERT_TRUE(kv_init(kv, m.cpu, cap, kHeadDim, kKvHeads, 1, kv_type));
      const size_t row = static_cast<size_t>(kHeadDim * kKvHeads) * ggml_type_size(kv.k->type);
      const std::vector<uint8_t> nan_rows(row * (cap - T - 1), 0xFF);  // all bits set: NaN in F16 and F32
      for (ggml_tensor* t : {kv.k, kv.v}) ggml_backend_tensor_set(t, nan_rows.data(), row * (T + 1), nan_rows.size());
      {
        Graph g;
        CausalLmBlockFlags flags;
        flags.flash = true;
        g.run(causal_lm_block_prefill(g.ctx, g.gf, g.rows_in(slice(x, 0, T)), m.layers[0].t, m.hp, kv, 0, T,
                                      g.mask(T, T, 0), g.i32(iota32(0, T)), flags));
      }
      Graph g;
      outs[path] = g.run(causal_lm_block_step(g.ctx, g.gf, g.rows_in(slice(x, T, 1)), m.layers[0].t, m.hp, kv, 0, cap,
                                              g.mask(cap, 1, T), g.i32({T}), g.i64({T}), true));
    }
    const std::string what = kv_type == kKvTypeF16 ? "f16" : "f32";
    const float tol = kv_type == kKvTypeF16 ? 2e-2f : 2e-4f;
    expect_near(outs[0], slice(ref.y, T, 1), tol, what + " kernel");
    expect_near(outs[1], slice(ref.y, T, 1), tol, what + " ggml");
    // ggml rounds the query to F16 and sums the values in F16 over an F16 cache.
    expect_near(outs[0], outs[1], kv_type == kKvTypeF16 ? 5e-3f : 1e-5f, what + " kernel against ggml");
  }
}

// A batched step gives each sequence exactly what the single step gives it over the same cache, with the
// fused projections too: the batched decoders of the families then choose the single runs' tokens.
TEST(CausalLmBlock, BatchedStepEqualsTheSingleSteps) {
  for (bool fused : {false, true}) {
    SCOPED_TRACE(fused);
    Model m(1, false, false, 90, fused);
    const std::vector<int32_t> lengths{5, 2, 7};
    const auto B = static_cast<int32_t>(lengths.size());
    const int32_t cap = 12;
    KvCache batched;
    ASSERT_TRUE(kv_init_batched(batched, m.cpu, cap, kHeadDim, kKvHeads, 1, kKvTypeF16, B));
    std::vector<KvCache> single(lengths.size());
    std::vector<Mat> prompts, tokens;
    for (int32_t b = 0; b < B; ++b) {
      const int32_t T = lengths[static_cast<size_t>(b)];
      prompts.push_back(random_rows(static_cast<size_t>(T), 40 + static_cast<uint64_t>(b)));
      tokens.push_back(random_rows(1, 50 + static_cast<uint64_t>(b)));
      ASSERT_TRUE(kv_init(single[static_cast<size_t>(b)], m.cpu, cap, kHeadDim, kKvHeads, 1, kKvTypeF16));
      KvCache& one = single[static_cast<size_t>(b)];
      {
        Graph g;
        CausalLmBlockFlags flags;
        flags.flash = true;
        g.run(causal_lm_block_prefill(g.ctx, g.gf, g.rows_in(prompts.back()), m.layers[0].t, m.hp, one, 0, T,
                                      g.mask(T, T, 0), g.i32(iota32(0, T)), flags));
      }
      // The same rows in the batched cache's block of sequence b (one layer).
      for (int which = 0; which < 2; ++which) {
        ggml_tensor* from = which == 0 ? one.k : one.v;
        ggml_tensor* to = which == 0 ? batched.k : batched.v;
        std::vector<uint8_t> bytes(ggml_nbytes(from));
        ggml_backend_tensor_get(from, bytes.data(), 0, bytes.size());
        ggml_backend_tensor_set(to, bytes.data(), static_cast<size_t>(b) * bytes.size(), bytes.size());
      }
    }
    Mat alone;
    for (int32_t b = 0; b < B; ++b) {
      const int32_t T = lengths[static_cast<size_t>(b)];
      Graph g;
      const Mat out = g.run(causal_lm_block_step(g.ctx, g.gf, g.rows_in(tokens[static_cast<size_t>(b)]), m.layers[0].t,
                                                 m.hp, single[static_cast<size_t>(b)], 0, cap, g.mask(cap, 1, T),
                                                 g.i32({T}), g.i64({T}), true));
      alone.insert(alone.end(), out.begin(), out.end());
    }
    Graph g;
    Mat x;
    for (const Mat& t : tokens) x.insert(x.end(), t.begin(), t.end());
    ggml_tensor* mask = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F16, cap, B);
    auto* mv = static_cast<ggml_fp16_t*>(mask->data);
    for (int32_t b = 0; b < B; ++b)
      for (int32_t c = 0; c < cap; ++c)
        mv[b * cap + c] = ggml_fp32_to_fp16(c <= lengths[static_cast<size_t>(b)] ? 0.0f : -INFINITY);
    std::vector<int64_t> rows(lengths.begin(), lengths.end());
    const Mat together = g.run(block_step_batched(g.ctx, g.gf, g.rows_in(x, B), m.layers[0].t, m.hp, batched, 0, cap, B,
                                                  mask, g.i32(lengths), g.i64(rows), true));
    expect_near(together, alone, 0.0f, "batched against single steps");
    for (KvCache& kv : single) causal_lm_kv_free(kv);
  }
}

TEST(CausalLmBlock, BatchedPromptKeepsSequencesApart) {
  Model m(1, false, true, 60);
  const int32_t T = 4, B = 2, cap = 8;
  const Mat a = random_rows(T, 11), b = random_rows(T, 12);
  KvCache kv;
  ASSERT_TRUE(kv_init_batched(kv, m.cpu, cap, kHeadDim, kKvHeads, 1, kKvTypeF16, B));
  EXPECT_STREQ(ggml_get_name(kv.k), "kv_self_k_batched");
  Graph g;
  Mat both = a;
  both.insert(both.end(), b.begin(), b.end());
  ggml_tensor* mask = ggml_new_tensor_4d(g.ctx, GGML_TYPE_F16, T, T, 1, B);
  for (int s = 0; s < B; ++s) causal_lm_prefill_mask(static_cast<ggml_fp16_t*>(mask->data) + s * T * T, T, T, 0);
  std::vector<int32_t> pos = iota32(0, T);
  pos.insert(pos.end(), pos.begin(), pos.end());
  std::vector<int64_t> rows = iota64(0, T);
  rows.insert(rows.end(), rows.begin(), rows.end());
  {
    LogCapture cap_log;
    EXPECT_EQ(block_prefill_batched(g.ctx, g.gf, g.rows_in(both, B), m.layers[0].t, m.hp, kv, 0, T, B, mask, g.i32(pos),
                                    g.i64(rows, B), false),
              nullptr);
    EXPECT_TRUE(cap_log.contains_at(kLogError, "causal_lm block_prefill_batched: non-flash unsupported"));
  }
  const Mat out = g.run(block_prefill_batched(g.ctx, g.gf, g.rows_in(both, B), m.layers[0].t, m.hp, kv, 0, T, B, mask,
                                              g.i32(pos), g.i64(rows, B), true));
  const RefOut ra = ref_block(m.layers[0], m.hp, a), rb = ref_block(m.layers[0], m.hp, b);
  expect_near(slice(out, 0, T), ra.y, 2e-2f, "sequence 0");
  expect_near(slice(out, T, T), rb.y, 2e-2f, "sequence 1");
  expect_near(cache_rows(kv, kv.k, 0, 1, 0, T), rb.k, 2e-2f, "sequence 1 keys");
}

TEST(CausalLmBlock, BadGeometryReturnsNone) {
  Model m(1, false, false);
  KvCache kv;
  ASSERT_TRUE(kv_init(kv, m.cpu, 4, kHeadDim, kKvHeads, 1, kKvTypeF32));
  Graph g;
  LogCapture cap;
  // A prompt longer than the cache cannot be written from position 0.
  EXPECT_EQ(causal_lm_block_prefill(g.ctx, g.gf, g.rows_in(random_rows(5, 1)), m.layers[0].t, m.hp, kv, 0, 5,
                                    g.mask(5, 5, 0), g.i32(iota32(0, 5)), CausalLmBlockFlags{}),
            nullptr);
  EXPECT_TRUE(cap.contains_at(kLogError, "causal_lm block_prefill: bad geometry"));
  // A mask narrower than the attended positions, or a layer without its FFN.
  EXPECT_EQ(causal_lm_block_step(g.ctx, g.gf, g.rows_in(random_rows(1, 1)), m.layers[0].t, m.hp, kv, 0, 4,
                                 g.mask(3, 1, 0), g.i32({0}), g.i64({0}), true),
            nullptr);
  CausalLmLayer no_ffn = m.layers[0].t;
  no_ffn.gate_up = nullptr;
  cap.clear();
  EXPECT_EQ(causal_lm_block_step(g.ctx, g.gf, g.rows_in(random_rows(1, 1)), no_ffn, m.hp, kv, 0, 4, g.mask(4, 1, 0),
                                 g.i32({0}), g.i64({0}), true),
            nullptr);
  EXPECT_TRUE(cap.contains_at(kLogError, "causal_lm block_step: bad geometry"));
  EXPECT_EQ(block_step_batched(g.ctx, g.gf, g.rows_in(random_rows(1, 1)), m.layers[0].t, m.hp, kv, 0, 4, 1,
                               g.mask(4, 1, 0), g.i32({0}), g.i64({0}), false),
            nullptr);
  EXPECT_TRUE(cap.contains_at(kLogError, "causal_lm block_step_batched: non-flash path unsupported"));
}

// ---- cache ---------------------------------------------------------------------------------------------

TEST(KvCache, InitGrowAndFree) {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  {
    LogCapture cap;
    KvCache kv;
    EXPECT_FALSE(kv_init(kv, cpu, 4, 2, 1, 2, 2));
    EXPECT_TRUE(cap.contains_at(kLogError, "causal_lm kv_init: unsupported kv_type=2"));
    EXPECT_FALSE(kv_init_batched(kv, cpu, 4, 2, 1, 2, 5, 3));
    EXPECT_TRUE(cap.contains_at(kLogError, "causal_lm kv_init_batched: unsupported kv_type=5"));
    EXPECT_EQ(kv.ctx, nullptr);
    EXPECT_FALSE(causal_lm_kv_grow(kv, cpu, 8, 2, 1, 2));  // no tensors
  }
  // head_dim 2, one kv head, two layers: G = 2 values per position.
  for (int32_t type : {kKvTypeF32, kKvTypeF16}) {
    KvCache kv;
    ASSERT_TRUE(kv_init(kv, cpu, 4, 2, 1, 2, type));
    EXPECT_STREQ(ggml_get_name(kv.k), "kv_self_k");
    EXPECT_EQ(ggml_nelements(kv.k), 2 * 4 * 2);
    EXPECT_EQ(kv.n_seq, 1);
    // Value of element e in layer l, position p: 100 l + 10 p + e (+ 1000 for v).
    auto value = [](int l, int p, int e, bool v) { return (v ? 1000.0f : 0.0f) + 100.0f * l + 10.0f * p + e; };
    for (bool is_v : {false, true}) {
      std::vector<float> host(16);
      for (int l = 0; l < 2; ++l)
        for (int p = 0; p < 4; ++p)
          for (int e = 0; e < 2; ++e) host[(l * 4 + p) * 2 + e] = value(l, p, e, is_v);
      ggml_tensor* t = is_v ? kv.v : kv.k;
      if (type == kKvTypeF16) {
        std::vector<ggml_fp16_t> h(host.size());
        for (size_t i = 0; i < h.size(); ++i) h[i] = ggml_fp32_to_fp16(host[i]);
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
      } else {
        ggml_backend_tensor_set(t, host.data(), 0, host.size() * sizeof(float));
      }
    }
    kv.n_used = 3;
    kv.n_extra = 7;
    EXPECT_FALSE(causal_lm_kv_grow(kv, cpu, 4, 2, 1, 2));  // already large enough
    ASSERT_TRUE(causal_lm_kv_grow(kv, cpu, 8, 2, 1, 2));
    EXPECT_EQ(kv.capacity, 8);
    EXPECT_EQ(kv.n_used, 3);
    EXPECT_EQ(kv.n_extra, 7);
    EXPECT_EQ(kv.k->type, type == kKvTypeF16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
    for (bool is_v : {false, true}) {
      std::vector<float> got(32);
      ggml_tensor* t = is_v ? kv.v : kv.k;
      if (type == kKvTypeF16) {
        std::vector<ggml_fp16_t> h(32);
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        for (size_t i = 0; i < h.size(); ++i) got[i] = ggml_fp16_to_fp32(h[i]);
      } else {
        ggml_backend_tensor_get(t, got.data(), 0, got.size() * sizeof(float));
      }
      for (int l = 0; l < 2; ++l)
        for (int p = 0; p < 8; ++p)
          for (int e = 0; e < 2; ++e) {
            // Used positions move to the start of each layer's new block; the rest is cleared.
            const float want = p < 3 ? value(l, p, e, is_v) : 0.0f;
            EXPECT_EQ(got[(l * 8 + p) * 2 + e], want) << "layer " << l << " position " << p << (is_v ? " v" : " k");
          }
    }
    causal_lm_kv_free(kv);
    EXPECT_EQ(kv.k, nullptr);
    EXPECT_EQ(kv.capacity, 0);
    EXPECT_EQ(kv.n_used, 0);
  }
  {
    KvCache batched;
    ASSERT_TRUE(kv_init_batched(batched, cpu, 4, 2, 1, 1, kKvTypeF32, 3));
    EXPECT_EQ(batched.n_seq, 3);
    EXPECT_STREQ(ggml_get_name(batched.v), "kv_self_v_batched");
    EXPECT_FALSE(causal_lm_kv_grow(batched, cpu, 8, 2, 1, 1));  // batched caches do not grow
    causal_lm_kv_free_batched(batched);
    EXPECT_EQ(batched.buffer, nullptr);
    KvCache one;
    ASSERT_TRUE(kv_init_batched(one, cpu, 4, 2, 1, 1, kKvTypeF32, 1));
    EXPECT_STREQ(ggml_get_name(one.k), "kv_self_k");
  }
  ggml_backend_free(cpu);
}

TEST(KvCache, CapacityChunkMaskAndFlashSwitches) {
  struct Cap {
    int32_t need, max, want;
  };
  for (const Cap& c : {Cap{1, 100000, 1024}, Cap{1025, 100000, 2048}, Cap{4096, 100000, 4096}, Cap{4097, 100000, 8192},
                       Cap{3000, 2500, 2500}, Cap{10, 0, 0}, Cap{12289, 100000, 16384}}) {
    EXPECT_EQ(causal_lm_kv_capacity(c.need, c.max), c.want) << c.need << ", " << c.max;
  }

  {
    ScopedEnv unset("TRANSCRIBE_PREFILL_CHUNK", nullptr);
    LogCapture cap;
    EXPECT_EQ(causal_lm_prefill_chunk(), 2048);
    EXPECT_TRUE(cap.lines().empty());
  }
  struct Chunk {
    const char* value;
    int32_t want;
    bool warns;
  };
  for (const Chunk& c : {Chunk{"", 2048, false}, Chunk{"32768", 32768, false}, Chunk{"512", 512, false},
                         Chunk{"32769", 2048, true}, Chunk{"0", 2048, true}, Chunk{"-5", 2048, true},
                         Chunk{"abc", 2048, true}, Chunk{"99999999999999999999", 2048, true}}) {
    ScopedEnv env("TRANSCRIBE_PREFILL_CHUNK", c.value);
    LogCapture cap;
    EXPECT_EQ(causal_lm_prefill_chunk(), c.want) << c.value;
    EXPECT_EQ(cap.contains_at(kLogWarn, std::string("TRANSCRIBE_PREFILL_CHUNK=") + c.value +
                                            " out of range (1..32768) — using 2048"),
              c.warns)
        << c.value;
  }

  std::vector<ggml_fp16_t> mask(8 * 2, ggml_fp32_to_fp16(7.0f));
  ASSERT_TRUE(causal_lm_prefill_mask(mask.data(), 8, 2, 3));
  for (int row = 0; row < 2; ++row)
    for (int j = 0; j < 8; ++j) {
      const float v = ggml_fp16_to_fp32(mask[row * 8 + j]);
      if (j <= 3 + row)
        EXPECT_EQ(v, 0.0f) << row << "," << j;
      else
        EXPECT_TRUE(std::isinf(v) && v < 0) << row << "," << j;
    }
  {
    LogCapture cap;
    std::vector<ggml_fp16_t> small(4 * 2, ggml_fp32_to_fp16(7.0f));
    EXPECT_FALSE(causal_lm_prefill_mask(small.data(), 4, 2, 3));
    EXPECT_TRUE(cap.contains_at(kLogError, "causal_lm prefill mask: bad geometry (max_n_kv=4 T_chunk=2 n_past=3)"));
    for (ggml_fp16_t h : small) EXPECT_EQ(ggml_fp16_to_fp32(h), 7.0f);  // nothing written
  }

  struct Flash {
    const char* no;
    const char* force;
    bool in_a, in_b, want_a, want_b;
  };
  for (const Flash& f : {Flash{nullptr, nullptr, true, false, true, false},
                         Flash{"1", nullptr, true, true, false, false}, Flash{nullptr, "1", false, false, true, true},
                         Flash{"1", "1", false, true, true, true}, Flash{"0", nullptr, true, true, true, true}}) {
    ScopedEnv no("TRANSCRIBE_NO_FLASH", f.no);
    ScopedEnv force("TRANSCRIBE_FORCE_FLASH", f.force);
    bool a = f.in_a, b = f.in_b;
    causal_lm_flash_enabled(a, b);
    EXPECT_EQ(a, f.want_a);
    EXPECT_EQ(b, f.want_b);
  }
}

// ---- gate/up packing -----------------------------------------------------------------------------------

struct GateUpRig {
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  ggml_backend_buffer_t other = nullptr;
  ggml_context* other_ctx = nullptr;
  std::vector<ggml_tensor*> gates, ups;
  static constexpr int32_t kHidden = 16, kInter = 8;  // 512 bytes per F32 matrix: no padding between them

  // `split_last`: the last layer's up lives in a buffer of its own.
  GateUpRig(int n, bool split_last) {
    ggml_init_params ip{16 * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(ip);
    other_ctx = ggml_init(ip);
    for (int i = 0; i < n; ++i) {
      gates.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kHidden, kInter));
      ggml_set_name(gates.back(), ("blk." + std::to_string(i) + ".ffn_gate").c_str());
      ups.push_back(ggml_new_tensor_2d(split_last && i == n - 1 ? other_ctx : ctx, GGML_TYPE_F32, kHidden, kInter));
    }
    buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    if (split_last) other = ggml_backend_alloc_ctx_tensors(other_ctx, cpu);
    for (int i = 0; i < n; ++i) {
      const auto g = random_floats(kHidden * kInter, 100 + i), u = random_floats(kHidden * kInter, 200 + i);
      ggml_backend_tensor_set(gates[i], g.data(), 0, g.size() * sizeof(float));
      ggml_backend_tensor_set(ups[i], u.data(), 0, u.size() * sizeof(float));
    }
  }
  ~GateUpRig() {
    if (other) ggml_backend_buffer_free(other);
    ggml_backend_buffer_free(buf);
    ggml_free(other_ctx);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
  std::vector<GateUpEntry> entries(std::vector<ggml_tensor*>& slots) {
    slots.assign(gates.size(), nullptr);
    std::vector<GateUpEntry> e;
    for (size_t i = 0; i < gates.size(); ++i) e.push_back({gates[i], ups[i], &slots[i]});
    return e;
  }
  // The packed tensor holds gate's values, then up's.
  void expect_packed(ggml_tensor* packed, size_t i) const {
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->ne[0], kHidden);
    EXPECT_EQ(packed->ne[1], 2 * kInter);
    std::vector<float> got(2 * kHidden * kInter), g(kHidden * kInter), u(kHidden * kInter);
    ggml_backend_tensor_get(packed, got.data(), 0, got.size() * sizeof(float));
    ggml_backend_tensor_get(gates[i], g.data(), 0, g.size() * sizeof(float));
    ggml_backend_tensor_get(ups[i], u.data(), 0, u.size() * sizeof(float));
    g.insert(g.end(), u.begin(), u.end());
    EXPECT_EQ(got, g) << "layer " << i;
  }
};

TEST(PackGateUp, AliasesAdjacentStorageAndCopiesTheRest) {
  {
    // Layer 0 in memory order, layer 1 with up stored before gate, layer 2 split over two buffers.
    GateUpRig rig(3, true);
    std::swap(rig.gates[1], rig.ups[1]);
    std::vector<ggml_tensor*> slots;
    GateUpStorage store;
    LogCapture cap;
    ASSERT_EQ(pack_gate_up(rig.cpu, GateUpRig::kHidden, GateUpRig::kInter, rig.entries(slots), store, "lm"),
              TRANSCRIBE_OK);
    EXPECT_EQ(slots[0]->data, rig.gates[0]->data);  // shares the loaded storage
    EXPECT_EQ(slots[0]->buffer, rig.buf);
    EXPECT_NE(slots[1]->data, rig.gates[1]->data);
    EXPECT_NE(slots[2]->data, rig.gates[2]->data);
    EXPECT_NE(store.buffer, nullptr);
    for (size_t i = 0; i < 3; ++i) rig.expect_packed(slots[i], i);
    EXPECT_TRUE(
        cap.contains_at(kLogInfo,
                        "lm: gate+up aliased for 1/3 blocks (0.0 MiB not duplicated); copied gate/up in different "
                        "buffers x1, up does not follow gate x1"));
    gate_up_storage_free(store);
  }
  {
    GateUpRig rig(2, false);
    ScopedEnv off("TRANSCRIBE_NO_GATE_UP_ALIAS", "1");
    std::vector<ggml_tensor*> slots;
    GateUpStorage store;
    LogCapture cap;
    ASSERT_EQ(pack_gate_up(rig.cpu, GateUpRig::kHidden, GateUpRig::kInter, rig.entries(slots), store, "lm"),
              TRANSCRIBE_OK);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_NE(slots[i]->data, rig.gates[i]->data);
      rig.expect_packed(slots[i], i);
    }
    EXPECT_TRUE(cap.contains_at(
        kLogInfo, "lm: gate+up packed by copying (2 blocks; disabled by TRANSCRIBE_NO_GATE_UP_ALIAS x2)"));
    gate_up_storage_free(store);
  }
}

// Layer 0 stores q, k, v back to back; layer 1 stores v before k; layer 2 has an F16 v.
TEST(PackQkv, FusesBackToBackProjectionsAndLeavesTheRest) {
  constexpr int64_t kIn = 16, kQ = 8, kKv = 4;  // F32 sizes of whole alignment steps: no padding between them
  ggml_backend_t cpu = ggml_backend_cpu_init();
  ggml_init_params ip{16 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  std::vector<QkvEntry> entries(3);
  for (size_t i = 0; i < entries.size(); ++i) {
    QkvEntry& e = entries[i];
    e.q = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kIn, kQ);
    ggml_set_name(e.q, ("blk." + std::to_string(i) + ".attn_q").c_str());
    if (i == 1) e.v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kIn, kKv);
    e.k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, kIn, kKv);
    if (i != 1) e.v = ggml_new_tensor_2d(ctx, i == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32, kIn, kKv);
  }
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<float> want;
  for (ggml_tensor* t : {entries[0].q, entries[0].k, entries[0].v}) {
    const auto v = random_floats(static_cast<size_t>(ggml_nelements(t)), 300 + want.size());
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    want.insert(want.end(), v.begin(), v.end());
  }
  std::vector<ggml_tensor*> slots(3, nullptr);
  for (size_t i = 0; i < 3; ++i) entries[i].slot = &slots[i];
  {
    GateUpStorage store;
    LogCapture cap;
    ASSERT_EQ(pack_qkv(entries, store, "lm"), TRANSCRIBE_OK);
    ASSERT_NE(slots[0], nullptr);
    EXPECT_EQ(slots[0]->data, entries[0].q->data);  // shares the loaded storage
    EXPECT_EQ(slots[0]->ne[0], kIn);
    EXPECT_EQ(slots[0]->ne[1], kQ + 2 * kKv);
    std::vector<float> got(want.size());
    ggml_backend_tensor_get(slots[0], got.data(), 0, got.size() * sizeof(float));
    EXPECT_EQ(got, want);
    EXPECT_EQ(slots[1], nullptr);
    EXPECT_EQ(slots[2], nullptr);
    EXPECT_TRUE(cap.contains_at(kLogInfo,
                                "lm: q/k/v fused into one product for 1/3 blocks; separate: k or v does not follow q "
                                "x1, types or widths differ x1"));
    gate_up_storage_free(store);
  }
  {
    slots.assign(3, nullptr);
    ScopedEnv off("TRANSCRIBE_NO_QKV_FUSE", "1");
    GateUpStorage store;
    LogCapture cap;
    ASSERT_EQ(pack_qkv({entries[0]}, store, "lm"), TRANSCRIBE_OK);
    EXPECT_EQ(slots[0], nullptr);
    EXPECT_TRUE(cap.contains_at(
        kLogInfo, "lm: q/k/v fused into one product for 0/1 blocks; separate: disabled by TRANSCRIBE_NO_QKV_FUSE x1"));
    gate_up_storage_free(store);
  }
  QkvEntry broken = entries[0];
  broken.k = nullptr;
  GateUpStorage store;
  EXPECT_EQ(pack_qkv({broken}, store, "lm"), TRANSCRIBE_ERR_GGUF);
  EXPECT_EQ(store.ctx, nullptr);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

TEST(PackGateUp, InconsistentWeightsAreRefused) {
  GateUpRig rig(2, false);
  std::vector<ggml_tensor*> slots;
  GateUpStorage store;
  LogCapture cap;
  EXPECT_EQ(pack_gate_up(rig.cpu, 0, GateUpRig::kInter, rig.entries(slots), store, "lm"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(cap.contains("lm: pack_gate_up invalid args (hidden=0 intermediate=8 n=2)"));
  EXPECT_EQ(pack_gate_up(rig.cpu, GateUpRig::kHidden, GateUpRig::kInter, {}, store, "lm"), TRANSCRIBE_ERR_GGUF);

  auto e = rig.entries(slots);
  e[1].up = nullptr;
  EXPECT_EQ(pack_gate_up(rig.cpu, GateUpRig::kHidden, GateUpRig::kInter, e, store, "lm"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(cap.contains("lm: pack_gate_up entry 1 has null member"));

  ggml_init_params ip{4 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* odd = ggml_init(ip);
  ggml_tensor* f16 = ggml_new_tensor_2d(odd, GGML_TYPE_F16, GateUpRig::kHidden, GateUpRig::kInter);
  e = rig.entries(slots);
  e[0].up = f16;
  EXPECT_EQ(pack_gate_up(rig.cpu, GateUpRig::kHidden, GateUpRig::kInter, e, store, "lm"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(cap.contains("lm: pack_gate_up entry 0 gate/up type mismatch (0 vs 1)"));

  e = rig.entries(slots);
  EXPECT_EQ(pack_gate_up(rig.cpu, GateUpRig::kHidden, GateUpRig::kInter + 1, e, store, "lm"), TRANSCRIBE_ERR_GGUF);
  EXPECT_TRUE(cap.contains("lm: pack_gate_up entry 0 size mismatch (1152 vs 512 + 512)"));
  for (ggml_tensor* s : slots) EXPECT_EQ(s, nullptr);  // a refused pack leaves every slot alone
  EXPECT_EQ(store.ctx, nullptr);
  ggml_free(odd);
}

// ---- batched greedy decoding ---------------------------------------------------------------------------

constexpr int32_t kVocab = 8;

// A one-layer language model: embedding, one block, output head, greedy choice. The step graph runs all
// sequences through block_step_batched; the reference decodes each sequence alone with the plain block.
struct LmRig {
  Model m{1, true, false, 80};
  std::vector<float> embed = random_floats(kVocab * kD, 300, 1.0f);
  std::vector<float> head = random_floats(kD * kVocab, 301, 1.0f);
  ggml_context* wctx = nullptr;
  ggml_backend_buffer_t wbuf = nullptr;
  ggml_tensor* embed_t = nullptr;
  ggml_tensor* head_t = nullptr;
  ggml_context* gctx = nullptr;
  ggml_backend_buffer_t ibuf = nullptr;
  ggml_backend_sched_t sched = nullptr;
  KvCache kv;
  DecodeStepInputs in;
  int32_t n_seq, max_n_kv;

  LmRig(int32_t seqs, int32_t n_kv) : n_seq(seqs), max_n_kv(n_kv) {
    ggml_init_params ip{16 * ggml_tensor_overhead(), nullptr, true};
    wctx = ggml_init(ip);
    embed_t = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, kD, kVocab);
    head_t = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, kD, kVocab);
    in.tokens = ggml_new_tensor_1d(wctx, GGML_TYPE_I32, n_seq);
    in.positions = ggml_new_tensor_1d(wctx, GGML_TYPE_I32, n_seq);
    in.rows = ggml_new_tensor_1d(wctx, GGML_TYPE_I64, n_seq);
    in.mask = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, max_n_kv, n_seq);
    wbuf = ggml_backend_alloc_ctx_tensors(wctx, m.cpu);
    ggml_backend_tensor_set(embed_t, embed.data(), 0, embed.size() * sizeof(float));
    ggml_backend_tensor_set(head_t, head.data(), 0, head.size() * sizeof(float));
    EXPECT_TRUE(kv_init_batched(kv, m.cpu, max_n_kv, kHeadDim, kKvHeads, 1, kKvTypeF32, n_seq));

    ggml_init_params gp{256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    gctx = ggml_init(gp);
    in.graph = ggml_new_graph(gctx);
    ggml_tensor* x = ggml_reshape_3d(gctx, ggml_get_rows(gctx, embed_t, in.tokens), kD, 1, n_seq);
    x = block_step_batched(gctx, in.graph, x, m.layers[0].t, m.hp, kv, 0, max_n_kv, n_seq, in.mask, in.positions,
                           in.rows, true);
    ggml_tensor* logits = ggml_mul_mat(gctx, head_t, ggml_reshape_2d(gctx, x, kD, n_seq));
    in.next_tokens = ggml_argmax(gctx, logits);
    ggml_build_forward_expand(in.graph, in.next_tokens);
    ggml_backend_t backends[] = {m.cpu};
    sched = ggml_backend_sched_new(backends, nullptr, 1, 1024, false, true);
  }
  ~LmRig() {
    ggml_backend_sched_free(sched);
    causal_lm_kv_free(kv);
    ggml_free(gctx);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
  }

  // Greedy decode of one sequence from `first` at position 0, by the plain reference over the prefix.
  std::vector<int32_t> reference(int32_t first, int32_t end_token, int32_t max_new, int32_t cap) const {
    std::vector<int32_t> seq{first}, out;
    while (static_cast<int32_t>(out.size()) < max_new && static_cast<int32_t>(seq.size()) <= cap) {
      Mat x;
      for (int32_t t : seq) x.emplace_back(embed.begin() + t * kD, embed.begin() + (t + 1) * kD);
      const Mat y = ref_block(m.layers[0], m.hp, x).y;
      int32_t best = 0;
      double best_v = -INFINITY;
      for (int32_t v = 0; v < kVocab; ++v) {
        double acc = 0;
        for (int i = 0; i < kD; ++i) acc += static_cast<double>(head[v * kD + i]) * y.back()[i];
        if (acc > best_v) best_v = acc, best = v;
      }
      out.push_back(best);
      if (best == end_token) break;
      seq.push_back(best);
    }
    return out;
  }
};

DecodeBatchState start(const std::vector<int32_t>& tokens, const std::vector<int32_t>& pos,
                       const std::vector<uint8_t>& active) {
  DecodeBatchState st;
  st.last_token = tokens;
  st.next_pos = pos;
  st.active = active;
  return st;
}

TEST(CausalLmDecode, BatchMatchesSequenceBySequenceDecoding) {
  LmRig rig(3, 32);
  // Pick an end token that some sequence meets early, so finished and running sequences share steps.
  const int32_t max_new = 9;
  std::vector<int32_t> firsts{1, 2, 5};
  const std::vector<int32_t> probe = rig.reference(firsts[0], -1, max_new, 32);
  const int32_t end_token = probe[2];
  TinySession s;
  session_base_init(&s);
  std::vector<std::vector<int32_t>> outputs;
  std::vector<uint8_t> outcomes;
  DecodeStats stats;
  // Sequence 2 is already at its end token: it stays in the batch without output.
  firsts[2] = end_token;
  ASSERT_EQ(causal_lm_decode_batched(&s, rig.sched, rig.in, 3, 32, end_token, max_new,
                                     start(firsts, {0, 0, 0}, {1, 1, 1}), outputs, &stats, outcomes),
            TRANSCRIBE_OK);
  for (int i = 0; i < 2; ++i) {
    const auto want = rig.reference(firsts[i], end_token, max_new, 32);
    EXPECT_EQ(outputs[i], want) << "sequence " << i;
    EXPECT_EQ(outcomes[i], want.back() == end_token ? kDecodeEnded : kDecodeCapped) << "sequence " << i;
  }
  EXPECT_TRUE(outputs[2].empty());
  EXPECT_EQ(outcomes[2], kDecodeEnded);
  EXPECT_EQ(outputs[0].back(), end_token);
  EXPECT_EQ(stats.steps, static_cast<int32_t>(std::max(outputs[0].size(), outputs[1].size())));
}

TEST(CausalLmDecode, CapsInactiveRowsAbortAndOverLength) {
  LmRig rig(2, 6);
  TinySession s;
  session_base_init(&s);
  std::vector<std::vector<int32_t>> outputs;
  std::vector<uint8_t> outcomes;
  // Sequence 0 starts at position 3 of a 6-position cache: three tokens fit. Sequence 1 is inactive.
  ASSERT_EQ(causal_lm_decode_batched(&s, rig.sched, rig.in, 2, 6, -1, 100, start({1, 2}, {3, 0}, {1, 0}), outputs,
                                     nullptr, outcomes),
            TRANSCRIBE_OK);
  EXPECT_EQ(outputs[0].size(), 3u);
  EXPECT_TRUE(outputs[1].empty());
  EXPECT_EQ(outcomes[0], kDecodeCapped);
  EXPECT_EQ(outcomes[1], kDecodeEnded);

  outputs.clear();
  ASSERT_EQ(causal_lm_decode_batched(&s, rig.sched, rig.in, 2, 6, -1, 2, start({1, 2}, {0, 1}, {1, 1}), outputs,
                                     nullptr, outcomes),
            TRANSCRIBE_OK);
  EXPECT_EQ(outputs[0].size(), 2u);  // the token budget
  EXPECT_EQ(outputs[1].size(), 2u);
  EXPECT_EQ(outcomes[0], kDecodeCapped);

  // Sequence 0 reaches the cache end while sequence 1 goes on: it stays in the batch without writing
  // past the cache.
  outputs.clear();
  ASSERT_EQ(causal_lm_decode_batched(&s, rig.sched, rig.in, 2, 6, -1, 5, start({1, 2}, {4, 0}, {1, 1}), outputs,
                                     nullptr, outcomes),
            TRANSCRIBE_OK);
  EXPECT_EQ(outputs[0].size(), 2u);
  EXPECT_EQ(outputs[1].size(), 5u);
  EXPECT_EQ(outcomes[0], kDecodeCapped);
  EXPECT_EQ(outcomes[1], kDecodeCapped);

  // A live sequence with no room left in the cache is refused before any step writes past it.
  LogCapture cap;
  outputs.clear();
  DecodeStats stats;
  EXPECT_EQ(causal_lm_decode_batched(&s, rig.sched, rig.in, 2, 6, -1, 100, start({1, 2}, {0, 6}, {1, 1}), outputs,
                                     &stats, outcomes),
            TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_TRUE(cap.contains_at(kLogError, "batched decode: sequence 1 starts at position 6"));
  EXPECT_EQ(stats.steps, 0);
  // The same sequence already at its end token needs no room.
  EXPECT_EQ(causal_lm_decode_batched(&s, rig.sched, rig.in, 2, 6, 7, 1, start({1, 7}, {0, 6}, {1, 1}), outputs, nullptr,
                                     outcomes),
            TRANSCRIBE_OK);

  int calls = 0;
  s.abort_callback = [](void* ud) { return ++*static_cast<int*>(ud) > 2; };
  s.abort_user_data = &calls;
  outputs.clear();
  EXPECT_EQ(causal_lm_decode_batched(&s, rig.sched, rig.in, 2, 6, -1, 100, start({1, 2}, {0, 0}, {1, 1}), outputs,
                                     &stats, outcomes),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(s.aborted);
  EXPECT_EQ(stats.steps, 2);
  EXPECT_EQ(outputs[0].size(), 2u);  // what was decoded before the abort stays
}

}  // namespace
}  // namespace transcribe::test
