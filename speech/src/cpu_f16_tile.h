// One tile of a product of F16 weight rows by frames, for the CPU kernels: each 16-value step (8 with AVX2)
// widens RM weight rows, loads RN frames and makes RM x RN fused products; each sum runs over the register's
// lanes in order, then the register's sum, as ggml's tiled products sum on the same processor.
#pragma once

#include <cstdint>

#include "cpu_simd.h"

namespace transcribe {

#ifdef TRANSCRIBE_X86_SIMD
AVX512_HEADER_WARNINGS_OFF
// Sixteen frame values as F32: exact F32 frames as they are, F16 ones widened.
__attribute__((target("avx512f,avx2,fma,f16c"), always_inline)) inline __m512 frame16(const float* p) {
  return _mm512_loadu_ps(p);
}
__attribute__((target("avx512f,avx2,fma,f16c"), always_inline)) inline __m512 frame16(const uint16_t* p) {
  return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

// Rows [0, RM) of `a` against frames [0, RN) of `b` (k values each, k a multiple of 16) into c[j * ldc + i].
template <int RM, int RN, typename Frame>
__attribute__((target("avx512f,avx2,fma,f16c"), always_inline)) inline void f16_weight_tile(const uint16_t* a,
                                                                                            int64_t lda, const Frame* b,
                                                                                            int64_t ldb, float* c,
                                                                                            int64_t ldc, int64_t k) {
  __m512 acc[RM][RN];
#pragma GCC unroll 8
  for (int i = 0; i < RM; ++i) {
#pragma GCC unroll 8
    for (int j = 0; j < RN; ++j) acc[i][j] = _mm512_setzero_ps();
  }
  for (int64_t p = 0; p < k; p += 16) {
    __m512 av[RM];
#pragma GCC unroll 8
    for (int i = 0; i < RM; ++i) av[i] = frame16(a + i * lda + p);
#pragma GCC unroll 8
    for (int j = 0; j < RN; ++j) {
      const __m512 bv = frame16(b + j * ldb + p);
#pragma GCC unroll 8
      for (int i = 0; i < RM; ++i) acc[i][j] = _mm512_fmadd_ps(av[i], bv, acc[i][j]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < RN; ++j) {
#pragma GCC unroll 8
    for (int i = 0; i < RM; ++i) c[j * ldc + i] = _mm512_reduce_add_ps(acc[i][j]);
  }
}
AVX512_HEADER_WARNINGS_ON

// Eight frame values as F32: exact F32 frames as they are, F16 ones widened.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 frame8(const float* p) {
  return _mm256_loadu_ps(p);
}
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 frame8(const uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// As f16_weight_tile on AVX2's sixteen registers (k a multiple of 8): RN frames stay in registers while each
// widened weight row meets them, RM x RN sums beside them.
template <int RM, int RN, typename Frame>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void f16_weight_tile_avx2(const uint16_t* a, int64_t lda,
                                                                                         const Frame* b, int64_t ldb,
                                                                                         float* c, int64_t ldc,
                                                                                         int64_t k) {
  __m256 acc[RM][RN];
#pragma GCC unroll 8
  for (int i = 0; i < RM; ++i) {
#pragma GCC unroll 8
    for (int j = 0; j < RN; ++j) acc[i][j] = _mm256_setzero_ps();
  }
  for (int64_t p = 0; p < k; p += 8) {
    __m256 bv[RN];
#pragma GCC unroll 8
    for (int j = 0; j < RN; ++j) bv[j] = frame8(b + j * ldb + p);
#pragma GCC unroll 8
    for (int i = 0; i < RM; ++i) {
      const __m256 av = frame8(a + i * lda + p);
#pragma GCC unroll 8
      for (int j = 0; j < RN; ++j) acc[i][j] = _mm256_fmadd_ps(av, bv[j], acc[i][j]);
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < RN; ++j) {
#pragma GCC unroll 8
    for (int i = 0; i < RM; ++i) c[j * ldc + i] = hsum_avx2(acc[i][j]);
  }
}
#endif

}  // namespace transcribe
