// The decoder heads: float32 copies of the predictor and joint on private CPU backends, the host LSTM step,
// the per-call step graphs, greedy CTC, RNN-T and TDT decoding, transducer sequence scoring and token confidence.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core.h"
#include "dump.h"
#include "ggml-cpu.h"
#include "cpu_simd.h"
#include "parakeet.h"
#include "run_loops.h"

namespace transcribe {
namespace parakeet {

namespace {

constexpr double kLogZero = -1e30;

void free_backend_bundle(ggml_backend_buffer_t& buffer, ggml_context*& ctx, ggml_backend_t& backend) {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  buffer = nullptr;
  if (ctx != nullptr) ggml_free(ctx);
  ctx = nullptr;
  if (backend != nullptr) ggml_backend_free(backend);
  backend = nullptr;
}

ggml_context* no_alloc_ctx(size_t tensors, bool with_graph, size_t graph_nodes = GGML_DEFAULT_GRAPH_SIZE) {
  ggml_init_params ip{};
  ip.mem_size = tensors * ggml_tensor_overhead() + (with_graph ? ggml_graph_overhead_custom(graph_nodes, false) : 0);
  ip.no_alloc = true;
  return ggml_init(ip);
}

ggml_backend_t cpu_backend() { return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr); }

void* reg_proc(ggml_backend_t backend, const char* name) {
  ggml_backend_dev_t dev = ggml_backend_get_device(backend);
  if (dev == nullptr) return nullptr;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
  if (reg == nullptr) return nullptr;
  return ggml_backend_reg_get_proc_address(reg, name);
}

ggml_tensor* activation(ggml_context* ctx, ggml_tensor* x, const std::string& name) {
  if (name == "relu") return ggml_relu(ctx, x);
  if (name == "sigmoid") return ggml_sigmoid(ctx, x);
  return ggml_tanh(ctx, x);
}

void log_softmax_in_place(std::vector<float>& row, size_t n) {
  const LogSumExp l = log_sum_exp_f32(row.data(), static_cast<int64_t>(n));
  for (size_t i = 0; i < n; ++i) row[i] = static_cast<float>(row[i] - l.lse);
}

// One column of the predictor's LSTM on the host. The step is a matrix-vector product over 4 matrices of
// 4h x h, and at h = 640 the step graph spent its time streaming them as F32 copies (26 MB a step) even
// when the file holds F16 (13 MB) or Q8_0 (7 MB). These kernels read the file's rows as they are and widen
// each weight to its exact float (an F16 value, or a Q8_0 scale times its integer, is exact in F32), so
// the products are those of the F32 graph and only the order of the sums differs (the AVX-512 Q8_0 kernel
// scales each block's sum instead of each weight: one rounding more, the products otherwise the same).

constexpr int64_t kQ8Block = 32;
constexpr size_t kQ8BlockBytes = sizeof(uint16_t) + kQ8Block;  // an F16 scale, then 32 signed bytes

// z[r] = Wx[r] . x + Wh[r] . h + b[r] for r0 <= r < r1; Wx and Wh are rows of `cols` values of `type`. Without
// Wh (null) the second term is left out, without b (null) the third.
using StepMatVec = void (*)(ggml_type type, const uint8_t* wx, const uint8_t* wh, size_t row_bytes, const float* x,
                            const float* h, const float* b, int64_t cols, int64_t r0, int64_t r1, float* z);

// Eight partial sums let the compiler keep them in one vector register.
float dot_f32(const float* w, const float* x, int64_t n) {
  float acc[8] = {};
  int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (int j = 0; j < 8; ++j) acc[j] += w[k + j] * x[k + j];
  }
  for (; k < n; ++k) acc[0] += w[k] * x[k];
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

void step_matvec_plain(ggml_type type, const uint8_t* wx, const uint8_t* wh, size_t row_bytes, const float* x,
                       const float* h, const float* b, int64_t cols, int64_t r0, int64_t r1, float* z) {
  std::vector<float> a(static_cast<size_t>(cols));
  const ggml_type_traits* tr = ggml_get_type_traits(type);
  const auto dot = [&](const uint8_t* row, const float* v) {
    if (type == GGML_TYPE_F32) return dot_f32(reinterpret_cast<const float*>(row), v, cols);
    tr->to_float(row, a.data(), cols);
    return dot_f32(a.data(), v, cols);
  };
  for (int64_t r = r0; r < r1; ++r) {
    const size_t at = static_cast<size_t>(r) * row_bytes;
    float v = dot(wx + at, x);
    if (wh != nullptr) v += dot(wh + at, h);
    z[r] = b != nullptr ? v + b[r] : v;
  }
}

#ifdef TRANSCRIBE_X86_SIMD

#define TARGET_AVX2 __attribute__((target("avx2,fma,f16c")))
#define TARGET_AVX512 __attribute__((target("avx512f,avx2,fma,f16c")))

TARGET_AVX2 inline __attribute__((always_inline)) float q8_scale(const uint8_t* block) {
  uint16_t d;
  std::memcpy(&d, block, sizeof d);
  return _cvtsh_ss(d);
}

// The kernels below are written per weight type, each partial sum a variable of its own: with the type
// tested inside the loop and the sums in an array indexed by a loop, GCC 12 kept the sums on the stack, so
// every multiply-add waited on a store and its reload (a 0.6B F16 step took 2.4 times as long).

template <ggml_type kType>
TARGET_AVX2 inline __attribute__((always_inline)) __m256 load8_avx2(const uint8_t* w, int64_t k) {
  if constexpr (kType == GGML_TYPE_F16) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(reinterpret_cast<const uint16_t*>(w) + k)));
  } else {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(w) + k);
  }
}

template <ggml_type kType>
TARGET_AVX2 inline __attribute__((always_inline)) float weight_at(const uint8_t* w, int64_t k) {
  if constexpr (kType == GGML_TYPE_F16) {
    return _cvtsh_ss(reinterpret_cast<const uint16_t*>(w)[k]);
  } else {
    return reinterpret_cast<const float*>(w)[k];
  }
}

TARGET_AVX2 inline __attribute__((always_inline)) __m256 q8_group_avx2(const uint8_t* p, __m256 d, int g) {
  const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + sizeof(uint16_t) + 8 * g));
  return _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), d);
}

// Accumulates w . x into four lanes of partial sums; the scalar tail into `tail`.
template <ggml_type kType>
TARGET_AVX2 inline __attribute__((always_inline)) void dot_avx2(const uint8_t* w, const float* x, int64_t n, __m256& a0,
                                                                __m256& a1, __m256& a2, __m256& a3, float& tail) {
  if constexpr (kType == GGML_TYPE_Q8_0) {
    for (int64_t blk = 0; blk < n / kQ8Block; ++blk) {
      const uint8_t* p = w + static_cast<size_t>(blk) * kQ8BlockBytes;
      const __m256 d = _mm256_set1_ps(q8_scale(p));
      const float* xb = x + blk * kQ8Block;
      a0 = _mm256_fmadd_ps(q8_group_avx2(p, d, 0), _mm256_loadu_ps(xb), a0);
      a1 = _mm256_fmadd_ps(q8_group_avx2(p, d, 1), _mm256_loadu_ps(xb + 8), a1);
      a2 = _mm256_fmadd_ps(q8_group_avx2(p, d, 2), _mm256_loadu_ps(xb + 16), a2);
      a3 = _mm256_fmadd_ps(q8_group_avx2(p, d, 3), _mm256_loadu_ps(xb + 24), a3);
    }
  } else {
    int64_t k = 0;
    for (; k + 32 <= n; k += 32) {
      a0 = _mm256_fmadd_ps(load8_avx2<kType>(w, k), _mm256_loadu_ps(x + k), a0);
      a1 = _mm256_fmadd_ps(load8_avx2<kType>(w, k + 8), _mm256_loadu_ps(x + k + 8), a1);
      a2 = _mm256_fmadd_ps(load8_avx2<kType>(w, k + 16), _mm256_loadu_ps(x + k + 16), a2);
      a3 = _mm256_fmadd_ps(load8_avx2<kType>(w, k + 24), _mm256_loadu_ps(x + k + 24), a3);
    }
    for (; k + 8 <= n; k += 8) a0 = _mm256_fmadd_ps(load8_avx2<kType>(w, k), _mm256_loadu_ps(x + k), a0);
    for (; k < n; ++k) tail += weight_at<kType>(w, k) * x[k];
  }
}

template <ggml_type kType>
TARGET_AVX2 void rows_avx2(const uint8_t* wx, const uint8_t* wh, size_t row_bytes, const float* x, const float* h,
                           const float* b, int64_t cols, int64_t r0, int64_t r1, float* z) {
  for (int64_t r = r0; r < r1; ++r) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    float tail = 0.0f;
    dot_avx2<kType>(wx + static_cast<size_t>(r) * row_bytes, x, cols, a0, a1, a2, a3, tail);
    if (wh != nullptr) dot_avx2<kType>(wh + static_cast<size_t>(r) * row_bytes, h, cols, a0, a1, a2, a3, tail);
    const __m256 s = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
    const float v = hsum_avx2(s) + tail;
    z[r] = b != nullptr ? v + b[r] : v;
  }
}

TARGET_AVX2 void step_matvec_avx2(ggml_type type, const uint8_t* wx, const uint8_t* wh, size_t row_bytes,
                                  const float* x, const float* h, const float* b, int64_t cols, int64_t r0, int64_t r1,
                                  float* z) {
  if (type == GGML_TYPE_Q8_0) {
    rows_avx2<GGML_TYPE_Q8_0>(wx, wh, row_bytes, x, h, b, cols, r0, r1, z);
  } else if (type == GGML_TYPE_F16) {
    rows_avx2<GGML_TYPE_F16>(wx, wh, row_bytes, x, h, b, cols, r0, r1, z);
  } else {
    rows_avx2<GGML_TYPE_F32>(wx, wh, row_bytes, x, h, b, cols, r0, r1, z);
  }
}

AVX512_HEADER_WARNINGS_OFF
// One block's products summed before its scale is applied: a multiply a block instead of one a weight (the
// widening of the bytes, not the memory, bounds this loop), at the cost of one more rounding of the sums.
TARGET_AVX512 inline __attribute__((always_inline)) void q8_block_avx512(const uint8_t* w, const float* x, int64_t blk,
                                                                         __m512& acc) {
  const uint8_t* p = w + static_cast<size_t>(blk) * kQ8BlockBytes;
  uint16_t d;
  std::memcpy(&d, p, sizeof d);
  const float* xb = x + blk * kQ8Block;
  const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + sizeof(uint16_t)));
  const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + sizeof(uint16_t) + 16));
  __m512 s = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q0)), _mm512_loadu_ps(xb));
  s = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q1)), _mm512_loadu_ps(xb + 16), s);
  acc = _mm512_fmadd_ps(s, _mm512_cvtph_ps(_mm256_set1_epi16(static_cast<int16_t>(d))), acc);
}

template <ggml_type kType>
TARGET_AVX512 inline __attribute__((always_inline)) __m512 load16_avx512(const uint8_t* w, int64_t k) {
  if constexpr (kType == GGML_TYPE_F16) {
    return _mm512_cvtph_ps(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(reinterpret_cast<const uint16_t*>(w) + k)));
  } else {
    return _mm512_loadu_ps(reinterpret_cast<const float*>(w) + k);
  }
}

template <ggml_type kType>
TARGET_AVX512 inline __attribute__((always_inline)) void dot_avx512(const uint8_t* w, const float* x, int64_t n,
                                                                    __m512& a0, __m512& a1, __m512& a2, __m512& a3,
                                                                    float& tail) {
  if constexpr (kType == GGML_TYPE_Q8_0) {
    // Consecutive blocks feed the four sums in turn.
    const int64_t blocks = n / kQ8Block;
    int64_t blk = 0;
    for (; blk + 4 <= blocks; blk += 4) {
      q8_block_avx512(w, x, blk, a0);
      q8_block_avx512(w, x, blk + 1, a1);
      q8_block_avx512(w, x, blk + 2, a2);
      q8_block_avx512(w, x, blk + 3, a3);
    }
    for (; blk < blocks; ++blk) q8_block_avx512(w, x, blk, a0);
  } else {
    int64_t k = 0;
    for (; k + 64 <= n; k += 64) {
      a0 = _mm512_fmadd_ps(load16_avx512<kType>(w, k), _mm512_loadu_ps(x + k), a0);
      a1 = _mm512_fmadd_ps(load16_avx512<kType>(w, k + 16), _mm512_loadu_ps(x + k + 16), a1);
      a2 = _mm512_fmadd_ps(load16_avx512<kType>(w, k + 32), _mm512_loadu_ps(x + k + 32), a2);
      a3 = _mm512_fmadd_ps(load16_avx512<kType>(w, k + 48), _mm512_loadu_ps(x + k + 48), a3);
    }
    for (; k + 16 <= n; k += 16) a0 = _mm512_fmadd_ps(load16_avx512<kType>(w, k), _mm512_loadu_ps(x + k), a0);
    for (; k < n; ++k) tail += weight_at<kType>(w, k) * x[k];
  }
}

template <ggml_type kType>
TARGET_AVX512 void rows_avx512(const uint8_t* wx, const uint8_t* wh, size_t row_bytes, const float* x, const float* h,
                               const float* b, int64_t cols, int64_t r0, int64_t r1, float* z) {
  for (int64_t r = r0; r < r1; ++r) {
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    float tail = 0.0f;
    dot_avx512<kType>(wx + static_cast<size_t>(r) * row_bytes, x, cols, a0, a1, a2, a3, tail);
    if (wh != nullptr) dot_avx512<kType>(wh + static_cast<size_t>(r) * row_bytes, h, cols, a0, a1, a2, a3, tail);
    const __m512 s = _mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3));
    const float v = _mm512_reduce_add_ps(s) + tail;
    z[r] = b != nullptr ? v + b[r] : v;
  }
}

TARGET_AVX512 void step_matvec_avx512(ggml_type type, const uint8_t* wx, const uint8_t* wh, size_t row_bytes,
                                      const float* x, const float* h, const float* b, int64_t cols, int64_t r0,
                                      int64_t r1, float* z) {
  if (type == GGML_TYPE_Q8_0) {
    rows_avx512<GGML_TYPE_Q8_0>(wx, wh, row_bytes, x, h, b, cols, r0, r1, z);
  } else if (type == GGML_TYPE_F16) {
    rows_avx512<GGML_TYPE_F16>(wx, wh, row_bytes, x, h, b, cols, r0, r1, z);
  } else {
    rows_avx512<GGML_TYPE_F32>(wx, wh, row_bytes, x, h, b, cols, r0, r1, z);
  }
}

// e^v to about one unit in the last place: 2^n e^r with n = round(v log2 e), |r| <= ln 2 / 2 split off in two
// parts, e^r by its Taylor polynomial to r^7. Past the float range the clamp leaves 0 or infinity; NaN stays.
TARGET_AVX512 inline __attribute__((always_inline)) __m512 exp_avx512(__m512 v) {
  v = _mm512_min_ps(_mm512_set1_ps(128.0f), _mm512_max_ps(_mm512_set1_ps(-150.0f), v));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(v, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693145751953125f), v);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(1.428606765330187e-06f), r);
  __m512 p = _mm512_set1_ps(1.0f / 5040.0f);
  for (const float c : {1.0f / 720.0f, 1.0f / 120.0f, 1.0f / 24.0f, 1.0f / 6.0f, 0.5f, 1.0f, 1.0f}) {
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(c));
  }
  return _mm512_scalef_ps(p, n);
}

TARGET_AVX512 inline __attribute__((always_inline)) __m512 sigmoid_avx512(__m512 v) {
  const __m512 one = _mm512_set1_ps(1.0f);
  return _mm512_div_ps(one, _mm512_add_ps(one, exp_avx512(_mm512_sub_ps(_mm512_setzero_ps(), v))));
}

// tanh |v| = (1 - e^-2|v|) / (1 + e^-2|v|), the sign put back; below 1/4, where that difference would lose
// the low bits, its odd Taylor polynomial to v^11 (the next term is under 1e-10 there).
TARGET_AVX512 inline __attribute__((always_inline)) __m512 tanh_avx512(__m512 v) {
  const __m512 a = _mm512_abs_ps(v);
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 t = exp_avx512(_mm512_mul_ps(a, _mm512_set1_ps(-2.0f)));
  const __m512 far = _mm512_div_ps(_mm512_sub_ps(one, t), _mm512_add_ps(one, t));
  const __m512 a2 = _mm512_mul_ps(a, a);
  __m512 p = _mm512_set1_ps(-1382.0f / 155925.0f);
  for (const float c : {62.0f / 2835.0f, -17.0f / 315.0f, 2.0f / 15.0f, -1.0f / 3.0f, 1.0f}) {
    p = _mm512_fmadd_ps(p, a2, _mm512_set1_ps(c));
  }
  const __m512 near = _mm512_mul_ps(p, a);
  const __m512 m = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(a, _mm512_set1_ps(0.25f), _CMP_LT_OQ), far, near);
  return _mm512_castsi512_ps(
      _mm512_or_si512(_mm512_castps_si512(m), _mm512_andnot_si512(_mm512_castps_si512(a), _mm512_castps_si512(v))));
}

// The gates of lstm_gates() sixteen units at a time; the functions are within a unit or two in the last
// place of the C library's, which the plain gates call.
TARGET_AVX512 void lstm_gates_avx512(const float* z, const float* c_in, int64_t h, int64_t k0, int64_t k1, float* h_out,
                                     float* c_out) {
  for (int64_t k = k0; k < k1; k += 16) {
    const __mmask16 m = k1 - k >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << (k1 - k)) - 1);
    const __m512 i = sigmoid_avx512(_mm512_maskz_loadu_ps(m, z + k));
    const __m512 f = sigmoid_avx512(_mm512_maskz_loadu_ps(m, z + h + k));
    const __m512 g = tanh_avx512(_mm512_maskz_loadu_ps(m, z + 2 * h + k));
    const __m512 o = sigmoid_avx512(_mm512_maskz_loadu_ps(m, z + 3 * h + k));
    const __m512 c = _mm512_add_ps(_mm512_mul_ps(f, _mm512_maskz_loadu_ps(m, c_in + k)), _mm512_mul_ps(i, g));
    _mm512_mask_storeu_ps(c_out + k, m, c);
    _mm512_mask_storeu_ps(h_out + k, m, _mm512_mul_ps(o, tanh_avx512(c)));
  }
}

// ln v for positive doubles to a unit or two in the last place: v = 2^k m with m in [sqrt 1/2, sqrt 2), and
// ln m = 2 atanh s, s = (m - 1) / (m + 1), by its odd series to s^23 (|s| < 0.172: the next term is below
// 1e-19).
TARGET_AVX512 inline __attribute__((always_inline)) __m512d log_avx512(__m512d v) {
  __m512d k = _mm512_getexp_pd(v);
  __m512d m = _mm512_getmant_pd(v, _MM_MANT_NORM_1_2, _MM_MANT_SIGN_zero);
  const __mmask8 big = _mm512_cmp_pd_mask(m, _mm512_set1_pd(1.41421356237309505), _CMP_GT_OQ);
  m = _mm512_mask_mul_pd(m, big, m, _mm512_set1_pd(0.5));
  k = _mm512_mask_add_pd(k, big, k, _mm512_set1_pd(1.0));
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d t = _mm512_div_pd(_mm512_sub_pd(m, one), _mm512_add_pd(m, one));
  const __m512d t2 = _mm512_mul_pd(t, t);
  __m512d p = _mm512_set1_pd(1.0 / 23.0);
  for (int j = 21; j >= 1; j -= 2) p = _mm512_fmadd_pd(p, t2, _mm512_set1_pd(1.0 / j));
  const __m512d lnm = _mm512_mul_pd(_mm512_mul_pd(p, t), _mm512_set1_pd(2.0));
  return _mm512_fmadd_pd(k, _mm512_set1_pd(0.693147180559945309), lnm);
}

// token_confidence() with the vector exp and log, sixteen entries at a time; the sums keep to double.
TARGET_AVX512 float token_confidence_avx512(const float* logits, int32_t n, float* e) {
  const auto mask = [n](int32_t i) {
    return n - i >= 16 ? __mmask16{0xffff} : static_cast<__mmask16>((1u << (n - i)) - 1);
  };
  __m512 mx = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  for (int32_t i = 0; i < n; i += 16) {
    const __mmask16 m = mask(i);
    mx = _mm512_mask_max_ps(mx, m, mx, _mm512_maskz_loadu_ps(m, logits + i));
  }
  const __m512 top = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
  __m512d sum = _mm512_setzero_pd();
  for (int32_t i = 0; i < n; i += 16) {
    const __mmask16 m = mask(i);
    const __m512 v = exp_avx512(_mm512_sub_ps(_mm512_maskz_loadu_ps(m, logits + i), top));
    _mm512_mask_storeu_ps(e + i, m, v);
    const __m512 kept = _mm512_maskz_mov_ps(m, v);
    sum = _mm512_add_pd(sum, _mm512_cvtps_pd(_mm512_castps512_ps256(kept)));
    sum = _mm512_add_pd(sum, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(kept), 1))));
  }
  const __m512 inv = _mm512_set1_ps(static_cast<float>(1.0 / _mm512_reduce_add_pd(sum)));
  const __m512d floor = _mm512_set1_pd(1e-10);
  __m512d h = _mm512_setzero_pd();
  for (int32_t i = 0; i < n; i += 16) {
    const __m512 p = _mm512_mul_ps(inv, _mm512_maskz_loadu_ps(mask(i), e + i));
    for (const __m512d q : {_mm512_cvtps_pd(_mm512_castps512_ps256(p)),
                            _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(p), 1)))}) {
      h = _mm512_fnmadd_pd(q, log_avx512(_mm512_add_pd(q, floor)), h);
    }
  }
  return static_cast<float>(1.0 - _mm512_reduce_add_pd(h) / std::log(static_cast<double>(n)));
}
AVX512_HEADER_WARNINGS_ON
#endif

StepMatVec pick_step_matvec(PredictorWeights::StepKernel widest) {
#ifdef TRANSCRIBE_X86_SIMD
  if (widest == PredictorWeights::StepKernel::kWidest && cpu_has_avx512f()) return step_matvec_avx512;
  if (widest != PredictorWeights::StepKernel::kPlain && cpu_has_avx2_fma_f16c()) return step_matvec_avx2;
#else
  (void)widest;
#endif
  return step_matvec_plain;
}

StepMatVec step_matvec(PredictorWeights::StepKernel widest) {
  static const StepMatVec best = pick_step_matvec(PredictorWeights::StepKernel::kWidest);
  return widest == PredictorWeights::StepKernel::kWidest ? best : pick_step_matvec(widest);
}

bool has_vector_kernel() { return step_matvec(PredictorWeights::StepKernel::kWidest) != step_matvec_plain; }

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// The gates as the step graph computes them: i, f, g, o in blocks of h rows of z.
void lstm_gates(const float* z, const float* c_in, int64_t h, int64_t k0, int64_t k1, float* h_out, float* c_out) {
  for (int64_t k = k0; k < k1; ++k) {
    const float i = sigmoid(z[k]);
    const float f = sigmoid(z[h + k]);
    const float g = std::tanh(z[2 * h + k]);
    const float o = sigmoid(z[3 * h + k]);
    const float kept = f * c_in[k];
    const float added = i * g;
    c_out[k] = kept + added;
    h_out[k] = o * std::tanh(c_out[k]);
  }
}

using LstmGates = void (*)(const float* z, const float* c_in, int64_t h, int64_t k0, int64_t k1, float* h_out,
                           float* c_out);

// The gates that go with the step kernel: vector functions beside the AVX-512 kernel, the C library's else.
LstmGates lstm_gates_for(PredictorWeights::StepKernel kernel) {
#ifdef TRANSCRIBE_X86_SIMD
  if (step_matvec(kernel) == step_matvec_avx512) return lstm_gates_avx512;
#endif
  (void)kernel;
  return lstm_gates;
}

bool host_step_type(ggml_type t) { return t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || t == GGML_TYPE_Q8_0; }

// Rows the model holds in host memory (a mapped or loaded file) are read where they lie: a copy would hold
// them twice for as long as the model lives. Others are copied once.
void bind_host_rows(const ggml_tensor* t, HostRows& out) {
  out.type = t->type;
  if (t->buffer != nullptr && ggml_backend_buffer_is_host(t->buffer) && t->data != nullptr && ggml_is_contiguous(t)) {
    out.rows = static_cast<const uint8_t*>(t->data);
    return;
  }
  out.raw.resize(ggml_nbytes(t));
  ggml_backend_tensor_get(t, out.raw.data(), 0, out.raw.size());
  out.rows = out.raw.data();
}

// The tensors of the graphs' F32 copies are declared at load; their memory is taken and filled on first use.
bool predictor_build_weights(PredictorWeights& pw) {
  const size_t layers = pw.layers.size();
  if (layers < 1 || pw.hidden == 0) return false;
  pw.backend = cpu_backend();
  if (pw.backend == nullptr) {
    log_printf(kLogError, "parakeet decoder: ggml CPU backend init failed (pred)");
    return false;
  }
  pw.ctx = no_alloc_ctx(3 * layers + 1, false);
  if (pw.ctx == nullptr) {
    free_backend_bundle(pw.buffer, pw.ctx, pw.backend);
    return false;
  }
  const int64_t h = pw.hidden;
  for (auto& L : pw.layers) {
    L.wx_t = ggml_new_tensor_2d(pw.ctx, GGML_TYPE_F32, h, 4 * h);
    L.wh_t = ggml_new_tensor_2d(pw.ctx, GGML_TYPE_F32, h, 4 * h);
    L.bias_t = ggml_new_tensor_1d(pw.ctx, GGML_TYPE_F32, 4 * h);
  }
  // The host step reads the model's rows. F32 weights gain nothing from it without a vector kernel (the same
  // bytes stream either way), so they then keep ggml's graph.
  pw.host_step = true;
  const bool vector_kernel = has_vector_kernel();
  for (auto& L : pw.layers) {
    if (L.step_type == GGML_TYPE_F32 && !vector_kernel) L.step_type = GGML_TYPE_COUNT;
    pw.host_step = pw.host_step && L.step_type != GGML_TYPE_COUNT;
  }
  if (!pw.host_step) {
    for (auto& L : pw.layers) L.wx_rows = L.wh_rows = HostRows{};
  }
  pw.ready = true;
  return true;
}

bool joint_build_weights(JointWeights& jw, const Weights& w) {
  jw.backend = cpu_backend();
  if (jw.backend == nullptr) {
    log_printf(kLogError, "parakeet decoder: ggml CPU backend init failed");
    return false;
  }
  jw.ctx = no_alloc_ctx(3, false);
  jw.matrix_ctx = no_alloc_ctx(3, false);
  bool ok = jw.ctx != nullptr && jw.matrix_ctx != nullptr;
  if (ok) {
    jw.enc_b = ggml_new_tensor_1d(jw.ctx, GGML_TYPE_F32, jw.joint_h);
    jw.pred_b = ggml_new_tensor_1d(jw.ctx, GGML_TYPE_F32, jw.joint_h);
    jw.out_b = ggml_new_tensor_1d(jw.ctx, GGML_TYPE_F32, jw.joint_n);
    jw.enc_w = ggml_new_tensor_2d(jw.matrix_ctx, GGML_TYPE_F32, jw.d_enc, jw.joint_h);
    jw.pred_w = ggml_new_tensor_2d(jw.matrix_ctx, GGML_TYPE_F32, jw.pred_hidden, jw.joint_h);
    jw.out_w = ggml_new_tensor_2d(jw.matrix_ctx, GGML_TYPE_F32, jw.joint_h, jw.joint_n);
    jw.buffer = ggml_backend_alloc_ctx_tensors(jw.ctx, jw.backend);
    ok = jw.buffer != nullptr;
  }
  if (!ok) {
    if (jw.matrix_ctx != nullptr) ggml_free(jw.matrix_ctx);
    jw.matrix_ctx = nullptr;
    free_backend_bundle(jw.buffer, jw.ctx, jw.backend);
    jw.enc_w = jw.enc_b = jw.pred_w = jw.pred_b = jw.out_w = jw.out_b = nullptr;
    return false;
  }
  jw.enc_src = w.joint_enc_w;
  jw.pred_src = w.joint_pred_w;
  jw.out_src = w.joint_out_w;
  ggml_backend_tensor_set(jw.enc_b, jw.enc_b_h.data(), 0, jw.enc_b_h.size() * sizeof(float));
  ggml_backend_tensor_set(jw.pred_b, jw.pred_b_h.data(), 0, jw.pred_b_h.size() * sizeof(float));
  ggml_backend_tensor_set(jw.out_b, jw.out_b_h.data(), 0, jw.out_b_h.size() * sizeof(float));
  for (auto* v : {&jw.enc_b_h, &jw.pred_b_h, &jw.out_b_h}) std::vector<float>().swap(*v);
  // The one-frame step reads the file's rows as the predictor's host step does, and the biases from their
  // F32 copies; F32 weights without a vector kernel stay on the graph.
  const auto rows_for = [&](const ggml_tensor* model, const ggml_tensor* copy, HostRows& out) {
    if (!host_step_type(model->type) || !ggml_is_contiguous(model) || model->ne[0] != copy->ne[0] ||
        model->ne[1] != copy->ne[1]) {
      return false;
    }
    if (model->type == GGML_TYPE_F32 && !has_vector_kernel()) return false;
    bind_host_rows(model, out);
    return true;
  };
  jw.host_step = ggml_backend_buffer_is_host(jw.buffer) && rows_for(w.joint_pred_w, jw.pred_w, jw.pred_rows) &&
                 rows_for(w.joint_out_w, jw.out_w, jw.out_rows);
  if (!jw.host_step) jw.pred_rows = jw.out_rows = HostRows{};
  if (!jw.host_step || !rows_for(w.joint_enc_w, jw.enc_w, jw.enc_rows)) jw.enc_rows = HostRows{};
  jw.ready = true;
  return true;
}

// Widens `src` into the F32 tensor `dst` through a host row of floats.
bool widen_into(const ggml_tensor* src, ggml_tensor* dst, std::vector<float>& scratch) {
  if (!read_tensor_to_f32(src, scratch) || scratch.size() != static_cast<size_t>(ggml_nelements(dst))) return false;
  ggml_backend_tensor_set(dst, scratch.data(), 0, scratch.size() * sizeof(float));
  return true;
}

// A matrix the graph copies are made from later: its element count, and a type that widens to F32 (else
// logged as read_tensor_to_f32 logs it).
bool widenable(const ggml_tensor* t, size_t elements) {
  if (t == nullptr || static_cast<size_t>(ggml_nelements(t)) != elements) return false;
  if (t->type == GGML_TYPE_F32) return true;
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits != nullptr && traits->to_float != nullptr) return true;
  log_printf(kLogError, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name, ggml_type_name(t->type));
  return false;
}

// Takes the memory of `ctx`'s tensors into `slot` and widens each (copy, model) pair of `pairs` into it, once:
// under `mu`, so concurrent first users make one set.
bool make_graph_copies(std::mutex& mu, ggml_backend_buffer_t& slot, ggml_context* ctx, ggml_backend_t backend,
                       const std::vector<std::pair<ggml_tensor*, const ggml_tensor*>>& pairs, const char* what) {
  std::lock_guard<std::mutex> lock(mu);
  if (slot != nullptr) return true;
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf == nullptr) {
    log_printf(kLogError, "parakeet decoder: %s graph weights: out of memory", what);
    return false;
  }
  std::vector<float> scratch;
  for (const auto& [copy, model] : pairs) {
    if (!widen_into(model, copy, scratch)) {
      log_printf(kLogError, "parakeet decoder: %s graph weights: \"%s\" could not be read", what, model->name);
      ggml_backend_buffer_free(buf);
      return false;
    }
  }
  slot = buf;
  return true;
}

}  // namespace

bool predictor_graph_weights(const PredictorWeights& pw) {
  if (!pw.ready) return false;
  std::vector<std::pair<ggml_tensor*, const ggml_tensor*>> pairs;
  for (const auto& L : pw.layers) {
    pairs.emplace_back(L.wx_t, L.wx_src);
    pairs.emplace_back(L.wh_t, L.wh_src);
    pairs.emplace_back(L.bias_t, L.bias_src);
  }
  return make_graph_copies(pw.graph_mu, pw.buffer, pw.ctx, pw.backend, pairs, "predictor");
}

bool joint_graph_weights(const JointWeights& jw) {
  if (!jw.ready) return false;
  return make_graph_copies(jw.graph_mu, jw.matrix_buffer, jw.matrix_ctx, jw.backend,
                           {{jw.enc_w, jw.enc_src}, {jw.pred_w, jw.pred_src}, {jw.out_w, jw.out_src}}, "joint");
}

Decoder::~Decoder() {
  free_backend_bundle(pred.buffer, pred.ctx, pred.backend);
  if (joint.matrix_buffer != nullptr) ggml_backend_buffer_free(joint.matrix_buffer);
  if (joint.matrix_ctx != nullptr) ggml_free(joint.matrix_ctx);
  free_backend_bundle(joint.buffer, joint.ctx, joint.backend);
}

PredictorStepGraph::~PredictorStepGraph() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
  if (threadpool != nullptr && backend != nullptr) {
    using FreeFn = void (*)(ggml_threadpool_t);
    if (auto fn = reinterpret_cast<FreeFn>(reg_proc(backend, "ggml_threadpool_free"))) {
      fn(static_cast<ggml_threadpool_t>(threadpool));
    }
  }
  if (backend != nullptr) ggml_backend_free(backend);
}

JointGraph::~JointGraph() {
  if (buffer != nullptr) ggml_backend_buffer_free(buffer);
  if (ctx != nullptr) ggml_free(ctx);
}

void lstm_state_init(LstmState& s, int32_t layers, int32_t hidden) {
  s.h.assign(static_cast<size_t>(layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
  s.c.assign(static_cast<size_t>(layers), std::vector<float>(static_cast<size_t>(hidden), 0.0f));
}

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
  if (t == nullptr) {
    log_printf(kLogError, "parakeet decoder: read_tensor_to_f32: null tensor");
    return false;
  }
  const size_t nbytes = ggml_nbytes(t);
  if (nbytes == 0) {
    log_printf(kLogError, "parakeet decoder: tensor \"%s\" has 0 bytes", t->name);
    return false;
  }
  const int64_t n = ggml_nelements(t);
  if (n <= 0) {
    log_printf(kLogError, "parakeet decoder: tensor \"%s\" has nelem=%lld", t->name, static_cast<long long>(n));
    return false;
  }
  out.resize(static_cast<size_t>(n));
  if (t->type == GGML_TYPE_F32) {
    if (nbytes != static_cast<size_t>(n) * sizeof(float)) {
      log_printf(kLogError, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu", t->name,
                 nbytes, static_cast<size_t>(n) * sizeof(float));
      return false;
    }
    ggml_backend_tensor_get(t, out.data(), 0, nbytes);
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(kLogError, "parakeet decoder: tensor \"%s\" type %s has no to_float", t->name, ggml_type_name(t->type));
    return false;
  }
  std::vector<uint8_t> raw(nbytes, 0);
  ggml_backend_tensor_get(t, raw.data(), 0, nbytes);
  traits->to_float(raw.data(), out.data(), n);
  return true;
}

transcribe_status decoder_bind_weights(const Hparams& hp, const Weights& w, Decoder& dec) {
  dec.head_kind = hp.head_kind;
  if (hp.head_kind == kHeadCtc) {
    dec.n_classes = hp.ctc_vocab;
    dec.ctc_blank = dec.n_classes - 1;
    dec.d_enc = hp.d_model;
    if (!read_tensor_to_f32(w.ctc_w, dec.ctc_w) || !read_tensor_to_f32(w.ctc_b, dec.ctc_b)) return TRANSCRIBE_ERR_GGUF;
    const size_t want = static_cast<size_t>(dec.n_classes) * static_cast<size_t>(dec.d_enc);
    if (dec.ctc_w.size() != want) {
      log_printf(kLogError, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu", dec.ctc_w.size(),
                 want);
      return TRANSCRIBE_ERR_GGUF;
    }
    if (dec.ctc_b.size() != static_cast<size_t>(dec.n_classes)) {
      log_printf(kLogError, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", dec.ctc_b.size(),
                 dec.n_classes);
      return TRANSCRIBE_ERR_GGUF;
    }
    dec.durations.clear();
    dec.max_symbols = 0;
    dec.blank_id = dec.n_classes - 1;
    return TRANSCRIBE_OK;
  }
  const int32_t h = hp.pred_hidden;
  const int32_t v = hp.pred_vocab;
  dec.pred.hidden = h;
  dec.pred.vocab = v;
  if (!read_tensor_to_f32(w.pred_embed, dec.pred.embedding)) return TRANSCRIBE_ERR_GGUF;
  const size_t hs = static_cast<size_t>(h);
  if (dec.pred.embedding.size() != static_cast<size_t>(v) * hs) {
    log_printf(kLogError, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
               dec.pred.embedding.size(), static_cast<size_t>(v) * hs);
    return TRANSCRIBE_ERR_GGUF;
  }
  dec.pred.layers.assign(static_cast<size_t>(hp.pred_layers), PredictorWeights::Layer{});
  for (size_t i = 0; i < dec.pred.layers.size(); ++i) {
    auto& L = dec.pred.layers[i];
    if (i >= w.lstm.size() || !read_tensor_to_f32(w.lstm[i].bias, L.bias)) return TRANSCRIBE_ERR_GGUF;
    if (!widenable(w.lstm[i].wx, 4 * hs * hs) || !widenable(w.lstm[i].wh, 4 * hs * hs)) {
      log_printf(kLogError, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size or type", i);
      return TRANSCRIBE_ERR_GGUF;
    }
    L.wx_src = w.lstm[i].wx;
    L.wh_src = w.lstm[i].wh;
    L.bias_src = w.lstm[i].bias;
    if (L.bias.size() != 4 * hs) {
      log_printf(kLogError, "parakeet decoder: pred.lstm.%zu bias wrong size", i);
      return TRANSCRIBE_ERR_GGUF;
    }
    const ggml_type t = w.lstm[i].wx->type;
    if (host_step_type(t) && w.lstm[i].wh->type == t && ggml_is_contiguous(w.lstm[i].wx) &&
        ggml_is_contiguous(w.lstm[i].wh)) {
      L.step_type = t;
      bind_host_rows(w.lstm[i].wx, L.wx_rows);
      bind_host_rows(w.lstm[i].wh, L.wh_rows);
    }
  }
  if (!predictor_build_weights(dec.pred)) {
    log_printf(kLogError, "parakeet decoder: predictor ggml weight build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  JointWeights& jw = dec.joint;
  jw.d_enc = hp.d_model;
  jw.pred_hidden = h;
  jw.joint_h = hp.joint_hidden;
  jw.joint_n = hp.joint_extra_outputs + v;
  jw.activation = hp.joint_activation;
  if (!read_tensor_to_f32(w.joint_enc_b, jw.enc_b_h) || !read_tensor_to_f32(w.joint_pred_b, jw.pred_b_h) ||
      !read_tensor_to_f32(w.joint_out_b, jw.out_b_h)) {
    return TRANSCRIBE_ERR_GGUF;
  }
  if (w.joint_out_w == nullptr) {
    log_printf(kLogError, "parakeet decoder: joint out_w missing");
    return TRANSCRIBE_ERR_GGUF;
  }
  const auto js = [](int32_t a, int32_t b) { return static_cast<size_t>(a) * static_cast<size_t>(b); };
  if (!widenable(w.joint_enc_w, js(jw.d_enc, jw.joint_h)) || !widenable(w.joint_pred_w, js(h, jw.joint_h)) ||
      jw.enc_b_h.size() != static_cast<size_t>(jw.joint_h) || jw.pred_b_h.size() != static_cast<size_t>(jw.joint_h) ||
      jw.out_b_h.size() != static_cast<size_t>(jw.joint_n)) {
    log_printf(kLogError, "parakeet decoder: joint enc/pred weights or biases wrong size or type");
    return TRANSCRIBE_ERR_GGUF;
  }
  if (w.joint_out_w->ne[0] != jw.joint_h || w.joint_out_w->ne[1] != jw.joint_n) {
    log_printf(kLogError, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
               static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]), jw.joint_h, jw.joint_n);
    return TRANSCRIBE_ERR_GGUF;
  }
  if (!widenable(w.joint_out_w, js(jw.joint_h, jw.joint_n))) return TRANSCRIBE_ERR_GGUF;
  if (!joint_build_weights(jw, w)) {
    log_printf(kLogError, "parakeet decoder: joint ggml weight build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  dec.durations = hp.tdt_durations;
  dec.max_symbols = hp.max_symbols;
  dec.global_budget = hp.symbol_budget_global != 0;
  dec.blank_id = v - 1;
  return TRANSCRIBE_OK;
}

bool build_lstm_step(ggml_context* ctx, const PredictorWeights& pw, int32_t n, LstmStepTensors& out) {
  if (!predictor_graph_weights(pw)) return false;
  const int64_t h = pw.hidden;
  const size_t layers = pw.layers.size();
  out.x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, n);
  ggml_set_input(out.x);
  out.h_in.resize(layers);
  out.c_in.resize(layers);
  out.h_out.resize(layers);
  out.c_out.resize(layers);
  ggml_tensor* x = out.x;
  for (size_t l = 0; l < layers; ++l) {
    const auto& L = pw.layers[l];
    out.h_in[l] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, n);
    out.c_in[l] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, h, n);
    ggml_set_input(out.h_in[l]);
    ggml_set_input(out.c_in[l]);
    ggml_tensor* z =
        ggml_add(ctx, ggml_add(ctx, ggml_mul_mat(ctx, L.wx_t, x), ggml_mul_mat(ctx, L.wh_t, out.h_in[l])), L.bias_t);
    // Gates i, f, g, o lie in blocks of h rows; one column's gate is already contiguous, a batch's is
    // strided and made contiguous for the element-wise ops.
    auto gate = [&](int k) {
      const size_t offset = static_cast<size_t>(k * h) * sizeof(float);
      if (n == 1) return ggml_view_1d(ctx, z, h, offset);
      return ggml_cont(ctx, ggml_view_2d(ctx, z, h, n, z->nb[1], offset));
    };
    ggml_tensor* i = ggml_sigmoid(ctx, gate(0));
    ggml_tensor* f = ggml_sigmoid(ctx, gate(1));
    ggml_tensor* gg = ggml_tanh(ctx, gate(2));
    ggml_tensor* o = ggml_sigmoid(ctx, gate(3));
    out.c_out[l] = ggml_add(ctx, ggml_mul(ctx, f, out.c_in[l]), ggml_mul(ctx, i, gg));
    ggml_set_output(out.c_out[l]);
    out.h_out[l] = ggml_mul(ctx, o, ggml_tanh(ctx, out.c_out[l]));
    ggml_set_output(out.h_out[l]);
    x = out.h_out[l];
  }
  return true;
}

bool decoder_init_threads(PredictorStepGraph& g, const PredictorWeights& pw, int32_t n_threads) {
  if (!pw.ready || pw.hidden == 0 || pw.layers.empty()) return false;
  g.hidden = pw.hidden;
  g.layers = static_cast<int32_t>(pw.layers.size());
  g.backend = cpu_backend();
  if (g.backend == nullptr) return false;
  const int n = n_threads < 1 ? 1 : n_threads;
  using SetThreads = void (*)(ggml_backend_t, int);
  if (auto fn = reinterpret_cast<SetThreads>(reg_proc(g.backend, "ggml_backend_set_n_threads"))) fn(g.backend, n);
  using NewPool = ggml_threadpool_t (*)(ggml_threadpool_params*);
  using SetPool = void (*)(ggml_backend_t, ggml_threadpool_t);
  auto new_pool = reinterpret_cast<NewPool>(reg_proc(g.backend, "ggml_threadpool_new"));
  auto set_pool = reinterpret_cast<SetPool>(reg_proc(g.backend, "ggml_backend_cpu_set_threadpool"));
  if (new_pool != nullptr && set_pool != nullptr) {
    ggml_threadpool_params tp = ggml_threadpool_params_default(n);
    ggml_threadpool_t pool = new_pool(&tp);
    if (pool != nullptr) {
      g.threadpool = pool;
      set_pool(g.backend, pool);
    }
  }
  const size_t layers = static_cast<size_t>(g.layers);
  g.ctx = no_alloc_ctx(32 * layers + 16, true);
  if (g.ctx == nullptr) return false;
  if (!build_lstm_step(g.ctx, pw, 1, g)) return false;
  g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, g.backend);
  if (g.buffer == nullptr) return false;
  g.graph = ggml_new_graph(g.ctx);
  for (size_t l = 0; l < layers; ++l) {
    ggml_build_forward_expand(g.graph, g.h_out[l]);
    ggml_build_forward_expand(g.graph, g.c_out[l]);
  }
  g.ready = true;
  return true;
}

int32_t decoder_step_threads(int32_t requested) {
  // One predictor step and one joint step of the 0.6B head (BM_ParakeetDecoderSteps) on a shared 8-core
  // machine: 1.1-1.8 ms on one thread, 1.0-3.0 ms on two and 18-55 ms on four, depending on the load. The
  // pool's hand-offs cost more than the work they split, and two threads gain little when they gain at all.
  constexpr int32_t kStepThreads = 1;
  return std::max(1, std::min(requested, kStepThreads));
}

int32_t decoder_crew_threads(int32_t requested) {
  // The host step of the 0.6B head reads about 7 MB of Q8_0 rows (13 MB at F16) at the rate one core pulls
  // from the cache; a second core nearly doubles it, where the ggml pool's hand-offs above did not pay.
  constexpr int32_t kCrewThreads = 2;
  return std::max(1, std::min(requested, kCrewThreads));
}

bool enc_project_threads(const JointWeights& jw, const float* enc, int32_t t, int32_t d, int32_t n_threads,
                         std::vector<float>& out) {
  ggml_backend_t backend = cpu_backend();
  if (backend == nullptr) return false;
  using SetThreads = void (*)(ggml_backend_t, int);
  // The backend starts a pool of threads for the one graph, which pays at a few hundred frames (256 at 2
  // threads: 2.2-2.7 ms against 3.1-3.5 on one, median of 21) and costs at a stream window's few dozen
  // (32: 0.42-0.88 ms against 0.36-0.38; under load the pool's start took up to tens of ms).
  const int n = t < 64 ? 1 : std::max(n_threads, 1);
  if (auto fn = reinterpret_cast<SetThreads>(reg_proc(backend, "ggml_backend_set_n_threads"))) fn(backend, n);
  const bool ok = enc_project(jw, backend, enc, t, d, out);
  ggml_backend_free(backend);
  return ok;
}

bool joint_graph_build(JointGraph& g, const JointWeights& jw, ggml_backend_t backend, int32_t width) {
  if (backend == nullptr || !jw.ready || jw.out_w == nullptr || jw.out_b == nullptr || jw.pred_w == nullptr ||
      jw.pred_b == nullptr || width < 1 || !joint_graph_weights(jw)) {
    return false;
  }
  g.ctx = no_alloc_ctx(16, true);
  if (g.ctx == nullptr) return false;
  g.width = width;
  g.backend = backend;
  g.g = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, jw.pred_hidden);
  g.e = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, jw.joint_h, width);
  ggml_set_input(g.g);
  ggml_set_input(g.e);
  ggml_tensor* pg = ggml_add(g.ctx, ggml_mul_mat(g.ctx, jw.pred_w, g.g), jw.pred_b);
  ggml_tensor* a = activation(g.ctx, ggml_add(g.ctx, g.e, pg), jw.activation);
  g.out = ggml_add(g.ctx, ggml_mul_mat(g.ctx, jw.out_w, a), jw.out_b);
  ggml_set_output(g.out);
  g.buffer = ggml_backend_alloc_ctx_tensors(g.ctx, backend);
  if (g.buffer == nullptr) {
    ggml_free(g.ctx);
    g.ctx = nullptr;
    return false;
  }
  g.graph = ggml_new_graph(g.ctx);
  ggml_build_forward_expand(g.graph, g.out);
  g.ready = true;
  return true;
}

bool enc_project(const JointWeights& jw, ggml_backend_t backend, const float* enc, int32_t t, int32_t d,
                 std::vector<float>& out) {
  if (backend == nullptr || jw.enc_w == nullptr || jw.enc_b == nullptr || t < 1 || d != jw.d_enc ||
      !joint_graph_weights(jw)) {
    return false;
  }
  ggml_context* ctx = no_alloc_ctx(6, true);
  if (ctx == nullptr) return false;
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, t);
  ggml_set_input(x);
  ggml_tensor* y = ggml_add(ctx, ggml_mul_mat(ctx, jw.enc_w, x), jw.enc_b);
  ggml_set_output(y);
  bool ok = false;
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
  if (buf != nullptr) {
    ggml_cgraph* gr = ggml_new_graph(ctx);
    ggml_build_forward_expand(gr, y);
    ggml_backend_tensor_set(x, enc, 0, ggml_nbytes(x));
    if (ggml_backend_graph_compute(backend, gr) == GGML_STATUS_SUCCESS) {
      out.resize(static_cast<size_t>(t) * static_cast<size_t>(jw.joint_h));
      ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
      ok = true;
    }
    ggml_backend_buffer_free(buf);
  }
  ggml_free(ctx);
  return ok;
}

namespace {

// Rows per chunk a crew hands out: a few microseconds of work, so a late helper holds up little.
constexpr int64_t kStepRowGrain = 64;
// The LSTM's chunks are of units: a unit's four gate rows, then its gates, in one chunk.
constexpr int64_t kStepUnitGrain = kStepRowGrain / 4;

// Where the first layer's input rows (Wx x + b) of `token` come from: kept rows (`made` stays null), or
// rows to be made this step, kept when they fit under the cap.
void token_input_rows(const PredictorWeights& pw, PredictorStepGraph& g, int32_t token, const float*& rows,
                      float*& made) {
  const size_t n = 4 * static_cast<size_t>(pw.hidden);
  const auto kernel = static_cast<uint8_t>(pw.step_kernel);
  if (g.token_rows_of != &pw || g.token_rows_kernel != kernel ||
      g.token_row_at.size() != static_cast<size_t>(pw.vocab)) {
    g.token_rows.clear();
    g.token_row_at.assign(static_cast<size_t>(pw.vocab), -1);
    g.token_rows_of = &pw;
    g.token_rows_kernel = kernel;
  }
  int32_t& at = g.token_row_at[static_cast<size_t>(token)];
  if (at >= 0) {
    rows = g.token_rows.data() + static_cast<size_t>(at) * n;
    made = nullptr;
    return;
  }
  const size_t kept = g.token_rows.size();
  if (kept + n <= g.token_rows_cap) {
    if (g.token_rows.capacity() == 0) g.token_rows.reserve(std::min(g.token_rows_cap, n * pw.vocab));
    g.token_rows.resize(kept + n);
    at = static_cast<int32_t>(kept / n);
    made = g.token_rows.data() + kept;
  } else {
    g.fresh_rows.resize(n);
    made = g.fresh_rows.data();
  }
  rows = made;
}

// The step graph's arithmetic on the host, one layer at a time; `in` and `out` may be the same state. The
// first layer adds its input rows to Wh h, the others sum Wx x and Wh h together.
const float* predictor_step_host(const PredictorWeights& pw, PredictorStepGraph& g, int32_t prev_token,
                                 const LstmState& in, LstmState& out) {
  const int64_t h = pw.hidden;
  const size_t hs = static_cast<size_t>(h);
  const size_t layers = pw.layers.size();
  if (out.h.size() != layers) lstm_state_init(out, static_cast<int32_t>(layers), pw.hidden);
  g.z.resize(4 * hs);
  float* z = g.z.data();
  const StepMatVec matvec = step_matvec(pw.step_kernel);
  const LstmGates gates = lstm_gates_for(pw.step_kernel);
  // The first layer's input rows: the bias alone for no token (a zero input), else this token's kept rows,
  // or rows this step makes from its embedding (and keeps while there is room).
  const float* x = nullptr;
  const float* in_rows = pw.layers[0].bias.data();
  float* made_rows = nullptr;
  if (prev_token >= 0 && prev_token < pw.vocab) {
    x = pw.embedding.data() + static_cast<size_t>(prev_token) * hs;
    token_input_rows(pw, g, prev_token, in_rows, made_rows);
  }
  for (size_t l = 0; l < layers; ++l) {
    const auto& L = pw.layers[l];
    const size_t row_bytes = ggml_row_size(L.step_type, h);
    const float* h_in = in.h[l].data();
    const float* c_in = in.c[l].data();
    // Sized before the rows are shared out, and read only after every chunk has read its inputs: a state
    // stepped in place is overwritten unit by unit, and no chunk reads another's units of c or h.
    std::vector<float> h_next(hs);
    out.c[l].resize(hs);
    float* c_out = out.c[l].data();
    crew_rows(g.crew, h, kStepUnitGrain, [&](int64_t u0, int64_t u1) {
      for (int64_t q = 0; q < 4; ++q) {
        const int64_t r0 = q * h + u0, r1 = q * h + u1;
        if (l > 0) {
          matvec(L.step_type, L.wx_rows.rows, L.wh_rows.rows, row_bytes, x, h_in, L.bias.data(), h, r0, r1, z);
          continue;
        }
        if (made_rows != nullptr) {
          matvec(L.step_type, L.wx_rows.rows, nullptr, row_bytes, x, nullptr, L.bias.data(), h, r0, r1, made_rows);
        }
        matvec(L.step_type, L.wh_rows.rows, nullptr, row_bytes, h_in, nullptr, in_rows, h, r0, r1, z);
      }
      gates(z, c_in, h, u0, u1, h_next.data(), c_out);
    });
    out.h[l] = std::move(h_next);
    x = out.h[l].data();
  }
  return out.h.back().data();
}

// act(e + p) into `out`, as the graph's activation() applies it.
void joint_activation(const std::string& name, const float* e, const float* p, int64_t n, float* out) {
  if (name == "relu") {
    for (int64_t k = 0; k < n; ++k) {
      const float v = e[k] + p[k];
      out[k] = v > 0.0f ? v : 0.0f;
    }
  } else if (name == "sigmoid") {
    for (int64_t k = 0; k < n; ++k) out[k] = sigmoid(e[k] + p[k]);
  } else {
    for (int64_t k = 0; k < n; ++k) out[k] = std::tanh(e[k] + p[k]);
  }
}

// The one-frame joint graph's arithmetic on the host: act(e + pred_w g + pred_b), then the output layer.
void joint_step_host(const JointWeights& jw, JointGraph& g, const float* e, const float* pred_out, float* row) {
  const int64_t ph = jw.pred_hidden, jh = jw.joint_h, jn = jw.joint_n;
  const StepMatVec matvec = step_matvec(PredictorWeights::StepKernel::kWidest);
  const size_t g_bytes = static_cast<size_t>(ph) * sizeof(float);
  if (!g.held || g.held_g.size() != static_cast<size_t>(ph) || std::memcmp(g.held_g.data(), pred_out, g_bytes) != 0) {
    g.held_g.assign(pred_out, pred_out + ph);
    g.held_p.resize(static_cast<size_t>(jh));
    const size_t row_bytes = ggml_row_size(jw.pred_rows.type, ph);
    const auto* bias = static_cast<const float*>(jw.pred_b->data);
    float* p = g.held_p.data();
    crew_rows(g.crew, jh, kStepRowGrain, [&](int64_t r0, int64_t r1) {
      matvec(jw.pred_rows.type, jw.pred_rows.rows, nullptr, row_bytes, pred_out, nullptr, bias, ph, r0, r1, p);
    });
    g.held = true;
  }
  g.act.resize(static_cast<size_t>(jh));
  joint_activation(jw.activation, e, g.held_p.data(), jh, g.act.data());
  const size_t row_bytes = ggml_row_size(jw.out_rows.type, jh);
  const auto* bias = static_cast<const float*>(jw.out_b->data);
  const float* a = g.act.data();
  crew_rows(g.crew, jn, kStepRowGrain, [&](int64_t r0, int64_t r1) {
    matvec(jw.out_rows.type, jw.out_rows.rows, nullptr, row_bytes, a, nullptr, bias, jh, r0, r1, row);
  });
}

// The encoder projection of frames as a greedy decode visits them, on the host from the file's rows and
// shared with the decode's crew. A TDT decode visits few of the frames (16 of 63 on a 5 s clip), and the
// projection graph of every frame at once started a thread pool of its own for each decode, which on a
// busy machine could take longer than the decode.
class FrameProjection {
 public:
  FrameProjection(const JointWeights& jw, const JointGraph& jg, const float* enc, int32_t frames)
      : jw_(jw),
        jg_(jg),
        enc_(enc),
        rows_(static_cast<size_t>(frames) * static_cast<size_t>(jw.joint_h)),
        done_(static_cast<size_t>(frames), 0) {}
  const float* at(int32_t t) {
    float* out = rows_.data() + static_cast<size_t>(t) * static_cast<size_t>(jw_.joint_h);
    if (done_[static_cast<size_t>(t)] != 0) return out;
    const StepMatVec matvec = step_matvec(PredictorWeights::StepKernel::kWidest);
    const int64_t d = jw_.d_enc;
    const size_t row_bytes = ggml_row_size(jw_.enc_rows.type, d);
    const float* e = enc_ + static_cast<size_t>(t) * static_cast<size_t>(d);
    const auto* bias = static_cast<const float*>(jw_.enc_b->data);
    crew_rows(jg_.crew, jw_.joint_h, kStepRowGrain, [&](int64_t r0, int64_t r1) {
      matvec(jw_.enc_rows.type, jw_.enc_rows.rows, nullptr, row_bytes, e, nullptr, bias, d, r0, r1, out);
    });
    done_[static_cast<size_t>(t)] = 1;
    return out;
  }
  // Every frame, projected as at() projects it.
  std::vector<float> all() {
    for (size_t t = 0; t < done_.size(); ++t) at(static_cast<int32_t>(t));
    return std::move(rows_);
  }

 private:
  const JointWeights& jw_;
  const JointGraph& jg_;
  const float* enc_;
  std::vector<float> rows_;
  std::vector<uint8_t> done_;
};

}  // namespace

const float* predictor_step(const PredictorWeights& pw, PredictorStepGraph& g, int32_t prev_token, const LstmState& in,
                            LstmState& out) {
  if (pw.host_step) return predictor_step_host(pw, g, prev_token, in, out);
  const size_t h = static_cast<size_t>(g.hidden);
  std::vector<float> x(h, 0.0f);
  if (prev_token >= 0 && prev_token < pw.vocab) {
    std::memcpy(x.data(), pw.embedding.data() + static_cast<size_t>(prev_token) * h, h * sizeof(float));
  }
  ggml_backend_tensor_set(g.x, x.data(), 0, h * sizeof(float));
  for (size_t l = 0; l < static_cast<size_t>(g.layers); ++l) {
    ggml_backend_tensor_set(g.h_in[l], in.h[l].data(), 0, h * sizeof(float));
    ggml_backend_tensor_set(g.c_in[l], in.c[l].data(), 0, h * sizeof(float));
  }
  const ggml_status st = ggml_backend_graph_compute(g.backend, g.graph);
  if (st != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "parakeet decoder: predictor compute failed (%d)", static_cast<int>(st));
    return nullptr;
  }
  if (out.h.size() != static_cast<size_t>(g.layers)) lstm_state_init(out, g.layers, g.hidden);
  for (size_t l = 0; l < static_cast<size_t>(g.layers); ++l) {
    out.h[l].resize(h);
    out.c[l].resize(h);
    ggml_backend_tensor_get(g.h_out[l], out.h[l].data(), 0, h * sizeof(float));
    ggml_backend_tensor_get(g.c_out[l], out.c[l].data(), 0, h * sizeof(float));
  }
  return out.h.back().data();
}

bool joint_step(const JointWeights& jw, JointGraph& g, const float* enc_proj_row, const float* pred_out,
                std::vector<float>& row) {
  const size_t n = static_cast<size_t>(jw.joint_n) * static_cast<size_t>(g.width);
  if (row.size() < n) row.resize(n);
  if (jw.host_step && g.width == 1) {
    joint_step_host(jw, g, enc_proj_row, pred_out, row.data());
    if (dump_enabled()) log_softmax_in_place(row, static_cast<size_t>(jw.joint_n));
    return true;
  }
  ggml_backend_tensor_set(g.g, pred_out, 0, static_cast<size_t>(jw.pred_hidden) * sizeof(float));
  ggml_backend_tensor_set(g.e, enc_proj_row, 0, ggml_nbytes(g.e));
  const ggml_status st = ggml_backend_graph_compute(g.backend, g.graph);
  if (st != GGML_STATUS_SUCCESS) {
    log_printf(kLogError, "parakeet decoder: joint compute failed (%d)", static_cast<int>(st));
    return false;
  }
  ggml_backend_tensor_get(g.out, row.data(), 0, n * sizeof(float));
  // A dumped row holds log-probabilities; every decision reads an argmax or a softmax within a part of the
  // row, and neither changes under this shift.
  if (dump_enabled() && g.width == 1) log_softmax_in_place(row, static_cast<size_t>(jw.joint_n));
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Numeric helpers

double log_add(double a, double b) {
  if (a <= kLogZero) return b;
  if (b <= kLogZero) return a;
  const double mx = std::max(a, b);
  const double mn = std::min(a, b);
  return mx + std::log1p(std::exp(mn - mx));
}

LogSumExp log_sum_exp_f32(const float* v, int64_t n) {
  if (n <= 0) return {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  double m = v[0];
  for (int64_t i = 1; i < n; ++i) m = std::max(m, static_cast<double>(v[i]));
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += std::exp(static_cast<double>(v[i]) - m);
  return {std::log(s) + m, m};
}

float token_confidence(const float* logits, int32_t n, std::vector<float>& scratch) {
  if (scratch.size() < static_cast<size_t>(std::max(n, 0))) scratch.resize(static_cast<size_t>(std::max(n, 0)));
  const double ln_n = n > 0 ? std::log(static_cast<double>(n)) : 0.0;
  if (ln_n <= 0.0) return 1.0f;
#ifdef TRANSCRIBE_X86_SIMD
  // An exp and a log per vocabulary entry for every emitted token: a tenth of a greedy decode with the C
  // library's.
  if (cpu_has_avx512f()) return token_confidence_avx512(logits, n, scratch.data());
#endif
  float mx = logits[0];
  for (int32_t i = 1; i < n; ++i) mx = std::max(mx, logits[i]);
  double sum = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    scratch[static_cast<size_t>(i)] = std::exp(logits[i] - mx);
    sum += scratch[static_cast<size_t>(i)];
  }
  const float inv = static_cast<float>(1.0 / sum);
  double entropy = 0.0;
  for (int32_t i = 0; i < n; ++i) {
    const float p = inv * scratch[static_cast<size_t>(i)];
    entropy -= static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
  }
  return static_cast<float>(1.0 - entropy / ln_n);
}

// ---------------------------------------------------------------------------------------------------
// Greedy loops

void ctc_greedy_collapse(const float* logprobs, int32_t t_enc, int32_t n_classes, int32_t blank,
                         std::vector<TokenRecord>& out) {
  int32_t prev = -1;
  for (int32_t t = 0; t < t_enc; ++t) {
    const float* row = logprobs + static_cast<size_t>(t) * static_cast<size_t>(n_classes);
    const int32_t k = argmax_f32(row, n_classes);
    if (k != prev && k != blank) out.push_back({k, std::exp(row[k]), t, 1});
    prev = k;
  }
}

transcribe_status greedy_rnnt_loop(TransducerSteps& steps, const GreedyConfig& cfg, std::vector<TokenRecord>& out,
                                   DecodeTrace* trace, GreedyOutcome& outcome, const char* label) {
  LstmState cur, next;
  lstm_state_init(cur, cfg.layers, cfg.hidden);
  lstm_state_init(next, cfg.layers, cfg.hidden);
  if (cfg.init_state != nullptr) cur = *cfg.init_state;
  std::vector<float> row, scratch;
  const int64_t cap = (static_cast<int64_t>(cfg.t_enc) + 64) * 16;
  int32_t t = 0;
  int64_t j = 0;
  int32_t symbols = 0;
  int32_t last = cfg.init_last;
  bool need_pred = true;
  while (j < cap && t < cfg.t_enc) {
    if (need_pred) {
      if (!steps.predict(last, cur, next)) return TRANSCRIBE_ERR_BACKEND;
      need_pred = false;
    }
    if (!steps.joint(t, next, row)) return TRANSCRIBE_ERR_BACKEND;
    const int32_t k = argmax_f32(row.data(), cfg.vocab);
    if (k == cfg.blank) {
      t += 1;
      symbols = 0;
    } else {
      const float conf = token_confidence(row.data(), cfg.vocab, scratch);
      if (trace != nullptr && out.size() % 8 == 0) {
        trace->checkpoints.push_back({static_cast<int32_t>(out.size()), last, cur});
      }
      out.push_back({k, conf, static_cast<int32_t>(cfg.frame_offset + t), 1});
      std::swap(cur, next);
      symbols += 1;
      if (cfg.max_symbols > 0 && symbols >= cfg.max_symbols) {
        t += 1;
        symbols = 0;
      }
      last = k;
      need_pred = true;
    }
    j += 1;
  }
  outcome.iterations = static_cast<int32_t>(std::min<int64_t>(j, INT32_MAX));
  // A decode that finished its frames is complete even when it used the last permitted iteration.
  if (t < cfg.t_enc) {
    log_printf(kLogError, "%s: hit iteration cap (%lld) — pathological logits or loop bug", label,
               static_cast<long long>(cap));
    return TRANSCRIBE_ERR_BACKEND;
  }
  outcome.state = std::move(cur);
  outcome.last = last;
  return TRANSCRIBE_OK;
}

transcribe_status greedy_tdt_loop(TransducerSteps& steps, const GreedyConfig& cfg, std::vector<TokenRecord>& out,
                                  DecodeTrace* trace, GreedyOutcome& outcome) {
  LstmState cur, next;
  lstm_state_init(cur, cfg.layers, cfg.hidden);
  lstm_state_init(next, cfg.layers, cfg.hidden);
  std::vector<float> row, scratch;
  const int32_t n_dur = static_cast<int32_t>(cfg.durations.size());
  const int64_t cap = (static_cast<int64_t>(cfg.t_enc) + 64) * 16;
  int64_t budget = cfg.global_budget ? static_cast<int64_t>(cfg.t_enc) * cfg.max_symbols : 0;
  int64_t t = 0;
  int64_t j = 0;
  int32_t symbols = 0;
  int32_t last = -1;
  bool need_pred = true;
  while (j < cap && (!cfg.global_budget || budget >= 1) && t < cfg.t_enc) {
    if (need_pred) {
      if (!steps.predict(last, cur, next)) return TRANSCRIBE_ERR_BACKEND;
      need_pred = false;
    }
    if (!steps.joint(static_cast<int32_t>(t), next, row)) return TRANSCRIBE_ERR_BACKEND;
    const int32_t k = argmax_f32(row.data(), cfg.vocab);
    const int32_t q = n_dur > 0 ? cfg.durations[static_cast<size_t>(argmax_f32(row.data() + cfg.vocab, n_dur))] : 1;
    if (k != cfg.blank) {
      const float conf = token_confidence(row.data(), cfg.vocab, scratch);
      if (trace != nullptr && out.size() % 8 == 0) {
        trace->checkpoints.push_back({static_cast<int32_t>(out.size()), last, cur});
      }
      out.push_back({k, conf, static_cast<int32_t>(cfg.frame_offset + t), q});
      std::swap(cur, next);
      last = k;
      need_pred = true;
    }
    j += 1;
    if (cfg.global_budget) {
      t += (k == cfg.blank && q == 0) ? 1 : q;
      budget -= 1;
      continue;
    }
    t += q;
    if (q > 0) {
      symbols = 0;
    } else {
      symbols += 1;
      if (cfg.max_symbols >= 1 && symbols >= cfg.max_symbols) {
        t += 1;
        symbols = 0;
      } else if (k == cfg.blank && cfg.max_symbols > 0) {
        // The next joint would see the same inputs and predict the same blank until the limit.
        const int64_t jj = j + (cfg.max_symbols - symbols);
        if (jj < cap) {
          j = jj;
          t += 1;
          symbols = 0;
        }
      }
    }
  }
  outcome.iterations = static_cast<int32_t>(std::min<int64_t>(j, INT32_MAX));
  if (t < cfg.t_enc) {
    if (cfg.global_budget) {
      // The budget ran out before the last frame: the transcript is short, and the caller says so.
      outcome.truncated = true;
      return TRANSCRIBE_OK;
    }
    log_printf(kLogError, "parakeet decoder: hit iteration cap (%lld) — pathological logits or loop bug",
               static_cast<long long>(cap));
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

// ---------------------------------------------------------------------------------------------------
// The ggml-backed decoders

namespace {

int32_t decoder_threads(int32_t n) {
  if (n >= 1) return n;
  return std::min(kDefaultMaxBackendThreads, resolve_thread_count(0));
}

// What a greedy decode steps through: nothing of ggml's when both steps run on the host (building the
// graphs, their backend and buffers took 0.1-0.2 ms a decode, up to 1.7 ms on a busy machine), else the graphs.
bool greedy_step_graphs(const Decoder& dec, int32_t threads, PredictorStepGraph& pg, JointGraph& jg) {
  if (!dec.pred.host_step || !dec.joint.host_step) return build_step_graphs(dec, threads, pg, jg);
  pg.hidden = dec.pred.hidden;
  pg.layers = static_cast<int32_t>(dec.pred.layers.size());
  jg.width = 1;
  return true;
}

class GgmlSteps final : public TransducerSteps {
 public:
  // The frames' projections come from `frames` when given, else from all of them in `proj`.
  GgmlSteps(const Decoder& dec, PredictorStepGraph& pg, JointGraph& jg, const std::vector<float>& proj,
            FrameProjection* frames = nullptr)
      : dec_(dec), pg_(pg), jg_(jg), proj_(proj), frames_(frames) {}
  bool predict(int32_t token, const LstmState& in, LstmState& out) override {
    const int64_t t0 = now_us();
    const bool ok = predictor_step(dec_.pred, pg_, token, in, out) != nullptr;
    pred_us += now_us() - t0;
    return ok;
  }
  bool joint(int32_t t, const LstmState& s, std::vector<float>& row) override {
    const int64_t t0 = now_us();
    const float* e = frames_ != nullptr
                         ? frames_->at(t)
                         : proj_.data() + static_cast<size_t>(t) * static_cast<size_t>(dec_.joint.joint_h);
    const bool ok = joint_step(dec_.joint, jg_, e, s.h.back().data(), row);
    joint_us += now_us() - t0;
    return ok;
  }
  int64_t pred_us = 0;
  int64_t joint_us = 0;

 private:
  const Decoder& dec_;
  PredictorStepGraph& pg_;
  JointGraph& jg_;
  const std::vector<float>& proj_;
  FrameProjection* frames_;
};

transcribe_status decode_transducer(const Decoder& dec, const float* enc, int32_t t_enc, int32_t d, int32_t n_threads,
                                    std::vector<TokenRecord>& out, DecodeTrace* trace, bool tdt, bool* truncated) {
  if (enc == nullptr || t_enc <= 0 || d <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (d != dec.joint.d_enc) {
    log_printf(kLogError,
               tdt ? "parakeet decoder: enc d_model mismatch (got %d, expected %d)"
                   : "parakeet decoder (rnnt): enc d_model mismatch (got %d, expected %d)",
               d, dec.joint.d_enc);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const int64_t t_start = now_us();
  PredictorStepGraph pg;
  JointGraph jg;
  const int32_t threads = decoder_threads(n_threads);
  if (!greedy_step_graphs(dec, threads, pg, jg)) return TRANSCRIBE_ERR_BACKEND;
  std::vector<float> proj;
  const bool host_frames = dec.joint.enc_rows.rows != nullptr;
  const int64_t t_proj = now_us();
  if (!host_frames && !enc_project_threads(dec.joint, enc, t_enc, d, threads, proj)) {
    log_printf(kLogError, "parakeet decoder: enc_proj graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  const double proj_ms = static_cast<double>(now_us() - t_proj) / 1000.0;
  FrameProjection frames(dec.joint, jg, enc, host_frames ? t_enc : 0);
  GgmlSteps steps(dec, pg, jg, proj, host_frames ? &frames : nullptr);
  GreedyConfig cfg = greedy_config(dec, t_enc);
  cfg.global_budget = tdt && dec.global_budget;
  cfg.durations = tdt ? dec.durations : std::vector<int32_t>{};
  GreedyOutcome outcome;
  transcribe_status st = TRANSCRIBE_OK;
  with_step_crew(threads, pg, jg, [&] {
    st = tdt ? greedy_tdt_loop(steps, cfg, out, trace, outcome)
             : greedy_rnnt_loop(steps, cfg, out, trace, outcome, "parakeet decoder (rnnt)");
    // A trace keeps every frame's projection for rescoring, the same numbers the decode read.
    if (st == TRANSCRIBE_OK && trace != nullptr && host_frames) proj = frames.all();
  });
  const double pred_ms = static_cast<double>(steps.pred_us) / 1000.0;
  const double joint_ms = static_cast<double>(steps.joint_us) / 1000.0;
  const double total_ms = static_cast<double>(now_us() - t_start) / 1000.0;
  if (tdt) {
    log_printf(kLogDebug,
               "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  total=%.1f ms  "
               "per_iter=%.0f us",
               outcome.iterations, static_cast<int>(out.size()), t_enc, proj_ms, pred_ms, joint_ms, total_ms,
               (pred_ms + joint_ms) * 1000.0 / std::max(outcome.iterations, 1));
  } else {
    log_printf(kLogDebug,
               "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
               "total=%.1f ms",
               outcome.iterations, static_cast<int>(out.size()), t_enc, proj_ms, pred_ms, joint_ms, total_ms);
  }
  if (truncated != nullptr) *truncated = outcome.truncated;
  if (st == TRANSCRIBE_OK && trace != nullptr) {
    trace->enc_proj = std::move(proj);
    trace->first_frame = 0;
  }
  return st;
}

}  // namespace

// The loop settings every greedy decode of `dec` over `t_enc` frames shares.
GreedyConfig greedy_config(const Decoder& dec, int32_t t_enc) {
  GreedyConfig cfg;
  cfg.t_enc = t_enc;
  cfg.vocab = dec.pred.vocab;
  cfg.blank = dec.blank_id;
  cfg.max_symbols = dec.max_symbols;
  cfg.layers = static_cast<int32_t>(dec.pred.layers.size());
  cfg.hidden = dec.pred.hidden;
  return cfg;
}

void with_step_crew(int32_t threads, PredictorStepGraph& pg, JointGraph& jg, const std::function<void()>& loop) {
  RowCrew::run("decode", decoder_crew_threads(threads), [&](RowCrew& crew) {
    pg.crew = jg.crew = &crew;
    struct Unset {
      PredictorStepGraph& pg;
      JointGraph& jg;
      ~Unset() { pg.crew = jg.crew = nullptr; }
    } unset{pg, jg};
    loop();
  });
}

// The graphs a decode steps through: one predictor column and one joint frame.
bool build_step_graphs(const Decoder& dec, int32_t threads, PredictorStepGraph& pg, JointGraph& jg) {
  if (decoder_init_threads(pg, dec.pred, decoder_step_threads(threads)) &&
      joint_graph_build(jg, dec.joint, pg.backend, 1)) {
    return true;
  }
  log_printf(kLogError, "parakeet decoder: ggml decode graph build failed");
  return false;
}

transcribe_status rnnt_stream_check(const Decoder& dec, const float* enc, int32_t t, int32_t d) {
  if (enc == nullptr || t <= 0 || d <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (dec.head_kind != kHeadRnnt) {
    log_printf(kLogError,
               "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head "
               "is not RNN-T");
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  if (d != dec.joint.d_enc) {
    log_printf(kLogError, "parakeet decoder (rnnt-stream): enc d_model mismatch (got %d, expected %d)", d,
               dec.joint.d_enc);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  return TRANSCRIBE_OK;
}

void rnnt_stream_fit_state(const Decoder& dec, LstmState& state, int32_t& last) {
  const int32_t layers = static_cast<int32_t>(dec.pred.layers.size());
  bool fits = state.h.size() == static_cast<size_t>(layers) && state.c.size() == static_cast<size_t>(layers);
  for (size_t l = 0; fits && l < state.h.size(); ++l) {
    fits = state.h[l].size() == static_cast<size_t>(dec.pred.hidden) &&
           state.c[l].size() == static_cast<size_t>(dec.pred.hidden);
  }
  if (!fits) {
    lstm_state_init(state, layers, dec.pred.hidden);
    last = -1;
  }
}

transcribe_status decode_rnnt(const Decoder& dec, const float* enc, int32_t t_enc, int32_t d, int32_t n_threads,
                              std::vector<TokenRecord>& out, DecodeTrace* trace) {
  return decode_transducer(dec, enc, t_enc, d, n_threads, out, trace, false, nullptr);
}

transcribe_status decode_tdt(const Decoder& dec, const float* enc, int32_t t_enc, int32_t d, int32_t n_threads,
                             std::vector<TokenRecord>& out, DecodeTrace* trace, bool* truncated) {
  return decode_transducer(dec, enc, t_enc, d, n_threads, out, trace, true, truncated);
}

transcribe_status decode_rnnt_stream(const Decoder& dec, const float* enc, int32_t t, int32_t d, LstmState& state,
                                     int32_t& last, int64_t frame_offset, int32_t n_threads,
                                     std::vector<TokenRecord>& out, DecodeTrace* trace) {
  if (transcribe_status st = rnnt_stream_check(dec, enc, t, d); st != TRANSCRIBE_OK) return st;
  PredictorStepGraph pg;
  JointGraph jg;
  const int32_t threads = decoder_threads(n_threads);
  if (!greedy_step_graphs(dec, threads, pg, jg)) return TRANSCRIBE_ERR_BACKEND;
  rnnt_stream_fit_state(dec, state, last);
  std::vector<float> proj;
  if (!enc_project_threads(dec.joint, enc, t, d, threads, proj)) {
    log_printf(kLogError, "parakeet decoder (rnnt-stream): enc_proj graph failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  GgmlSteps steps(dec, pg, jg, proj);
  GreedyConfig cfg = greedy_config(dec, t);
  cfg.frame_offset = frame_offset;
  cfg.init_state = &state;
  cfg.init_last = last;
  GreedyOutcome outcome;
  transcribe_status st = TRANSCRIBE_OK;
  with_step_crew(threads, pg, jg,
                 [&] { st = greedy_rnnt_loop(steps, cfg, out, trace, outcome, "parakeet decoder (rnnt-stream)"); });
  if (st != TRANSCRIBE_OK) return st;
  state = std::move(outcome.state);
  last = outcome.last;
  if (trace != nullptr) trace->enc_proj.insert(trace->enc_proj.end(), proj.begin(), proj.end());
  return TRANSCRIBE_OK;
}

transcribe_status decode_ctc(const Decoder& dec, const float* enc, int32_t t_enc, int32_t d, int32_t n_threads,
                             std::vector<TokenRecord>& out) {
  if (enc == nullptr || t_enc <= 0 || d <= 0) return TRANSCRIBE_ERR_INVALID_ARG;
  if (d != dec.d_enc) {
    log_printf(kLogError, "parakeet decoder (ctc): enc d_model mismatch (got %d, expected %d)", d, dec.d_enc);
    return TRANSCRIBE_ERR_INVALID_ARG;
  }
  const int32_t c = dec.n_classes;
  const size_t cs = static_cast<size_t>(c);
  const size_t ds = static_cast<size_t>(d);
  std::vector<float> logits(static_cast<size_t>(t_enc) * cs);
  const int64_t t0 = now_us();
  parallel_for(t_enc, decoder_threads(n_threads), [&](int32_t t) {
    const float* e = enc + static_cast<size_t>(t) * ds;
    float* row = logits.data() + static_cast<size_t>(t) * cs;
    for (size_t i = 0; i < cs; ++i) {
      const float* wr = dec.ctc_w.data() + i * ds;
      float acc = 0.0f;
      for (size_t k = 0; k < ds; ++k) acc += wr[k] * e[k];
      row[i] = acc;
    }
    return true;
  });
  for (int32_t t = 0; t < t_enc; ++t) {
    float* row = logits.data() + static_cast<size_t>(t) * cs;
    for (size_t i = 0; i < cs; ++i) row[i] += dec.ctc_b[i];
  }
  const double proj_ms = static_cast<double>(now_us() - t0) / 1000.0;
  for (int32_t t = 0; t < t_enc; ++t) {
    float* row = logits.data() + static_cast<size_t>(t) * cs;
    const LogSumExp l = log_sum_exp_f32(row, c);
    for (size_t i = 0; i < cs; ++i) row[i] = static_cast<float>(row[i] - l.lse);
  }
  if (dump_enabled()) {
    const int64_t row_shape[1] = {c};
    dump_host_f32("dec.ctc.logprobs.0", logits.data(), c, row_shape, 1, "decoder.ctc.logprobs.0");
    const int64_t all_shape[2] = {t_enc, c};
    dump_host_f32("dec.ctc.logprobs", logits.data(), static_cast<int64_t>(logits.size()), all_shape, 2,
                  "decoder.ctc.logprobs");
  }
  ctc_greedy_collapse(logits.data(), t_enc, c, dec.ctc_blank, out);
  log_printf(kLogDebug, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", t_enc, proj_ms,
             static_cast<int>(out.size()));
  return TRANSCRIBE_OK;
}

// ---------------------------------------------------------------------------------------------------
// Sequence scoring

bool sequence_logprob(SequenceScorer& scorer, const SequenceScoreConfig& cfg, const LstmState& prefix_state,
                      int32_t prefix_token, const std::vector<int32_t>& tokens, int32_t final_token, double threshold,
                      double& score, int64_t* evaluations) {
  const int32_t u = static_cast<int32_t>(tokens.size());
  const int32_t t_w = cfg.window;
  const int32_t v = cfg.vocab;
  const int32_t n_dur = static_cast<int32_t>(cfg.durations.size());
  const bool tdt = cfg.head_kind == kHeadTdt;
  const size_t cells = static_cast<size_t>(u + 1) * static_cast<size_t>(t_w);
  std::vector<double> blank(cells, kLogZero), label(cells, kLogZero);
  std::vector<double> dur(tdt ? cells * static_cast<size_t>(n_dur) : 0, kLogZero);
  auto at = [&](int32_t m, int32_t i) {
    return static_cast<size_t>(m) * static_cast<size_t>(t_w) + static_cast<size_t>(i);
  };
  double h_final = kLogZero;
  double bound = 0.0;
  LstmState state = prefix_state, next;
  int32_t feed = prefix_token;
  std::vector<float> rows;
  for (int32_t m = 0; m <= u; ++m) {
    if (!scorer.step(feed, state, next, rows)) return false;
    if (evaluations != nullptr) *evaluations += t_w;
    double best = kLogZero;
    for (int32_t i = 0; i < t_w; ++i) {
      const float* row = rows.data() + static_cast<size_t>(i) * static_cast<size_t>(cfg.row_width);
      const double z = log_sum_exp_f32(row, v).lse;
      blank[at(m, i)] = row[cfg.blank] - z;
      if (m < u) {
        label[at(m, i)] = row[tokens[static_cast<size_t>(m)]] - z;
        best = std::max(best, label[at(m, i)]);
      }
      if (tdt) {
        const double zd = log_sum_exp_f32(row + v, n_dur).lse;
        for (int32_t k = 0; k < n_dur; ++k)
          dur[at(m, i) * static_cast<size_t>(n_dur) + static_cast<size_t>(k)] = row[v + k] - zd;
      } else if (m == u && i == t_w - 1) {
        h_final = final_token < 0 ? blank[at(u, i)] : row[final_token] - z;
      }
    }
    if (m < u) {
      bound += best;
      if (threshold > bound) {
        score = bound;
        return true;
      }
    }
    std::swap(state, next);
    if (m < u) feed = tokens[static_cast<size_t>(m)];
  }
  if (!tdt) {
    std::vector<double> alpha(cells, kLogZero);
    alpha[0] = 0.0;
    auto a = [&](int32_t i, int32_t j) -> double& {
      return alpha[static_cast<size_t>(i) * static_cast<size_t>(u + 1) + static_cast<size_t>(j)];
    };
    for (int32_t j = 1; j <= u; ++j) a(0, j) = a(0, j - 1) + label[at(j - 1, 0)];
    for (int32_t i = 1; i < t_w; ++i) {
      for (int32_t j = 0; j <= u; ++j) {
        double val = a(i - 1, j) + blank[at(j, i - 1)];
        if (j >= 1) val = log_add(val, a(i, j - 1) + label[at(j - 1, i)]);
        a(i, j) = val;
      }
    }
    score = h_final + a(t_w - 1, u);
    return true;
  }
  int32_t dmax = 0;
  for (int32_t dd : cfg.durations) dmax = std::max(dmax, dd);
  const int32_t rows_n = t_w + dmax;
  std::vector<double> alpha(static_cast<size_t>(rows_n) * static_cast<size_t>(u + 1), kLogZero);
  auto a = [&](int32_t i, int32_t j) -> double& {
    return alpha[static_cast<size_t>(i) * static_cast<size_t>(u + 1) + static_cast<size_t>(j)];
  };
  a(0, 0) = 0.0;
  for (int32_t i = 0; i < t_w; ++i) {
    for (int32_t j = 0; j <= u; ++j) {
      const double val = a(i, j);
      if (val <= kLogZero) continue;
      for (int32_t k = 0; k < n_dur; ++k) {
        const int32_t c = cfg.durations[static_cast<size_t>(k)];
        if (c < 0) continue;
        const double dk = dur[at(j, i) * static_cast<size_t>(n_dur) + static_cast<size_t>(k)];
        if (j < u) {
          a(i + c, j + 1) = log_add(a(i + c, j + 1), val + label[at(j, i)] + dk);
          if (c > 0) a(i + c, j) = log_add(a(i + c, j), val + blank[at(j, i)] + dk);
        } else if (c > 0 && i != t_w - 1) {
          a(i + c, u) = log_add(a(i + c, u), val + blank[at(u, i)] + dk);
        }
      }
    }
  }
  double total = kLogZero;
  for (int32_t i = t_w - 1; i < rows_n; ++i) total = log_add(total, a(i, u));
  score = total;
  return true;
}

}  // namespace parakeet
}  // namespace transcribe
