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
// ggml's tiled product takes four rows and up to six frames per tile (three on AVX2's sixteen registers).
constexpr int kTileRows = 4;
constexpr int kTileCols = 6;
constexpr int kTileColsAvx2 = 3;
// The frames of one column block (widened to F32) stay in the core's second-level cache while the row tiles
// sweep them.
constexpr int64_t kFrameBlockBytes = int64_t{256} << 10;

#ifdef TRANSCRIBE_X86_SIMD
// Rows [0, kTileRows) of the F16 rows `a` (lda apart, k wide) against frames [0, RN) of `b` (F16 values
// widened to F32, k apart) into c[j * ldc + i].
using PanelTileFn = void (*)(const uint16_t* a, int64_t lda, const float* b, float* c, int64_t ldc, int64_t k);
// Rows [0, kTileRows) of Q8_0 rows (`stride` bytes apart, k wide) widened into the panel: each value its
// scale times its integer (exact in F32), rounded to the nearest half. Both paths widen by AVX2's kernel:
// the values are the same, and the tiles take nearly all of the time.
using WidenFn = void (*)(const uint8_t* rows, size_t stride, int64_t k, uint16_t* panel);

AVX512_HEADER_WARNINGS_OFF
template <int RN>
__attribute__((target("avx512f,avx2,fma,f16c"))) void panel_tile(const uint16_t* a, int64_t lda, const float* b,
                                                                 float* c, int64_t ldc, int64_t k) {
  f16_weight_tile<kTileRows, RN>(a, lda, b, k, c, ldc, k);
}

constexpr PanelTileFn kPanelTiles[kTileCols + 1] = {nullptr,       panel_tile<1>, panel_tile<2>, panel_tile<3>,
                                                    panel_tile<4>, panel_tile<5>, panel_tile<6>};

AVX512_HEADER_WARNINGS_ON

template <int RN>
__attribute__((target("avx2,fma,f16c"))) void panel_tile_avx2(const uint16_t* a, int64_t lda, const float* b, float* c,
                                                              int64_t ldc, int64_t k) {
  f16_weight_tile_avx2<kTileRows, RN>(a, lda, b, k, c, ldc, k);
}

constexpr PanelTileFn kPanelTilesAvx2[kTileColsAvx2 + 1] = {nullptr, panel_tile_avx2<1>, panel_tile_avx2<2>,
                                                            panel_tile_avx2<3>};

__attribute__((target("avx2,fma,f16c"))) void widen_panel(const uint8_t* rows, size_t stride, int64_t k,
                                                          uint16_t* panel) {
  for (int i = 0; i < kTileRows; ++i) {
    const uint8_t* p = rows + static_cast<size_t>(i) * stride;
    uint16_t* out = panel + i * k;
    for (int64_t blk = 0; blk < k / kQ8Block; ++blk, p += kQ8BlockBytes) {
      uint16_t h;
      std::memcpy(&h, p, sizeof h);
      const __m256 d = _mm256_set1_ps(_cvtsh_ss(h));
#pragma GCC unroll 4
      for (int g = 0; g < 4; ++g) {
        const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + sizeof h + 8 * g));
        const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), d);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + blk * kQ8Block + 8 * g),
                         _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
      }
    }
  }
}

// Runs of row tiles, taken by whichever thread is free.
constexpr int64_t kRunTiles = 4;

// dst [M, N...] = src[0] [K, M] (Q8_0 or F16) times src[1] [K, N...] (F32 or F16), plus src[2] [M] (F32) when
// given, added as ggml's add would. The work is column blocks by runs of row tiles, in that order, so a thread
// seldom converts a block of frames more than once. Each block is rounded to F16 as ggml's product rounds its
// frames and widened back to F32 once (exact), so the tiles widen only the weights: half the conversions of
// ggml's tiles, which widen both. `Widen` (Q8_0 weights; NULL for F16 ones, read in place) and `Tiles` (up to
// `Cols` frames) are one path's.
template <WidenFn Widen, int Cols, const PanelTileFn* Tiles>
void tiled_product_rows(ggml_tensor* dst, int, int nth, void* user) {
  auto& tickets = *static_cast<WorkTickets*>(user);
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* bias = dst->src[2];
  const int64_t k = w->ne[0], m = w->ne[1], n = ggml_nrows(x);
  const bool half = x->type == GGML_TYPE_F16;
  const int64_t widest = std::max<int64_t>(Cols, kFrameBlockBytes / (k * static_cast<int64_t>(sizeof(float))));
  const int64_t n_blocks = (n + widest - 1) / widest;
  const int64_t width = ((n + n_blocks - 1) / n_blocks + Cols - 1) / Cols * Cols;
  const int64_t runs = (m / kTileRows + kRunTiles - 1) / kRunTiles;
  std::vector<uint16_t> panel(static_cast<size_t>(Widen != nullptr ? kTileRows * k : 0));
  std::vector<uint16_t> rounded(half ? 0 : static_cast<size_t>(width * k));
  std::vector<float> frames(static_cast<size_t>(width * k));
  int64_t converted = -1;
  const auto* q = static_cast<const uint8_t*>(w->data);
  const size_t stride = w->nb[1];
  auto* c = static_cast<float*>(dst->data);
  const int64_t ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
  const auto* add = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  for (int64_t u = tickets.take(1); u < n_blocks * runs; u = tickets.take(1)) {
    const int64_t n0 = u / runs * width, nb = std::min(width, n - n0);
    const int64_t r0 = u % runs * kRunTiles * kTileRows, r1 = std::min(m, r0 + kRunTiles * kTileRows);
    if (converted != n0) {  // once per block and thread
      const ggml_fp16_t* h = static_cast<const ggml_fp16_t*>(x->data) + n0 * k;
      if (!half) {
        ggml_cpu_fp32_to_fp16(static_cast<const float*>(x->data) + n0 * k,
                              reinterpret_cast<ggml_fp16_t*>(rounded.data()), nb * k);
        h = reinterpret_cast<const ggml_fp16_t*>(rounded.data());
      }
      ggml_cpu_fp16_to_fp32(h, frames.data(), nb * k);
      converted = n0;
    }
    for (int64_t i = r0; i < r1; i += kTileRows) {
      const uint8_t* rows = q + static_cast<size_t>(i) * stride;
      const uint16_t* a = reinterpret_cast<const uint16_t*>(rows);
      int64_t lda = static_cast<int64_t>(stride / sizeof(uint16_t));
      if constexpr (Widen != nullptr) {
        Widen(rows, stride, k, panel.data());
        a = panel.data();
        lda = k;
      }
      // The next tile's rows are one short run of memory, too short for the processor's own prefetching to
      // hide while the tiles run: fetched into the second-level cache now, they are there by its turn.
      if (i + kTileRows < r1) {
        const uint8_t* next = rows + kTileRows * stride;
        for (size_t at = 0; at < kTileRows * stride; at += 64)
          _mm_prefetch(reinterpret_cast<const char*>(next + at), _MM_HINT_T1);
      }
      for (int64_t j = 0; j < nb; j += Cols)
        Tiles[std::min<int64_t>(Cols, nb - j)](a, lda, frames.data() + j * k, c + (n0 + j) * ldc + i, ldc, k);
    }
    if (add != nullptr) {
      for (int64_t j = n0; j < n0 + nb; ++j) {
        float* out = c + j * ldc;
        for (int64_t i = r0; i < r1; ++i) out[i] += add[i];
      }
    }
  }
  tickets.leave(nth);
}

// The product's node, or NULL where the kernel would not reproduce ggml's tiled route (K must fill the lanes
// ggml's tiles take on this path).
ggml_tensor* tiled_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias, ggml_type type) {
  const CpuKernelPath path = ggml_kernel_path();
  const int64_t step = path == CpuKernelPath::Avx512 ? 16 : 8;
  if (w == nullptr || x == nullptr || path == CpuKernelPath::None) return nullptr;
  if (w->type != type || w->ne[2] != 1 || w->ne[3] != 1 || w->ne[1] % kTileRows != 0 || w->ne[0] % step != 0 ||
      w->ne[0] != x->ne[0] || x->ne[1] < 2 || (x->type != GGML_TYPE_F32 && x->type != GGML_TYPE_F16) ||
      !ggml_is_contiguous(x)) {
    return nullptr;
  }
  // Q8_0 rows are widened from whole blocks in order; F16 rows are read in place, each contiguous.
  if (type == GGML_TYPE_Q8_0 ? !ggml_is_contiguous(w) : w->nb[0] != sizeof(uint16_t)) return nullptr;
  if (bias != nullptr && (bias->type != GGML_TYPE_F32 || ggml_nelements(bias) != w->ne[1] || !ggml_is_contiguous(bias)))
    return nullptr;
  const bool q8 = type == GGML_TYPE_Q8_0;
  const bool wide = path == CpuKernelPath::Avx512;
  const ggml_custom_op_t rows = wide ? (q8 ? tiled_product_rows<widen_panel, kTileCols, kPanelTiles>
                                           : tiled_product_rows<nullptr, kTileCols, kPanelTiles>)
                                     : (q8 ? tiled_product_rows<widen_panel, kTileColsAvx2, kPanelTilesAvx2>
                                           : tiled_product_rows<nullptr, kTileColsAvx2, kPanelTilesAvx2>);
  WorkTickets* tickets = work_tickets_in(ctx);
  ggml_tensor* args[] = {w, x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2, rows,
                        GGML_N_TASKS_MAX, tickets);
}
#endif

}  // namespace

ggml_tensor* cpu_q8_f16_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
#ifdef TRANSCRIBE_X86_SIMD
  return tiled_product(ctx, w, x, bias, GGML_TYPE_Q8_0);
#else
  (void)ctx, (void)w, (void)x, (void)bias;
  return nullptr;
#endif
}

ggml_tensor* cpu_f16_tiled_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
#ifdef TRANSCRIBE_X86_SIMD
  return tiled_product(ctx, w, x, bias, GGML_TYPE_F16);
#else
  (void)ctx, (void)w, (void)x, (void)bias;
  return nullptr;
#endif
}

}  // namespace transcribe
