// What the host's kernels of our own may use, chosen at run time: the library is built for a baseline CPU,
// and a kernel compiled for a wider instruction set may only run where the CPU has it.
//
//   __attribute__((target("avx2,fma,f16c"))) void kernel_avx2(...);
//   auto* kernel = cpu_has_avx2_fma_f16c() ? kernel_avx2 : kernel_plain;
#pragma once

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TRANSCRIBE_X86_SIMD 1
#endif

// GCC 12 warns inside its own AVX-512 headers (their undefined-vector idiom) wherever they are inlined, so
// kernels that inline them are compiled between these two, with those two warnings off.
#if defined(__GNUC__) && !defined(__clang__)
#define AVX512_HEADER_WARNINGS_OFF                                                           \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
      _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define AVX512_HEADER_WARNINGS_ON _Pragma("GCC diagnostic pop")
#else
#define AVX512_HEADER_WARNINGS_OFF
#define AVX512_HEADER_WARNINGS_ON
#endif

namespace transcribe {

// AVX2 with FMA and F16C (F16 rows widened to F32 eight at a time).
bool cpu_has_avx2_fma_f16c();
// AVX-512 foundation on top of those. TRANSCRIBE_AVX2_ONLY=1 answers no on any processor: with ggml built for
// AVX2 (the avx2 build preset) the library and ggml take the paths of a processor without AVX-512, to test and
// time them where AVX-512 is.
bool cpu_has_avx512f();
// AVX-512 with the vector-length extension and VNNI (8-bit dot products) on top of that.
// TRANSCRIBE_NO_VNNI=1 answers no on any processor: with a ggml built without VNNI it gives the paths of an
// AVX-512 processor that lacks it (such as the first AVX-512 Xeons), to test and time them where VNNI is.
bool cpu_has_avx512_vnni();
// AVX-VNNI: VNNI's 8-bit dot products on 256-bit registers without AVX-512 (recent laptop processors, and
// AVX-512 ones beside their own VNNI). TRANSCRIBE_NO_VNNI=1 answers no here too.
bool cpu_has_avx_vnni();

// The widest path of the library's own kernels, the processor's (with the switches above) and, where a
// kernel must sum as ggml's products sum, ggml's build's too: ggml built for AVX-512 sums sixteen lanes at a
// time, built for AVX2 eight, so a kernel that reproduces ggml's values takes the path ggml took.
enum class CpuKernelPath { None, Avx2, Avx512 };
CpuKernelPath cpu_kernel_path();
CpuKernelPath ggml_kernel_path();

#ifdef TRANSCRIBE_X86_SIMD
// The sum of a register's eight floats.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline float hsum_avx2(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// v as computed: the compiler may not fuse the product that made it into a later sum (AVX2 has no
// rounding-mode forms that forbid it, as AVX-512's do), so a kernel rounds each step as ggml's passes do.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 rounded_avx2(__m256 v) {
  __asm__("" : "+x"(v));
  return v;
}
__attribute__((target("avx2,fma,f16c"), always_inline)) inline float rounded_avx2(float v) {
  __asm__("" : "+x"(v));
  return v;
}
#endif

}  // namespace transcribe
