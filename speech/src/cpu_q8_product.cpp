#include "cpu_q8_product.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "cpu_f16_tile.h"
#include "cpu_simd.h"
#include "cpu_work_tickets.h"
#include "ggml-cpu.h"

namespace transcribe {

namespace {

constexpr int64_t kQ8Block = 32;
constexpr size_t kQ8BlockBytes = sizeof(ggml_fp16_t) + kQ8Block;
// ggml's tiled product takes four rows and up to six frames per tile.
constexpr int kTileRows = 4;
constexpr int kTileCols = 6;
// The F16 frames of one column block stay in the core's second-level cache while the row tiles sweep them.
constexpr int64_t kFrameBlockBytes = int64_t{128} << 10;

#ifdef TRANSCRIBE_X86_SIMD
AVX512_HEADER_WARNINGS_OFF
// Rows [0, kTileRows) of the F16 panel `a` (k wide) against F16 frames [0, RN) of `b` into c[j * ldc + i].
template <int RN>
__attribute__((target("avx512f,avx2,fma,f16c"))) void q8_panel_tile(const uint16_t* a, const uint16_t* b, float* c,
                                                                    int64_t ldc, int64_t k) {
  f16_weight_tile<kTileRows, RN>(a, k, b, k, c, ldc, k);
}

using PanelTileFn = void (*)(const uint16_t* a, const uint16_t* b, float* c, int64_t ldc, int64_t k);
constexpr PanelTileFn kPanelTiles[kTileCols + 1] = {nullptr,          q8_panel_tile<1>, q8_panel_tile<2>,
                                                    q8_panel_tile<3>, q8_panel_tile<4>, q8_panel_tile<5>,
                                                    q8_panel_tile<6>};

// Rows [0, kTileRows) of Q8_0 rows (`stride` bytes apart, k wide) widened into the panel: each value its
// scale times its integer (exact in F32), rounded to the nearest half.
__attribute__((target("avx512f,avx2,fma,f16c"))) void widen_panel(const uint8_t* rows, size_t stride, int64_t k,
                                                                  uint16_t* panel) {
  for (int i = 0; i < kTileRows; ++i) {
    const uint8_t* p = rows + static_cast<size_t>(i) * stride;
    uint16_t* out = panel + i * k;
    for (int64_t blk = 0; blk < k / kQ8Block; ++blk, p += kQ8BlockBytes) {
      uint16_t h;
      std::memcpy(&h, p, sizeof h);
      const __m512 d = _mm512_set1_ps(_cvtsh_ss(h));
#pragma GCC unroll 2
      for (int g = 0; g < 2; ++g) {
        const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + sizeof h + 16 * g));
        const __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(q)), d);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + blk * kQ8Block + 16 * g),
                            _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
      }
    }
  }
}
AVX512_HEADER_WARNINGS_ON
#endif

// Runs of row tiles, taken by whichever thread is free.
constexpr int64_t kRunTiles = 4;

// dst [M, N...] = src[0] [K, M] (Q8_0) times src[1] [K, N...] (F32 or F16), plus src[2] [M] (F32) when given,
// added as ggml's add would. The work is column blocks by runs of row tiles, in that order, so a thread seldom
// converts an F32 block of frames more than once.
void q8_f16_product_rows(ggml_tensor* dst, int, int nth, void* user) {
#ifdef TRANSCRIBE_X86_SIMD
  auto& tickets = *static_cast<WorkTickets*>(user);
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* bias = dst->src[2];
  const int64_t k = w->ne[0], m = w->ne[1], n = ggml_nrows(x);
  const bool half = x->type == GGML_TYPE_F16;
  const int64_t widest = std::max<int64_t>(kTileCols, kFrameBlockBytes / (k * static_cast<int64_t>(sizeof(uint16_t))));
  const int64_t n_blocks = (n + widest - 1) / widest;
  const int64_t width = ((n + n_blocks - 1) / n_blocks + kTileCols - 1) / kTileCols * kTileCols;
  const int64_t runs = (m / kTileRows + kRunTiles - 1) / kRunTiles;
  std::vector<uint16_t> panel(static_cast<size_t>(kTileRows * k));
  std::vector<uint16_t> frames;
  int64_t converted = -1;
  const auto* q = static_cast<const uint8_t*>(w->data);
  const size_t stride = w->nb[1];
  auto* c = static_cast<float*>(dst->data);
  const int64_t ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
  const auto* add = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  for (int64_t u = tickets.take(1); u < n_blocks * runs; u = tickets.take(1)) {
    const int64_t n0 = u / runs * width, nb = std::min(width, n - n0);
    const int64_t r0 = u % runs * kRunTiles * kTileRows, r1 = std::min(m, r0 + kRunTiles * kTileRows);
    const uint16_t* b = nullptr;
    if (half) {
      b = static_cast<const uint16_t*>(x->data) + n0 * k;
    } else {
      // The product's conversion of its F32 frames, once per block and thread.
      if (converted != n0) {
        frames.resize(static_cast<size_t>(width * k));
        ggml_cpu_fp32_to_fp16(static_cast<const float*>(x->data) + n0 * k,
                              reinterpret_cast<ggml_fp16_t*>(frames.data()), nb * k);
        converted = n0;
      }
      b = frames.data();
    }
    for (int64_t i = r0; i < r1; i += kTileRows) {
      widen_panel(q + static_cast<size_t>(i) * stride, stride, k, panel.data());
      // The next panel's blocks are one short run of memory, too short for the processor's own prefetching
      // to hide while the tiles run: fetched into the second-level cache now, they are there by its turn.
      if (i + kTileRows < r1) {
        const uint8_t* next = q + static_cast<size_t>(i + kTileRows) * stride;
        for (size_t at = 0; at < kTileRows * stride; at += 64)
          _mm_prefetch(reinterpret_cast<const char*>(next + at), _MM_HINT_T1);
      }
      for (int64_t j = 0; j < nb; j += kTileCols)
        kPanelTiles[std::min<int64_t>(kTileCols, nb - j)](panel.data(), b + j * k, c + (n0 + j) * ldc + i, ldc, k);
    }
    if (add != nullptr) {
      for (int64_t j = n0; j < n0 + nb; ++j) {
        float* out = c + j * ldc;
        for (int64_t i = r0; i < r1; ++i) out[i] += add[i];
      }
    }
  }
  tickets.leave(nth);
#else
  (void)dst, (void)nth, (void)user;
#endif
}

}  // namespace

ggml_tensor* cpu_q8_f16_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
#ifdef TRANSCRIBE_X86_SIMD
  if (w == nullptr || x == nullptr || !cpu_has_avx512f() || ggml_cpu_has_avx512() == 0) return nullptr;
  if (w->type != GGML_TYPE_Q8_0 || !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1 ||
      w->ne[1] % kTileRows != 0 || w->ne[0] != x->ne[0] || x->ne[1] < 2 ||
      (x->type != GGML_TYPE_F32 && x->type != GGML_TYPE_F16) || !ggml_is_contiguous(x)) {
    return nullptr;
  }
  if (bias != nullptr && (bias->type != GGML_TYPE_F32 || ggml_nelements(bias) != w->ne[1] || !ggml_is_contiguous(bias)))
    return nullptr;
  WorkTickets* tickets = work_tickets_in(ctx);
  ggml_tensor* args[] = {w, x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2,
                        q8_f16_product_rows, GGML_N_TASKS_MAX, tickets);
#else
  (void)ctx, (void)w, (void)x, (void)bias;
  return nullptr;
#endif
}

}  // namespace transcribe
