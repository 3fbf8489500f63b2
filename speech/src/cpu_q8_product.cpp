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

// Rows a thread takes at a time: twelve tiles, whose weights (96 KiB of F16 at K = 1024) stay in the
// second-level cache while the frame tiles pass over them.
constexpr int64_t kRunTiles = 12;
constexpr int64_t kRunRows = kRunTiles * kTileRows;

// Column blocks of frames by runs of kRunRows rows, in that order, so a thread seldom prepares a block of frames
// more than once: `width` frames a block (a multiple of the tile's `cols` frames), each `frame_bytes` once
// prepared.
struct TileSweep {
  int64_t width, n_blocks, runs, cols;
};

TileSweep tile_sweep(int64_t n, int64_t m, int64_t cols, int64_t frame_bytes) {
  const int64_t widest = std::max<int64_t>(cols, kFrameBlockBytes / frame_bytes);
  const int64_t n_blocks = (n + widest - 1) / widest;
  const int64_t width = ((n + n_blocks - 1) / n_blocks + cols - 1) / cols * cols;
  return {width, n_blocks, (m + kRunRows - 1) / kRunRows, cols};
}

// One thread's share of a sweep over dst [M, N...] with the weight rows of src[0] and the bias src[2] (added as
// ggml's add would): `prepare(n0, nb)` readies frames [n0, n0 + nb), once per block and thread; `run(rows, r0,
// r1)` readies rows [r0, r1) (their bytes at `rows`) once per run; `tile(rows, i, j, cols, c, ldc)` multiplies
// the row tile at i (its bytes at `rows`) by the block's frames [j, j + cols) into c. Within a run each tile of
// frames meets all of the run's row tiles before the next, so the frames come from the first-level cache and
// only the row tiles (a third of the bytes a step for F16 weights) from the second: a row tile swept over all
// of a block's frames read six F32 frames a step from the second-level cache, which bounded the tiles.
template <class Prepare, class Run, class Tile>
void sweep_tiles(ggml_tensor* dst, int nth, WorkTickets& tickets, const TileSweep& sweep, Prepare&& prepare, Run&& run,
                 Tile&& tile) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* bias = dst->src[2];
  const int64_t m = w->ne[1], n = ggml_nrows(dst->src[1]);
  const auto* q = static_cast<const uint8_t*>(w->data);
  const size_t stride = w->nb[1];
  auto* c = static_cast<float*>(dst->data);
  const int64_t ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
  const auto* add = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  int64_t prepared = -1;
  for (int64_t u = tickets.take(1); u < sweep.n_blocks * sweep.runs; u = tickets.take(1)) {
    const int64_t n0 = u / sweep.runs * sweep.width, nb = std::min(sweep.width, n - n0);
    const int64_t r0 = u % sweep.runs * kRunRows, r1 = std::min(m, r0 + kRunRows);
    if (prepared != n0) {
      prepare(n0, nb);
      prepared = n0;
    }
    run(q + static_cast<size_t>(r0) * stride, r0, r1);
    for (int64_t j = 0; j < nb; j += sweep.cols) {
      const int64_t cols = std::min(sweep.cols, nb - j);
      for (int64_t i = r0; i < r1; i += kTileRows) {
        const uint8_t* rows = q + static_cast<size_t>(i) * stride;
        // On the first frame tile the run's rows come from memory, each tile's one short run of it, too short
        // for the processor's own prefetching to hide while the tiles run: the next tile's rows fetched into
        // the second-level cache now are there by its turn, and stay there for the later frame tiles.
        if (j == 0 && i + kTileRows < r1) {
          const uint8_t* next = rows + kTileRows * stride;
          for (size_t at = 0; at < kTileRows * stride; at += 64)
            _mm_prefetch(reinterpret_cast<const char*>(next + at), _MM_HINT_T1);
        }
        tile(rows, i, j, cols, c + (n0 + j) * ldc + i, ldc);
      }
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

// dst [M, N...] = src[0] [K, M] (Q8_0 or F16) times src[1] [K, N...] (F32 or F16), plus src[2] [M] (F32) when
// given, added as ggml's add would. The work is column blocks by runs of row tiles, in that order, so a thread
// seldom converts a block of frames more than once. Q8_0 weights are widened a run at a time, into a panel
// that stays in the second-level cache while the frame tiles pass over it. Each block is rounded to F16 as ggml's product rounds its
// frames and widened back to F32 once (exact), so the tiles widen only the weights: half the conversions of
// ggml's tiles, which widen both. `Widen` (Q8_0 weights; NULL for F16 ones, read in place) and `Tiles` (up to
// `Cols` frames) are one path's.
template <WidenFn Widen, int Cols, const PanelTileFn* Tiles>
void tiled_product_rows(ggml_tensor* dst, int, int nth, void* user) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const int64_t k = w->ne[0];
  const bool half = x->type == GGML_TYPE_F16;
  const TileSweep sweep = tile_sweep(ggml_nrows(x), w->ne[1], Cols, k * static_cast<int64_t>(sizeof(float)));
  std::vector<uint16_t> panel(static_cast<size_t>(Widen != nullptr ? kRunRows * k : 0));
  std::vector<uint16_t> rounded(half ? 0 : static_cast<size_t>(sweep.width * k));
  std::vector<float> frames(static_cast<size_t>(sweep.width * k));
  const size_t stride = w->nb[1];
  int64_t run_start = 0;
  sweep_tiles(
      dst, nth, *static_cast<WorkTickets*>(user), sweep,
      [&](int64_t n0, int64_t nb) {
        const ggml_fp16_t* h = static_cast<const ggml_fp16_t*>(x->data) + n0 * k;
        if (!half) {
          ggml_cpu_fp32_to_fp16(static_cast<const float*>(x->data) + n0 * k,
                                reinterpret_cast<ggml_fp16_t*>(rounded.data()), nb * k);
          h = reinterpret_cast<const ggml_fp16_t*>(rounded.data());
        }
        ggml_cpu_fp16_to_fp32(h, frames.data(), nb * k);
      },
      [&](const uint8_t* rows, int64_t r0, int64_t r1) {
        if constexpr (Widen != nullptr) {
          for (int64_t i = r0; i < r1; i += kTileRows)
            Widen(rows + static_cast<size_t>(i - r0) * stride, stride, k, panel.data() + (i - r0) * k);
        }
        run_start = r0;
      },
      [&](const uint8_t* rows, int64_t i, int64_t j, int64_t cols, float* c, int64_t ldc) {
        const uint16_t* a = reinterpret_cast<const uint16_t*>(rows);
        int64_t lda = static_cast<int64_t>(stride / sizeof(uint16_t));
        if constexpr (Widen != nullptr) {
          a = panel.data() + (i - run_start) * k;
          lda = k;
        }
        Tiles[cols](a, lda, frames.data() + j * k, c, ldc, k);
      });
}

// Q8_0 weights by frames quantized to Q8_0 as ggml's product quantizes them (its own row quantizer), with
// the values of ggml's tiled Q8_0 product bit for bit: each weight block meets each frame block as eight
// integer sums of four byte products (exact, however they are formed), widened to F32 and added into eight
// lanes by a fused product with the two scales' product (exact in F32: two F16 mantissas); the lanes are
// summed last as ggml sums them. Three forms: AVX-512 VNNI (two rows' lanes in one register), AVX-VNNI and
// AVX2's byte pair sums. The VNNI forms take the frame bytes offset by 128 (unsigned) and start each sum at
// minus 128 times the weights' own lane sums, so the sum is the signed one.
constexpr int kIntRows = kTileRows;
constexpr int kIntColsVnni512 = 6;
constexpr int kIntColsAvx2 = 3;

// Frames quantized one at a time by ggml's own row quantizer, as its product quantizes them: each block's
// scale (in F32) and its 32 bytes go to `take(l, scale, bytes)`.
class FrameQuantizer {
 public:
  explicit FrameQuantizer(int64_t k)
      : k_(k),
        blocks_(static_cast<size_t>(k / kQ8Block) * kQ8BlockBytes),
        quantize_(ggml_get_type_traits_cpu(GGML_TYPE_Q8_0)->from_float) {}

  template <class Take>
  void operator()(const float* frame, Take&& take) {
    quantize_(frame, blocks_.data(), k_);
    for (int64_t l = 0; l < k_ / kQ8Block; ++l) {
      const uint8_t* blk = blocks_.data() + static_cast<size_t>(l) * kQ8BlockBytes;
      uint16_t h;
      std::memcpy(&h, blk, sizeof h);
      take(l, ggml_fp16_to_fp32(h), blk + sizeof h);
    }
  }

 private:
  int64_t k_;
  std::vector<uint8_t> blocks_;
  ggml_from_float_t quantize_;
};

// Rows [0, kIntRows) of Q8_0 rows (`stride` bytes apart, kb blocks) against frames [0, RN): `xs` 32 bytes per
// frame block (frame j's block l at (j * kb + l) * 32; signed, or offset by 128 for the VNNI forms), `xd` its
// scale in F32 at j * kb + l; into c[j * ldc + i].
using IntTileFn = void (*)(const uint8_t* rows, size_t stride, const uint8_t* xs, const float* xd, int64_t kb, float* c,
                           int64_t ldc);

AVX512_HEADER_WARNINGS_OFF
template <int RN>
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,avx512vnni,avx2,fma,f16c"))) void int_tile_vnni512(
    const uint8_t* rows, size_t stride, const uint8_t* xs, const float* xd, int64_t kb, float* c, int64_t ldc) {
  constexpr int kPairs = kIntRows / 2;
  __m512 acc[kPairs][RN];
#pragma GCC unroll 8
  for (int i = 0; i < kPairs; ++i) {
#pragma GCC unroll 8
    for (int j = 0; j < RN; ++j) acc[i][j] = _mm512_setzero_ps();
  }
  const __m512i offset = _mm512_set1_epi8(static_cast<char>(0x80));
  for (int64_t l = 0; l < kb; ++l) {
    __m512i wv[kPairs], start[kPairs];
    __m512 wd[kPairs];
#pragma GCC unroll 8
    for (int i = 0; i < kPairs; ++i) {
      const uint8_t* b0 = rows + static_cast<size_t>(2 * i) * stride + static_cast<size_t>(l) * kQ8BlockBytes;
      const uint8_t* b1 = b0 + stride;
      wv[i] = _mm512_inserti64x4(
          _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b0 + sizeof(ggml_fp16_t)))),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b1 + sizeof(ggml_fp16_t))), 1);
      start[i] = _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_dpbusd_epi32(_mm512_setzero_si512(), offset, wv[i]));
      uint16_t h0, h1;
      std::memcpy(&h0, b0, sizeof h0);
      std::memcpy(&h1, b1, sizeof h1);
      wd[i] = _mm512_insertf32x8(_mm512_set1_ps(_cvtsh_ss(h0)), _mm256_set1_ps(_cvtsh_ss(h1)), 1);
    }
#pragma GCC unroll 8
    for (int j = 0; j < RN; ++j) {
      const __m512i xv =
          _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + (j * kb + l) * kQ8Block)));
      const __m512 d = _mm512_set1_ps(xd[j * kb + l]);
#pragma GCC unroll 8
      for (int i = 0; i < kPairs; ++i) {
        const __m512 sum = _mm512_cvtepi32_ps(_mm512_dpbusd_epi32(start[i], xv, wv[i]));
        acc[i][j] = _mm512_fmadd_ps(_mm512_mul_ps(wd[i], d), sum, acc[i][j]);
      }
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < RN; ++j) {
#pragma GCC unroll 8
    for (int i = 0; i < kPairs; ++i) {
      c[j * ldc + 2 * i] = hsum_avx2(_mm512_castps512_ps256(acc[i][j]));
      c[j * ldc + 2 * i + 1] = hsum_avx2(_mm512_extractf32x8_ps(acc[i][j], 1));
    }
  }
}

constexpr IntTileFn kIntTilesVnni512[kIntColsVnni512 + 1] = {nullptr,
                                                             int_tile_vnni512<1>,
                                                             int_tile_vnni512<2>,
                                                             int_tile_vnni512<3>,
                                                             int_tile_vnni512<4>,
                                                             int_tile_vnni512<5>,
                                                             int_tile_vnni512<6>};
AVX512_HEADER_WARNINGS_ON

// One block's eight lane sums of rows i against frame j by AVX-VNNI.
struct IntLanesVnni {
  __attribute__((target("avx2,fma,f16c,avxvnni"), always_inline)) static __m256i prepare(__m256i w) {
    return _mm256_sub_epi32(
        _mm256_setzero_si256(),
        _mm256_dpbusd_avx_epi32(_mm256_setzero_si256(), _mm256_set1_epi8(static_cast<char>(0x80)), w));
  }
  __attribute__((target("avx2,fma,f16c,avxvnni"), always_inline)) static __m256i sum(__m256i w, __m256i start,
                                                                                     __m256i x) {
    return _mm256_dpbusd_avx_epi32(start, x, w);
  }
};

template <int RN>
__attribute__((target("avx2,fma,f16c,avxvnni"))) void int_tile_avx_vnni(const uint8_t* rows, size_t stride,
                                                                        const uint8_t* xs, const float* xd, int64_t kb,
                                                                        float* c, int64_t ldc) {
  __m256 acc[kIntRows][RN];
#pragma GCC unroll 8
  for (int i = 0; i < kIntRows; ++i) {
#pragma GCC unroll 8
    for (int j = 0; j < RN; ++j) acc[i][j] = _mm256_setzero_ps();
  }
  for (int64_t l = 0; l < kb; ++l) {
    __m256i xv[RN];
    float d[RN];
#pragma GCC unroll 8
    for (int j = 0; j < RN; ++j) {
      xv[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + (j * kb + l) * kQ8Block));
      d[j] = xd[j * kb + l];
    }
#pragma GCC unroll 8
    for (int i = 0; i < kIntRows; ++i) {
      const uint8_t* b = rows + static_cast<size_t>(i) * stride + static_cast<size_t>(l) * kQ8BlockBytes;
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + sizeof(ggml_fp16_t)));
      const __m256i pre = IntLanesVnni::prepare(wv);
      uint16_t h;
      std::memcpy(&h, b, sizeof h);
      const float wd = _cvtsh_ss(h);
#pragma GCC unroll 8
      for (int j = 0; j < RN; ++j) {
        const __m256 sum = _mm256_cvtepi32_ps(IntLanesVnni::sum(wv, pre, xv[j]));
        acc[i][j] = _mm256_fmadd_ps(_mm256_set1_ps(wd * d[j]), sum, acc[i][j]);
      }
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < RN; ++j) {
#pragma GCC unroll 8
    for (int i = 0; i < kIntRows; ++i) c[j * ldc + i] = hsum_avx2(acc[i][j]);
  }
}

constexpr IntTileFn kIntTilesAvxVnni[kIntColsAvx2 + 1] = {nullptr, int_tile_avx_vnni<1>, int_tile_avx_vnni<2>,
                                                          int_tile_avx_vnni<3>};

// Without VNNI, AVX2's pair sums: |w| meets the frame's bytes with w's signs, and the byte pairs' sums are summed
// in pairs again. Those and the fused product take the multiply ports, so each block's eight scale products
// come from one vector product of the rows' scales by the frames' and are broadcast from memory (a scalar
// product and a broadcast per sum took a third more of those ports); four rows by two frames keep the sums and
// their operands in AVX2's sixteen registers, where four by three spilled half the sums to the stack.
constexpr int kPairCols = 2;

// Rows [0, kIntRows) against frames [0, RN) (RN 1 or 2): `xs` as above, `xd2` per block the frames' scales as
// eight floats (frame 0's four times, then frame 1's), `wd2` per block the rows' scales twice over.
template <int RN>
__attribute__((target("avx2,fma,f16c"))) void int_tile_pairs(const uint8_t* rows, size_t stride, const uint8_t* xs,
                                                             int64_t kb, const float* xd2, const float* wd2, float* c,
                                                             int64_t ldc) {
  __m256 acc[kIntRows][RN] = {};
  const __m256i ones = _mm256_set1_epi16(1);
  alignas(32) float scale[2 * kIntRows];
  for (int64_t l = 0; l < kb; ++l) {
    _mm256_store_ps(scale, _mm256_mul_ps(_mm256_loadu_ps(wd2 + 8 * l), _mm256_loadu_ps(xd2 + 8 * l)));
    __m256i xv[RN];
#pragma GCC unroll 8
    for (int j = 0; j < RN; ++j)
      xv[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + (j * kb + l) * kQ8Block));
#pragma GCC unroll 8
    for (int i = 0; i < kIntRows; ++i) {
      const uint8_t* b = rows + static_cast<size_t>(i) * stride + static_cast<size_t>(l) * kQ8BlockBytes;
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + sizeof(ggml_fp16_t)));
      const __m256i abs_w = _mm256_sign_epi8(wv, wv);
#pragma GCC unroll 8
      for (int j = 0; j < RN; ++j) {
        const __m256i pairs = _mm256_maddubs_epi16(abs_w, _mm256_sign_epi8(xv[j], wv));
        const __m256 sum = _mm256_cvtepi32_ps(_mm256_madd_epi16(pairs, ones));
        acc[i][j] = _mm256_fmadd_ps(_mm256_broadcast_ss(scale + kIntRows * j + i), sum, acc[i][j]);
      }
    }
  }
#pragma GCC unroll 8
  for (int j = 0; j < RN; ++j) {
#pragma GCC unroll 8
    for (int i = 0; i < kIntRows; ++i) c[j * ldc + i] = hsum_avx2(acc[i][j]);
  }
}

// As int_product_rows below with the pair-sum tiles, which take the scales laid out as above.
void int_product_rows_pairs(ggml_tensor* dst, int, int nth, void* user) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const int64_t k = w->ne[0], kb = k / kQ8Block;
  // A frame's bytes and half of its pair's scales.
  const TileSweep sweep =
      tile_sweep(ggml_nrows(x), w->ne[1], kPairCols, kb * static_cast<int64_t>(kQ8Block + kIntRows * sizeof(float)));
  FrameQuantizer quantize(k);
  std::vector<uint8_t> bytes(static_cast<size_t>(sweep.width * kb * kQ8Block));
  std::vector<float> frame_scales(static_cast<size_t>((sweep.width + 1) / 2 * kb * 2 * kIntRows));
  // Per row tile of the run and block, its rows' scales twice over.
  std::vector<float> row_scales(static_cast<size_t>(kRunTiles * kb * 2 * kIntRows));
  const size_t stride = w->nb[1];
  int64_t run_start = 0;
  sweep_tiles(
      dst, nth, *static_cast<WorkTickets*>(user), sweep,
      [&](int64_t n0, int64_t nb) {
        for (int64_t j = 0; j < nb; ++j) {
          float* pair = frame_scales.data() + j / 2 * kb * 2 * kIntRows + j % 2 * kIntRows;
          quantize(static_cast<const float*>(x->data) + (n0 + j) * k, [&](int64_t l, float d, const uint8_t* q) {
            std::fill_n(pair + l * 2 * kIntRows, kIntRows, d);
            std::memcpy(bytes.data() + static_cast<size_t>(j * kb + l) * kQ8Block, q, kQ8Block);
          });
        }
      },
      [&](const uint8_t* rows, int64_t r0, int64_t r1) {
        for (int64_t r = 0; r < r1 - r0; ++r) {
          float* out = row_scales.data() + r / kIntRows * kb * 2 * kIntRows + r % kIntRows;
          for (int64_t l = 0; l < kb; ++l) {
            uint16_t h;
            std::memcpy(&h, rows + static_cast<size_t>(r) * stride + static_cast<size_t>(l) * kQ8BlockBytes, sizeof h);
            out[l * 2 * kIntRows] = out[l * 2 * kIntRows + kIntRows] = ggml_fp16_to_fp32(h);
          }
        }
        run_start = r0;
      },
      [&](const uint8_t* rows, int64_t i, int64_t j, int64_t cols, float* c, int64_t ldc) {
        const uint8_t* xs = bytes.data() + static_cast<size_t>(j * kb) * kQ8Block;
        const float* xd2 = frame_scales.data() + j / 2 * kb * 2 * kIntRows;
        const float* wd2 = row_scales.data() + (i - run_start) / kIntRows * kb * 2 * kIntRows;
        if (cols == 2)
          int_tile_pairs<2>(rows, stride, xs, kb, xd2, wd2, c, ldc);
        else
          int_tile_pairs<1>(rows, stride, xs, kb, xd2, wd2, c, ldc);
      });
}

// dst [M, N...] = src[0] [K, M] (Q8_0) times src[1] [K, N...] (F32) quantized as ggml quantizes it, plus src[2]
// [M] when given; each block of frames quantized once per thread that takes it.
template <int Cols, const IntTileFn* Tiles>
void int_product_rows(ggml_tensor* dst, int, int nth, void* user) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const int64_t k = w->ne[0], kb = k / kQ8Block;
  const TileSweep sweep =
      tile_sweep(ggml_nrows(x), w->ne[1], Cols, kb * static_cast<int64_t>(kQ8Block + sizeof(float)));
  FrameQuantizer quantize(k);
  std::vector<uint8_t> bytes(static_cast<size_t>(sweep.width * kb * kQ8Block));
  std::vector<float> scales(static_cast<size_t>(sweep.width * kb));
  const size_t stride = w->nb[1];
  sweep_tiles(
      dst, nth, *static_cast<WorkTickets*>(user), sweep,
      [&](int64_t n0, int64_t nb) {
        for (int64_t j = 0; j < nb; ++j) {
          quantize(static_cast<const float*>(x->data) + (n0 + j) * k, [&](int64_t l, float d, const uint8_t* q) {
            scales[static_cast<size_t>(j * kb + l)] = d;
            uint8_t* out = bytes.data() + static_cast<size_t>(j * kb + l) * kQ8Block;
            for (int64_t t = 0; t < kQ8Block; ++t) out[t] = static_cast<uint8_t>(q[t] ^ 0x80);
          });
        }
      },
      [](const uint8_t*, int64_t, int64_t) {},
      [&](const uint8_t* rows, int64_t, int64_t j, int64_t cols, float* c, int64_t ldc) {
        Tiles[cols](rows, stride, bytes.data() + static_cast<size_t>(j * kb) * kQ8Block, scales.data() + j * kb, kb, c,
                    ldc);
      });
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

#ifdef TRANSCRIBE_X86_SIMD
namespace {

// ggml's Q8_0 product of two or more frames is its tiled one wherever it is built with those kernels for AVX2
// (the same sums on any of its x86 paths, AVX-512 builds included); the processor must run the form taken here.
bool int_product_runs() {
  static const bool ggml_tiles = ggml_cpu_has_llamafile() != 0 && ggml_cpu_has_avx2() != 0 && ggml_cpu_has_f16c() != 0;
  return ggml_tiles && cpu_kernel_path() != CpuKernelPath::None;
}

}  // namespace
#endif

CpuQ8Route cpu_q8_route() {
#ifdef TRANSCRIBE_X86_SIMD
  const CpuKernelPath ggml_path = ggml_kernel_path();
  if (int_product_runs() && (cpu_has_avx512_vnni() || cpu_has_avx_vnni() || ggml_path != CpuKernelPath::Avx512))
    return CpuQ8Route::Integer;
  return ggml_path != CpuKernelPath::None ? CpuQ8Route::Tiles : CpuQ8Route::None;
#else
  return CpuQ8Route::None;
#endif
}

ggml_tensor* cpu_q8_int_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias) {
#ifdef TRANSCRIBE_X86_SIMD
  if (w == nullptr || x == nullptr || !int_product_runs()) return nullptr;
  if (w->type != GGML_TYPE_Q8_0 || w->ne[2] != 1 || w->ne[3] != 1 || w->ne[1] % kIntRows != 0 || w->ne[0] != x->ne[0] ||
      x->ne[1] < 2 || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || !ggml_is_contiguous(w)) {
    return nullptr;
  }
  if (bias != nullptr && (bias->type != GGML_TYPE_F32 || ggml_nelements(bias) != w->ne[1] || !ggml_is_contiguous(bias)))
    return nullptr;
  const ggml_custom_op_t rows = cpu_has_avx512_vnni() ? int_product_rows<kIntColsVnni512, kIntTilesVnni512>
                                : cpu_has_avx_vnni()  ? int_product_rows<kIntColsAvx2, kIntTilesAvxVnni>
                                                      : int_product_rows_pairs;
  WorkTickets* tickets = work_tickets_in(ctx);
  ggml_tensor* args[] = {w, x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2, rows,
                        GGML_N_TASKS_MAX, tickets);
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
