#include "step_attention.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core.h"
#include "cpu_simd.h"

namespace transcribe {

namespace {

constexpr uint16_t kF16NegInf = 0xFC00;
// Positions whose value rows are summed in one pass over a slice of head_dim: 64 rows of 128 F16 values stay
// in the first-level cache while every slice is taken.
constexpr int64_t kValueBlock = 64;
// Query heads scored or summed together: their partial sums stay in registers.
constexpr int kQueryBlock = 4;
// Positions whose key and value rows are asked for before they are scored.
constexpr int64_t kAhead = 2;
// Positions a thread scores before it sums their values: their key and value rows of every kv head (512 KiB at
// 8 kv heads of 128 F16 values) stay in the second-level cache between the two passes.
constexpr int64_t kSpan = 128;
// Position ranges the live positions are cut into, one per thread: each thread reads whole cache rows, one
// after the other, and a second operation merges the ranges' soft-max sums.
constexpr int64_t kParts = 16;

// Rows of keys or values of one kv head: position p starts at base + p * stride.
struct Rows {
  const char* base = nullptr;
  size_t stride = 0;
};

// Keys or values of every kv head: kv head h of position p starts at base + p * stride + h * head, and the
// `bytes` from base + p * stride hold all of them.
struct Heads {
  const char* base = nullptr;
  size_t stride = 0;
  size_t head = 0;
  size_t bytes = 0;
};

// The live positions of one call and, per position, the mask value added to its scores.
struct Live {
  const int32_t* pos = nullptr;
  const float* bias = nullptr;
  int64_t n = 0;
};

// scores[i][j] = q[i] . k(live j, kv head i / group) * scale + bias j for all n_heads query heads, position by
// position; the rows of `next` (the values summed afterwards) are asked for on the way.
using ScoreFn = void (*)(const float* const* q, int64_t nh, int64_t group, const Heads& k, const Heads& next,
                         const Live& live, int64_t hd, float scale, float* const* scores);
// out[i] += sum over j of w[i][j] * row(live j), for nq <= kQueryBlock query heads.
using SumFn = void (*)(const float* const* w, int nq, Rows v, const Live& live, int64_t hd, float* const* out);
// x = exp(x - top) in place; gives the sum.
using ExpSumFn = float (*)(float* x, int64_t n, float top);

struct Kernels {
  ScoreFn score_f16, score_f32;
  SumFn sum_f16, sum_f32;
  ExpSumFn exp_sum;
};

// ---- plain C++ --------------------------------------------------------------------------------------------

template <bool kF16>
float value_at(const char* row, int64_t d) {
  if constexpr (kF16) {
    ggml_fp16_t h;
    std::memcpy(&h, row + d * static_cast<int64_t>(sizeof h), sizeof h);
    return ggml_fp16_to_fp32(h);
  } else {
    float f;
    std::memcpy(&f, row + d * static_cast<int64_t>(sizeof f), sizeof f);
    return f;
  }
}

template <bool kF16>
void score_plain(const float* const* q, int64_t nh, int64_t group, const Heads& k, const Heads&, const Live& live,
                 int64_t hd, float scale, float* const* scores) {
  for (int64_t j = 0; j < live.n; ++j) {
    const char* row = k.base + static_cast<size_t>(live.pos[j]) * k.stride;
    for (int64_t i = 0; i < nh; ++i) {
      const char* hr = row + static_cast<size_t>(i / group) * k.head;
      float dot = 0.0f;
      for (int64_t d = 0; d < hd; ++d) dot += q[i][d] * value_at<kF16>(hr, d);
      scores[i][j] = dot * scale + live.bias[j];
    }
  }
}

template <bool kF16>
void sum_plain(const float* const* w, int nq, Rows v, const Live& live, int64_t hd, float* const* out) {
  for (int64_t j = 0; j < live.n; ++j) {
    const char* row = v.base + static_cast<size_t>(live.pos[j]) * v.stride;
    for (int64_t d = 0; d < hd; ++d) {
      const float x = value_at<kF16>(row, d);
      for (int i = 0; i < nq; ++i) out[i][d] += w[i][j] * x;
    }
  }
}

float exp_sum_plain(float* x, int64_t n, float top) {
  float sum = 0.0f;
  for (int64_t i = 0; i < n; ++i) sum += (x[i] = std::exp(x[i] - top));
  return sum;
}

constexpr Kernels kPlain = {score_plain<true>, score_plain<false>, sum_plain<true>, sum_plain<false>, exp_sum_plain};

// ---- AVX2, FMA and F16C -----------------------------------------------------------------------------------

#ifdef TRANSCRIBE_X86_SIMD
#define STEP_AVX2 __attribute__((target("avx2,fma,f16c")))

template <bool kF16>
STEP_AVX2 inline __attribute__((always_inline)) __m256 load8(const char* row, int64_t d) {
  if constexpr (kF16) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + d * 2)));
  } else {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(row) + d);
  }
}

inline __attribute__((always_inline)) void prefetch_row(const char* row, size_t bytes) {
  for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(row + b, 0, 3);
}

// The scores of kNq query heads against one key row. Two sums per query head (alternate slices of eight) keep
// eight chains of products in flight.
template <bool kF16, int kNq>
STEP_AVX2 inline __attribute__((always_inline)) void dots_avx2(const float* const* q, const char* row, int64_t hd,
                                                               float scale, float bias, float* const* scores,
                                                               int64_t j) {
  const int64_t hd16 = hd / 16 * 16, hd8 = hd / 8 * 8;
  __m256 a[kNq], b[kNq];
#pragma GCC unroll 4
  for (int i = 0; i < kNq; ++i) a[i] = b[i] = _mm256_setzero_ps();
  int64_t d = 0;
  for (; d < hd16; d += 16) {
    const __m256 k0 = load8<kF16>(row, d), k1 = load8<kF16>(row, d + 8);
#pragma GCC unroll 4
    for (int i = 0; i < kNq; ++i) {
      a[i] = _mm256_fmadd_ps(_mm256_loadu_ps(q[i] + d), k0, a[i]);
      b[i] = _mm256_fmadd_ps(_mm256_loadu_ps(q[i] + d + 8), k1, b[i]);
    }
  }
  for (; d < hd8; d += 8) {
    const __m256 k0 = load8<kF16>(row, d);
#pragma GCC unroll 4
    for (int i = 0; i < kNq; ++i) a[i] = _mm256_fmadd_ps(_mm256_loadu_ps(q[i] + d), k0, a[i]);
  }
#pragma GCC unroll 4
  for (int i = 0; i < kNq; ++i) {
    float dot = hsum_avx2(_mm256_add_ps(a[i], b[i]));
    for (int64_t e = hd8; e < hd; ++e) dot += q[i][e] * value_at<kF16>(row, e);
    scores[i][j] = dot * scale + bias;
  }
}

// Cache rows are read whole, one position after the other; the rows a little ahead are asked for, since the
// hardware's prefetchers stop at page edges and a row of 8 kv heads of 128 F16 values is half a page.
template <bool kF16>
STEP_AVX2 void score_avx2(const float* const* q, int64_t nh, int64_t group, const Heads& k, const Heads& next,
                          const Live& live, int64_t hd, float scale, float* const* scores) {
  const int64_t nkv = nh / group;
  for (int64_t j = 0; j < live.n; ++j) {
    if (j + kAhead < live.n) {
      const size_t ahead = static_cast<size_t>(live.pos[j + kAhead]);
      prefetch_row(k.base + ahead * k.stride, k.bytes);
      prefetch_row(next.base + ahead * next.stride, next.bytes);
    }
    const char* row = k.base + static_cast<size_t>(live.pos[j]) * k.stride;
    for (int64_t h = 0; h < nkv; ++h) {
      const char* hr = row + static_cast<size_t>(h) * k.head;
      for (int64_t i = h * group; i < (h + 1) * group; i += kQueryBlock) {
        switch (std::min<int64_t>(kQueryBlock, (h + 1) * group - i)) {
          case 1:
            dots_avx2<kF16, 1>(q + i, hr, hd, scale, live.bias[j], scores + i, j);
            break;
          case 2:
            dots_avx2<kF16, 2>(q + i, hr, hd, scale, live.bias[j], scores + i, j);
            break;
          case 3:
            dots_avx2<kF16, 3>(q + i, hr, hd, scale, live.bias[j], scores + i, j);
            break;
          default:
            dots_avx2<kF16, 4>(q + i, hr, hd, scale, live.bias[j], scores + i, j);
            break;
        }
      }
    }
  }
}

// The sums of kNq query heads over 16 values of head_dim stay in registers while a block of positions
// passes; the block's rows are then still cached for the next 16 values.
template <bool kF16, int kNq>
STEP_AVX2 void sum_block_avx2(const float* const* w, Rows v, const Live& live, int64_t hd, float* const* out) {
  const int64_t hd16 = hd / 16 * 16, hd8 = hd / 8 * 8;
  for (int64_t j0 = 0; j0 < live.n; j0 += kValueBlock) {
    const int64_t j1 = std::min(live.n, j0 + kValueBlock);
    int64_t d = 0;
    for (; d < hd16; d += 16) {
      __m256 a[kNq], b[kNq];
#pragma GCC unroll 4
      for (int i = 0; i < kNq; ++i) {
        a[i] = _mm256_loadu_ps(out[i] + d);
        b[i] = _mm256_loadu_ps(out[i] + d + 8);
      }
      for (int64_t j = j0; j < j1; ++j) {
        const char* row = v.base + static_cast<size_t>(live.pos[j]) * v.stride;
        const __m256 v0 = load8<kF16>(row, d), v1 = load8<kF16>(row, d + 8);
#pragma GCC unroll 4
        for (int i = 0; i < kNq; ++i) {
          const __m256 p = _mm256_broadcast_ss(w[i] + j);
          a[i] = _mm256_fmadd_ps(p, v0, a[i]);
          b[i] = _mm256_fmadd_ps(p, v1, b[i]);
        }
      }
#pragma GCC unroll 4
      for (int i = 0; i < kNq; ++i) {
        _mm256_storeu_ps(out[i] + d, a[i]);
        _mm256_storeu_ps(out[i] + d + 8, b[i]);
      }
    }
    for (; d < hd8; d += 8) {
      __m256 a[kNq];
#pragma GCC unroll 4
      for (int i = 0; i < kNq; ++i) a[i] = _mm256_loadu_ps(out[i] + d);
      for (int64_t j = j0; j < j1; ++j) {
        const __m256 v0 = load8<kF16>(v.base + static_cast<size_t>(live.pos[j]) * v.stride, d);
#pragma GCC unroll 4
        for (int i = 0; i < kNq; ++i) a[i] = _mm256_fmadd_ps(_mm256_broadcast_ss(w[i] + j), v0, a[i]);
      }
#pragma GCC unroll 4
      for (int i = 0; i < kNq; ++i) _mm256_storeu_ps(out[i] + d, a[i]);
    }
    for (; d < hd; ++d) {
      for (int64_t j = j0; j < j1; ++j) {
        const float x = value_at<kF16>(v.base + static_cast<size_t>(live.pos[j]) * v.stride, d);
#pragma GCC unroll 4
        for (int i = 0; i < kNq; ++i) out[i][d] += w[i][j] * x;
      }
    }
  }
}

template <bool kF16>
STEP_AVX2 void sum_avx2(const float* const* w, int nq, Rows v, const Live& live, int64_t hd, float* const* out) {
  switch (nq) {
    case 1:
      return sum_block_avx2<kF16, 1>(w, v, live, hd, out);
    case 2:
      return sum_block_avx2<kF16, 2>(w, v, live, hd, out);
    case 3:
      return sum_block_avx2<kF16, 3>(w, v, live, hd, out);
    default:
      return sum_block_avx2<kF16, 4>(w, v, live, hd, out);
  }
}

// e^x as 2^n e^r with n the nearest integer to x / ln 2 and |r| <= ln 2 / 2; e^r from the degree-6 polynomial
// of the Cephes expf (within about two units in the last place). Inputs are held to [-87.3, 88.3], where 2^n
// stays a normal number; a NaN passes through (the clamps return their second operand for it).
STEP_AVX2 inline __attribute__((always_inline)) __m256 exp8(__m256 x) {
  x = _mm256_max_ps(_mm256_set1_ps(-87.3f), x);
  x = _mm256_min_ps(_mm256_set1_ps(88.3f), x);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

STEP_AVX2 float exp_sum_avx2(float* x, int64_t n, float top) {
  const __m256 t = _mm256_set1_ps(top);
  __m256 acc = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + i), t));
    _mm256_storeu_ps(x + i, e);
    acc = _mm256_add_ps(acc, e);
  }
  if (i < n) {
    // The tail goes through the same exponential, so every weight has the same error.
    float tail[8] = {};
    const int64_t rest = n - i;
    std::memcpy(tail, x + i, static_cast<size_t>(rest) * sizeof(float));
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(tail), t));
    _mm256_storeu_ps(tail, e);
    std::memcpy(x + i, tail, static_cast<size_t>(rest) * sizeof(float));
    for (int64_t r = 0; r < rest; ++r) acc = _mm256_add_ps(acc, _mm256_setr_ps(tail[r], 0, 0, 0, 0, 0, 0, 0));
  }
  return hsum_avx2(acc);
}

constexpr Kernels kAvx2 = {score_avx2<true>, score_avx2<false>, sum_avx2<true>, sum_avx2<false>, exp_sum_avx2};

#undef STEP_AVX2
#endif

std::atomic<bool> plain_for_testing{false};

const Kernels& kernels() {
  if (plain_for_testing.load(std::memory_order_relaxed)) return kPlain;
  static const Kernels* chosen = [] {
#ifdef TRANSCRIBE_X86_SIMD
    if (cpu_has_avx2_fma_f16c()) return &kAvx2;
#endif
    return &kPlain;
  }();
  return *chosen;
}

// Per thread of ggml's pool: the live positions and their mask values, the scores of one span, and per query
// head the running soft-max maximum, sum and weighted value sum of the thread's range.
struct Scratch {
  std::vector<int32_t> pos;
  std::vector<float> bias;
  std::vector<float> scores;
  std::vector<float> acc;
  std::vector<float> top;
  std::vector<float> total;
  std::vector<const float*> q;  // row of each query head
  std::vector<float*> sc, acc_of;
};

// The soft-max scale rides in the operation's user pointer, as its bits: nothing has to outlive the graph.
void* scale_to_user(float scale) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(std::bit_cast<uint32_t>(scale)));
}
float scale_of(const void* user) {
  return std::bit_cast<float>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user)));
}

Heads heads_of(const ggml_tensor* t) {
  return Heads{static_cast<const char*>(t->data), t->nb[1], t->nb[2], static_cast<size_t>(t->ne[2]) * t->nb[2]};
}

// One part of `dst` [head_dim + 2, n_heads, kParts]: per query head the weighted value sum over the part's
// positions, relative to the part's largest score, then that score and the sum of the weights. A part without
// positions has a maximum of -inf and a weight sum of 0.
float* part_at(ggml_tensor* dst, int64_t part, int64_t head) {
  return reinterpret_cast<float*>(static_cast<char*>(dst->data) + part * dst->nb[2] + head * dst->nb[1]);
}

void step_attention_parts(ggml_tensor* dst, int ith, int nth, void* user) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const ggml_tensor* v = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  const int64_t hd = q->ne[0], nh = q->ne[1], n_kv = k->ne[1], group = nh / k->ne[2];
  const int64_t parts = std::min<int64_t>(nth, kParts);
  if (ith == 0) {
    for (int64_t p = parts; p < kParts; ++p) {
      for (int64_t i = 0; i < nh; ++i) {
        part_at(dst, p, i)[hd] = -INFINITY;
        part_at(dst, p, i)[hd + 1] = 0.0f;
      }
    }
  }
  if (ith >= parts) return;

  thread_local Scratch s;
  s.pos.clear();
  s.bias.clear();
  const auto* m = static_cast<const ggml_fp16_t*>(mask->data);
  for (int64_t p = 0; p < n_kv; ++p) {
    if (m[p] == kF16NegInf) continue;
    s.pos.push_back(static_cast<int32_t>(p));
    s.bias.push_back(ggml_fp16_to_fp32(m[p]));
  }
  const int64_t n_live = static_cast<int64_t>(s.pos.size());
  const int64_t first = n_live * ith / parts, last = n_live * (ith + 1) / parts;

  s.acc.assign(static_cast<size_t>(nh * hd), 0.0f);
  s.top.assign(static_cast<size_t>(nh), -INFINITY);
  s.total.assign(static_cast<size_t>(nh), 0.0f);
  s.scores.resize(static_cast<size_t>(nh * kSpan));
  s.q.resize(static_cast<size_t>(nh));
  s.sc.resize(static_cast<size_t>(nh));
  s.acc_of.resize(static_cast<size_t>(nh));
  for (int64_t i = 0; i < nh; ++i) {
    s.q[i] = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + i * q->nb[1]);
    s.sc[i] = s.scores.data() + i * kSpan;
    s.acc_of[i] = s.acc.data() + i * hd;
  }
  float* const* sc = s.sc.data();
  float* const* acc = s.acc_of.data();
  const Kernels& kn = kernels();
  const ScoreFn score = k->type == GGML_TYPE_F16 ? kn.score_f16 : kn.score_f32;
  const SumFn sum = v->type == GGML_TYPE_F16 ? kn.sum_f16 : kn.sum_f32;
  const float scale = scale_of(user);
  const Heads kh = heads_of(k), vh = heads_of(v);
  for (int64_t j0 = first; j0 < last; j0 += kSpan) {
    const Live live{s.pos.data() + j0, s.bias.data() + j0, std::min(kSpan, last - j0)};
    score(s.q.data(), nh, group, kh, vh, live, hd, scale, sc);
    for (int64_t i = 0; i < nh; ++i) {
      // The span's weights are taken against the larger of its own and the earlier spans' maximum, and what
      // the earlier spans summed is scaled down to it.
      const float top = std::max(s.top[i], *std::max_element(sc[i], sc[i] + live.n));
      const float shrink = s.top[i] == -INFINITY ? 0.0f : std::exp(s.top[i] - top);
      if (shrink != 1.0f) {
        for (int64_t d = 0; d < hd; ++d) acc[i][d] *= shrink;
      }
      s.total[i] = s.total[i] * shrink + kn.exp_sum(sc[i], live.n, top);
      s.top[i] = top;
    }
    for (int64_t i = 0; i < nh;) {
      const int64_t h = i / group;
      const int nq = static_cast<int>(std::min<int64_t>(kQueryBlock, (h + 1) * group - i));
      sum(s.sc.data() + i, nq, Rows{vh.base + static_cast<size_t>(h) * vh.head, vh.stride}, live, hd,
          s.acc_of.data() + i);
      i += nq;
    }
  }
  for (int64_t i = 0; i < nh; ++i) {
    float* out = part_at(dst, ith, i);
    std::copy_n(acc[i], hd, out);
    out[hd] = s.top[i];
    out[hd + 1] = s.total[i];
  }
}

// dst [head_dim * n_heads] from the parts in src[0]; query heads are shared out among the threads.
void step_attention_merge(ggml_tensor* dst, int ith, int nth, void*) {
  ggml_tensor* parts = dst->src[0];
  const int64_t hd = parts->ne[0] - 2, nh = parts->ne[1];
  const int64_t first = nh * ith / nth, last = nh * (ith + 1) / nth;
  for (int64_t i = first; i < last; ++i) {
    float* out = static_cast<float*>(dst->data) + i * hd;
    float top = -INFINITY;
    for (int64_t p = 0; p < kParts; ++p) top = std::max(top, part_at(parts, p, i)[hd]);
    std::fill(out, out + hd, 0.0f);
    if (top == -INFINITY) continue;  // every position closed
    float total = 0.0f;
    for (int64_t p = 0; p < kParts; ++p) {
      const float* part = part_at(parts, p, i);
      if (part[hd] == -INFINITY) continue;
      const float w = std::exp(part[hd] - top);
      total += w * part[hd + 1];
      for (int64_t d = 0; d < hd; ++d) out[d] += w * part[d];
    }
    const float inv = 1.0f / total;
    for (int64_t d = 0; d < hd; ++d) out[d] *= inv;
  }
}

bool rows_fit(const ggml_tensor* t) {
  return t != nullptr && (t->type == GGML_TYPE_F16 || t->type == GGML_TYPE_F32) && t->nb[0] == ggml_type_size(t->type);
}

}  // namespace

bool step_attention_cpu(ggml_backend_buffer_t buffer, const ggml_tensor* k, const ggml_tensor* v) {
  if (buffer == nullptr || !rows_fit(k) || !rows_fit(v) || env_flag("TRANSCRIBE_NO_STEP_ATTENTION")) return false;
  // ggml's plain CPU buffer type names no device.
  ggml_backend_buffer_type_t type = ggml_backend_buffer_get_type(buffer);
  if (type == ggml_backend_cpu_buffer_type()) return true;
  ggml_backend_dev_t dev = ggml_backend_buft_get_device(type);
  return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale) {
  const bool ok = ctx != nullptr && q != nullptr && q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) &&
                  q->ne[2] == 1 && q->ne[3] == 1 && rows_fit(k) && rows_fit(v) && k->ne[0] == q->ne[0] &&
                  v->ne[0] == q->ne[0] && k->ne[1] == v->ne[1] && k->ne[2] == v->ne[2] && k->ne[3] == 1 &&
                  v->ne[3] == 1 && k->ne[2] > 0 && q->ne[1] % k->ne[2] == 0 && mask != nullptr &&
                  mask->type == GGML_TYPE_F16 && mask->ne[0] >= k->ne[1] && ggml_is_contiguous_rows(mask);
  if (!ok) {
    log_printf(kLogError, "step attention: shapes or types do not fit");
    return nullptr;
  }
  ggml_tensor* args[] = {q, k, v, mask};
  ggml_tensor* parts = ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] + 2, q->ne[1], kParts, 1, args, 4,
                                      step_attention_parts, GGML_N_TASKS_MAX, scale_to_user(scale));
  return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[1], 1, 1, 1, &parts, 1, step_attention_merge,
                        GGML_N_TASKS_MAX, nullptr);
}

void step_attention_exp(float* x, int64_t n) { kernels().exp_sum(x, n, 0.0f); }

void step_attention_plain_for_testing(bool plain) { plain_for_testing.store(plain, std::memory_order_relaxed); }

}  // namespace transcribe
