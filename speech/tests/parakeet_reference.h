// A plain computation of one parakeet encoder block, in double-accumulating loops straight from the
// model's definition, so the graphs (whole-sequence and chunked with caches) have an independent answer to
// be checked against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "arch/parakeet/parakeet.h"
#include "test_support.h"

namespace transcribe::test {

using Rows = std::vector<float>;  // frames x width, frame-major

inline Rows host(const ggml_tensor* t) {
  Rows v;
  EXPECT_TRUE(parakeet::read_tensor_to_f32(t, v));
  return v;
}

// x (rows of `in`) times w, plus b when there is one.
inline Rows linear(const Rows& x, int64_t in, const ggml_tensor* w, const ggml_tensor* b) {
  const Rows bv = b != nullptr ? host(b) : Rows();
  return reference_linear(x, in, host(w), b != nullptr ? &bv : nullptr);
}

inline Rows layer_norm(const Rows& x, int64_t d, const ggml_tensor* w, const ggml_tensor* b) {
  return reference_layer_norm(x, d, host(w), host(b));
}

inline float silu(float v) { return v / (1.0f + std::exp(-v)); }

// The half-step feed-forward module with its residual.
inline Rows feed_forward(const Rows& x, int64_t d, int64_t dff, const parakeet::BlockWeights& b, bool second) {
  const Rows h = layer_norm(x, d, second ? b.norm_ff2_w : b.norm_ff1_w, second ? b.norm_ff2_b : b.norm_ff1_b);
  Rows u = linear(h, d, second ? b.ff2_linear1_w : b.ff1_linear1_w, second ? b.ff2_linear1_b : b.ff1_linear1_b);
  for (float& v : u) v = silu(v);
  const Rows o = linear(u, dff, second ? b.ff2_linear2_w : b.ff1_linear2_w, second ? b.ff2_linear2_b : b.ff1_linear2_b);
  Rows y = x;
  for (size_t i = 0; i < y.size(); ++i) y[i] += 0.5f * o[i];
  return y;
}

// One block over t frames: relative-position attention where `visible(query, key)` allows, and a depthwise
// convolution whose kernel starts `conv_left` frames before each frame (zeros outside the sequence):
// (K - 1) / 2 for a centred convolution, K - 1 for a causal one.
inline Rows reference_block(const Rows& x0, int64_t t, const parakeet::Hparams& hp, const parakeet::BlockWeights& b,
                            const std::function<bool(int64_t, int64_t)>& visible, int64_t conv_left) {
  const int64_t d = hp.d_model, heads = hp.n_heads, dh = d / heads, k = hp.conv_kernel;
  const Rows x1 = feed_forward(x0, d, hp.d_ff, b, false);
  const Rows h = layer_norm(x1, d, b.norm_attn_w, b.norm_attn_b);
  const Rows q = linear(h, d, b.linear_q_w, b.linear_q_b);
  const Rows kk = linear(h, d, b.linear_k_w, b.linear_k_b);
  const Rows v = linear(h, d, b.linear_v_w, b.linear_v_b);
  const Rows u = host(b.pos_bias_u), vb = host(b.pos_bias_v);
  // Sinusoids of every relative distance r = query - key, projected without bias; row t - 1 + r.
  Rows pe(static_cast<size_t>((2 * t - 1) * d));
  for (int64_t m = 0; m < 2 * t - 1; ++m) {
    const double r = static_cast<double>(m - (t - 1));
    for (int64_t i = 0; i < d / 2; ++i) {
      const double f = std::exp(-std::log(10000.0) * 2.0 * static_cast<double>(i) / static_cast<double>(d));
      pe[static_cast<size_t>(m * d + 2 * i)] = static_cast<float>(std::sin(r * f));
      pe[static_cast<size_t>(m * d + 2 * i + 1)] = static_cast<float>(std::cos(r * f));
    }
  }
  const Rows p = linear(pe, d, b.linear_pos_w, nullptr);
  auto pos = [&](int64_t rel, int64_t col) {
    return static_cast<double>(p[static_cast<size_t>((t - 1 + rel) * d + col)]);
  };
  Rows ctx(static_cast<size_t>(t * d), 0.0f);
  const double scale = 1.0 / std::sqrt(static_cast<double>(dh));
  for (int64_t hh = 0; hh < heads; ++hh) {
    for (int64_t i = 0; i < t; ++i) {
      std::vector<double> s(static_cast<size_t>(t), -INFINITY);
      double mx = -INFINITY;
      for (int64_t j = 0; j < t; ++j) {
        if (!visible(i, j)) continue;
        double ac = 0, bd = 0;
        for (int64_t c = 0; c < dh; ++c) {
          const size_t qi = static_cast<size_t>(i * d + hh * dh + c);
          ac += (q[qi] + u[static_cast<size_t>(hh * dh + c)]) * kk[static_cast<size_t>(j * d + hh * dh + c)];
          bd += (q[qi] + vb[static_cast<size_t>(hh * dh + c)]) * pos(i - j, hh * dh + c);
        }
        s[static_cast<size_t>(j)] = (ac + bd) * scale;
        mx = std::max(mx, s[static_cast<size_t>(j)]);
      }
      double z = 0;
      for (double& e : s) {
        e = std::isinf(e) ? 0.0 : std::exp(e - mx);
        z += e;
      }
      for (int64_t j = 0; j < t; ++j) {
        for (int64_t c = 0; c < dh; ++c) {
          ctx[static_cast<size_t>(i * d + hh * dh + c)] +=
              static_cast<float>(s[static_cast<size_t>(j)] / z * v[static_cast<size_t>(j * d + hh * dh + c)]);
        }
      }
    }
  }
  const Rows att = linear(ctx, d, b.linear_out_w, b.linear_out_b);
  Rows x2 = x1;
  for (size_t i = 0; i < x2.size(); ++i) x2[i] += att[i];
  // Convolution module.
  const Rows hc = layer_norm(x2, d, b.norm_conv_w, b.norm_conv_b);
  const Rows pw1 = linear(hc, d, b.pointwise1_w, b.pointwise1_b);
  Rows glu(static_cast<size_t>(t * d));
  for (int64_t f = 0; f < t; ++f) {
    for (int64_t c = 0; c < d; ++c) {
      const float a = pw1[static_cast<size_t>(f * 2 * d + c)], g = pw1[static_cast<size_t>(f * 2 * d + d + c)];
      glu[static_cast<size_t>(f * d + c)] = a / (1.0f + std::exp(-g));
    }
  }
  const Rows dw = host(b.depthwise_w);
  const Rows dwb = b.depthwise_b != nullptr ? host(b.depthwise_b) : Rows(static_cast<size_t>(d), 0.0f);
  const Rows gamma = host(b.bn_w), beta = host(b.bn_b), mean = host(b.bn_mean), var = host(b.bn_var);
  Rows y(static_cast<size_t>(t * d));
  for (int64_t f = 0; f < t; ++f) {
    for (int64_t c = 0; c < d; ++c) {
      double acc = dwb[static_cast<size_t>(c)];
      for (int64_t j = 0; j < k; ++j) {
        const int64_t src = f + j - conv_left;
        if (src >= 0 && src < t) acc += dw[static_cast<size_t>(c * k + j)] * glu[static_cast<size_t>(src * d + c)];
      }
      const double bn = (acc - mean[static_cast<size_t>(c)]) / std::sqrt(var[static_cast<size_t>(c)] + 1e-5) *
                            gamma[static_cast<size_t>(c)] +
                        beta[static_cast<size_t>(c)];
      y[static_cast<size_t>(f * d + c)] = silu(static_cast<float>(bn));
    }
  }
  const Rows pw2 = linear(y, d, b.pointwise2_w, b.pointwise2_b);
  Rows x3 = x2;
  for (size_t i = 0; i < x3.size(); ++i) x3[i] += pw2[i];
  const Rows x4 = feed_forward(x3, d, hp.d_ff, b, true);
  return layer_norm(x4, d, b.norm_out_w, b.norm_out_b);
}

}  // namespace transcribe::test
