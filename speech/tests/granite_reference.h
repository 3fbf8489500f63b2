// Plain C++ loops of the granite conformer pieces, for checks of the graphs against them. Activations are
// frame-major: x[t] is one frame of D values. Weights are read as ggml stores them: a matrix [in, out] holds out
// rows of in values.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "arch/granite/granite_conformer.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "test_support.h"

namespace transcribe::test::granite_ref {

using Frames = std::vector<std::vector<float>>;

// Host floats of any tensor whose type has a float conversion, wherever it lives.
inline std::vector<float> host(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  std::vector<uint8_t> raw(ggml_nbytes(t));
  if (t->buffer != nullptr)
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
  else
    std::copy(static_cast<const uint8_t*>(t->data), static_cast<const uint8_t*>(t->data) + raw.size(), raw.begin());
  if (t->type == GGML_TYPE_F32) {
    std::copy(reinterpret_cast<const float*>(raw.data()), reinterpret_cast<const float*>(raw.data()) + out.size(),
              out.begin());
  } else {
    ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), static_cast<int64_t>(out.size()));
  }
  return out;
}

inline Frames split(const std::vector<float>& v, size_t width) {
  Frames f(v.size() / width);
  for (size_t t = 0; t < f.size(); ++t) f[t].assign(v.begin() + t * width, v.begin() + (t + 1) * width);
  return f;
}

inline std::vector<float> join(const Frames& f) {
  std::vector<float> v;
  for (const auto& r : f) v.insert(v.end(), r.begin(), r.end());
  return v;
}

inline Frames linear(const Frames& x, const ggml_tensor* w, const ggml_tensor* b) {
  const std::vector<float> wv = host(w);
  const std::vector<float> bv = b != nullptr ? host(b) : std::vector<float>{};
  const size_t in = x.empty() ? 0 : x[0].size(), out = wv.size() / (in == 0 ? 1 : in);
  Frames y(x.size(), std::vector<float>(out));
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t o = 0; o < out; ++o) {
      double s = bv.empty() ? 0.0 : bv[o];
      for (size_t i = 0; i < in; ++i) s += static_cast<double>(wv[o * in + i]) * x[t][i];
      y[t][o] = static_cast<float>(s);
    }
  return y;
}

inline Frames layer_norm(const Frames& x, const ggml_tensor* w, const ggml_tensor* b, double eps = 1e-5) {
  const std::vector<float> wv = host(w), bv = host(b);
  Frames y = x;
  for (auto& r : y) {
    const auto d = static_cast<int64_t>(r.size());
    r = reference_layer_norm(std::move(r), d, wv, bv, eps);
  }
  return y;
}

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }

inline Frames add(const Frames& a, const Frames& b, float scale_b = 1.0f) {
  Frames y = a;
  for (size_t t = 0; t < y.size(); ++t)
    for (size_t i = 0; i < y[t].size(); ++i) y[t][i] += scale_b * b[t][i];
  return y;
}

inline Frames ff_half(const Frames& x, const GraniteFeedForward& ff) {
  Frames h = linear(layer_norm(x, ff.norm_w, ff.norm_b), ff.up_w, ff.up_b);
  for (auto& r : h)
    for (float& v : r) v = silu(v);
  return add(x, linear(h, ff.down_w, ff.down_b), 0.5f);
}

// Block-local attention over T frames in blocks of C; keys past `valid[block]` of a block get no weight.
inline Frames shaw_attention(const Frames& x, const ggml_tensor* norm_w, const ggml_tensor* norm_b,
                             const ggml_tensor* q_w, const ggml_tensor* kv_w, const ggml_tensor* rel,
                             const ggml_tensor* out_w, const ggml_tensor* out_b, int heads, int hd, int C, int P,
                             const std::vector<int>& valid_per_block) {
  const int T = static_cast<int>(x.size());
  const int blocks = (T + C - 1) / C, H = heads * hd;
  Frames y = layer_norm(x, norm_w, norm_b);
  y.resize(static_cast<size_t>(blocks * C), std::vector<float>(x[0].size(), 0.0f));
  const Frames q = linear(y, q_w, nullptr), kv = linear(y, kv_w, nullptr);
  const std::vector<float> r = host(rel);
  Frames o(static_cast<size_t>(blocks * C), std::vector<float>(static_cast<size_t>(H), 0.0f));
  for (int bl = 0; bl < blocks; ++bl)
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < C; ++i) {
        const auto& qi = q[static_cast<size_t>(bl * C + i)];
        std::vector<double> s(static_cast<size_t>(C));
        double mx = -std::numeric_limits<double>::infinity();
        for (int j = 0; j < C; ++j) {
          if (j >= valid_per_block[static_cast<size_t>(bl)]) {
            s[static_cast<size_t>(j)] = -std::numeric_limits<double>::infinity();
            continue;
          }
          const auto& kj = kv[static_cast<size_t>(bl * C + j)];
          const float* row = r.data() + static_cast<size_t>(P + i - j) * hd;
          double acc = 0;
          for (int d = 0; d < hd; ++d) acc += qi[h * hd + d] * (kj[h * hd + d] + static_cast<double>(row[d]));
          s[static_cast<size_t>(j)] = acc / std::sqrt(static_cast<double>(hd));
          mx = std::max(mx, s[static_cast<size_t>(j)]);
        }
        double sum = 0;
        for (double& v : s) sum += (v = std::exp(v - mx));
        for (int j = 0; j < C; ++j) {
          const auto& vj = kv[static_cast<size_t>(bl * C + j)];
          for (int d = 0; d < hd; ++d)
            o[static_cast<size_t>(bl * C + i)][h * hd + d] +=
                static_cast<float>(s[static_cast<size_t>(j)] / sum * vj[H + h * hd + d]);
        }
      }
  o.resize(static_cast<size_t>(T));
  return linear(o, out_w, out_b);
}

// Valid keys per block of one utterance of `valid` frames in blocks of C.
inline std::vector<int> block_valid(int T, int C, int valid) {
  std::vector<int> v;
  for (int bl = 0; bl * C < T; ++bl) v.push_back(std::min(std::max(valid - bl * C, 0), C));
  return v;
}

// The convolution module: LN, point-wise to 2I, gate, depth-wise (odd K, zero padding, stride), x * scale + shift,
// SiLU, point-wise back to D.
inline Frames conv_module(const Frames& x, const ggml_tensor* nw, const ggml_tensor* nb, const ggml_tensor* pw1,
                          const ggml_tensor* pw1_b, const ggml_tensor* dw, const std::vector<float>& scale,
                          const std::vector<float>& shift, const ggml_tensor* pw2, const ggml_tensor* pw2_b, int K,
                          int I, int stride) {
  const Frames z = linear(layer_norm(x, nw, nb), pw1, pw1_b);
  const int L = static_cast<int>(x.size());
  Frames g(x.size(), std::vector<float>(static_cast<size_t>(I)));
  for (int t = 0; t < L; ++t)
    for (int c = 0; c < I; ++c) g[t][c] = z[t][c] / (1.0f + std::exp(-z[t][c + I]));
  const std::vector<float> k = host(dw);
  const int pad = (K - 1) / 2, out_len = (L + 2 * pad - K) / stride + 1;
  Frames y(static_cast<size_t>(out_len), std::vector<float>(static_cast<size_t>(I)));
  for (int t = 0; t < out_len; ++t)
    for (int c = 0; c < I; ++c) {
      double s = 0;
      for (int j = 0; j < K; ++j) {
        const int src = t * stride - pad + j;
        if (src >= 0 && src < L) s += static_cast<double>(k[static_cast<size_t>(c * K + j)]) * g[src][c];
      }
      y[t][c] = silu(static_cast<float>(s) * scale[static_cast<size_t>(c)] + shift[static_cast<size_t>(c)]);
    }
  return linear(y, pw2, pw2_b);
}

}  // namespace transcribe::test::granite_ref

namespace transcribe::test::granite_ref {

inline Frames softmax_rows(Frames x) {
  for (auto& r : x) {
    const float mx = *std::max_element(r.begin(), r.end());
    double sum = 0;
    for (float& v : r) sum += (v = std::exp(v - mx));
    for (float& v : r) v = static_cast<float>(v / sum);
  }
  return x;
}

// Folds each block's batch norm (weight, bias, running mean and variance) into a scale and shift made in `ctx`,
// as the loaders do.
template <class Blocks>
void fold_batch_norms(ggml_context* ctx, Blocks& blocks) {
  for (auto& b : blocks) {
    const auto wv = host(b.bn_w), bv = host(b.bn_b), mv = host(b.bn_mean), vv = host(b.bn_var);
    b.bn_scale = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(wv.size()));
    b.bn_shift = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(wv.size()));
    for (size_t c = 0; c < wv.size(); ++c) {
      const float scale = wv[c] / std::sqrt(vv[c] + 1e-5f);
      static_cast<float*>(b.bn_scale->data)[c] = scale;
      static_cast<float*>(b.bn_shift->data)[c] = bv[c] - mv[c] * scale;
    }
  }
}

}  // namespace transcribe::test::granite_ref

namespace transcribe::test::granite_ref {

// The text decoder's grouped-query attention: query head h of q reads key and value head h / (nh / nkv) of k
// and v, its scores scaled by `scale`. With `causal` query i sees keys 0 ... i, else every key.
inline Frames grouped_attention(const Frames& q, const Frames& k, const Frames& v, int nh, int nkv, int hd,
                                double scale, bool causal) {
  Frames o(q.size(), std::vector<float>(static_cast<size_t>(nh * hd), 0.0f));
  for (int h = 0; h < nh; ++h) {
    const int kh = h / (nh / nkv);
    for (size_t i = 0; i < q.size(); ++i) {
      const size_t n = causal ? i + 1 : k.size();
      std::vector<double> s(n);
      double mx = -1e300, sum = 0;
      for (size_t j = 0; j < n; ++j) {
        double acc = 0;
        for (int d = 0; d < hd; ++d) acc += static_cast<double>(q[i][h * hd + d]) * k[j][kh * hd + d];
        mx = std::max(mx, s[j] = acc * scale);
      }
      for (double& e : s) sum += (e = std::exp(e - mx));
      for (size_t j = 0; j < n; ++j)
        for (int d = 0; d < hd; ++d) o[i][h * hd + d] += static_cast<float>(s[j] / sum * v[j][kh * hd + d]);
    }
  }
  return o;
}

// RMS norm of each row, summed in double, times the weights `w`.
inline Frames rms_norm(const Frames& x, const ggml_tensor* w, double eps) {
  const auto wv = host(w);
  Frames y = x;
  for (auto& r : y) {
    double ss = 0;
    for (float v : r) ss += static_cast<double>(v) * v;
    const double inv = 1.0 / std::sqrt(ss / static_cast<double>(r.size()) + eps);
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<float>(r[i] * inv * wv[i]);
  }
  return y;
}

// Rotary positions over pairs (i, i + hd / 2) of every head, row p at position p.
inline void rope(Frames& x, int heads, int hd, double theta) {
  for (size_t p = 0; p < x.size(); ++p)
    for (int h = 0; h < heads; ++h)
      for (int i = 0; i < hd / 2; ++i) {
        const double a = static_cast<double>(p) * std::pow(theta, -2.0 * i / hd);
        float& x0 = x[p][h * hd + i];
        float& x1 = x[p][h * hd + i + hd / 2];
        const double r0 = x0 * std::cos(a) - x1 * std::sin(a), r1 = x0 * std::sin(a) + x1 * std::cos(a);
        x0 = static_cast<float>(r0);
        x1 = static_cast<float>(r1);
      }
}

// The text decoder's feed-forward: down(silu(gate(x)) * up(x)), without biases.
inline Frames swiglu(const Frames& x, const ggml_tensor* gate_w, const ggml_tensor* up_w, const ggml_tensor* down_w) {
  Frames gate = linear(x, gate_w, nullptr);
  const Frames up = linear(x, up_w, nullptr);
  for (size_t t = 0; t < gate.size(); ++t)
    for (size_t i = 0; i < gate[t].size(); ++i) gate[t][i] = silu(gate[t][i]) * up[t][i];
  return linear(gate, down_w, nullptr);
}

}  // namespace transcribe::test::granite_ref
