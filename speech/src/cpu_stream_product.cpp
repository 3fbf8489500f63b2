#include "cpu_stream_product.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <new>

#include "core.h"
#include "cpu_simd.h"
#include "cpu_work_tickets.h"
#include "ggml-cpu.h"

namespace transcribe {

namespace {

// The widest frame a thread converts on its stack (32 KiB).
constexpr int64_t kFrameMax = 8192;

#ifdef TRANSCRIBE_X86_SIMD
AVX512_HEADER_WARNINGS_OFF
// One row of F16 weights times the frame (already rounded to F16 and widened back), summed as ggml's F16 dot
// product sums it: four sixteen-lane sums, each taking every fourth group of sixteen, with fused products;
// then (s0 + s2) + (s1 + s3) and the lanes by _mm512_reduce_add_ps.
__attribute__((target("avx512f,avx2,fma,f16c"))) inline float f16_row(const uint16_t* w, const float* frame,
                                                                      int64_t k) {
  __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
  for (int64_t i = 0; i < k; i += 64) {
    const auto* h = reinterpret_cast<const __m256i*>(w + i);
    s0 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(h)), _mm512_load_ps(frame + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(h + 1)), _mm512_load_ps(frame + i + 16), s1);
    s2 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(h + 2)), _mm512_load_ps(frame + i + 32), s2);
    s3 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(h + 3)), _mm512_load_ps(frame + i + 48), s3);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s2), _mm512_add_ps(s1, s3)));
}

// The sum of one weight row (`row`) and the frame as the weight type's kernel computes it.
using RowSum = float (*)(const uint8_t* row, const void* frame, int64_t k);

// Rows a thread takes at a time (ggml's one-column product takes as many).
constexpr int64_t kRowRun = 64;

// The rows of dst [M], in runs of kRowRun taken by whichever thread is free: `sum` of each weight row of
// src[0] [K, M] and the frame, plus src[2] [M] (F32) when given, added to the rounded sum as ggml's add adds
// it. The two cores of a stream seldom read memory equally fast, and equal shares left one waiting for the
// other (ggml's barrier took 13.5 % of a stream's time against 5.8 % with ggml's products, which share their
// rows the same way). Rows are read one after another: several side by side measured slower here (1.7 times
// at F16, two to four times at Q8_0; the hardware prefetcher follows one stream best).
void store_rows(ggml_tensor* dst, int nth, const void* frame, RowSum sum, WorkTickets& tickets) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* b = dst->src[2];
  const int64_t k = w->ne[0], m = w->ne[1];
  const auto* rows = static_cast<const uint8_t*>(w->data);
  const float* bias = b != nullptr ? static_cast<const float*>(b->data) : nullptr;
  auto* out = static_cast<float*>(dst->data);
  for (int64_t r0 = tickets.take(kRowRun); r0 < m; r0 = tickets.take(kRowRun)) {
    for (int64_t r = r0; r < std::min(m, r0 + kRowRun); ++r) {
      const float value = sum(rows + r * w->nb[1], frame, k);
      out[r] = bias != nullptr ? value + bias[r] : value;
    }
  }
  tickets.leave(nth);
}

__attribute__((target("avx512f,avx2,fma,f16c"))) float f16_row_sum(const uint8_t* row, const void* frame, int64_t k) {
  return f16_row(reinterpret_cast<const uint16_t*>(row), static_cast<const float*>(frame), k);
}

// The frame rounded to F16 (to nearest even, as ggml's conversion does) and widened back, into `frame`.
__attribute__((target("avx512f,avx2,fma,f16c"))) void f16_frame(const float* in, int64_t k, float* frame) {
  for (int64_t i = 0; i < k; i += 16) {
    const __m256i h = _mm512_cvtps_ph(_mm512_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm512_store_ps(frame + i, _mm512_cvtph_ps(h));
  }
}
AVX512_HEADER_WARNINGS_ON

// As f16_row where ggml is built for AVX2: four eight-lane sums, each taking every fourth group of eight,
// then (s0 + s2) + (s1 + s3), its halves, and the lanes by two horizontal adds.
__attribute__((target("avx2,fma,f16c"))) float f16_row_sum_avx2(const uint8_t* row, const void* in, int64_t k) {
  const auto* h = reinterpret_cast<const __m128i*>(row);
  const auto* frame = static_cast<const float*>(in);
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
  for (int64_t i = 0; i < k; i += 32, h += 4) {
    s0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(h)), _mm256_load_ps(frame + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(h + 1)), _mm256_load_ps(frame + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(h + 2)), _mm256_load_ps(frame + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(h + 3)), _mm256_load_ps(frame + i + 24), s3);
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s2), _mm256_add_ps(s1, s3));
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  const __m128 u = _mm_hadd_ps(t, t);
  return _mm_cvtss_f32(_mm_hadd_ps(u, u));
}

__attribute__((target("avx2,fma,f16c"))) void f16_frame_avx2(const float* in, int64_t k, float* frame) {
  for (int64_t i = 0; i < k; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm256_store_ps(frame + i, _mm256_cvtph_ps(h));
  }
}

// dst [M] = src[0] [K, M] (F16) times src[1] [K] (F32), plus the bias. Each thread rounds the frame to F16
// itself, by `Frame`, and sums each row by `Sum`, one path's pair.
template <void (*Frame)(const float*, int64_t, float*), RowSum Sum>
void f16_frame_rows(ggml_tensor* dst, int, int nth, void* tickets) {
  alignas(64) float frame[kFrameMax];
  Frame(static_cast<const float*>(dst->src[1]->data), dst->src[0]->ne[0], frame);
  store_rows(dst, nth, frame, Sum, *static_cast<WorkTickets*>(tickets));
}
AVX512_HEADER_WARNINGS_OFF

// A Q8_0 block as ggml stores it: the scale in F16, then 32 quants.
struct Q8Block {
  uint16_t d;
  int8_t qs[32];
};
static_assert(sizeof(Q8Block) == 34, "Q8_0 block layout");
constexpr int64_t kQ8Quants = 32;

// One row of Q8_0 weights times the frame quantized to Q8_0, summed as ggml's Q8_0 dot product sums it: per
// block the eight four-quant integer sums (exact), made floats and multiplied by the product of the two
// scales into one eight-lane sum with fused products, block after block; then the lanes as ggml's hsum adds
// them. The integer sums come from VNNI's dot product where the processor has it, else from pair sums of
// pair products (both exact for ggml's quants, which stay within -127..127, so both give ggml's value).
__attribute__((target("avx512f,avx512vl,avx512vnni,avx2,fma,f16c"), always_inline)) inline __m256i q8_sums_vnni(
    __m256i ax, __m256i sy) {
  return _mm256_dpbusd_epi32(_mm256_setzero_si256(), ax, sy);
}
__attribute__((target("avxvnni,avx2,fma,f16c"), always_inline)) inline __m256i q8_sums_avx_vnni(__m256i ax,
                                                                                                __m256i sy) {
  return _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), ax, sy);
}
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256i q8_sums_pairs(__m256i ax, __m256i sy) {
  return _mm256_madd_epi16(_mm256_set1_epi16(1), _mm256_maddubs_epi16(ax, sy));
}
#define TRANSCRIBE_Q8_ROW(sums)                                                                                   \
  __m256 acc = _mm256_setzero_ps();                                                                               \
  for (int64_t b = 0; b < blocks; ++b) {                                                                          \
    const __m256i qx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[b].qs));                             \
    const __m256i qy = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(frame[b].qs));                         \
    const __m256i s = sums(_mm256_sign_epi8(qx, qx), _mm256_sign_epi8(qy, qx));                                   \
    acc = _mm256_fmadd_ps(_mm256_set1_ps(_cvtsh_ss(x[b].d) * _cvtsh_ss(frame[b].d)), _mm256_cvtepi32_ps(s), acc); \
  }                                                                                                               \
  return hsum_avx2(acc)

__attribute__((target("avx512f,avx512vl,avx512vnni,avx2,fma,f16c"))) float q8_row_sum_vnni(const uint8_t* row,
                                                                                           const void* in, int64_t k) {
  const auto* x = reinterpret_cast<const Q8Block*>(row);
  const auto* frame = static_cast<const Q8Block*>(in);
  const int64_t blocks = k / kQ8Quants;
  TRANSCRIBE_Q8_ROW(q8_sums_vnni);
}

__attribute__((target("avxvnni,avx2,fma,f16c"))) float q8_row_sum_avx_vnni(const uint8_t* row, const void* in,
                                                                           int64_t k) {
  const auto* x = reinterpret_cast<const Q8Block*>(row);
  const auto* frame = static_cast<const Q8Block*>(in);
  const int64_t blocks = k / kQ8Quants;
  TRANSCRIBE_Q8_ROW(q8_sums_avx_vnni);
}

__attribute__((target("avx2,fma,f16c"))) float q8_row_sum_pairs(const uint8_t* row, const void* in, int64_t k) {
  const auto* x = reinterpret_cast<const Q8Block*>(row);
  const auto* frame = static_cast<const Q8Block*>(in);
  const int64_t blocks = k / kQ8Quants;
  TRANSCRIBE_Q8_ROW(q8_sums_pairs);
}
#undef TRANSCRIBE_Q8_ROW

// dst [M] = src[0] [K, M] (Q8_0) times src[1] [K] (F32), plus the bias. Each thread quantizes the frame
// itself with ggml's own conversion.
template <RowSum Sum>
void q8_frame_rows(ggml_tensor* dst, int, int nth, void* tickets) {
  Q8Block frame[kFrameMax / kQ8Quants];
  ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)
      ->from_float(static_cast<const float*>(dst->src[1]->data), frame, dst->src[0]->ne[0]);
  store_rows(dst, nth, frame, Sum, *static_cast<WorkTickets*>(tickets));
}
AVX512_HEADER_WARNINGS_ON
#endif

}  // namespace

FrameQ8Kernel stream_frame_q8_kernel() {
  // ggml's Q8_0 dot product is its AVX2 one wherever it is built for AVX2 or more.
  if (cpu_kernel_path() == CpuKernelPath::None || ggml_cpu_has_avx2() == 0) return FrameQ8Kernel::None;
  if (cpu_has_avx512_vnni()) return FrameQ8Kernel::Vnni;
  return cpu_has_avx_vnni() ? FrameQ8Kernel::AvxVnni : FrameQ8Kernel::PairSums;
}

ggml_tensor* stream_frame_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
#ifdef TRANSCRIBE_X86_SIMD
  if (w == nullptr || x == nullptr || env_flag("TRANSCRIBE_GGML_STREAM_PRODUCTS")) return nullptr;
  const int64_t k = w->ne[0];
  // ggml's F16 dot product takes 64 values a step where it is built for AVX-512, 32 for AVX2.
  const CpuKernelPath path = ggml_kernel_path();
  const int64_t f16_step = path == CpuKernelPath::Avx512 ? 64 : 32;
  const bool f16 =
      path != CpuKernelPath::None && w->type == GGML_TYPE_F16 && k % f16_step == 0 && w->nb[0] == sizeof(uint16_t);
  const FrameQ8Kernel q8_kernel = stream_frame_q8_kernel();
  const bool q8 = q8_kernel != FrameQ8Kernel::None && w->type == GGML_TYPE_Q8_0 && k % kQ8Quants == 0 &&
                  w->nb[0] == sizeof(Q8Block);
  if ((!f16 && !q8) || x->type != GGML_TYPE_F32 || k > kFrameMax || x->ne[0] != k || ggml_nelements(x) != k ||
      w->ne[2] != 1 || w->ne[3] != 1 || !ggml_is_contiguous(x)) {
    return nullptr;
  }
  if (bias != nullptr && (bias->type != GGML_TYPE_F32 || ggml_nelements(bias) != w->ne[1] || !ggml_is_contiguous(bias)))
    return nullptr;
  WorkTickets* tickets = work_tickets_in(ctx);
  ggml_tensor* args[] = {w, x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], 1, 1, 1, args, bias != nullptr ? 3 : 2,
                        f16 ? (path == CpuKernelPath::Avx512 ? f16_frame_rows<f16_frame, f16_row_sum>
                                                             : f16_frame_rows<f16_frame_avx2, f16_row_sum_avx2>)
                        : q8_kernel == FrameQ8Kernel::Vnni    ? q8_frame_rows<q8_row_sum_vnni>
                        : q8_kernel == FrameQ8Kernel::AvxVnni ? q8_frame_rows<q8_row_sum_avx_vnni>
                                                              : q8_frame_rows<q8_row_sum_pairs>,
                        GGML_N_TASKS_MAX, tickets);
#else
  (void)ctx, (void)w, (void)x, (void)bias;
  return nullptr;
#endif
}

}  // namespace transcribe
