// Conformer graph pieces. Builders append nodes and return the output; geometry errors return NULL so
// the family turns them into its own failure status.
#include "conformer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core.h"
#include "cpu_f16_tile.h"
#include "cpu_q8_product.h"
#include "cpu_simd.h"
#include "cpu_work_tickets.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "names/conformer_names.h"
#include "names/tensor_names.h"

namespace transcribe {

namespace cn = conformer_names;

namespace {

constexpr float kNormEps = 1e-5f;

// Names a node "<prefix>.<layer>.<stage>" when the context asks for labels.
void label(const ConformerLayerContext& c, ggml_tensor* t, const char* stage) {
  if (t == nullptr || c.name_prefix == nullptr) return;
  ggml_format_name(t, "%s.%d.%s", c.name_prefix, static_cast<int>(c.layer), stage);
}

void tap_call(const ConformerTap* tap, const char* name, ggml_tensor* t) {
  if (tap != nullptr && tap->fn != nullptr && t != nullptr) tap->fn(tap->user, name, t);
}

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b != nullptr ? ggml_add(ctx, x, b) : x;
}

ggml_tensor* to_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// The last `keep` frames (dimension 1) of a [d, N, B] tensor, as a view.
ggml_tensor* keep_last(ggml_context* ctx, ggml_tensor* x, int64_t keep) {
  return ggml_view_3d(ctx, x, x->ne[0], keep, x->ne[2], x->nb[1], x->nb[2],
                      static_cast<size_t>(x->ne[1] - keep) * x->nb[1]);
}

// Copies the last frames of `all` into `target` (as many as the target holds) and adds it to the graph.
void cache_update(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* all, ggml_tensor* target) {
  if (graph == nullptr || target == nullptr) return;
  if (target->ne[1] > all->ne[1]) return;  // a target longer than what exists cannot be filled
  ggml_build_forward_expand(graph, ggml_cpy(ctx, keep_last(ctx, all, target->ne[1]), target));
}

// Position rows of the relative-position products come in whole blocks of this many. The CPU's tiled
// product takes its left operand only in row counts of a multiple of 4 (16 to spread them over threads), and
// 2T - 1 positions is always odd, which would send every position score through one short dot product per
// output. Zero rows add score columns no shifted view ever reads.
constexpr int64_t kPosRowBlock = 16;

int64_t pos_rows_padded(int64_t n) { return (n + kPosRowBlock - 1) / kPosRowBlock * kPosRowBlock; }

// Per-head position projections [dh, L_p, H, 1] (any strides) -> contiguous, with zero rows up to a whole block
// of at least `rows` rows.
ggml_tensor* pos_heads_padded(ggml_context* ctx, ggml_tensor* p4, int64_t rows) {
  const int64_t extra = pos_rows_padded(std::max(rows, p4->ne[1])) - p4->ne[1];
  if (extra > 0) return ggml_pad(ctx, p4, 0, static_cast<int>(extra), 0, 0);
  return ggml_is_contiguous(p4) ? p4 : ggml_cont(ctx, p4);
}

// Relative shift by a strided view: out[i][j] = bd[i][centre - i + j] for query i, key j, where column
// `centre` holds offset 0 (n_q - 1 when the positions run from +(n_q - 1) down). Rows of `bd` may be longer
// than the positions they hold (padded position rows, or a view of the first columns).
ggml_tensor* shift_view(ggml_context* ctx, ggml_tensor* bd, int64_t n_kv, int64_t n_q, int64_t centre = -1) {
  const size_t es = ggml_element_size(bd);
  const size_t row = n_q == 1 ? static_cast<size_t>(n_kv) * es : bd->nb[1] - es;
  return ggml_view_4d(ctx, bd, n_kv, n_q, bd->ne[2], bd->ne[3], row, bd->nb[2], bd->nb[3],
                      static_cast<size_t>(centre < 0 ? n_q - 1 : centre) * es);
}

// Position axis of the scores brought to 2*T_q - 1 columns for a limited attention context: columns of
// -infinity in front and behind (or columns cut when the embedding is longer than the full shift).
ggml_tensor* limited_context_pad(ggml_context* ctx, ggml_tensor* bd, int64_t t_q, int64_t left, int64_t right) {
  const int64_t front = t_q - left - 1;
  const int64_t back = t_q - right - 1;
  const int64_t cut_front = front < 0 ? -front : 0;
  const int64_t cut_back = back < 0 ? -back : 0;
  if (cut_front > 0 || cut_back > 0) {
    const int64_t keep = bd->ne[0] - cut_front - cut_back;
    if (keep <= 0) return nullptr;
    bd = ggml_cont(ctx, ggml_view_4d(ctx, bd, keep, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3],
                                     static_cast<size_t>(cut_front) * ggml_element_size(bd)));
  }
  const int pad_front = static_cast<int>(front > 0 ? front : 0);
  const int pad_back = static_cast<int>(back > 0 ? back : 0);
  if (pad_front == 0 && pad_back == 0) return bd;
  // A column mask of 0 inside the context and -infinity outside: log of a zero-padded ones row.
  ggml_tensor* shape = ggml_view_1d(ctx, bd, bd->ne[0], 0);
  ggml_tensor* ones = ggml_fill(ctx, shape, 1.0f);
  ggml_tensor* outside = ggml_log(ctx, ggml_pad_ext(ctx, ones, pad_front, pad_back, 0, 0, 0, 0, 0, 0));
  ggml_tensor* padded = ggml_pad_ext(ctx, bd, pad_front, pad_back, 0, 0, 0, 0, 0, 0);
  return ggml_add(ctx, padded, outside);
}

// Element-wise kernels of our own for the CPU backend, where some of ggml's run on one thread while the
// others wait (sigmoid, scale) and a layer norm's weight and bias are two more passes over the frames. Each
// computes the same expression as the ggml operations it replaces, so the values do not change. Rows of the
// output are shared among the threads; `a` has the output's shape and contiguous rows, `b` either that shape
// or one row broadcast to all; `fn` also gets the row's index along dimension 2.
template <typename Fn>
void rows_of(ggml_tensor* dst, const ggml_tensor* a, const ggml_tensor* b, int ith, int nth, Fn fn) {
  const int64_t n = a->ne[0];
  const int64_t rows = a->ne[1] * a->ne[2] * a->ne[3];
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t end = std::min(rows, per * (ith + 1));
  auto row = [](const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
    if (ggml_nrows(t) == 1) i1 = i2 = i3 = 0;
    return static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
  };
  for (int64_t r = per * ith; r < end; ++r) {
    const int64_t i1 = r % a->ne[1], i2 = r / a->ne[1] % a->ne[2], i3 = r / (a->ne[1] * a->ne[2]);
    fn(n, reinterpret_cast<float*>(const_cast<char*>(row(dst, i1, i2, i3))),
       reinterpret_cast<const float*>(row(a, i1, i2, i3)), reinterpret_cast<const float*>(row(b, i1, i2, i3)), i2);
  }
}

// a * sigmoid(g).
void gated_rows(ggml_tensor* dst, const ggml_tensor* a, const ggml_tensor* g, int ith, int nth, void*) {
  rows_of(dst, a, g, ith, nth, [](int64_t n, float* y, const float* x, const float* gate, int64_t) {
    for (int64_t i = 0; i < n; ++i) y[i] = x[i] * (1.0f / (1.0f + std::exp(-gate[i])));
  });
}

// x + 0.5 h: the half-step residual.
void half_residual_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* h, int ith, int nth, void*) {
  rows_of(dst, x, h, ith, nth, [](int64_t n, float* y, const float* a, const float* b, int64_t) {
    for (int64_t i = 0; i < n; ++i) y[i] = a[i] + b[i] * 0.5f;
  });
}

// x * w + b with one row of weights and one of biases; the product is rounded before the sum, as two ggml
// operations round it.
void affine_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int ith, int nth,
                 void*) {
  const auto* bias = static_cast<const float*>(b->data);
  rows_of(dst, x, w, ith, nth, [bias](int64_t n, float* y, const float* a, const float* scale, int64_t) {
    for (int64_t i = 0; i < n; ++i) y[i] = a[i] * scale[i];
    for (int64_t i = 0; i < n; ++i) y[i] += bias[i];
  });
}

// F16 to F32 of a contiguous tensor, shared among the threads in runs of whole cache lines. The conversion
// is exact, so a product that follows sees the values an F32 copy of the tensor would hold.
void widen_f16(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* src = dst->src[0];
  const int64_t n = ggml_nelements(dst);
  const int64_t per = ((n + nth - 1) / nth + 63) / 64 * 64;
  const int64_t begin = std::min(n, per * ith);
  const int64_t end = std::min(n, begin + per);
  if (end > begin) {
    ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(src->data) + begin, static_cast<float*>(dst->data) + begin,
                          end - begin);
  }
}

// Q8_0 blocks: an F16 scale, then 32 signed bytes.
constexpr int64_t kQ8Block = 32;
constexpr size_t kQ8BlockBytes = sizeof(ggml_fp16_t) + kQ8Block;

// Blocks [begin, end) of a Q8_0 tensor widened to F32 (each value its scale times its integer, exact) or F16.
void widen_q8_0_plain(const uint8_t* src, void* dst, bool half, int64_t begin, int64_t end) {
  float vals[kQ8Block];
  for (int64_t blk = begin; blk < end; ++blk) {
    const uint8_t* p = src + static_cast<size_t>(blk) * kQ8BlockBytes;
    ggml_fp16_t h;
    std::memcpy(&h, p, sizeof h);
    const float d = ggml_fp16_to_fp32(h);
    const auto* q = reinterpret_cast<const int8_t*>(p + sizeof h);
    float* out = half ? vals : static_cast<float*>(dst) + blk * kQ8Block;
    for (int64_t j = 0; j < kQ8Block; ++j) out[j] = static_cast<float>(q[j]) * d;
    if (half) ggml_fp32_to_fp16_row(vals, static_cast<ggml_fp16_t*>(dst) + blk * kQ8Block, kQ8Block);
  }
}

#ifdef TRANSCRIBE_X86_SIMD
__attribute__((target("avx2,fma,f16c"))) void widen_q8_0_avx2(const uint8_t* src, void* dst, bool half, int64_t begin,
                                                              int64_t end) {
  for (int64_t blk = begin; blk < end; ++blk) {
    const uint8_t* p = src + static_cast<size_t>(blk) * kQ8BlockBytes;
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    const __m256 d = _mm256_set1_ps(_cvtsh_ss(h));
    for (int g = 0; g < 4; ++g) {
      const __m128i q = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + sizeof h + 8 * g));
      const __m256 v = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(q)), d);
      const int64_t at = blk * kQ8Block + 8 * g;
      if (half) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(static_cast<uint16_t*>(dst) + at),
                         _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
      } else {
        _mm256_storeu_ps(static_cast<float*>(dst) + at, v);
      }
    }
  }
}
#endif

// A contiguous Q8_0 tensor widened to the destination's type (F32 or F16), its blocks shared among the threads.
void widen_q8_0(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* src = dst->src[0];
  const int64_t blocks = ggml_nelements(dst) / kQ8Block;
  const int64_t per = (blocks + nth - 1) / nth;
  const int64_t begin = std::min(blocks, per * ith);
  const int64_t end = std::min(blocks, begin + per);
  const bool half = dst->type == GGML_TYPE_F16;
  const auto* in = static_cast<const uint8_t*>(src->data);
#ifdef TRANSCRIBE_X86_SIMD
  if (cpu_has_avx2_fma_f16c()) {
    widen_q8_0_avx2(in, dst->data, half, begin, end);
    return;
  }
#endif
  widen_q8_0_plain(in, dst->data, half, begin, end);
}

// F16 weights times exact F32 frames, for the CPU backend on processors with AVX2 or AVX-512. ggml multiplies
// exact frames only by F32 weights, which read twice the bytes (and widening F16 weights first writes them
// again); this reads the weights as F16 and the frames as F32, so each 16-value step of a 4x6 tile is four
// widened weight rows, six frame loads and 24 fused products (each 8-value step of a 4x3 tile with AVX2's
// sixteen registers). The values are an F32 product's with the weights widened; only the order of the sums
// differs from ggml's.
constexpr int kTileRows = 4;
constexpr int kTileCols = 6;
constexpr int kTileColsAvx2 = 3;
// Frames of one column block stay in the core's second-level cache while the weight rows sweep them.
constexpr int64_t kFrameBlockBytes = int64_t{256} << 10;
// Rows a thread takes at a time: twelve tiles, whose F16 rows (96 KiB at K = 1024) stay in the second-level
// cache while the frame tiles pass over them.
constexpr int64_t kRunRows = 12 * kTileRows;

#ifdef TRANSCRIBE_X86_SIMD
using F16TileFn = void (*)(const uint16_t* a, int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc,
                           int64_t k);

AVX512_HEADER_WARNINGS_OFF
// Rows [0, RM) of `a` against frames [0, RN) of `b` into c[j * ldc + i].
template <int RM, int RN>
__attribute__((target("avx512f,avx2,fma,f16c"))) void f16_tile(const uint16_t* a, int64_t lda, const float* b,
                                                               int64_t ldb, float* c, int64_t ldc, int64_t k) {
  f16_weight_tile<RM, RN>(a, lda, b, ldb, c, ldc, k);
}
AVX512_HEADER_WARNINGS_ON

template <int RM, int RN>
__attribute__((target("avx2,fma,f16c"))) void f16_tile_avx2(const uint16_t* a, int64_t lda, const float* b, int64_t ldb,
                                                            float* c, int64_t ldc, int64_t k) {
  f16_weight_tile_avx2<RM, RN>(a, lda, b, ldb, c, ldc, k);
}

template <int RM>
constexpr F16TileFn kF16TileRow[kTileCols + 1] = {nullptr,         f16_tile<RM, 1>, f16_tile<RM, 2>, f16_tile<RM, 3>,
                                                  f16_tile<RM, 4>, f16_tile<RM, 5>, f16_tile<RM, 6>};
constexpr const F16TileFn* kF16Tiles[kTileRows + 1] = {nullptr, kF16TileRow<1>, kF16TileRow<2>, kF16TileRow<3>,
                                                       kF16TileRow<4>};
template <int RM>
constexpr F16TileFn kF16TileRowAvx2[kTileColsAvx2 + 1] = {nullptr, f16_tile_avx2<RM, 1>, f16_tile_avx2<RM, 2>,
                                                          f16_tile_avx2<RM, 3>};
constexpr const F16TileFn* kF16TilesAvx2[kTileRows + 1] = {nullptr, kF16TileRowAvx2<1>, kF16TileRowAvx2<2>,
                                                           kF16TileRowAvx2<3>, kF16TileRowAvx2<4>};

// dst [M, N...] = src[0] [K, M] (F16) times src[1] [K, N...] (F32, contiguous), plus src[2] [M] (F32) when
// given, then src[3] [M, N...] (F32, contiguous) when given, each added as ggml's add would. The work is column
// blocks by runs of kRunRows rows, taken by whichever thread is free. Within a run each tile of frames meets all
// of the run's row tiles before the next, so the frames come from the first-level cache and only the run's F16
// rows (a third of the bytes a step) from the second: a row tile swept over all the frames read six F32 frames a
// step from the second-level cache, which bounded the tiles. `Tiles` [rows][columns] are one path's, up to
// `Cols` columns wide.
template <int Cols, const F16TileFn* const* Tiles>
void f16_product_rows(ggml_tensor* dst, int, int nth, void* user) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* x = dst->src[1];
  const ggml_tensor* bias = dst->src[2];
  const ggml_tensor* residual = dst->src[3];
  const int64_t k = w->ne[0], m = w->ne[1], n = ggml_nrows(x);
  const auto* a = static_cast<const uint16_t*>(w->data);
  const int64_t lda = static_cast<int64_t>(w->nb[1] / sizeof(uint16_t));
  auto* c = static_cast<float*>(dst->data);
  const int64_t ldc = static_cast<int64_t>(dst->nb[1] / sizeof(float));
  // Blocks of about equal width, each a whole number of tiles wide where it can be.
  const int64_t widest = std::max<int64_t>(Cols, kFrameBlockBytes / (k * static_cast<int64_t>(sizeof(float))));
  const int64_t n_blocks = (n + widest - 1) / widest;
  const int64_t width = ((n + n_blocks - 1) / n_blocks + Cols - 1) / Cols * Cols;
  const int64_t runs = (m + kRunRows - 1) / kRunRows;
  const auto* b = static_cast<const float*>(x->data);
  const auto* add = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  const auto* res = residual != nullptr ? static_cast<const float*>(residual->data) : nullptr;
  WorkTickets& tickets = *static_cast<WorkTickets*>(user);
  for (int64_t u = tickets.take(1); u < n_blocks * runs; u = tickets.take(1)) {
    const int64_t n0 = u / runs * width, nb = std::min(width, n - n0);
    const int64_t r0 = u % runs * kRunRows, r1 = std::min(m, r0 + kRunRows);
    for (int64_t j = n0; j < n0 + nb; j += Cols) {
      const int64_t cols = std::min<int64_t>(Cols, n0 + nb - j);
      for (int64_t i = r0; i < r1; i += kTileRows)
        Tiles[std::min<int64_t>(kTileRows, r1 - i)][cols](a + i * lda, lda, b + j * k, k, c + j * ldc + i, ldc, k);
    }
    for (int64_t j = n0; j < n0 + nb; ++j) {
      float* out = c + j * ldc;
      if (add != nullptr) {
        for (int64_t i = r0; i < r1; ++i) out[i] += add[i];
      }
      if (res != nullptr) {
        for (int64_t i = r0; i < r1; ++i) out[i] += res[j * m + i];
      }
    }
  }
  tickets.leave(nth);
}
#endif

// A float passed to a kernel in its user word, and back.
void* float_word(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return reinterpret_cast<void*>(static_cast<uintptr_t>(bits));
}

float word_float(const void* user) {
  const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Position scores of whole-sequence attention for the CPU backend on processors with AVX2 or AVX-512. ggml's
// route multiplies every query by all 2T - 1 projected positions and then reads T of them through a shifted
// view, so half the product is never read, and casting the view to the F16 mask is one more pass (per head,
// with a concatenation of the heads behind it once all heads' F32 scores would be large). Here four queries
// are multiplied by only the positions their keys read, T + 3 of them, and the scores written straight into
// the mask. Each score is summed as ggml's tiled F32 product sums it on the same processor (sixteen lanes
// over the head's width in order, eight with AVX2, fused products, then the register's sum), so the mask
// holds the same values bit for bit.
constexpr int kScoreQueries = 4;
constexpr int kScorePositions = 4;
constexpr int64_t kScoreMaxHeadWidth = 512;

#ifdef TRANSCRIBE_X86_SIMD
// Scores of queries qs[0..3] (scaled, dh wide) with positions p[0..3], rounded to F16 as ggml's cast rounds:
// query a's four at out + a * step.
using ScoreTileFn = void (*)(const float (*qs)[kScoreMaxHeadWidth], const float* const (&p)[kScorePositions],
                             int64_t dh, uint16_t* out, int64_t step);

// Query a's four halves from the low (a even) or high (a odd) 64 bits of a register holding two queries'.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void store_score_pairs(__m128i q01, __m128i q23,
                                                                                      uint16_t* out, int64_t step) {
  // Each query's four scores straight from the register: a store to memory read back at once as 64-bit
  // words waits on the store. The rows are only 2-byte aligned, so the high halves go out through the
  // unaligned 64-bit store (movhps) rather than as a double written through a double pointer.
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), q01);
  _mm_storeh_pi(reinterpret_cast<__m64*>(out + step), _mm_castsi128_ps(q01));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * step), q23);
  _mm_storeh_pi(reinterpret_cast<__m64*>(out + 3 * step), _mm_castsi128_ps(q23));
}

AVX512_HEADER_WARNINGS_OFF
// Sixteen registers' sums at once, each summed as _mm512_reduce_add_ps sums one register (its halves, then
// quarters, then within each quarter the pairs (0, 2) and (1, 3), then those two), so each is bit for bit
// what that gives: lane 4s + b of the result holds the sum of x[4b + s].
__attribute__((target("avx512f,avx2,fma,f16c"), always_inline)) inline __m512 sum_each(const __m512 (&x)[16]) {
  __m512 y[8], z[4], w[2];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    y[i] = _mm512_add_ps(_mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], 0x44),
                         _mm512_shuffle_f32x4(x[2 * i], x[2 * i + 1], 0xEE));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i)
    z[i] = _mm512_add_ps(_mm512_shuffle_f32x4(y[2 * i], y[2 * i + 1], 0x88),
                         _mm512_shuffle_f32x4(y[2 * i], y[2 * i + 1], 0xDD));
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i)
    w[i] = _mm512_add_ps(_mm512_shuffle_ps(z[2 * i], z[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(z[2 * i], z[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  return _mm512_add_ps(_mm512_shuffle_ps(w[0], w[1], _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm512_shuffle_ps(w[0], w[1], _MM_SHUFFLE(3, 1, 3, 1)));
}

// Sixteen dot products of rows a[0..3] with rows b[0..3] over n values (a multiple of 16), each summed as
// ggml's tiled F32 product sums it (sixteen lanes in order, fused products, then the register's sum): lane
// 4i + j holds a[i] . b[j].
__attribute__((target("avx512f,avx2,fma,f16c"), always_inline)) inline __m512 dot_tile(const float* const (&a)[4],
                                                                                       const float* const (&b)[4],
                                                                                       int64_t n) {
  __m512 acc[16];
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_setzero_ps();
  for (int64_t e = 0; e < n; e += 16) {
    __m512 av[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) av[i] = _mm512_loadu_ps(a[i] + e);
#pragma GCC unroll 4
    for (int j = 0; j < 4; ++j) {
      const __m512 bv = _mm512_loadu_ps(b[j] + e);
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) acc[4 * j + i] = _mm512_fmadd_ps(bv, av[i], acc[4 * j + i]);
    }
  }
  return sum_each(acc);
}

__attribute__((target("avx512f,avx2,fma,f16c"))) void score_tile(const float (*qs)[kScoreMaxHeadWidth],
                                                                 const float* const (&p)[kScorePositions], int64_t dh,
                                                                 uint16_t* out, int64_t step) {
  static_assert(kScoreQueries == 4 && kScorePositions == 4, "a score tile is one dot tile");
  const float* const q[4] = {qs[0], qs[1], qs[2], qs[3]};
  const __m256i tile = _mm512_cvtps_ph(dot_tile(q, p, dh), _MM_FROUND_TO_NEAREST_INT);
  store_score_pairs(_mm256_castsi256_si128(tile), _mm256_extracti128_si256(tile, 1), out, step);
}
AVX512_HEADER_WARNINGS_ON

// Four registers' sums at once, each summed as hsum_avx2 sums one register (its halves, then the pairs (0, 2)
// and (1, 3), then those two), so each is bit for bit what that gives.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m128 sum_each_avx2(__m256 x0, __m256 x1, __m256 x2,
                                                                                    __m256 x3) {
  __m128 t0 = _mm_add_ps(_mm256_castps256_ps128(x0), _mm256_extractf128_ps(x0, 1));
  __m128 t1 = _mm_add_ps(_mm256_castps256_ps128(x1), _mm256_extractf128_ps(x1, 1));
  __m128 t2 = _mm_add_ps(_mm256_castps256_ps128(x2), _mm256_extractf128_ps(x2, 1));
  __m128 t3 = _mm_add_ps(_mm256_castps256_ps128(x3), _mm256_extractf128_ps(x3, 1));
  _MM_TRANSPOSE4_PS(t0, t1, t2, t3);  // t_j now holds lane j of each register
  return _mm_add_ps(_mm_add_ps(t0, t2), _mm_add_ps(t1, t3));
}

// The score tile on AVX2's sixteen registers: two positions at a time against the four queries, eight sums
// beside four query rows.
__attribute__((target("avx2,fma,f16c"))) void score_tile_avx2(const float (*qs)[kScoreMaxHeadWidth],
                                                              const float* const (&p)[kScorePositions], int64_t dh,
                                                              uint16_t* out, int64_t step) {
  __m128 sums[2][2];  // [h][c]: lane 2a + b holds query 2c + a's score with position 2h + b
  for (int h = 0; h < 2; ++h) {
    __m256 acc[kScoreQueries][2];
#pragma GCC unroll 4
    for (int a = 0; a < kScoreQueries; ++a) acc[a][0] = acc[a][1] = _mm256_setzero_ps();
    for (int64_t e = 0; e < dh; e += 8) {
      const __m256 p0 = _mm256_loadu_ps(p[2 * h] + e), p1 = _mm256_loadu_ps(p[2 * h + 1] + e);
#pragma GCC unroll 4
      for (int a = 0; a < kScoreQueries; ++a) {
        const __m256 qv = _mm256_load_ps(qs[a] + e);
        acc[a][0] = _mm256_fmadd_ps(p0, qv, acc[a][0]);
        acc[a][1] = _mm256_fmadd_ps(p1, qv, acc[a][1]);
      }
    }
    sums[h][0] = sum_each_avx2(acc[0][0], acc[0][1], acc[1][0], acc[1][1]);
    sums[h][1] = sum_each_avx2(acc[2][0], acc[2][1], acc[3][0], acc[3][1]);
  }
  // Query 2c's four scores in the low half of a register, query 2c + 1's in the high half.
  const __m128i q01 =
      _mm256_cvtps_ph(_mm256_set_m128(_mm_movehl_ps(sums[1][0], sums[0][0]), _mm_movelh_ps(sums[0][0], sums[1][0])),
                      _MM_FROUND_TO_NEAREST_INT);
  const __m128i q23 =
      _mm256_cvtps_ph(_mm256_set_m128(_mm_movehl_ps(sums[1][1], sums[0][1]), _mm_movelh_ps(sums[0][1], sums[1][1])),
                      _MM_FROUND_TO_NEAREST_INT);
  store_score_pairs(q01, q23, out, step);
}

// dst [T_kv, T_q, H] (F16) from src[0] the queries [d, T_q], src[1] the position bias [dh, H] and src[2] the
// positions [d, n_pos]: dst[h][i][j] = ((q_i + bias) * scale) . p_(T_q - 1 - i + j) over head h's part of
// the width, rounded to F16 as ggml's cast rounds. Threads take runs of (head, four queries).
template <ScoreTileFn Tile>
void rel_pos_scores_rows(ggml_tensor* dst, int ith, int nth, void* user) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* bias = dst->src[1];
  const ggml_tensor* pos = dst->src[2];
  const float scale = word_float(user);
  const int64_t t_kv = dst->ne[0], t_q = dst->ne[1], heads = dst->ne[2];
  const int64_t d = q->ne[0], dh = d / heads, n_pos = pos->ne[1];
  const int64_t tiles = (t_q + kScoreQueries - 1) / kScoreQueries;
  const int64_t items = heads * tiles;
  const int64_t per = (items + nth - 1) / nth;
  const auto* qv = static_cast<const float*>(q->data);
  const auto* bv = static_cast<const float*>(bias->data);
  const auto* pv = static_cast<const float*>(pos->data);
  auto* out = static_cast<uint16_t*>(dst->data);
  alignas(64) float qs[kScoreQueries][kScoreMaxHeadWidth];
  for (int64_t item = per * ith; item < std::min(items, per * (ith + 1)); ++item) {
    const int64_t h = item / tiles, i0 = item % tiles * kScoreQueries;
    const int64_t rows = std::min<int64_t>(kScoreQueries, t_q - i0);
    // The sum and the product each rounded once, as ggml's add and scale round them.
    for (int64_t a = 0; a < kScoreQueries; ++a) {
      const float* src = qv + (i0 + std::min(a, rows - 1)) * d + h * dh;
      for (int64_t e = 0; e < dh; ++e) qs[a][e] = (src[e] + bv[h * dh + e]) * scale;
    }
    // Query i0 + a reads position m for key m - (T_q - 1 - i0 - a).
    const int64_t shift = t_q - 1 - i0;
    const int64_t m0 = std::max<int64_t>(0, shift - (rows - 1)), m1 = std::min(n_pos, shift + t_kv);
    for (int64_t m = m0; m < m1; m += kScorePositions) {
      const int64_t n = std::min<int64_t>(kScorePositions, m1 - m);
      const float* rows_at[kScorePositions];
      for (int64_t b = 0; b < kScorePositions; ++b) rows_at[b] = pv + std::min(m + b, m1 - 1) * d + h * dh;
      const int64_t key0 = m - shift;  // position m's key for the first query
      if (n == kScorePositions && rows == kScoreQueries && key0 >= 0 &&
          key0 + kScoreQueries - 1 + kScorePositions <= t_kv) {
        Tile(qs, rows_at, dh, out + (h * t_q + i0) * t_kv + key0, t_kv + 1);
        continue;
      }
      alignas(32) uint16_t half[kScoreQueries * kScorePositions];
      Tile(qs, rows_at, dh, half, kScorePositions);
      for (int64_t a = 0; a < rows; ++a) {
        uint16_t* row = out + (h * t_q + i0 + a) * t_kv;
        const int64_t key = m - shift + a;  // position m's key for this query
        if (n == kScorePositions && key >= 0 && key + kScorePositions <= t_kv) {
          std::memcpy(row + key, half + kScorePositions * a, sizeof(uint16_t) * kScorePositions);
          continue;
        }
        for (int64_t b = 0; b < n; ++b) {
          if (key + b >= 0 && key + b < t_kv) row[key + b] = half[kScorePositions * a + b];
        }
      }
    }
  }
}
#endif

// A weight as the block's products read it: a Q8_0 matrix widened in compute memory when the context asks
// (the allocator hands that memory to later nodes once the product has read it), else the weight itself.
ggml_tensor* product_weight(ggml_context* ctx, ggml_tensor* w, const ConformerLayerContext& c) {
  if (c.q8_widen == GGML_TYPE_COUNT || w == nullptr || w->type != GGML_TYPE_Q8_0 || !ggml_is_contiguous(w)) return w;
  ggml_tensor* args[] = {w};
  return ggml_custom_4d(ctx, c.q8_widen, w->ne[0], w->ne[1], w->ne[2], w->ne[3], args, 1, widen_q8_0, GGML_N_TASKS_MAX,
                        nullptr);
}

// w x (+ bias) with the weight as the block's products read it. A Q8_0 weight to be widened to F16 is widened
// tile by tile inside the product where that kernel runs: the values of the widened weight's product.
ggml_tensor* weight_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                            const ConformerLayerContext& c) {
  if (c.q8_widen == GGML_TYPE_F16 && c.cpu_kernels) {
    if (ggml_tensor* y = cpu_q8_f16_product(ctx, w, x, bias)) return y;
  }
  if (c.own_products && c.cpu_kernels && w != nullptr && w->type == GGML_TYPE_F16) {
    if (ggml_tensor* y = cpu_f16_tiled_product(ctx, w, x, bias)) return y;
  }
  if (c.own_products && c.cpu_kernels && c.q8_widen == GGML_TYPE_COUNT && w != nullptr && w->type == GGML_TYPE_Q8_0) {
    if (ggml_tensor* y = cpu_q8_int_product(ctx, w, x, bias)) return y;
  }
  return add_bias(ctx, mul_mat_f32prec(ctx, product_weight(ctx, w, c), x), bias);
}

ggml_tensor* block_linear(ggml_context* ctx, ggml_tensor* x, const ConformerLinear& l, const ConformerLayerContext& c) {
  if (c.frame_product != nullptr && c.q8_widen == GGML_TYPE_COUNT) {
    if (ggml_tensor* y = c.frame_product(ctx, l.w, x, l.b)) return y;
  }
  return weight_product(ctx, l.w, x, l.b, c);
}

// y * w + b for one row of weights and biases of the frames' width (either may be absent).
ggml_tensor* scale_bias(ggml_context* ctx, ggml_tensor* y, ggml_tensor* w, ggml_tensor* b, bool cpu) {
  const bool rows = w != nullptr && b != nullptr && ggml_nelements(w) == y->ne[0] && ggml_nelements(b) == y->ne[0] &&
                    y->type == GGML_TYPE_F32 && w->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 &&
                    ggml_is_contiguous(w) && ggml_is_contiguous(b);
  if (cpu && rows) return ggml_map_custom3(ctx, y, w, b, affine_rows, GGML_N_TASKS_MAX, nullptr);
  if (w != nullptr) y = ggml_mul(ctx, y, w);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Whether the processor and ggml's build run ggml's AVX-512 kernels (whose arithmetic the kernels above
// reproduce): ggml is built for the processor it runs on, the library for a baseline one.
bool ggml_avx512_kernels() {
  static const bool dq = __builtin_cpu_supports("avx512dq");
  return dq && ggml_kernel_path() == CpuKernelPath::Avx512;
}

// The same for ggml's AVX2 kernels, which the kernels' eight-lane forms reproduce.
bool ggml_avx2_kernels() { return ggml_kernel_path() == CpuKernelPath::Avx2; }

// The user word of a kernel with both forms: set for the eight-lane one.
void* avx2_word() { return ggml_avx2_kernels() ? reinterpret_cast<void*>(uintptr_t{1}) : nullptr; }

#ifdef TRANSCRIBE_X86_SIMD
AVX512_HEADER_WARNINGS_OFF
// ggml's sixteen-lane exp and SiLU on AVX-512 (x / (1 + exp(-x)) with its polynomial exp), instruction for
// instruction, so values passed through them round as ggml's unary and softmax kernels round them.
__attribute__((target("avx512f,avx512dq,avx2,fma,f16c"), always_inline)) inline __m512 ggml_exp16(__m512 x) {
  const __m512 r = _mm512_set1_ps(0x1.8p23f);
  const __m512 z = _mm512_fmadd_ps(x, _mm512_set1_ps(0x1.715476p+0f), r);
  const __m512 n = _mm512_sub_ps(z, r);
  const __m512 b =
      _mm512_fnmadd_ps(n, _mm512_set1_ps(0x1.7f7d1cp-20f), _mm512_fnmadd_ps(n, _mm512_set1_ps(0x1.62e4p-1f), x));
  const __mmask16 d = _mm512_cmp_ps_mask(_mm512_abs_ps(n), _mm512_set1_ps(192), _CMP_GT_OQ);
  const __m512 u = _mm512_mul_ps(b, b);
  const __m512 j = _mm512_fmadd_ps(
      _mm512_fmadd_ps(_mm512_fmadd_ps(_mm512_set1_ps(0x1.0e4020p-7f), b, _mm512_set1_ps(0x1.573e2ep-5f)), u,
                      _mm512_fmadd_ps(_mm512_set1_ps(0x1.555e66p-3f), b, _mm512_set1_ps(0x1.fffdb6p-2f))),
      u, _mm512_fmadd_ps(_mm512_set1_ps(0x1.ffffecp-1f), b, _mm512_set1_ps(1.0f)));
  const __m512 res = _mm512_scalef_ps(j, n);
  if (_mm512_kortestz(d, d)) return res;
  const __m512 alt = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(n, _mm512_setzero_ps(), _CMP_LE_OQ),
                                          _mm512_set1_ps(INFINITY), _mm512_setzero_ps());
  return _mm512_mask_blend_ps(d, res, alt);
}

__attribute__((target("avx512f,avx512dq,avx2,fma,f16c"), always_inline)) inline __m512 ggml_silu16(__m512 x) {
  const __m512 e = ggml_exp16(_mm512_sub_ps(_mm512_setzero_ps(), x));
  return _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), e));
}

AVX512_HEADER_WARNINGS_ON

// The same for ggml built for AVX2: its eight-lane exp (which scales by 2^n through the exponent's bits
// rather than AVX-512's scalef) and SiLU.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 ggml_exp8(__m256 x) {
  const __m256 r = _mm256_set1_ps(0x1.8p23f);
  const __m256 z = _mm256_fmadd_ps(x, _mm256_set1_ps(0x1.715476p+0f), r);
  const __m256 n = _mm256_sub_ps(z, r);
  const __m256 b =
      _mm256_fnmadd_ps(n, _mm256_set1_ps(0x1.7f7d1cp-20f), _mm256_fnmadd_ps(n, _mm256_set1_ps(0x1.62e4p-1f), x));
  const __m256i e = _mm256_slli_epi32(_mm256_castps_si256(z), 23);
  const __m256 k = _mm256_castsi256_ps(_mm256_add_epi32(e, _mm256_castps_si256(_mm256_set1_ps(1))));
  const __m256 abs_n = _mm256_andnot_ps(_mm256_set1_ps(-0.f), n);
  const __m256 c = _mm256_cmp_ps(abs_n, _mm256_set1_ps(126), _CMP_GT_OQ);
  const __m256 u = rounded_avx2(_mm256_mul_ps(b, b));
  const __m256 j = _mm256_fmadd_ps(
      _mm256_fmadd_ps(_mm256_fmadd_ps(_mm256_set1_ps(0x1.0e4020p-7f), b, _mm256_set1_ps(0x1.573e2ep-5f)), u,
                      _mm256_fmadd_ps(_mm256_set1_ps(0x1.555e66p-3f), b, _mm256_set1_ps(0x1.fffdb6p-2f))),
      u, rounded_avx2(_mm256_mul_ps(_mm256_set1_ps(0x1.ffffecp-1f), b)));
  if (_mm256_movemask_ps(c) == 0) return _mm256_fmadd_ps(j, k, k);
  const __m256i g = _mm256_and_si256(_mm256_castps_si256(_mm256_cmp_ps(n, _mm256_setzero_ps(), _CMP_LE_OQ)),
                                     _mm256_set1_epi32(static_cast<int>(0x82000000u)));
  const __m256 s1 = _mm256_castsi256_ps(_mm256_add_epi32(g, _mm256_set1_epi32(0x7f000000)));
  const __m256 s2 = _mm256_castsi256_ps(_mm256_sub_epi32(e, g));
  const __m256 d = _mm256_cmp_ps(abs_n, _mm256_set1_ps(192), _CMP_GT_OQ);
  return _mm256_or_ps(_mm256_and_ps(d, _mm256_mul_ps(s1, s1)),
                      _mm256_andnot_ps(d, _mm256_or_ps(_mm256_and_ps(c, _mm256_mul_ps(_mm256_fmadd_ps(s2, j, s2), s1)),
                                                       _mm256_andnot_ps(c, _mm256_fmadd_ps(k, j, k)))));
}

__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 ggml_silu8(__m256 x) {
  const __m256 e = ggml_exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
  return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}
#endif

#ifdef TRANSCRIBE_X86_SIMD
AVX512_HEADER_WARNINGS_OFF
// The layer norm and its weight and bias in one pass over each row, for the CPU backend on processors with
// AVX-512: the arithmetic of ggml's norm (the mean from a sum in double precision, the variance as sums of
// sixteen squares added in double precision, each value scaled by 1 / sqrt(variance + eps)), then the
// weight's product and the bias's sum as affine_rows rounds them, so the values are the same bit for bit.
// The means of `count` (up to kMeanRows) rows of n values, each the sum of its values in order in double
// precision, as ggml's norm sums them; the rows' sums run side by side, so each waits on its own additions
// only once per several rows' worth of work.
constexpr int kMeanRows = 8;
void row_means(const float* const* in, int count, int64_t n, float* mean) {
  double total[kMeanRows] = {};
  if (count == kMeanRows) {
    for (int64_t i = 0; i < n; ++i) {
#pragma GCC unroll 8
      for (int r = 0; r < kMeanRows; ++r) total[r] += static_cast<double>(in[r][i]);
    }
  } else {
    for (int r = 0; r < count; ++r) {
      for (int64_t i = 0; i < n; ++i) total[r] += static_cast<double>(in[r][i]);
    }
  }
  for (int r = 0; r < count; ++r) mean[r] = static_cast<float>(total[r]) / static_cast<float>(n);
}

__attribute__((target("avx512f,avx2,fma,f16c"))) void norm_affine_row(const float* in, float mean, float* y, int64_t n,
                                                                      const float* scale_w, const float* bias) {
  double squares = 0.0;
  int64_t i = 0;
  for (; i + 15 < n; i += 16) {
    const __m512 v = _mm512_sub_ps(_mm512_loadu_ps(in + i), _mm512_set1_ps(mean));
    _mm512_storeu_ps(y + i, v);
    squares += static_cast<double>(_mm512_reduce_add_ps(_mm512_mul_ps(v, v)));
  }
  for (; i < n; ++i) {
    const float v = in[i] - mean;
    y[i] = v;
    const float sq = v * v;
    squares += static_cast<double>(sq);
  }
  const auto variance = static_cast<float>(squares / static_cast<double>(n));
  const float scale = 1.0f / std::sqrt(variance + kNormEps);
  // Products and sums by instructions the compiler may not fuse: each is rounded, as ggml's passes round it.
  for (i = 0; i < n; i += 16) {
    const auto lanes = static_cast<__mmask16>(n - i >= 16 ? 0xFFFFu : (1u << (n - i)) - 1u);
    const __m512 scaled =
        _mm512_mul_round_ps(_mm512_maskz_loadu_ps(lanes, y + i), _mm512_set1_ps(scale), _MM_FROUND_CUR_DIRECTION);
    const __m512 weighted =
        _mm512_mul_round_ps(scaled, _mm512_maskz_loadu_ps(lanes, scale_w + i), _MM_FROUND_CUR_DIRECTION);
    _mm512_mask_storeu_ps(
        y + i, lanes, _mm512_add_round_ps(weighted, _mm512_maskz_loadu_ps(lanes, bias + i), _MM_FROUND_CUR_DIRECTION));
  }
}

// The same with ggml's AVX2 build's arithmetic: the variance's squares summed eight at a time (halves, then
// pairs), the rest one by one.
__attribute__((target("avx2,fma,f16c"))) void norm_affine_row_avx2(const float* in, float mean, float* y, int64_t n,
                                                                   const float* scale_w, const float* bias) {
  double squares = 0.0;
  int64_t i = 0;
  for (; i + 7 < n; i += 8) {
    const __m256 v = _mm256_sub_ps(_mm256_loadu_ps(in + i), _mm256_set1_ps(mean));
    _mm256_storeu_ps(y + i, v);
    squares += static_cast<double>(hsum_avx2(rounded_avx2(_mm256_mul_ps(v, v))));
  }
  for (; i < n; ++i) {
    const float v = in[i] - mean;
    y[i] = v;
    const float sq = v * v;
    squares += static_cast<double>(sq);
  }
  const auto variance = static_cast<float>(squares / static_cast<double>(n));
  const float scale = 1.0f / std::sqrt(variance + kNormEps);
  for (i = 0; i + 7 < n; i += 8) {
    const __m256 scaled = rounded_avx2(_mm256_mul_ps(_mm256_loadu_ps(y + i), _mm256_set1_ps(scale)));
    const __m256 weighted = rounded_avx2(_mm256_mul_ps(scaled, _mm256_loadu_ps(scale_w + i)));
    _mm256_storeu_ps(y + i, _mm256_add_ps(weighted, _mm256_loadu_ps(bias + i)));
  }
  for (; i < n; ++i) y[i] = rounded_avx2(rounded_avx2(y[i] * scale) * scale_w[i]) + bias[i];
}

// The thread's rows of the norm of x with weight w and bias b, kMeanRows at a time: each row to `put(r, y)`
// from the scratch row y; `avx2` takes the rows' eight-lane form.
template <typename Put>
void norm_affine_thread(const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int ith, int nth, float* y,
                        bool in_place, bool avx2, Put put) {
  const int64_t n = x->ne[0];
  const int64_t rows = ggml_nrows(x);
  const int64_t per = (rows + nth - 1) / nth;
  const int64_t end = std::min(rows, per * (ith + 1));
  const auto* in = static_cast<const float*>(x->data);
  for (int64_t r0 = per * ith; r0 < end; r0 += kMeanRows) {
    const int count = static_cast<int>(std::min<int64_t>(kMeanRows, end - r0));
    const float* row[kMeanRows];
    for (int i = 0; i < count; ++i) row[i] = in + (r0 + i) * n;
    float mean[kMeanRows];
    row_means(row, count, n, mean);
    for (int i = 0; i < count; ++i) {
      float* out = in_place ? put(r0 + i) : y;
      (avx2 ? norm_affine_row_avx2 : norm_affine_row)(row[i], mean[i], out, n, static_cast<const float*>(w->data),
                                                      static_cast<const float*>(b->data));
      if (!in_place) put(r0 + i);
    }
  }
}

void norm_affine_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int ith,
                      int nth, void* user) {
  const int64_t n = x->ne[0];
  norm_affine_thread(x, w, b, ith, nth, nullptr, true, user != nullptr,
                     [&](int64_t r) { return static_cast<float*>(dst->data) + r * n; });
}

// The same rows rounded to F16 by ggml's own conversion, for a product whose weights are F16: the values its
// conversion of an F32 input would give it, without that pass, the F32 rows and the product's barrier.
void norm_affine_half_rows(ggml_tensor* dst, int ith, int nth, void* user) {
  const ggml_tensor* x = dst->src[0];
  const int64_t n = x->ne[0];
  std::vector<float> y(static_cast<size_t>(n));
  norm_affine_thread(x, dst->src[1], dst->src[2], ith, nth, y.data(), false, user != nullptr, [&](int64_t r) {
    ggml_cpu_fp32_to_fp16(y.data(), static_cast<ggml_fp16_t*>(dst->data) + r * n, n);
    return y.data();
  });
}
AVX512_HEADER_WARNINGS_ON
#endif

// The block's layer norm with its weight and bias; `fused` takes one kernel of our own where it runs, and
// `half` has that kernel round its rows to F16 for products with F16 weights.
ggml_tensor* block_norm(ggml_context* ctx, ggml_tensor* x, const ConformerLinear& norm, bool cpu, bool fused = false,
                        bool half = false) {
#ifdef TRANSCRIBE_X86_SIMD
  ggml_tensor* w = norm.w;
  ggml_tensor* b = norm.b;
  if (fused && cpu && ggml_kernel_path() != CpuKernelPath::None && w != nullptr && b != nullptr &&
      x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && w->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 &&
      ggml_is_contiguous(w) && ggml_is_contiguous(b) && ggml_nelements(w) == x->ne[0] &&
      ggml_nelements(b) == x->ne[0]) {
    if (!half) return ggml_map_custom3(ctx, x, w, b, norm_affine_rows, GGML_N_TASKS_MAX, avx2_word());
    ggml_tensor* args[] = {x, w, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F16, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 3, norm_affine_half_rows,
                          GGML_N_TASKS_MAX, avx2_word());
  }
#endif
  (void)fused, (void)half;
  return scale_bias(ctx, ggml_norm(ctx, x, kNormEps), norm.w, norm.b, cpu);
}

// The type of a weight as the block's products read it (see product_weight).
ggml_type product_type(const ggml_tensor* w, const ConformerLayerContext& c) {
  if (c.q8_widen != GGML_TYPE_COUNT && w->type == GGML_TYPE_Q8_0 && ggml_is_contiguous(w)) return c.q8_widen;
  return w->type;
}

// Whether the offline CPU graph hands the products of these weights their input in F16, rounded by ggml's
// own conversion in a kernel of ours: only F16 products read F16 input, and they round F32 input so.
bool half_inputs(const ConformerLayerContext& c, std::initializer_list<const ggml_tensor*> weights) {
  if (!c.own_products || !c.cpu_kernels || !(ggml_avx512_kernels() || ggml_avx2_kernels())) return false;
  for (const ggml_tensor* w : weights) {
    if (w == nullptr || product_type(w, c) != GGML_TYPE_F16) return false;
  }
  return true;
}

#ifdef TRANSCRIBE_X86_SIMD
AVX512_HEADER_WARNINGS_OFF
// silu(x + bias) rounded to F16 by ggml's conversion, rows of a multiple of 16: ggml's add, SiLU and the
// conversion of the product that reads it, in one pass.
__attribute__((target("avx512f,avx512dq,avx2,fma,f16c"))) void silu_half_rows(ggml_tensor* dst, int ith, int nth,
                                                                              void*) {
  const ggml_tensor* x = dst->src[0];
  const float* bias = dst->src[1] != nullptr ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const int64_t n = x->ne[0];
  const int64_t rows = ggml_nrows(x);
  const int64_t per = (rows + nth - 1) / nth;
  std::vector<float> y(static_cast<size_t>(n));
  for (int64_t r = per * ith; r < std::min(rows, per * (ith + 1)); ++r) {
    const float* in = static_cast<const float*>(x->data) + r * n;
    for (int64_t i = 0; i < n; i += 16) {
      __m512 v = _mm512_loadu_ps(in + i);
      if (bias != nullptr) v = _mm512_add_round_ps(v, _mm512_loadu_ps(bias + i), _MM_FROUND_CUR_DIRECTION);
      _mm512_storeu_ps(y.data() + i, ggml_silu16(v));
    }
    ggml_cpu_fp32_to_fp16(y.data(), static_cast<ggml_fp16_t*>(dst->data) + r * n, n);
  }
}
AVX512_HEADER_WARNINGS_ON

__attribute__((target("avx2,fma,f16c"))) void silu_half_rows_avx2(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const float* bias = dst->src[1] != nullptr ? static_cast<const float*>(dst->src[1]->data) : nullptr;
  const int64_t n = x->ne[0];
  const int64_t rows = ggml_nrows(x);
  const int64_t per = (rows + nth - 1) / nth;
  std::vector<float> y(static_cast<size_t>(n));
  for (int64_t r = per * ith; r < std::min(rows, per * (ith + 1)); ++r) {
    const float* in = static_cast<const float*>(x->data) + r * n;
    for (int64_t i = 0; i < n; i += 8) {
      __m256 v = _mm256_loadu_ps(in + i);
      if (bias != nullptr) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + i));
      _mm256_storeu_ps(y.data() + i, ggml_silu8(v));
    }
    ggml_cpu_fp32_to_fp16(y.data(), static_cast<ggml_fp16_t*>(dst->data) + r * n, n);
  }
}
#endif

// silu(x + bias) (bias [n] or NULL) for a product with F16 weights, in F16; NULL where the kernel does not run.
ggml_tensor* cpu_silu_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
#ifdef TRANSCRIBE_X86_SIMD
  const bool avx2 = ggml_avx2_kernels();
  if (!(avx2 || ggml_avx512_kernels()) || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] % 16 != 0)
    return nullptr;
  if (bias != nullptr && (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != x->ne[0]))
    return nullptr;
  ggml_tensor* args[] = {x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F16, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 2 : 1,
                        avx2 ? silu_half_rows_avx2 : silu_half_rows, GGML_N_TASKS_MAX, nullptr);
#else
  (void)ctx, (void)x, (void)bias;
  return nullptr;
#endif
}

ggml_tensor* block_feed_forward(ggml_context* ctx, ggml_tensor* x, const ConformerLinear& norm,
                                const ConformerLinear& up, const ConformerLinear& down,
                                const ConformerLayerContext& c) {
  const bool cpu = c.cpu_kernels;
  if (!cpu) {
    return feed_forward_half_step(ctx, x, norm.w, norm.b, product_weight(ctx, up.w, c), up.b,
                                  product_weight(ctx, down.w, c), down.b);
  }
  ggml_tensor* in = block_norm(ctx, x, norm, cpu, c.own_products, half_inputs(c, {up.w}));
  ggml_tensor* h =
      half_inputs(c, {down.w}) ? cpu_silu_half(ctx, weight_product(ctx, up.w, in, nullptr, c), up.b) : nullptr;
  if (h == nullptr) h = ggml_silu(ctx, block_linear(ctx, in, up, c));
  return ggml_map_custom2(ctx, x, block_linear(ctx, h, down, c), half_residual_rows, GGML_N_TASKS_MAX, nullptr);
}

ggml_type kv_cast_resolve(const ConformerLayerContext& c, const ConformerLayerWeights& w) {
  if (c.kv_cast_type == kKvCastF16) return GGML_TYPE_F16;
  if (c.kv_cast_type == kKvCastAuto) {
    return (w.attn_linear_k.w != nullptr && w.attn_linear_k.w->type != GGML_TYPE_F32) ? GGML_TYPE_F16 : GGML_TYPE_COUNT;
  }
  return GGML_TYPE_COUNT;  // no cast
}

// Softmax attention over [dh, Tk, H, N] keys and values for [dh, Tq, H, N] queries with additive scores
// `bd` ([Tk, Tq, H, N], may be a view). Returns [dh, Tq, H, N].
ggml_tensor* attend_plain(ggml_context* ctx, ggml_tensor* q_u, ggml_tensor* k, ggml_tensor* v_t, ggml_tensor* bd,
                          float scale) {
  ggml_tensor* ac = ggml_mul_mat(ctx, k, q_u);
  ggml_tensor* scores = ggml_add(ctx, ac, bd);
  ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
  return ggml_mul_mat(ctx, v_t, probs);
}

// Flash attention over one sequence for the CPU backend on processors with AVX-512, with the arithmetic of
// ggml's tiled flash-attention kernel, so the values are the same bit for bit. That kernel converts and
// transposes each key tile one value at a time, and widens each value tile again, for every tile of
// queries, and takes each row's maximum and mask one value at a time. Here the keys and values are laid out
// once per graph (rounded to F16 first where the route casts them), and rows are handled sixteen lanes at
// a time. What stays as ggml computes it, row by row: a tile of 64 keys at a time; each score a chain of
// fused products over the head's width from zero, scaled, plus the mask; the running maximum and sum (the
// sum of each tile's exponentials in double precision, sixteen at a time); the output rescaled when the
// maximum grows, then a chain of fused products over the tile's keys; finally divided by the sum.
constexpr int64_t kFlashTile = 64;
constexpr int64_t kFlashMaxHeadWidth = 256;

#ifdef TRANSCRIBE_X86_SIMD
AVX512_HEADER_WARNINGS_OFF
__attribute__((target("avx512f,avx512dq,avx2,fma,f16c"), always_inline)) inline __m512 f16_rounded(__m512 x,
                                                                                                   bool half) {
  return half ? _mm512_cvtph_ps(_mm512_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT)) : x;
}

// dst [Tp, dh, 2, H]: per head the keys transposed ([dh][Tp], keys innermost) and the values ([Tp][dh]),
// Tp the keys rounded up to whole tiles with zeros after them, from src[0] keys and src[1] values [d, T]
// (F32); the user word set rounds each value to F16 first.
__attribute__((target("avx512f,avx512dq,avx2,fma,f16c"))) void flash_layout_rows(ggml_tensor* dst, int ith, int nth,
                                                                                 void* user) {
  const bool half = user != nullptr;
  const ggml_tensor* k = dst->src[0];
  const ggml_tensor* v = dst->src[1];
  const int64_t tp = dst->ne[0], dh = dst->ne[1], heads = dst->ne[3], t = k->ne[1], d = k->ne[0];
  const int64_t k_blocks = dh / 16, v_blocks = tp / 16, per_head = k_blocks + v_blocks;
  const int64_t items = heads * per_head, per = (items + nth - 1) / nth;
  auto* out = static_cast<float*>(dst->data);
  const auto* kv = static_cast<const float*>(k->data);
  const auto* vv = static_cast<const float*>(v->data);
  alignas(64) float tile[16][16];
  for (int64_t item = per * ith; item < std::min(items, per * (ith + 1)); ++item) {
    const int64_t h = item / per_head, part = item % per_head;
    if (part < k_blocks) {
      const int64_t e0 = part * 16;
      float* kt = out + (h * 2) * dh * tp;
      for (int64_t j0 = 0; j0 < tp; j0 += 16) {
        for (int64_t a = 0; a < 16; ++a) {
          const int64_t j = j0 + a;
          _mm512_store_ps(tile[a],
                          j < t ? f16_rounded(_mm512_loadu_ps(kv + j * d + h * dh + e0), half) : _mm512_setzero_ps());
        }
        const __m512i column =
            _mm512_setr_epi32(0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 208, 224, 240);
        for (int64_t b = 0; b < 16; ++b)
          _mm512_storeu_ps(kt + (e0 + b) * tp + j0, _mm512_i32gather_ps(column, &tile[0][b], 4));
      }
    } else {
      const int64_t j0 = (part - k_blocks) * 16;
      float* vt = out + (h * 2 + 1) * dh * tp;
      for (int64_t j = j0; j < j0 + 16; ++j) {
        for (int64_t e = 0; e < dh; e += 16)
          _mm512_storeu_ps(vt + j * dh + e,
                           j < t ? f16_rounded(_mm512_loadu_ps(vv + j * d + h * dh + e), half) : _mm512_setzero_ps());
      }
    }
  }
}

// What both forms of flash_rows below read: dst [d, T_q] (F32 or F16) from src[0] the queries [d, T_q] before
// their position bias, src[1] the bias [dh, H], src[2] the layout above and src[3] the F16 mask [T_kv, T_q, H];
// the scale's bits in the user word. Threads take runs of (head, tile of queries): items first .. last - 1.
struct FlashRowsJob {
  const float* q;
  const float* u;
  const float* layout;
  const ggml_tensor* mask;
  float scale;
  int64_t d, t_q, tp, dh, t_kv, tiles, first, last;
  // An F16 output (for a product with F16 weights) takes ggml's own rounding of the F32 rows.
  bool half;
};

FlashRowsJob flash_rows_job(const ggml_tensor* dst, int ith, int nth, void* user) {
  const ggml_tensor* q = dst->src[0];
  const ggml_tensor* kv = dst->src[2];
  const ggml_tensor* mask = dst->src[3];
  FlashRowsJob j{};
  j.q = static_cast<const float*>(q->data);
  j.u = static_cast<const float*>(dst->src[1]->data);
  j.layout = static_cast<const float*>(kv->data);
  j.mask = mask;
  j.scale = word_float(user);
  j.d = q->ne[0], j.t_q = q->ne[1], j.tp = kv->ne[0], j.dh = kv->ne[1], j.t_kv = mask->ne[0];
  j.tiles = (j.t_q + kFlashTile - 1) / kFlashTile;
  const int64_t items = kv->ne[3] * j.tiles, per = (items + nth - 1) / nth;
  j.first = per * ith, j.last = std::min(items, per * (ith + 1));
  j.half = dst->type == GGML_TYPE_F16;
  return j;
}

// The tiles' scratch (about 150 KB) on the heap, not the stack: the pool's first thread is the caller's,
// whose stack may be small. Kept per thread, since a block this size is mapped afresh (and its pages
// faulted in) on every allocation.
struct FlashScratch {
  float (*qs)[kFlashMaxHeadWidth];   // the tile's queries with their bias
  float (*acc)[kFlashMaxHeadWidth];  // their running output
  float (*kq)[kFlashTile];           // their scores with one tile of keys, then the exponentials
};

FlashScratch flash_scratch() {
  thread_local std::vector<float> scratch;
  scratch.resize(static_cast<size_t>(kFlashTile * (2 * kFlashMaxHeadWidth + kFlashTile) + 16));
  auto* base = reinterpret_cast<float*>((reinterpret_cast<uintptr_t>(scratch.data()) + 63) & ~uintptr_t{63});
  using HeadRows = float[kFlashMaxHeadWidth];
  using TileRow = float[kFlashTile];
  return {reinterpret_cast<HeadRows*>(base), reinterpret_cast<HeadRows*>(base + kFlashTile * kFlashMaxHeadWidth),
          reinterpret_cast<TileRow*>(base + 2 * kFlashTile * kFlashMaxHeadWidth)};
}

// Query i's mask for head h's n keys from ic on, padded with zeros to a whole tile in `part` when n is short.
const uint16_t* flash_mask_row(const ggml_tensor* mask, int64_t i, int64_t h, int64_t ic, int64_t n,
                               uint16_t (&part)[kFlashTile]) {
  const auto* row =
      reinterpret_cast<const uint16_t*>(static_cast<const char*>(mask->data) + i * mask->nb[1] + h * mask->nb[2]) + ic;
  if (n == kFlashTile) return row;
  std::memset(part, 0, sizeof part);
  std::memcpy(part, row, static_cast<size_t>(n) * sizeof(uint16_t));
  return part;
}

// acc[a][b] += a_rows[a * lda + e] * b_rows[e * ldb + 16 b .. 16 b + 15] for e in order, each a fused product
// (ggml's tiled product's inner loop for four rows by 64 columns).
__attribute__((target("avx512f,avx512dq,avx2,fma,f16c"), always_inline)) inline void fma_rows_4x4(
    __m512 (&acc)[4][4], const float* b_rows, int64_t ldb, const float* a_rows, int64_t lda, int64_t count) {
  for (int64_t e = 0; e < count; ++e) {
    __m512 bv[4];
#pragma GCC unroll 4
    for (int b = 0; b < 4; ++b) bv[b] = _mm512_loadu_ps(b_rows + e * ldb + 16 * b);
#pragma GCC unroll 4
    for (int a = 0; a < 4; ++a) {
      const __m512 av = _mm512_set1_ps(a_rows[a * lda + e]);
#pragma GCC unroll 4
      for (int b = 0; b < 4; ++b) acc[a][b] = _mm512_fmadd_ps(bv[b], av, acc[a][b]);
    }
  }
}

// Flash attention of the queries: see FlashRowsJob.
__attribute__((target("avx512f,avx512dq,avx2,fma,f16c"))) void flash_rows(ggml_tensor* dst, int ith, int nth,
                                                                          void* user) {
  const FlashRowsJob job = flash_rows_job(dst, ith, nth, user);
  const int64_t d = job.d, t_q = job.t_q, tp = job.tp, dh = job.dh, t_kv = job.t_kv, tiles = job.tiles;
  const bool half = job.half;
  auto* out = static_cast<float*>(dst->data);
  const auto [qs, acc, kq] = flash_scratch();
  float m[kFlashTile], sums[kFlashTile];
  const __m512 vscale = _mm512_set1_ps(job.scale);
  const __m512 neg_inf = _mm512_set1_ps(-INFINITY);
  for (int64_t item = job.first; item < job.last; ++item) {
    const int64_t h = item / tiles, i0 = item % tiles * kFlashTile;
    const int64_t rows = std::min(kFlashTile, t_q - i0), rows4 = (rows + 3) / 4 * 4;
    const float* kt = job.layout + (h * 2) * dh * tp;
    const float* vt = kt + dh * tp;
    for (int64_t r = 0; r < rows4; ++r) {
      for (int64_t e = 0; e < dh; e += 16) {
        _mm512_store_ps(qs[r] + e, r < rows ? _mm512_add_ps(_mm512_loadu_ps(job.q + (i0 + r) * d + h * dh + e),
                                                            _mm512_loadu_ps(job.u + h * dh + e))
                                            : _mm512_setzero_ps());
        _mm512_store_ps(acc[r] + e, _mm512_setzero_ps());
      }
      m[r] = -INFINITY;
      sums[r] = 0.0f;
    }
    for (int64_t ic = 0; ic < t_kv; ic += kFlashTile) {
      const int64_t n = std::min(kFlashTile, t_kv - ic);
      // Scores of four queries with the tile's 64 keys at a time.
      for (int64_t r0 = 0; r0 < rows4; r0 += 4) {
        __m512 s[4][4];
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
#pragma GCC unroll 4
          for (int b = 0; b < 4; ++b) s[a][b] = _mm512_setzero_ps();
        }
        fma_rows_4x4(s, kt + ic, tp, qs[r0], kFlashMaxHeadWidth, dh);
#pragma GCC unroll 4
        for (int a = 0; a < 4; ++a) {
#pragma GCC unroll 4
          for (int b = 0; b < 4; ++b) _mm512_store_ps(kq[r0 + a] + 16 * b, s[a][b]);
        }
      }
      // Each row's scale, mask, running maximum and sum, and its exponentials.
      for (int64_t r = 0; r < rows4; ++r) {
        float* row = kq[r];
        if (r >= rows) {
          std::memset(row, 0, sizeof kq[r]);
          continue;
        }
        alignas(32) uint16_t part[kFlashTile];
        const uint16_t* mrow = flash_mask_row(job.mask, i0 + r, h, ic, n, part);
        __m512 x[4];
        __m512 top = neg_inf;
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) {
          const int64_t live = std::clamp<int64_t>(n - 16 * b, 0, 16);
          const auto lanes = static_cast<__mmask16>(live >= 16 ? 0xFFFFu : (1u << live) - 1u);
          const __m512 scaled = _mm512_mul_round_ps(_mm512_load_ps(row + 16 * b), vscale, _MM_FROUND_CUR_DIRECTION);
          const __m512 masked = _mm512_add_round_ps(
              scaled, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(mrow + 16 * b))),
              _MM_FROUND_CUR_DIRECTION);
          x[b] = _mm512_mask_blend_ps(lanes, neg_inf, masked);
          top = _mm512_max_ps(top, x[b]);
        }
        const float tile_max = _mm512_reduce_max_ps(top);
        if (tile_max == -INFINITY) {
          std::memset(row, 0, sizeof kq[r]);
          continue;
        }
        const float m_old = m[r];
        const float m_new = std::fmax(m_old, tile_max);
        if (m_new > m_old) {
          const float ms = std::exp(m_old - m_new);
          for (int64_t e = 0; e < dh; e += 16)
            _mm512_store_ps(acc[r] + e, _mm512_mul_round_ps(_mm512_load_ps(acc[r] + e), _mm512_set1_ps(ms),
                                                            _MM_FROUND_CUR_DIRECTION));
          sums[r] *= ms;
        }
        m[r] = m_new;
        double total = 0.0;
#pragma GCC unroll 4
        for (int b = 0; b < 4; ++b) {
          const __m512 p = ggml_exp16(_mm512_sub_ps(x[b], _mm512_set1_ps(m_new)));
          _mm512_store_ps(row + 16 * b, p);
          total += static_cast<double>(_mm512_reduce_add_ps(p));
        }
        sums[r] += total;
      }
      // The output of four queries, 64 of its width at a time, over the tile's keys.
      for (int64_t r0 = 0; r0 < rows4; r0 += 4) {
        for (int64_t e0 = 0; e0 < dh; e0 += 64) {
          const int64_t nv = std::min<int64_t>(4, (dh - e0) / 16);
          __m512 o[4][4];
          for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < nv; ++b) o[a][b] = _mm512_load_ps(acc[r0 + a] + e0 + 16 * b);
          }
          if (nv == 4) {
            fma_rows_4x4(o, vt + ic * dh + e0, dh, kq[r0], kFlashTile, kFlashTile);
          } else {
            for (int64_t j = 0; j < kFlashTile; ++j) {
              const float* vrow = vt + (ic + j) * dh + e0;
              for (int a = 0; a < 4; ++a) {
                const __m512 pa = _mm512_set1_ps(kq[r0 + a][j]);
                for (int b = 0; b < nv; ++b) o[a][b] = _mm512_fmadd_ps(_mm512_loadu_ps(vrow + 16 * b), pa, o[a][b]);
              }
            }
          }
          for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < nv; ++b) _mm512_store_ps(acc[r0 + a] + e0 + 16 * b, o[a][b]);
          }
        }
      }
    }
    for (int64_t r = 0; r < rows; ++r) {
      const float inv = sums[r] == 0.0f ? 0.0f : 1.0f / sums[r];
      float* row = half ? acc[r] : out + (i0 + r) * d + h * dh;
      for (int64_t e = 0; e < dh; e += 16) {
        _mm512_storeu_ps(
            row + e, _mm512_mul_round_ps(_mm512_load_ps(acc[r] + e), _mm512_set1_ps(inv), _MM_FROUND_CUR_DIRECTION));
      }
      if (half) ggml_cpu_fp32_to_fp16(row, static_cast<ggml_fp16_t*>(dst->data) + (i0 + r) * d + h * dh, dh);
    }
  }
}
AVX512_HEADER_WARNINGS_ON

// The same two kernels for ggml built for AVX2, eight lanes at a time. ggml's tiled kernel there sums as it
// does on AVX-512 (each score and each output value a chain of fused products in order, the products'
// blocking changes no value), rounds the scale's product before the mask is added, and sums each tile's
// exponentials eight at a time (halves, then pairs) in double precision, so these give its values bit for
// bit as well.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 f16_rounded_avx2(__m256 x, bool half) {
  return half ? _mm256_cvtph_ps(_mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT)) : x;
}

// The layout above with eight-value blocks (dh a multiple of eight), but the keys transposed tile by tile
// ([Tp / 64][dh][64]): a tile's keys are then one contiguous block that stays in the first-level cache while
// every query of a tile reads it, where rows a whole sequence apart fall into a few of its sets.
__attribute__((target("avx2,fma,f16c"))) void flash_layout_rows_avx2(ggml_tensor* dst, int ith, int nth, void* user) {
  const bool half = user != nullptr;
  const ggml_tensor* k = dst->src[0];
  const ggml_tensor* v = dst->src[1];
  const int64_t tp = dst->ne[0], dh = dst->ne[1], heads = dst->ne[3], t = k->ne[1], d = k->ne[0];
  const int64_t k_blocks = dh / 8, v_blocks = tp / 8, per_head = k_blocks + v_blocks;
  const int64_t items = heads * per_head, per = (items + nth - 1) / nth;
  auto* out = static_cast<float*>(dst->data);
  const auto* kv = static_cast<const float*>(k->data);
  const auto* vv = static_cast<const float*>(v->data);
  alignas(32) float tile[8][8];
  const __m256i column = _mm256_setr_epi32(0, 8, 16, 24, 32, 40, 48, 56);
  for (int64_t item = per * ith; item < std::min(items, per * (ith + 1)); ++item) {
    const int64_t h = item / per_head, part = item % per_head;
    if (part < k_blocks) {
      const int64_t e0 = part * 8;
      float* kt = out + (h * 2) * dh * tp;
      for (int64_t j0 = 0; j0 < tp; j0 += 8) {
        for (int64_t a = 0; a < 8; ++a) {
          const int64_t j = j0 + a;
          _mm256_store_ps(
              tile[a], j < t ? f16_rounded_avx2(_mm256_loadu_ps(kv + j * d + h * dh + e0), half) : _mm256_setzero_ps());
        }
        float* block = kt + j0 / kFlashTile * dh * kFlashTile + j0 % kFlashTile;
        for (int64_t b = 0; b < 8; ++b)
          _mm256_storeu_ps(block + (e0 + b) * kFlashTile, _mm256_i32gather_ps(&tile[0][b], column, 4));
      }
    } else {
      const int64_t j0 = (part - k_blocks) * 8;
      float* vt = out + (h * 2 + 1) * dh * tp;
      for (int64_t j = j0; j < j0 + 8; ++j) {
        for (int64_t e = 0; e < dh; e += 8)
          _mm256_storeu_ps(vt + j * dh + e, j < t ? f16_rounded_avx2(_mm256_loadu_ps(vv + j * d + h * dh + e), half)
                                                  : _mm256_setzero_ps());
      }
    }
  }
}

// acc[a][b] += a_rows[a * lda + e] * b_rows[e * ldb + 8 b .. 8 b + 7] for e in order, each a fused product:
// four rows by up to three registers, twelve chains beside the loads on AVX2's sixteen registers.
template <int Cols>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void fma_rows_avx2(float* c_rows, int64_t ldc,
                                                                                  const float* b_rows, int64_t ldb,
                                                                                  const float* a_rows, int64_t lda,
                                                                                  int64_t count) {
  __m256 acc[4][Cols];
#pragma GCC unroll 4
  for (int a = 0; a < 4; ++a) {
#pragma GCC unroll 3
    for (int b = 0; b < Cols; ++b) acc[a][b] = _mm256_load_ps(c_rows + a * ldc + 8 * b);
  }
  for (int64_t e = 0; e < count; ++e) {
    __m256 bv[Cols];
#pragma GCC unroll 3
    for (int b = 0; b < Cols; ++b) bv[b] = _mm256_loadu_ps(b_rows + e * ldb + 8 * b);
#pragma GCC unroll 4
    for (int a = 0; a < 4; ++a) {
      const __m256 av = _mm256_broadcast_ss(a_rows + a * lda + e);
#pragma GCC unroll 3
      for (int b = 0; b < Cols; ++b) acc[a][b] = _mm256_fmadd_ps(bv[b], av, acc[a][b]);
    }
  }
#pragma GCC unroll 4
  for (int a = 0; a < 4; ++a) {
#pragma GCC unroll 3
    for (int b = 0; b < Cols; ++b) _mm256_store_ps(c_rows + a * ldc + 8 * b, acc[a][b]);
  }
}

// The same over `vectors` registers of each row (c_rows 32-byte aligned), three at a time; four left take
// two and two, so that no block but a lone register has fewer than eight chains to hide the products' latency.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void fma_row_blocks_avx2(
    float* c_rows, int64_t ldc, int64_t vectors, const float* b_rows, int64_t ldb, const float* a_rows, int64_t lda,
    int64_t count) {
  int64_t v = 0;
  for (; vectors - v == 3 || vectors - v > 4; v += 3)
    fma_rows_avx2<3>(c_rows + 8 * v, ldc, b_rows + 8 * v, ldb, a_rows, lda, count);
  for (; vectors - v >= 2; v += 2) fma_rows_avx2<2>(c_rows + 8 * v, ldc, b_rows + 8 * v, ldb, a_rows, lda, count);
  if (v < vectors) fma_rows_avx2<1>(c_rows + 8 * v, ldc, b_rows + 8 * v, ldb, a_rows, lda, count);
}

__attribute__((target("avx2,fma,f16c"), always_inline)) inline float hmax_avx2(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// flash_rows with eight lanes (the same job and layout).
__attribute__((target("avx2,fma,f16c"))) void flash_rows_avx2(ggml_tensor* dst, int ith, int nth, void* user) {
  const FlashRowsJob job = flash_rows_job(dst, ith, nth, user);
  const int64_t d = job.d, t_q = job.t_q, tp = job.tp, dh = job.dh, t_kv = job.t_kv, tiles = job.tiles;
  const bool half = job.half;
  auto* out = static_cast<float*>(dst->data);
  const auto [qs, acc, kq] = flash_scratch();
  float m[kFlashTile], sums[kFlashTile];
  const __m256 vscale = _mm256_set1_ps(job.scale);
  const __m256 neg_inf = _mm256_set1_ps(-INFINITY);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int64_t item = job.first; item < job.last; ++item) {
    const int64_t h = item / tiles, i0 = item % tiles * kFlashTile;
    const int64_t rows = std::min(kFlashTile, t_q - i0), rows4 = (rows + 3) / 4 * 4;
    const float* kt = job.layout + (h * 2) * dh * tp;
    const float* vt = kt + dh * tp;
    for (int64_t r = 0; r < rows4; ++r) {
      for (int64_t e = 0; e < dh; e += 8) {
        _mm256_store_ps(qs[r] + e, r < rows ? _mm256_add_ps(_mm256_loadu_ps(job.q + (i0 + r) * d + h * dh + e),
                                                            _mm256_loadu_ps(job.u + h * dh + e))
                                            : _mm256_setzero_ps());
        _mm256_store_ps(acc[r] + e, _mm256_setzero_ps());
      }
      m[r] = -INFINITY;
      sums[r] = 0.0f;
    }
    for (int64_t ic = 0; ic < t_kv; ic += kFlashTile) {
      const int64_t n = std::min(kFlashTile, t_kv - ic);
      // Scores of four queries with the tile's 64 keys, from zero.
      for (int64_t r0 = 0; r0 < rows4; r0 += 4) {
        std::memset(kq[r0], 0, 4 * sizeof kq[r0]);
        fma_row_blocks_avx2(kq[r0], kFlashTile, kFlashTile / 8, kt + ic * dh, kFlashTile, qs[r0], kFlashMaxHeadWidth,
                            dh);
      }
      // Each row's scale, mask, running maximum and sum, and its exponentials.
      for (int64_t r = 0; r < rows4; ++r) {
        float* row = kq[r];
        if (r >= rows) {
          std::memset(row, 0, sizeof kq[r]);
          continue;
        }
        alignas(32) uint16_t part[kFlashTile];
        const uint16_t* mrow = flash_mask_row(job.mask, i0 + r, h, ic, n, part);
        __m256 x[8];
        __m256 top = neg_inf;
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
          const __m256 live =
              _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - 8 * b)), lane));
          const __m256 scaled = rounded_avx2(_mm256_mul_ps(_mm256_load_ps(row + 8 * b), vscale));
          const __m256 masked =
              _mm256_add_ps(scaled, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mrow + 8 * b))));
          x[b] = _mm256_blendv_ps(neg_inf, masked, live);
          top = _mm256_max_ps(top, x[b]);
        }
        const float tile_max = hmax_avx2(top);
        if (tile_max == -INFINITY) {
          std::memset(row, 0, sizeof kq[r]);
          continue;
        }
        const float m_old = m[r];
        const float m_new = std::fmax(m_old, tile_max);
        if (m_new > m_old) {
          const float ms = std::exp(m_old - m_new);
          for (int64_t e = 0; e < dh; e += 8)
            _mm256_store_ps(acc[r] + e, _mm256_mul_ps(_mm256_load_ps(acc[r] + e), _mm256_set1_ps(ms)));
          sums[r] *= ms;
        }
        m[r] = m_new;
        double total = 0.0;
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
          const __m256 p = ggml_exp8(_mm256_sub_ps(x[b], _mm256_set1_ps(m_new)));
          _mm256_store_ps(row + 8 * b, p);
          total += static_cast<double>(hsum_avx2(p));
        }
        sums[r] += total;
      }
      // The output of four queries over the tile's keys, in place.
      for (int64_t r0 = 0; r0 < rows4; r0 += 4)
        fma_row_blocks_avx2(acc[r0], kFlashMaxHeadWidth, dh / 8, vt + ic * dh, dh, kq[r0], kFlashTile, kFlashTile);
    }
    for (int64_t r = 0; r < rows; ++r) {
      const float inv = sums[r] == 0.0f ? 0.0f : 1.0f / sums[r];
      float* row = half ? acc[r] : out + (i0 + r) * d + h * dh;
      for (int64_t e = 0; e < dh; e += 8)
        _mm256_storeu_ps(row + e, _mm256_mul_ps(_mm256_load_ps(acc[r] + e), _mm256_set1_ps(inv)));
      if (half) ggml_cpu_fp32_to_fp16(row, static_cast<ggml_fp16_t*>(dst->data) + (i0 + r) * d + h * dh, dh);
    }
  }
}
#endif

// Flash attention over one sequence by the kernels above, in two parts so that passes over the queries share
// one layout of the keys and values. cpu_flash_layout takes the keys k and values v [d, T_kv] (F32, contiguous)
// of `heads` heads, rounded to F16 when `cast` is F16; cpu_flash_rows takes the queries q [d, T_q] (before the
// position bias `bias_u` [dh, H] is added), that layout and the F16 mask [T_kv, T_q, H] and returns [d, T_q]
// (in F16 with `half`). Either is NULL where the kernels do not run or ggml would take another of its kernels
// (fewer than 64 queries).
ggml_tensor* cpu_flash_layout(ggml_context* ctx, ggml_tensor* k, ggml_tensor* v, int64_t heads, ggml_type cast) {
#ifdef TRANSCRIBE_X86_SIMD
  const bool wide = ggml_avx512_kernels();
  if (!(wide || ggml_avx2_kernels()) || k == nullptr || v == nullptr || heads < 1) return nullptr;
  if (cast != GGML_TYPE_F16 && cast != GGML_TYPE_COUNT) return nullptr;
  const int64_t d = k->ne[0], t_kv = k->ne[1];
  if (d % heads != 0) return nullptr;
  const int64_t dh = d / heads;
  for (const ggml_tensor* t : {k, v}) {
    if (t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t) || t->ne[2] != 1 || t->ne[3] != 1) return nullptr;
  }
  if (dh % (wide ? 16 : 8) != 0 || dh > kFlashMaxHeadWidth || v->ne[0] != d || v->ne[1] != t_kv) return nullptr;
  const int64_t tp = (t_kv + kFlashTile - 1) / kFlashTile * kFlashTile;
  ggml_tensor* layout_args[] = {k, v};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, tp, dh, 2, heads, layout_args, 2,
                        wide ? flash_layout_rows : flash_layout_rows_avx2, GGML_N_TASKS_MAX,
                        cast == GGML_TYPE_F16 ? reinterpret_cast<void*>(uintptr_t{1}) : nullptr);
#else
  (void)ctx, (void)k, (void)v, (void)heads, (void)cast;
  return nullptr;
#endif
}

ggml_tensor* cpu_flash_rows(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias_u, ggml_tensor* layout,
                            ggml_tensor* mask, float scale, bool half) {
#ifdef TRANSCRIBE_X86_SIMD
  if (q == nullptr || bias_u == nullptr || layout == nullptr || mask == nullptr) return nullptr;
  const int64_t d = q->ne[0], t_q = q->ne[1], dh = layout->ne[1], heads = layout->ne[3];
  const int64_t t_kv = layout->src[0]->ne[1];
  for (const ggml_tensor* t : {q, bias_u}) {
    if (t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t) || t->ne[2] != 1 || t->ne[3] != 1) return nullptr;
  }
  if (d != dh * heads || t_q < kFlashTile || bias_u->ne[0] != dh || bias_u->ne[1] != heads ||
      mask->type != GGML_TYPE_F16 || mask->ne[0] != t_kv || mask->ne[1] < t_q || mask->ne[2] != heads ||
      mask->ne[3] != 1 || mask->nb[0] != sizeof(ggml_fp16_t)) {
    return nullptr;
  }
  ggml_tensor* args[] = {q, bias_u, layout, mask};
  return ggml_custom_4d(ctx, half ? GGML_TYPE_F16 : GGML_TYPE_F32, d, t_q, 1, 1, args, 4,
                        ggml_avx512_kernels() ? flash_rows : flash_rows_avx2, GGML_N_TASKS_MAX, float_word(scale));
#else
  (void)ctx, (void)q, (void)bias_u, (void)layout, (void)mask, (void)scale, (void)half;
  return nullptr;
#endif
}

// Flash attention with the (already scaled) F16 mask. Returns [dh, H, Tq, N].
// Keys or values as flash attention reads them: cast to `cast` (GGML_TYPE_COUNT: as they are).
ggml_tensor* flash_kv(ggml_context* ctx, ggml_tensor* t, ggml_type cast) {
  return cast != GGML_TYPE_COUNT && t->type != cast ? ggml_cast(ctx, t, cast) : t;
}

ggml_tensor* attend_flash(ggml_context* ctx, ggml_tensor* q_u, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                          float scale, ggml_type cast) {
  k = flash_kv(ctx, k, cast);
  v = flash_kv(ctx, v, cast);
  ggml_tensor* out = ggml_flash_attn_ext(ctx, q_u, k, v, mask, scale, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
  return out;
}

// `parts` joined along `dim` by a balanced tree of concatenations, so each value is copied about log2(parts)
// times rather than once per later part.
ggml_tensor* concat_balanced(ggml_context* ctx, std::vector<ggml_tensor*> parts, int dim) {
  while (parts.size() > 1) {
    std::vector<ggml_tensor*> next;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) next.push_back(ggml_concat(ctx, parts[i], parts[i + 1], dim));
    if (parts.size() % 2 == 1) next.push_back(parts.back());
    parts.swap(next);
  }
  return parts.empty() ? nullptr : parts[0];
}

// Scores scaled and cast for the flash mask (contiguous F16).
ggml_tensor* flash_mask(ggml_context* ctx, ggml_tensor* bd, float scale) {
  if (!ggml_is_contiguous(bd)) bd = ggml_cont(ctx, bd);
  return ggml_cast(ctx, ggml_scale(ctx, bd, scale), GGML_TYPE_F16);
}

ggml_tensor* add_extras(ggml_context* ctx, ggml_tensor* bd, const ConformerLayerContext& c) {
  ggml_tensor* out = bd;
  if (c.att_style == 1 && c.att_mask != nullptr) out = ggml_add(ctx, ggml_cont(ctx, out), c.att_mask);
  if (c.att_score_bias != nullptr) out = ggml_add(ctx, ggml_cont(ctx, out), c.att_score_bias);
  return out;
}

ggml_tensor* chunked_attention(ggml_context* ctx, ggml_tensor* q_u4, ggml_tensor* q_v4, ggml_tensor* k, ggml_tensor* v,
                               ggml_tensor* p, int64_t n_pos, const ConformerLayerContext& c,
                               const ConformerLayerWeights& w, float scale) {
  // q_u4, q_v4: [dh, H, T, B]; k, v: [d, T, B]; p: [dh, L_p padded, H, 1] holding n_pos positions.
  const int64_t dh = q_u4->ne[0], heads = q_u4->ne[1], t = q_u4->ne[2], b = q_u4->ne[3];
  const int64_t d = dh * heads;
  const int64_t chunk = c.chunk_size;
  const int64_t width = c.window_width;
  const int64_t lpad = c.window_left_pad;
  const int64_t pad = chunk - 1 - (t + chunk - 1) % chunk;
  const int64_t n_chunks = (t + chunk - 1) / chunk;
  const ggml_tensor* m = c.att_mask;
  if (width < 1 || n_chunks < 1 || lpad < 0 || chunk + width != n_pos + 1 || m == nullptr || m->ne[0] != width ||
      m->ne[1] != chunk || m->ne[3] != n_chunks * b) {
    std::fprintf(stderr,
                 "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld N=%lld "
                 "pos=%lld)\n",
                 static_cast<long long>(t), static_cast<long long>(b), static_cast<long long>(chunk),
                 static_cast<long long>(width), static_cast<long long>(n_chunks), static_cast<long long>(n_pos));
    return nullptr;
  }
  const int64_t nb = n_chunks * b;
  auto group = [&](ggml_tensor* q4) {
    ggml_tensor* padded = pad > 0 ? ggml_pad(ctx, q4, 0, 0, static_cast<int>(pad), 0) : q4;
    return ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, padded), dh, heads, chunk, nb), 0, 2, 1, 3);
  };
  ggml_tensor* q_u = group(q_u4);                  // [dh, C, H, P*B]
  ggml_tensor* q_v = ggml_cont(ctx, group(q_v4));  // the position product's right operand, contiguous for its tiles
  const ggml_type cast = kv_cast_resolve(c, w);
  const ggml_type win_type = (c.flash_attn && cast == GGML_TYPE_F16) ? GGML_TYPE_F16 : GGML_TYPE_F32;
  ggml_tensor* kernel_shape = ggml_new_tensor_2d(ctx, win_type, width, d);
  // Time-major frames [N, d, B] -> windows of W frames every C frames, the first starting `front` frames
  // before frame 0 (zeros outside the frames): [W, dh, H, count*B].
  auto windows = [&](ggml_tensor* tm, int64_t front, int64_t count) -> ggml_tensor* {
    ggml_tensor* cols = ggml_im2col(ctx, kernel_shape, tm, static_cast<int>(chunk), 0, static_cast<int>(front), 0, 1, 0,
                                    false, win_type);  // [W*d, OW, B]
    if (cols->ne[1] < count) {
      std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
      return nullptr;
    }
    if (cols->ne[1] > count) {
      cols = ggml_cont(ctx, ggml_view_3d(ctx, cols, cols->ne[0], count, cols->ne[2], cols->nb[1], cols->nb[2], 0));
    }
    return ggml_reshape_4d(ctx, cols, width, dh, heads, count * tm->ne[2]);
  };
  // Attention of `n` chunks: queries [dh, C, H, n], key rows [dh, W, H, n], values as rows (flash) or as
  // [W, dh, H, n] F32 columns (plain), mask [W, C, 1, n], score bias as the mask or NULL. Returns [dh, H, C, n].
  auto attend = [&](ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k_rows, ggml_tensor* values, ggml_tensor* mask,
                    ggml_tensor* bias) {
    ggml_tensor* bd = ggml_mul_mat(ctx, p, qv);  // [L_p, C, H, n]
    ggml_tensor* shifted = shift_view(ctx, bd, width, chunk);
    ggml_tensor* scores_bias = ggml_add(ctx, ggml_cont(ctx, shifted), mask);
    if (bias != nullptr) scores_bias = ggml_add(ctx, scores_bias, bias);
    if (c.flash_attn) return attend_flash(ctx, qu, k_rows, values, flash_mask(ctx, scores_bias, scale), scale, cast);
    ggml_tensor* kqv = attend_plain(ctx, qu, k_rows, values, scores_bias, scale);  // [dh, C, H, n]
    return ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
  };
  const int64_t per_pass = c.chunk_group > 0 ? c.chunk_group : n_chunks;
  // ggml's set takes offsets below 1 GiB.
  const bool passes = per_pass < n_chunks && c.att_score_bias == nullptr && d * t * b * 4 < (int64_t{1} << 30);
  if (!passes) {
    auto all_windows = [&](ggml_tensor* x) {
      ggml_tensor* padded = pad > 0 ? ggml_pad(ctx, x, 0, static_cast<int>(pad), 0, 0) : x;
      return windows(ggml_cont(ctx, ggml_transpose(ctx, padded)), lpad, n_chunks);  // from [P*C, d, B]
    };
    ggml_tensor* k_win = all_windows(k);
    if (k_win == nullptr) return nullptr;
    ggml_tensor* v_win = all_windows(v);
    if (v_win == nullptr) return nullptr;
    ggml_tensor* k_rows = ggml_cont(ctx, ggml_permute(ctx, k_win, 1, 0, 2, 3));  // [dh, W, H, P*B]
    ggml_tensor* values = c.flash_attn ? ggml_cont(ctx, ggml_permute(ctx, v_win, 1, 0, 2, 3)) : to_f32(ctx, v_win);
    ggml_tensor* out = attend(q_u, q_v, k_rows, values, c.att_mask, c.att_score_bias);  // [dh, H, C, P*B]
    ggml_tensor* seq = ggml_reshape_3d(ctx, out, d, chunk * n_chunks, b);
    if (pad > 0) seq = ggml_cont(ctx, ggml_view_3d(ctx, seq, d, t, b, seq->nb[1], seq->nb[2], 0));
    return seq;
  }
  // A long sequence's scores and windows over all chunks at once would be the largest buffer of the whole
  // graph, so the chunks go in passes of `per_pass`, each written into its place in the output. The passes
  // are chained in order, so each one's buffers are free again for the next.
  //
  // Keys and values get zeros in front and behind once, so that every pass's windows are overlapping views
  // of them: window j of sequence u starts at padded frame j*C. ggml checks a view against its dense size
  // (n*W frames for n windows), not its strided extent, so the zeros behind reach that far for every pass.
  int64_t frames_needed = (n_chunks - 1) * chunk + width;
  for (int64_t c0 = 0; c0 < n_chunks; c0 += per_pass) {
    frames_needed = std::max(frames_needed, c0 * chunk + std::min(per_pass, n_chunks - c0) * width);
  }
  const int64_t back = std::max<int64_t>(0, frames_needed - lpad - t);
  ggml_tensor* k_pad = ggml_pad_ext(ctx, k, 0, 0, static_cast<int>(lpad), static_cast<int>(back), 0, 0, 0, 0);
  ggml_tensor* v_pad = ggml_pad_ext(ctx, v, 0, 0, static_cast<int>(lpad), static_cast<int>(back), 0, 0, 0, 0);
  // [dh, H, W, n] windows of chunks first .. first + n - 1 of sequence u.
  auto window_view = [&](ggml_tensor* x, int64_t u, int64_t first, int64_t n) {
    return ggml_view_4d(ctx, x, dh, heads, width, n, static_cast<size_t>(dh) * x->nb[0], x->nb[1],
                        static_cast<size_t>(chunk) * x->nb[1],
                        static_cast<size_t>(u) * x->nb[2] + static_cast<size_t>(first * chunk) * x->nb[1]);
  };
  auto copy_as = [&](ggml_tensor* x, ggml_type type) {
    return type == GGML_TYPE_F32 ? ggml_cont(ctx, x) : ggml_cast(ctx, x, type);
  };
  auto chunk_view = [&](ggml_tensor* x, int64_t first, int64_t n) {  // chunks along dimension 3
    return ggml_view_4d(ctx, x, x->ne[0], x->ne[1], x->ne[2], n, x->nb[1], x->nb[2], x->nb[3],
                        static_cast<size_t>(first) * x->nb[3]);
  };
  ggml_tensor* acc = nullptr;
  for (int64_t u = 0; u < b; ++u) {
    for (int64_t c0 = 0; c0 < n_chunks; c0 += per_pass) {
      const int64_t n = std::min(per_pass, n_chunks - c0);
      ggml_tensor* k_rows = copy_as(ggml_permute(ctx, window_view(k_pad, u, c0, n), 0, 2, 1, 3), win_type);
      ggml_tensor* v_w = window_view(v_pad, u, c0, n);
      ggml_tensor* values = c.flash_attn ? copy_as(ggml_permute(ctx, v_w, 0, 2, 1, 3), win_type)
                                         : ggml_cont(ctx, ggml_permute(ctx, v_w, 1, 2, 0, 3));  // [W, dh, H, n]
      const int64_t first = u * n_chunks + c0;
      ggml_tensor* out = attend(chunk_view(q_u, first, n), chunk_view(q_v, first, n), k_rows, values,
                                chunk_view(c.att_mask, first, n), nullptr);
      const int64_t keep = std::min(n * chunk, t - c0 * chunk);
      ggml_tensor* flat = ggml_reshape_2d(ctx, out, d, n * chunk);
      ggml_tensor* rows = ggml_view_2d(ctx, flat, d, keep, flat->nb[1], 0);
      if (acc == nullptr) {
        // The first pass, widened with zeros to the whole output, is the tensor the others are written into:
        // a node of the graph, so its memory is free again once the layer has read it.
        acc = ggml_pad_ext(ctx, rows, 0, 0, 0, static_cast<int>(t - keep), 0, static_cast<int>(b - 1), 0, 0);
      } else {
        acc = ggml_set_2d_inplace(ctx, acc, rows, acc->nb[1],
                                  static_cast<size_t>(u) * acc->nb[2] + static_cast<size_t>(c0 * chunk) * acc->nb[1]);
      }
    }
  }
  return acc;
}

}  // namespace

ggml_tensor* tensor_set_name(ggml_tensor* t, const char* name) {
  if (t != nullptr && name != nullptr) ggml_set_name(t, name);
  return t;
}

ggml_tensor* mul_mat_f32prec(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
  return y;
}

ggml_tensor* cpu_f16_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias,
                             ggml_tensor* residual) {
#ifdef TRANSCRIBE_X86_SIMD
  const CpuKernelPath path = cpu_kernel_path();
  if (w == nullptr || x == nullptr || path == CpuKernelPath::None || env_flag("TRANSCRIBE_GGML_F16_PRODUCTS"))
    return nullptr;
  if (w->type != GGML_TYPE_F16 || x->type != GGML_TYPE_F32 || w->ne[0] % 16 != 0 || w->ne[0] != x->ne[0] ||
      w->ne[2] != 1 || w->ne[3] != 1 || w->nb[0] != sizeof(ggml_fp16_t) || !ggml_is_contiguous(x)) {
    return nullptr;
  }
  if (bias != nullptr && (bias->type != GGML_TYPE_F32 || ggml_nelements(bias) != w->ne[1] || !ggml_is_contiguous(bias)))
    return nullptr;
  if (residual != nullptr &&
      (residual->type != GGML_TYPE_F32 || !ggml_is_contiguous(residual) || residual->ne[0] != w->ne[1] ||
       residual->ne[1] != x->ne[1] || residual->ne[2] != x->ne[2] || residual->ne[3] != x->ne[3]))
    return nullptr;
  ggml_tensor* args[] = {w, x, bias, residual};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args,
                        residual != nullptr ? 4 : (bias != nullptr ? 3 : 2),
                        path == CpuKernelPath::Avx512 ? f16_product_rows<kTileCols, kF16Tiles>
                                                      : f16_product_rows<kTileColsAvx2, kF16TilesAvx2>,
                        GGML_N_TASKS_MAX, work_tickets_in(ctx));
#else
  (void)ctx, (void)w, (void)x, (void)bias, (void)residual;
  return nullptr;
#endif
}

ggml_tensor* cpu_rel_pos_scores(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias, ggml_tensor* p, float scale) {
  const CpuKernelPath path = ggml_kernel_path();
  if (q == nullptr || bias == nullptr || p == nullptr || path == CpuKernelPath::None) return nullptr;
  const int64_t d = q->ne[0], heads = bias->ne[1], t_q = q->ne[1];
  if (heads < 1 || d % heads != 0 || (d / heads) % 16 != 0 || bias->ne[0] != d / heads ||
      d / heads > kScoreMaxHeadWidth || p->ne[0] != d || p->ne[1] < t_q || ggml_nelements(bias) != d ||
      ggml_nelements(q) != d * t_q || ggml_nelements(p) != d * p->ne[1]) {
    return nullptr;
  }
  for (const ggml_tensor* t : {q, bias, p}) {
    if (t->type != GGML_TYPE_F32 || !ggml_is_contiguous(t)) return nullptr;
  }
#ifdef TRANSCRIBE_X86_SIMD
  ggml_tensor* args[] = {q, bias, p};
  return ggml_custom_4d(
      ctx, GGML_TYPE_F16, p->ne[1] - t_q + 1, t_q, heads, 1, args, 3,
      path == CpuKernelPath::Avx512 ? rel_pos_scores_rows<score_tile> : rel_pos_scores_rows<score_tile_avx2>,
      GGML_N_TASKS_MAX, float_word(scale));
#else
  (void)scale;
  return nullptr;
#endif
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, const ConformerLinear& l) {
  return add_bias(ctx, mul_mat_f32prec(ctx, l.w, x), l.b);
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  ggml_tensor* y = ggml_norm(ctx, x, kNormEps);
  if (weight != nullptr) y = ggml_mul(ctx, y, weight);
  return add_bias(ctx, y, bias);
}

ggml_tensor* feed_forward_half_step(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                                    ggml_tensor* up_w, ggml_tensor* up_b, ggml_tensor* down_w, ggml_tensor* down_b) {
  ggml_tensor* h = layer_norm(ctx, x, norm_w, norm_b);
  h = ggml_silu(ctx, linear(ctx, h, {up_w, up_b}));
  h = linear(ctx, h, {down_w, down_b});
  return ggml_add(ctx, x, ggml_scale(ctx, h, 0.5f));
}

ggml_tensor* scale_shift(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  ggml_tensor* y = x;
  if (scale != nullptr) y = ggml_mul(ctx, y, ggml_reshape_4d(ctx, scale, 1, ggml_nelements(scale), 1, 1));
  if (shift != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, ggml_nelements(shift), 1, 1));
  return y;
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* x) {
  const int64_t a = x->ne[0], b = x->ne[1], c = x->ne[2], e = x->ne[3];
  ggml_tensor* padded = ggml_pad_ext(ctx, x, 1, 0, 0, 0, 0, 0, 0, 0);  // [a + 1, b, c, e]
  ggml_tensor* r = ggml_reshape_4d(ctx, padded, b, a + 1, c, e);
  ggml_tensor* dropped = ggml_view_4d(ctx, r, b, a, c, e, r->nb[1], r->nb[2], r->nb[3], r->nb[1]);
  return ggml_reshape_4d(ctx, ggml_cont(ctx, dropped), a, b, c, e);
}

ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int padding, int dilation) {
  // w: [K, C_in, C_out] or [C_in, C_out] (K = 1); x: [T, C_in, B].
  const bool pointwise = ggml_n_dims(w) <= 2;
  const int64_t k = pointwise ? 1 : w->ne[0];
  const int64_t c_in = pointwise ? w->ne[0] : w->ne[1];
  const int64_t c_out = pointwise ? w->ne[1] : w->ne[2];
  ggml_tensor* shape = ggml_reshape_3d(ctx, w, k, c_in, c_out);
  ggml_tensor* cols = ggml_im2col(ctx, shape, x, stride, 0, padding, 0, dilation, 0, false, GGML_TYPE_F32);
  // cols [K*C_in, T', B]
  return mul_mat_f32prec(ctx, ggml_reshape_2d(ctx, w, k * c_in, c_out), cols);  // [C_out, T', B]
}

ggml_tensor* conv1d_im2col_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int stride, int padding,
                               int dilation) {
  // Depthwise: w [K, C]; x time-major [T, C, B].
  const int64_t k = w->ne[0], ch = w->ne[1];
  if (x->ne[2] == 1) {
    ggml_tensor* w3 = ggml_reshape_3d(ctx, w, k, 1, ch);
    ggml_tensor* x3 = ggml_reshape_3d(ctx, x, x->ne[0], 1, ch);
    ggml_tensor* cols = ggml_im2col(ctx, w3, x3, stride, 0, padding, 0, dilation, 0, false, GGML_TYPE_F32);
    ggml_tensor* y = mul_mat_f32prec(ctx, w3, cols);  // [1, T', C]
    return ggml_reshape_3d(ctx, y, y->ne[1], ch, 1);
  }
  ggml_tensor* kernel = ggml_reshape_4d(ctx, to_f32(ctx, w), k, 1, 1, ch);
  ggml_tensor* x4 = ggml_reshape_4d(ctx, x, x->ne[0], 1, ch, x->ne[2]);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, kernel, x4, stride, 1, padding, 0, dilation, 1);
  return ggml_reshape_3d(ctx, y, y->ne[0], ch, x->ne[2]);
}

ggml_tensor* conv2d_f32_input(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                              int d1) {
  return ggml_conv_2d_dw_direct(ctx, to_f32(ctx, w), x, s0, s1, p0, p1, d0, d1);
}

ggml_tensor* conv2d_dw_im2col(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1, int d0,
                              int d1) {
  // w [KW, KH, 1, C]; x [W, H, C, N].
  ggml_tensor* a = ggml_reshape_4d(ctx, w, w->ne[0], w->ne[1], 1, w->ne[2] * w->ne[3]);
  ggml_tensor* cols = ggml_im2col(ctx, a, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, x->ne[2] * x->ne[3]), s0, s1,
                                  p0, p1, d0, d1, true, GGML_TYPE_F32);  // [KW*KH, OW, OH, C*N]
  ggml_tensor* b = ggml_reshape_4d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2], x->ne[2], x->ne[3]);
  ggml_tensor* a2 = ggml_reshape_4d(ctx, a, a->ne[0] * a->ne[1], 1, a->ne[3], 1);
  ggml_tensor* y = mul_mat_f32prec(ctx, a2, b);  // [1, OW*OH, C, N]
  return ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], x->ne[2], x->ne[3]);
}

ggml_tensor* conv2d_im2col_f32(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int s0, int s1, int p0, int p1,
                               int d0, int d1) {
  // w [KW, KH, IC, OC]; x [W, H, IC, N] -> [OW, OH, OC, N].
  ggml_tensor* cols = ggml_im2col(ctx, w, x, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);  // [IC*KH*KW, OW, OH, N]
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2] * cols->ne[3]),
                                ggml_reshape_2d(ctx, to_f32(ctx, w), w->ne[0] * w->ne[1] * w->ne[2], w->ne[3]));
  y = ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], cols->ne[3], w->ne[3]);  // [OW, OH, N, OC]
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));
}

bool env_flag_either(const char* name_on, const char* name_off, bool default_value) {
  if (env_flag(name_on)) return true;
  if (env_flag(name_off)) return false;
  return default_value;
}

bool conv_direct_pw_enabled(const char* backend_name) {
  const bool vulkan = backend_name != nullptr && std::strstr(backend_name, "Vulkan") != nullptr;
  return env_flag_either("TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW", !vulkan);
}

bool conv_pw_widen_enabled(const char* backend_name) {
  return backend_name != nullptr && std::strcmp(backend_name, "CPU") == 0;
}

namespace {

// Best wall time of a few computes of `g` after one to warm the caches.
double best_compute_seconds(ggml_backend_t cpu, ggml_cgraph* g) {
  if (ggml_backend_graph_compute(cpu, g) != GGML_STATUS_SUCCESS) return -1.0;
  double best = 1e30;
  for (int r = 0; r < 3; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    if (ggml_backend_graph_compute(cpu, g) != GGML_STATUS_SUCCESS) return -1.0;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

int64_t measure_q8_widen_min_columns() {
  // One thread, an encoder-like weight: the figures scale alike with threads and width.
  constexpr int64_t k = 1024, m = 512, n = 64;
  int64_t min_columns = INT64_MAX;
  ggml_backend_t cpu = ggml_backend_cpu_init();
  if (cpu == nullptr) return min_columns;
  ggml_backend_cpu_set_n_threads(cpu, 1);
  ggml_init_params ip{ggml_tensor_overhead() * 10 + ggml_graph_overhead() * 4 + 1024, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) {
    ggml_backend_free(cpu);
    return min_columns;
  }
  ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, k, m);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
  ggml_tensor* args[] = {w};
  ggml_tensor* wide = ggml_custom_4d(ctx, GGML_TYPE_F16, k, m, 1, 1, args, 1, widen_q8_0, GGML_N_TASKS_MAX, nullptr);
  ggml_cgraph* as_is = ggml_new_graph(ctx);
  ggml_build_forward_expand(as_is, ggml_mul_mat(ctx, w, x));
  ggml_cgraph* widen_only = ggml_new_graph(ctx);
  ggml_build_forward_expand(widen_only, wide);
  ggml_cgraph* widened = ggml_new_graph(ctx);
  ggml_build_forward_expand(widened, ggml_mul_mat(ctx, wide, x));
  if (ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu); buf != nullptr) {
    std::vector<float> v(static_cast<size_t>(k * std::max(m, n)));
    for (size_t i = 0; i < v.size(); ++i)
      v[i] = static_cast<float>(static_cast<int64_t>(i * 2654435761u % 2001) - 1000) * 1e-3f;
    std::vector<uint8_t> q(ggml_nbytes(w));
    ggml_quantize_chunk(GGML_TYPE_Q8_0, v.data(), q.data(), 0, m, k, nullptr);
    ggml_backend_tensor_set(w, q.data(), 0, q.size());
    ggml_backend_tensor_set(x, v.data(), 0, ggml_nbytes(x));
    const double t_q = best_compute_seconds(cpu, as_is);
    const double t_w = best_compute_seconds(cpu, widen_only);
    const double t_f = best_compute_seconds(cpu, widened) - t_w;
    // Per column the widened product must save a tenth of the Q8_0 product's time at least: nearer than
    // that, the measurement's own noise could pick either.
    const double saved = (t_q - t_f) / static_cast<double>(n);
    if (t_q > 0.0 && t_w > 0.0 && t_f > 0.0 && saved > 0.1 * t_q / static_cast<double>(n))
      min_columns = static_cast<int64_t>(std::ceil(t_w / saved));
    log_printf(kLogInfo,
               "Q8_0 products: ggml's %.2f ms, widened to F16 %.2f ms + %.2f ms to widen (%lldx%lld by %lld, 1 "
               "thread); widening from %lld columns",
               t_q * 1e3, t_f * 1e3, t_w * 1e3, static_cast<long long>(k), static_cast<long long>(m),
               static_cast<long long>(n), static_cast<long long>(min_columns == INT64_MAX ? -1 : min_columns));
    ggml_backend_buffer_free(buf);
  }
  ggml_free(ctx);
  ggml_backend_free(cpu);
  return min_columns;
}

}  // namespace

int64_t q8_widen_min_columns() {
  static const int64_t measured = measure_q8_widen_min_columns();
  return measured;
}

ggml_type q8_widen_type(const char* backend_name, ggml_type weight_type, int64_t columns, bool tiles) {
  if (weight_type != GGML_TYPE_Q8_0 || !conv_pw_widen_enabled(backend_name)) return GGML_TYPE_COUNT;
  if (env_flag("TRANSCRIBE_NO_Q8_WIDEN")) return GGML_TYPE_COUNT;
  if (env_flag("TRANSCRIBE_Q8_WIDEN")) return GGML_TYPE_F16;
  // A graph of the own products takes the one the processor's features name, not the faster of a measurement:
  // the two give different values (ggml's Q8_0 ones, the widened weight's), and where they run at about the
  // same speed (AVX2) a timing picked either from one run to the next, and with it the tokens.
  if (tiles) {
    switch (cpu_q8_route()) {
      case CpuQ8Route::Integer:
        return GGML_TYPE_COUNT;
      case CpuQ8Route::Tiles:
        return GGML_TYPE_F16;
      case CpuQ8Route::None:
        break;
    }
  }
  // Else the widening pass where the measurement finds it pays; INT64_MAX (never) at any width.
  const int64_t from = q8_widen_min_columns();
  return from != INT64_MAX && columns >= from ? GGML_TYPE_F16 : GGML_TYPE_COUNT;
}

// ---------------------------------------------------------------------------------------------------
// Attention

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* kv_in, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                          const ConformerLayerContext& c, ggml_tensor* q_in, ggml_tensor* k_pre, ggml_tensor* v_pre) {
  ggml_tensor* queries = q_in != nullptr ? q_in : kv_in;
  const int64_t d = c.d_model;
  const int64_t heads = c.n_heads;
  if (heads <= 0 || d <= 0 || d % heads != 0) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: d_model %lld is not a multiple of n_heads %lld\n",
                 static_cast<long long>(d), static_cast<long long>(heads));
    return nullptr;
  }
  const int64_t dh = d / heads;
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  const int64_t t_q = queries->ne[1];
  const int64_t b = queries->ne[2];
  const int64_t t_kv = k_pre != nullptr ? k_pre->ne[1] : kv_in->ne[1];
  const bool rectangular = k_pre != nullptr || v_pre != nullptr || (q_in != nullptr && q_in != kv_in);
  ggml_tensor* pos_src = c.pos_proj != nullptr ? c.pos_proj : pos_emb;
  const int64_t n_pos = pos_src->ne[1];
  if (rectangular && n_pos != t_q + t_kv - 1) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                 static_cast<long long>(n_pos), static_cast<long long>(t_q + t_kv - 1));
    return nullptr;
  }

  ggml_tensor* q = block_linear(ctx, queries, w.attn_linear_q, c);
  ggml_tensor* k = k_pre != nullptr ? k_pre : block_linear(ctx, kv_in, w.attn_linear_k, c);
  ggml_tensor* v = v_pre != nullptr ? v_pre : block_linear(ctx, kv_in, w.attn_linear_v, c);
  ggml_tensor* pos_in =
      c.pos_emb_half != nullptr && c.pos_emb_half->ne[1] == pos_emb->ne[1] && half_inputs(c, {w.attn_linear_pos})
          ? c.pos_emb_half
          : pos_emb;
  ggml_tensor* p = c.pos_proj != nullptr ? c.pos_proj : weight_product(ctx, w.attn_linear_pos, pos_in, nullptr, c);
  if (c.pos_proj == nullptr && c.pos_proj_keep != nullptr && p->op == GGML_OP_CUSTOM &&
      ggml_are_same_shape(p, c.pos_proj_keep) && c.pos_proj_keep->type == GGML_TYPE_F32) {
    p = ggml_cpy(ctx, p, c.pos_proj_keep);
  }
  label(c, q, "attn.q");
  label(c, k, "attn.k");
  label(c, v, "attn.v");
  label(c, p, "attn.p");

  ggml_tensor* q4 = ggml_reshape_4d(ctx, q, dh, heads, t_q, b);
  ggml_tensor* q_u4 = ggml_add(ctx, q4, ggml_reshape_2d(ctx, w.attn_pos_bias_u, dh, heads));
  ggml_tensor* q_v4 = ggml_add(ctx, q4, ggml_reshape_2d(ctx, w.attn_pos_bias_v, dh, heads));
  // A memoised projection may already be laid out per head ([dh, L_p, H]).
  const bool per_head = c.pos_proj != nullptr && c.pos_proj->ne[0] == dh && c.pos_proj->ne[2] == heads && heads > 1;
  ggml_tensor* p_heads = per_head ? ggml_reshape_4d(ctx, p, dh, n_pos, heads, 1)
                                  : ggml_permute(ctx, ggml_reshape_4d(ctx, p, dh, heads, n_pos, 1), 0, 2, 1, 3);
  const bool limited = c.att_style != 1 && c.att_context_left >= 0 && c.att_context_right >= 0;
  const bool extras = (c.att_style == 1 && c.att_mask != nullptr) || c.att_score_bias != nullptr;
  const bool flash = c.flash_attn && !rectangular;
  // A limited context with its band of allowed keys given attends over all keys at once: the flash kernel
  // skips the key tiles the band rules out, and the position scores come out of one shifted view of rows
  // at least T_kv + 1 long (the view must fit inside them), so nothing is padded or windowed per frame.
  const bool banded = flash && limited && !extras && c.chunk_size == 0 && c.att_band != nullptr &&
                      c.att_band->ne[0] == t_kv && c.att_band->ne[1] == t_q && c.att_context_left < n_pos;
  // Padding pays where the product has the columns to fill the tiled kernel's blocks; a stream chunk of a
  // few query frames reads each position row about once, so copying them to pad would double its reads.
  // p4: [dh, L_p (padded), H, 1].
  ggml_tensor* p4 = t_q >= kPosRowBlock || banded ? pos_heads_padded(ctx, p_heads, banded ? t_kv + 1 : 0)
                                                  : (ggml_is_contiguous(p_heads) ? p_heads : ggml_cont(ctx, p_heads));

  if (c.chunk_size > 0 && !rectangular) {
    ggml_tensor* out = chunked_attention(ctx, q_u4, q_v4, k, v, p4, n_pos, c, w, scale);
    if (out == nullptr) return nullptr;
    label(c, out, "attn.ctx");
    return block_linear(ctx, out, w.attn_linear_out, c);
  }

  ggml_tensor* q_u = ggml_permute(ctx, q_u4, 0, 2, 1, 3);  // [dh, T_q, H, B]
  ggml_tensor* q_v = ggml_permute(ctx, q_v4, 0, 2, 1, 3);
  ggml_tensor* k4 = ggml_reshape_4d(ctx, k, dh, heads, t_kv, b);
  ggml_tensor* v4 = ggml_reshape_4d(ctx, v, dh, heads, t_kv, b);
  ggml_tensor* k_h = ggml_permute(ctx, k4, 0, 2, 1, 3);  // [dh, T_kv, H, B]

  if (!limited && !rectangular && n_pos != t_q + t_kv - 1) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                 static_cast<long long>(n_pos), static_cast<long long>(t_q + t_kv - 1));
    return nullptr;
  }

  ggml_tensor* out;  // [d, T_q, B]
  if (banded) {
    // Scaling q_v scales its scores; the shifted view reads finite scores of other offsets (or the zero
    // rows) wherever the band puts -infinity.
    ggml_tensor* q_vs = ggml_scale(ctx, ggml_cont(ctx, q_v), scale);
    ggml_tensor* bd = ggml_mul_mat(ctx, p4, q_vs);  // [L_p padded, T_q, H, B]
    ggml_tensor* scores = ggml_cast(ctx, shift_view(ctx, bd, t_kv, t_q, c.att_context_left), GGML_TYPE_F16);
    ggml_tensor* mask = ggml_add(ctx, scores, c.att_band);
    label(c, mask, "attn.pos_mask");
    ggml_tensor* fa =
        attend_flash(ctx, q_u, k_h, ggml_permute(ctx, v4, 0, 2, 1, 3), mask, scale, kv_cast_resolve(c, w));
    out = ggml_reshape_3d(ctx, fa, d, t_q, b);
  } else if (flash && !limited && !extras) {
    ggml_tensor* q_vs = ggml_scale(ctx, ggml_cont(ctx, q_v), scale);  // scaling q_v scales its scores
    const ggml_type cast = kv_cast_resolve(c, w);
    const bool half = half_inputs(c, {w.attn_linear_out.w});
    // Keys and values as the attention reads them, made once for all passes. The offline CPU graph takes the
    // attention itself as kernels of our own too.
    ggml_tensor* layout = c.own_products && b == 1 ? cpu_flash_layout(ctx, k, v, heads, cast) : nullptr;
    label(c, layout, "attn.kv_layout");
    ggml_tensor* k_flash = nullptr;
    ggml_tensor* v_flash = nullptr;
    // The position scores and the attention of queries i0 .. i0 + n - 1 ([d, n, B]). Query i reads position
    // T_q - 1 - i + j for key j, so these queries read the n + T_kv - 1 positions from T_q - i0 - n on, and
    // their scores are those of a sequence of n queries over that slice.
    auto attend_rows = [&](int64_t i0, int64_t n) -> ggml_tensor* {
      const bool whole = i0 == 0 && n == t_q;
      const int64_t first = t_q - i0 - n, count = n + t_kv - 1;
      ggml_tensor* q_rows = whole || b != 1 ? q : ggml_view_2d(ctx, q, d, n, q->nb[1], i0 * q->nb[1]);
      // The product's position rows: whole blocks where the padded table has the rows (the columns past the
      // slice are never read), as for the whole sequence.
      const int64_t p_count = whole ? p4->ne[1] : std::min(pos_rows_padded(count), p4->ne[1] - first);
      ggml_tensor* p_rows =
          whole ? p4 : ggml_view_4d(ctx, p4, dh, p_count, heads, 1, p4->nb[1], p4->nb[2], p4->nb[3], first * p4->nb[1]);
      // The pass's queries for the position product, contiguous as the whole sequence's are, so that the
      // product takes the same kernel.
      ggml_tensor* qvs_rows = whole ? q_vs
                                    : ggml_scale(ctx,
                                                 ggml_cont(ctx, ggml_view_4d(ctx, q_v, dh, n, heads, b, q_v->nb[1],
                                                                             q_v->nb[2], q_v->nb[3], i0 * q_v->nb[1])),
                                                 scale);
      // On the CPU one kernel of our own writes every head's mask from the queries and positions as they are.
      ggml_tensor* mask =
          c.cpu_kernels && b == 1 && !per_head
              ? cpu_rel_pos_scores(ctx, q_rows, w.attn_pos_bias_v,
                                   whole ? p : ggml_view_2d(ctx, p, d, count, p->nb[1], first * p->nb[1]), scale)
              : nullptr;
      const auto all_heads = static_cast<size_t>(p_rows->ne[1] * n * heads) * sizeof(float);
      if (mask == nullptr && b == 1 && all_heads <= c.pos_scores_all_heads_bytes) {
        // All heads in one product and one cast: two nodes, each a barrier of the thread pool, instead of
        // three a head. The product runs the same kernel on each head's slice as on that head alone, so the
        // scores are the same. (A batch's per-head queries are strided, which takes ggml's other kernel.)
        mask = ggml_cast(ctx, shift_view(ctx, ggml_mul_mat(ctx, p_rows, qvs_rows), t_kv, n), GGML_TYPE_F16);
      }
      // Otherwise the position scores for one head at a time, each cast straight into the F16 mask, so no
      // F32 tensor of all heads' scores is ever held.
      std::vector<ggml_tensor*> parts;
      parts.reserve(static_cast<size_t>(heads));
      for (int64_t h = 0; mask == nullptr && h < heads; ++h) {
        ggml_tensor* p_h = ggml_view_4d(ctx, p_rows, dh, p_rows->ne[1], 1, 1, p_rows->nb[1], p_rows->nb[2],
                                        p_rows->nb[3], static_cast<size_t>(h) * p_rows->nb[2]);
        ggml_tensor* q_h = ggml_view_4d(ctx, qvs_rows, dh, n, 1, b, qvs_rows->nb[1], qvs_rows->nb[2], qvs_rows->nb[3],
                                        static_cast<size_t>(h) * qvs_rows->nb[2]);
        ggml_tensor* bd_h = ggml_mul_mat(ctx, p_h, q_h);  // [L_p, n, 1, B]
        parts.push_back(ggml_cast(ctx, shift_view(ctx, bd_h, t_kv, n), GGML_TYPE_F16));
      }
      if (mask == nullptr) mask = concat_balanced(ctx, parts, 2);
      label(c, mask, "attn.pos_mask");
      if (ggml_tensor* own = cpu_flash_rows(ctx, q_rows, w.attn_pos_bias_u, layout, mask, scale, half)) return own;
      if (k_flash == nullptr) {
        k_flash = flash_kv(ctx, k_h, cast);
        v_flash = flash_kv(ctx, ggml_permute(ctx, v4, 0, 2, 1, 3), cast);
      }
      ggml_tensor* q_u_rows =
          whole ? q_u : ggml_view_4d(ctx, q_u, dh, n, heads, b, q_u->nb[1], q_u->nb[2], q_u->nb[3], i0 * q_u->nb[1]);
      return ggml_reshape_3d(ctx, attend_flash(ctx, q_u_rows, k_flash, v_flash, mask, scale, cast), d, n, b);
    };
    // Passes of whole flash tiles; a last pass shorter than a tile joins the one before it.
    const int64_t rows = c.att_pass_rows > 0 ? (c.att_pass_rows + kFlashTile - 1) / kFlashTile * kFlashTile : t_q;
    std::vector<ggml_tensor*> passes;
    for (int64_t i0 = 0; i0 < t_q;) {
      const int64_t n = t_q - i0 < rows + kFlashTile ? t_q - i0 : rows;
      ggml_tensor* part = attend_rows(i0, n);
      if (part == nullptr) return nullptr;
      passes.push_back(part);
      i0 += n;
    }
    out = concat_balanced(ctx, passes, 1);
  } else {
    // The tiled product wants its right operand contiguous.
    ggml_tensor* bd = ggml_mul_mat(ctx, p4, ggml_cont(ctx, q_v));  // [L_p padded, T_q, H, B]
    if (bd->ne[0] != n_pos) {
      bd = ggml_view_4d(ctx, bd, n_pos, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3], 0);
    }
    if (limited) {
      bd = limited_context_pad(ctx, bd, t_q, c.att_context_left, c.att_context_right);
      if (bd == nullptr || bd->ne[0] != t_q + t_kv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: limited-context pos_emb does not fit T_q=%lld T_kv=%lld\n",
                     static_cast<long long>(t_q), static_cast<long long>(t_kv));
        return nullptr;
      }
    }
    ggml_tensor* shifted = add_extras(ctx, shift_view(ctx, bd, t_kv, t_q), c);
    label(c, shifted, "attn.pos_scores");
    if (flash) {
      ggml_tensor* fa = attend_flash(ctx, q_u, k_h, ggml_permute(ctx, v4, 0, 2, 1, 3), flash_mask(ctx, shifted, scale),
                                     scale, kv_cast_resolve(c, w));
      out = ggml_reshape_3d(ctx, fa, d, t_q, b);
    } else {
      ggml_tensor* v_t = ggml_cont(ctx, ggml_permute(ctx, v4, 1, 2, 0, 3));  // [T_kv, dh, H, B]
      ggml_tensor* kqv = attend_plain(ctx, q_u, k_h, v_t, shifted, scale);   // [dh, T_q, H, B]
      out = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3)), d, t_q, b);
    }
  }
  label(c, out, "attn.ctx");
  return block_linear(ctx, out, w.attn_linear_out, c);
}

namespace {

// The point-wise kernel as the products read it: widened to F32 in compute memory when the context asks,
// a buffer the allocator hands to later nodes once the product has read it.
ggml_tensor* pointwise_kernel(ggml_context* ctx, ggml_tensor* w, const ConformerLayerContext& c) {
  if (!c.pw_widen || w->type != GGML_TYPE_F16) return w;
  if (!ggml_is_contiguous(w)) return ggml_cast(ctx, w, GGML_TYPE_F32);
  ggml_tensor* args[] = {w};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[0], w->ne[1], w->ne[2], w->ne[3], args, 1, widen_f16,
                        GGML_N_TASKS_MAX, nullptr);
}

#ifdef TRANSCRIBE_X86_SIMD
// The thread's share [t0, t1) of the frames and, where it has any, the taps with the channels innermost, as
// the route's transposed kernel holds them.
std::vector<float> depthwise_thread_taps(const ggml_tensor* x, const ggml_tensor* k, int ith, int nth, int64_t& t0,
                                         int64_t& t1) {
  const int64_t d = x->ne[0], t = x->ne[1], taps = k->ne[0];
  const int64_t per = (t + nth - 1) / nth;
  t0 = std::min(t, per * ith), t1 = std::min(t, t0 + per);
  std::vector<float> kt;
  if (t0 >= t1) return kt;
  kt.resize(static_cast<size_t>(taps * d));
  for (int64_t c = 0; c < d; ++c) {
    for (int64_t j = 0; j < taps; ++j) {
      kt[static_cast<size_t>(j * d + c)] =
          k->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(static_cast<const ggml_fp16_t*>(k->data)[c * taps + j])
                                   : static_cast<const float*>(k->data)[c * taps + j];
    }
  }
  return kt;
}

AVX512_HEADER_WARNINGS_OFF
// The convolution module's depthwise stage over one sequence with what follows it up to the second point-wise
// product: dst [d, T] = silu((conv(src[0] [d, T]) + bias) * scale + shift), kernel src[1] [K, d] (F16 or
// F32), scale src[2], shift src[3], bias src[4] (optional), the convolution padded by the user word on both
// sides. ggml takes the stage in four nodes, the convolution on one thread (its rows are the image's single
// row); here threads share the frames. Each value gets the route's arithmetic: the taps in order with fused
// products from zero, skipping the taps outside the frames, then the bias's sum, the scale's product and the
// shift's sum each rounded, then ggml's SiLU.
__attribute__((target("avx512f,avx512dq,avx2,fma,f16c"))) void depthwise_tail_rows(ggml_tensor* dst, int ith, int nth,
                                                                                   void* user) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const auto* scale = static_cast<const float*>(dst->src[2]->data);
  const auto* shift = static_cast<const float*>(dst->src[3]->data);
  const auto* bias = dst->src[4] != nullptr ? static_cast<const float*>(dst->src[4]->data) : nullptr;
  const auto pad = static_cast<int64_t>(reinterpret_cast<uintptr_t>(user));
  const int64_t d = x->ne[0], t = x->ne[1], taps = k->ne[0];
  int64_t t0 = 0, t1 = 0;
  const std::vector<float> kt = depthwise_thread_taps(x, k, ith, nth, t0, t1);
  if (t0 >= t1) return;
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t f = t0; f < t1; ++f) {
    const int64_t j0 = std::max<int64_t>(0, pad - f), j1 = std::min(taps, t + pad - f);
    for (int64_t c = 0; c < d; c += 16) {
      __m512 sum = _mm512_setzero_ps();
      for (int64_t j = j0; j < j1; ++j)
        sum = _mm512_fmadd_ps(_mm512_loadu_ps(kt.data() + j * d + c), _mm512_loadu_ps(in + (f - pad + j) * d + c), sum);
      if (bias != nullptr) sum = _mm512_add_round_ps(sum, _mm512_loadu_ps(bias + c), _MM_FROUND_CUR_DIRECTION);
      const __m512 scaled = _mm512_mul_round_ps(sum, _mm512_loadu_ps(scale + c), _MM_FROUND_CUR_DIRECTION);
      const __m512 shifted = _mm512_add_round_ps(scaled, _mm512_loadu_ps(shift + c), _MM_FROUND_CUR_DIRECTION);
      _mm512_storeu_ps(out + f * d + c, ggml_silu16(shifted));
    }
  }
}
AVX512_HEADER_WARNINGS_ON

// The same eight lanes at a time with ggml's AVX2 build's SiLU.
__attribute__((target("avx2,fma,f16c"))) void depthwise_tail_rows_avx2(ggml_tensor* dst, int ith, int nth, void* user) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const auto* scale = static_cast<const float*>(dst->src[2]->data);
  const auto* shift = static_cast<const float*>(dst->src[3]->data);
  const auto* bias = dst->src[4] != nullptr ? static_cast<const float*>(dst->src[4]->data) : nullptr;
  const auto pad = static_cast<int64_t>(reinterpret_cast<uintptr_t>(user));
  const int64_t d = x->ne[0], t = x->ne[1], taps = k->ne[0];
  int64_t t0 = 0, t1 = 0;
  const std::vector<float> kt = depthwise_thread_taps(x, k, ith, nth, t0, t1);
  if (t0 >= t1) return;
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t f = t0; f < t1; ++f) {
    const int64_t j0 = std::max<int64_t>(0, pad - f), j1 = std::min(taps, t + pad - f);
    for (int64_t c = 0; c < d; c += 8) {
      __m256 sum = _mm256_setzero_ps();
      for (int64_t j = j0; j < j1; ++j)
        sum = _mm256_fmadd_ps(_mm256_loadu_ps(kt.data() + j * d + c), _mm256_loadu_ps(in + (f - pad + j) * d + c), sum);
      if (bias != nullptr) sum = _mm256_add_ps(sum, _mm256_loadu_ps(bias + c));
      const __m256 scaled = rounded_avx2(_mm256_mul_ps(sum, _mm256_loadu_ps(scale + c)));
      _mm256_storeu_ps(out + f * d + c, ggml_silu8(_mm256_add_ps(scaled, _mm256_loadu_ps(shift + c))));
    }
  }
}
#endif

// The depthwise stage and what follows it up to the second point-wise product, as one kernel of our own where
// it runs (see depthwise_tail_rows); NULL elsewhere.
ggml_tensor* cpu_depthwise_tail(ggml_context* ctx, ggml_tensor* x, ggml_tensor* k, ggml_tensor* bias,
                                ggml_tensor* scale, ggml_tensor* shift, int pad) {
#ifdef TRANSCRIBE_X86_SIMD
  const bool avx2 = ggml_avx2_kernels();
  if (!(avx2 || ggml_avx512_kernels()) || x == nullptr || k == nullptr || scale == nullptr || shift == nullptr)
    return nullptr;
  const int64_t d = x->ne[0];
  auto row = [d](const ggml_tensor* t) {
    return t == nullptr || (t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == d);
  };
  // One frame takes ggml's other layout, whose sums run in another order.
  if (x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || d % 16 != 0 || x->ne[1] < 2 || x->ne[2] != 1 ||
      x->ne[3] != 1 || !(k->type == GGML_TYPE_F16 || k->type == GGML_TYPE_F32) || !ggml_is_contiguous(k) ||
      k->ne[1] != d || ggml_nelements(k) != k->ne[0] * d || pad < 0 || 2 * pad + 1 != k->ne[0] || !row(bias) ||
      !row(scale) || !row(shift)) {
    return nullptr;
  }
  ggml_tensor* args[] = {x, k, scale, shift, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, d, x->ne[1], 1, 1, args, bias != nullptr ? 5 : 4,
                        avx2 ? depthwise_tail_rows_avx2 : depthwise_tail_rows, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(pad)));
#else
  (void)ctx, (void)x, (void)k, (void)bias, (void)scale, (void)shift, (void)pad;
  return nullptr;
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Convolution module. Frames stay channel-major ([d, T, B]) throughout; the depthwise convolution reads
// them as a channels-innermost image, so no transposes are needed on the direct path.

ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerLayerContext& c, ggml_tensor* residual) {
  const int64_t d = x->ne[0];
  const int64_t b = x->ne[2];
  const int k = static_cast<int>(w.conv_depthwise.w->ne[0]);
  int left = (k - 1) / 2;
  int right = left;
  if (c.conv_context_left >= 0 && c.conv_context_right >= 0) {
    left = c.conv_context_left;
    right = c.conv_context_right;
  }
  const bool matmul = c.pw_as_matmul || b > 1;

  // The own kernel reads the F16 kernels as they are and the frames exactly: the F32 products' values.
  const bool own = matmul && c.own_products && c.pw_widen;
  const bool frame = matmul && c.frame_product != nullptr && !c.pw_widen;
  ggml_tensor* h = frame ? c.frame_product(ctx, w.conv_pointwise1.w, x, w.conv_pointwise1.b) : nullptr;
  if (h == nullptr && own) h = cpu_f16_product(ctx, w.conv_pointwise1.w, x, w.conv_pointwise1.b);
  if (h == nullptr) {
    ggml_tensor* pw1 = pointwise_kernel(ctx, w.conv_pointwise1.w, c);
    h = matmul ? mul_mat_f32prec(ctx, pw1, x)
               : conv1d_im2col(ctx, pw1, ggml_cont(ctx, ggml_transpose(ctx, x)), 1, 0, 1);
    h = add_bias(ctx, h, w.conv_pointwise1.b);  // [2d, T, B]
  }
  label(c, h, "conv.pw1");
  ggml_tensor* a = ggml_view_3d(ctx, h, d, h->ne[1], b, h->nb[1], h->nb[2], 0);
  ggml_tensor* g = ggml_view_3d(ctx, h, d, h->ne[1], b, h->nb[1], h->nb[2], static_cast<size_t>(d) * h->nb[0]);
  h = c.cpu_kernels ? ggml_map_custom2(ctx, a, g, gated_rows, GGML_N_TASKS_MAX, nullptr)
                    : ggml_mul(ctx, a, ggml_sigmoid(ctx, g));  // [d, T, B]
  label(c, h, "conv.glu");
  if (c.conv_pad_mask != nullptr) {
    // The mask is [T, 1, B]; the same values as [1, T, B] multiply the channel-major frames.
    h = ggml_mul(ctx, h, ggml_reshape_3d(ctx, c.conv_pad_mask, 1, c.conv_pad_mask->ne[0], c.conv_pad_mask->ne[2]));
  }
  int pad_inside = left;
  if (left != right) {
    if (left > 0) {
      if (c.conv_cache != nullptr) {
        h = ggml_concat(ctx, c.conv_cache, h, 1);
        cache_update(ctx, c.graph, h, c.conv_cache_out);
      } else {
        h = ggml_pad_ext(ctx, h, 0, 0, left, 0, 0, 0, 0, 0);
      }
    }
    if (right > 0) h = ggml_pad_ext(ctx, h, 0, 0, 0, right, 0, 0, 0, 0);
    pad_inside = 0;
  }
  // The offline CPU graph takes the depthwise stage, its bias, the batch norm and the SiLU as one kernel.
  ggml_tensor* y =
      own && c.dw_direct && b == 1 && left == right && c.conv_norm_type != 1
          ? cpu_depthwise_tail(ctx, h, w.conv_depthwise.w, w.conv_depthwise.b, w.conv_bn_scale, w.conv_bn_shift, left)
          : nullptr;
  const bool fused_tail = y != nullptr;
  if (fused_tail) {
    label(c, y, "conv.dw");
  } else if (c.dw_direct || b > 1) {
    ggml_tensor* img = ggml_permute(ctx, ggml_reshape_4d(ctx, h, d, h->ne[1], 1, b), 2, 0, 1, 3);  // [T, 1, d, B]
    ggml_tensor* kernel;
    if (ggml_is_contiguous_channels(img)) {
      // Channels-innermost image: the kernel must be channels-innermost too ([d, K] in memory, viewed
      // as [K, 1, 1, d]).
      ggml_tensor* kt = ggml_cont(ctx, ggml_transpose(ctx, to_f32(ctx, w.conv_depthwise.w)));
      kernel = ggml_permute(ctx, ggml_reshape_4d(ctx, kt, d, 1, k, 1), 3, 2, 0, 1);
    } else {
      img = ggml_cont(ctx, img);  // a single frame: plain layout
      kernel = ggml_reshape_4d(ctx, to_f32(ctx, w.conv_depthwise.w), k, 1, 1, d);
    }
    ggml_tensor* r = ggml_conv_2d_dw_direct(ctx, kernel, img, 1, 1, pad_inside, 0, 1, 1);
    ggml_tensor* back = ggml_permute(ctx, r, 1, 2, 0, 3);  // [d, T', 1, B]
    if (!ggml_is_contiguous(back)) back = ggml_cont(ctx, back);
    y = ggml_reshape_3d(ctx, back, d, r->ne[0], b);
  } else {
    ggml_tensor* tm = ggml_cont(ctx, ggml_transpose(ctx, h));  // [T, d, 1]
    ggml_tensor* r = conv1d_im2col_f32(ctx, w.conv_depthwise.w, tm, 1, pad_inside, 1);
    y = ggml_cont(ctx, ggml_transpose(ctx, r));
  }
  if (!fused_tail) {
    y = add_bias(ctx, y, w.conv_depthwise.b);
    label(c, y, "conv.dw");
    if (c.conv_norm_type == 1) {
      y = layer_norm(ctx, y, w.conv_layer_norm.w, w.conv_layer_norm.b);
    } else {
      y = scale_bias(ctx, y, w.conv_bn_scale, w.conv_bn_shift, c.cpu_kernels);
    }
    y = ggml_silu(ctx, y);
  }
  // The residual is added in the product's kernel where it runs (the same sum as the add after it).
  const bool fits = residual != nullptr && residual->ne[0] == w.conv_pointwise2.w->ne[1] &&
                    residual->ne[1] == y->ne[1] && residual->ne[2] == b;
  ggml_tensor* y2 = frame ? c.frame_product(ctx, w.conv_pointwise2.w, y, w.conv_pointwise2.b) : nullptr;
  if (y2 != nullptr) {
    label(c, y2, "conv.pw2");
    return fits ? ggml_add(ctx, residual, y2) : y2;
  }
  y2 = own ? cpu_f16_product(ctx, w.conv_pointwise2.w, y, w.conv_pointwise2.b, fits ? residual : nullptr) : nullptr;
  if (y2 != nullptr) {
    label(c, y2, "conv.pw2");
    return y2;
  }
  ggml_tensor* pw2 = pointwise_kernel(ctx, w.conv_pointwise2.w, c);
  y2 = matmul ? mul_mat_f32prec(ctx, pw2, y) : conv1d_im2col(ctx, pw2, ggml_cont(ctx, ggml_transpose(ctx, y)), 1, 0, 1);
  y2 = add_bias(ctx, y2, w.conv_pointwise2.b);
  label(c, y2, "conv.pw2");
  // A module whose output does not fit the residual returns it as it is, for the caller's check.
  return fits ? ggml_add(ctx, residual, y2) : y2;
}

namespace {

// A stream chunk's attention over the keys and values kept in place (ConformerLayerContext::kv_keys): the
// same nodes and values as the square-free path of rel_pos_mhsa over the concatenated caches, without the
// concatenations, the transposed copy of the values and the copies of the caches out and back.
ggml_tensor* stream_kv_attention(ggml_context* ctx, ggml_tensor* h, ggml_tensor* pos_emb,
                                 const ConformerLayerWeights& w, const ConformerLayerContext& c) {
  const int64_t d = c.d_model, heads = c.n_heads, t = h->ne[1], len = c.kv_len, keys = len + t;
  ggml_tensor* kb = c.kv_keys;
  ggml_tensor* vb = c.kv_values_t;
  if (heads <= 0 || d % heads != 0 || h->ne[2] != 1 || c.graph == nullptr || vb == nullptr || len < 0 ||
      kb->type != GGML_TYPE_F32 || vb->type != GGML_TYPE_F32 || kb->ne[0] != d || kb->ne[1] < keys || vb->ne[1] != d ||
      vb->ne[0] < keys) {
    std::fprintf(stderr, "conformer stream attention: buffers do not hold %lld cached and %lld new frames of %lld\n",
                 static_cast<long long>(len), static_cast<long long>(t), static_cast<long long>(d));
    return nullptr;
  }
  const int64_t dh = d / heads;
  ggml_tensor* p =
      c.pos_proj != nullptr ? c.pos_proj : mul_mat_f32prec(ctx, product_weight(ctx, w.attn_linear_pos, c), pos_emb);
  const int64_t n_pos = p->ne[1];
  if (n_pos != t + keys - 1) {
    std::fprintf(stderr, "conformer stream attention: pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                 static_cast<long long>(n_pos), static_cast<long long>(t + keys - 1));
    return nullptr;
  }
  ggml_tensor* q = block_linear(ctx, h, w.attn_linear_q, c);
  ggml_tensor* k = block_linear(ctx, h, w.attn_linear_k, c);
  ggml_tensor* v = block_linear(ctx, h, w.attn_linear_v, c);
  label(c, q, "attn.q");
  label(c, k, "attn.k");
  label(c, v, "attn.v");
  label(c, p, "attn.p");
  // The graph runs its nodes in the order they were added: the new rows are in place before the next
  // buffers take the newest rows and before the products read the buffers.
  const auto add = [&](ggml_tensor* src, ggml_tensor* dst) {
    ggml_build_forward_expand(c.graph, ggml_cpy(ctx, src, dst));
  };
  add(k, ggml_view_2d(ctx, kb, d, t, kb->nb[1], static_cast<size_t>(len) * kb->nb[1]));
  add(ggml_transpose(ctx, v), ggml_view_2d(ctx, vb, t, d, vb->nb[1], static_cast<size_t>(len) * vb->nb[0]));
  ggml_tensor* kn = c.kv_keys_next;
  ggml_tensor* vn = c.kv_values_t_next;
  if (kn != nullptr && vn != nullptr && len > 0) {
    add(ggml_view_2d(ctx, kb, d, len, kb->nb[1], static_cast<size_t>(t) * kb->nb[1]),
        ggml_view_2d(ctx, kn, d, len, kn->nb[1], 0));
    add(ggml_view_2d(ctx, vb, len, d, vb->nb[1], static_cast<size_t>(t) * vb->nb[0]),
        ggml_view_2d(ctx, vn, len, d, vn->nb[1], 0));
  }
  ggml_tensor* q4 = ggml_reshape_4d(ctx, q, dh, heads, t, 1);
  ggml_tensor* q_u =
      ggml_permute(ctx, ggml_add(ctx, q4, ggml_reshape_2d(ctx, w.attn_pos_bias_u, dh, heads)), 0, 2, 1, 3);
  ggml_tensor* q_v =
      ggml_permute(ctx, ggml_add(ctx, q4, ggml_reshape_2d(ctx, w.attn_pos_bias_v, dh, heads)), 0, 2, 1, 3);
  const bool per_head = c.pos_proj != nullptr && p->ne[0] == dh && p->ne[2] == heads && heads > 1;
  ggml_tensor* p_heads = per_head ? ggml_reshape_4d(ctx, p, dh, n_pos, heads, 1)
                                  : ggml_permute(ctx, ggml_reshape_4d(ctx, p, dh, heads, n_pos, 1), 0, 2, 1, 3);
  ggml_tensor* p4 = t >= kPosRowBlock ? pos_heads_padded(ctx, p_heads, 0)
                                      : (ggml_is_contiguous(p_heads) ? p_heads : ggml_cont(ctx, p_heads));
  ggml_tensor* bd = ggml_mul_mat(ctx, p4, ggml_cont(ctx, q_v));  // [L_p (padded), T_q, H]
  if (bd->ne[0] != n_pos) {
    bd = ggml_view_4d(ctx, bd, n_pos, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3], 0);
  }
  ggml_tensor* shifted = add_extras(ctx, shift_view(ctx, bd, keys, t), c);
  label(c, shifted, "attn.pos_scores");
  ggml_tensor* k_h =
      ggml_permute(ctx, ggml_reshape_4d(ctx, ggml_view_2d(ctx, kb, d, keys, kb->nb[1], 0), dh, heads, keys, 1), 0, 2, 1,
                   3);  // [dh, T_kv, H]
  ggml_tensor* v_t = ggml_view_3d(ctx, vb, keys, dh, heads, vb->nb[1], static_cast<size_t>(dh) * vb->nb[1], 0);
  ggml_tensor* kqv = attend_plain(ctx, q_u, k_h, v_t, shifted, 1.0f / std::sqrt(static_cast<float>(dh)));
  ggml_tensor* out = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3)), d, t, 1);
  label(c, out, "attn.ctx");
  return block_linear(ctx, out, w.attn_linear_out, c);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Block

ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                             const ConformerLayerContext& c, const ConformerTap* tap) {
  const bool cpu = c.cpu_kernels;
  ggml_tensor* x1 = block_feed_forward(ctx, x, w.norm_ff1, w.ff1_linear1, w.ff1_linear2, c);
  label(c, x1, "after_ff1");
  tap_call(tap, "after_ff1", x1);

  // Whole-sequence attention reads the normalised frames only through its three products.
  const bool offline = c.kv_keys == nullptr && c.att_cache == nullptr;
  ggml_tensor* h = block_norm(ctx, x1, w.norm_attn, cpu, c.own_products,
                              offline && half_inputs(c, {w.attn_linear_q.w, w.attn_linear_k.w, w.attn_linear_v.w}));
  label(c, h, "attn_norm");
  ggml_tensor* att;
  if (c.kv_keys != nullptr) {
    att = stream_kv_attention(ctx, h, pos_emb, w, c);
  } else if (c.att_cache == nullptr) {
    att = rel_pos_mhsa(ctx, h, pos_emb, w, c);
  } else if (c.k_cache != nullptr && c.v_cache != nullptr) {
    ggml_tensor* keys = ggml_concat(ctx, c.k_cache, block_linear(ctx, h, w.attn_linear_k, c), 1);
    ggml_tensor* values = ggml_concat(ctx, c.v_cache, block_linear(ctx, h, w.attn_linear_v, c), 1);
    if (c.graph != nullptr && c.k_cache_out != nullptr && c.v_cache_out != nullptr) {
      cache_update(ctx, c.graph, keys, c.k_cache_out);
      cache_update(ctx, c.graph, values, c.v_cache_out);
    }
    att = rel_pos_mhsa(ctx, h, pos_emb, w, c, h, keys, values);
  } else {
    ggml_tensor* kv = ggml_concat(ctx, c.att_cache, h, 1);
    cache_update(ctx, c.graph, kv, c.att_cache_out);
    att = rel_pos_mhsa(ctx, kv, pos_emb, w, c, h);
  }
  if (att == nullptr) return nullptr;
  ggml_tensor* x2 = ggml_add(ctx, x1, att);
  label(c, x2, "after_attn");
  tap_call(tap, "after_attn", x2);

  ggml_tensor* x3 = conformer_conv_module(ctx, block_norm(ctx, x2, w.norm_conv, cpu, c.own_products), w, c, x2);
  if (x3->ne[1] != x2->ne[1]) {
    std::fprintf(stderr, "conformer block: convolution context left %d + right %d does not fit kernel %lld\n",
                 static_cast<int>(c.conv_context_left), static_cast<int>(c.conv_context_right),
                 static_cast<long long>(w.conv_depthwise.w->ne[0]));
    return nullptr;
  }
  label(c, x3, "after_conv");
  tap_call(tap, "after_conv", x3);

  ggml_tensor* x4 = block_feed_forward(ctx, x3, w.norm_ff2, w.ff2_linear1, w.ff2_linear2, c);
  label(c, x4, "after_ff2");
  tap_call(tap, "after_ff2", x4);

  ggml_tensor* y = block_norm(ctx, x4, w.norm_out, cpu, c.own_products);
  label(c, y, "out");
  tap_call(tap, "out", y);
  return y;
}

// ---------------------------------------------------------------------------------------------------
// Subsampling

namespace {

struct PreEncodeNamer {
  const char* prefix;
  void operator()(ggml_tensor* t, const char* name) const {
    if (prefix != nullptr && t != nullptr) ggml_format_name(t, "%s.%s", prefix, name);
  }
};

ggml_tensor* mask_input(ggml_context* ctx, int64_t t, int64_t b, const char* name) {
  ggml_tensor* m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, t, 1, b);
  ggml_set_name(m, name);
  ggml_set_input(m);
  return m;
}

// Zeroes the one extra column (F) and/or row (T) a causal stage leaves beyond the expected sizes.
ggml_tensor* causal_extent_mask(ggml_context* ctx, ggml_tensor* x, int64_t exp_f, int64_t exp_t) {
  const int extra_f = x->ne[0] > exp_f ? static_cast<int>(x->ne[0] - exp_f) : 0;
  const int extra_t = x->ne[1] > exp_t ? static_cast<int>(x->ne[1] - exp_t) : 0;
  if (extra_f == 0 && extra_t == 0) return x;
  // Any contiguous view of the expected size serves as the shape of the ones.
  ggml_tensor* shape = ggml_view_2d(ctx, x, x->ne[0] - extra_f, x->ne[1] - extra_t,
                                    static_cast<size_t>(x->ne[0] - extra_f) * ggml_element_size(x), 0);
  ggml_tensor* ones = ggml_pad_ext(ctx, ggml_fill(ctx, shape, 1.0f), 0, extra_f, 0, extra_t, 0, 0, 0, 0);
  return ggml_mul_inplace(ctx, x, ones);
}

// The subsampling's 3x3 stride-2 convolutions as kernels of our own on processors with AVX-512: ggml's route
// writes conv.0's taps out (im2col, then padded to 16) before its product, then adds the bias and clamps in
// another pass over the stage's largest tensor, and takes its depthwise convolutions one output at a time.
// Each kernel here computes sixteen outputs of a row at once with the same arithmetic as the route it
// replaces, so the values are the same bit for bit: conv.0 sums its nine products as the tiled F32 product
// sums sixteen lanes (products rounded one by one, then halves, quarters and pairs), the depthwise stages
// add each tap in order with a fused product, as ggml's direct depthwise kernel does; taps outside the
// input read zeros, which change no sum. Output rows are shared among the threads.
constexpr int kSubTaps = 3;

#ifdef TRANSCRIBE_X86_SIMD
AVX512_HEADER_WARNINGS_OFF
// Lane j of the result is row[at + 2 j] (zero outside [0, n)).
__attribute__((target("avx512f,avx2,fma,f16c"), always_inline)) inline __m512 stride2_load(const float* row, int64_t n,
                                                                                           int64_t at) {
  auto keep = [&](int64_t first) {
    const int64_t lo = std::clamp<int64_t>(-first, 0, 16), hi = std::clamp<int64_t>(n - first, 0, 16);
    return static_cast<__mmask16>(lo < hi ? ((1u << hi) - 1u) & ~((1u << lo) - 1u) : 0u);
  };
  const auto base = reinterpret_cast<uintptr_t>(row) + static_cast<uintptr_t>(at * 4);
  const __m512 a = _mm512_maskz_loadu_ps(keep(at), reinterpret_cast<const float*>(base));
  const __m512 b = _mm512_maskz_loadu_ps(keep(at + 16), reinterpret_cast<const float*>(base + 64));
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  return _mm512_permutex2var_ps(a, even, b);
}

// The kernel's taps (F16 or F32 [3, 3, 1, C]) as F32, channel by channel.
std::vector<float> sub_taps(const ggml_tensor* k) {
  std::vector<float> taps(static_cast<size_t>(ggml_nelements(k)));
  if (k->type == GGML_TYPE_F16) {
    ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t*>(k->data), taps.data(), ggml_nelements(k));
  } else {
    std::memcpy(taps.data(), k->data, taps.size() * sizeof(float));
  }
  return taps;
}

// Output lanes [ox, ox + 16) of a row with OW outputs.
__attribute__((target("avx512f,avx2,fma,f16c"), always_inline)) inline __mmask16 row_lanes(int64_t ox, int64_t ow) {
  const int64_t n = std::min<int64_t>(16, ow - ox);
  return static_cast<__mmask16>(n >= 16 ? 0xFFFFu : (1u << n) - 1u);
}

// conv.0 (one input channel): dst [OW, OH, C] = relu(conv(src [W, H]) + bias), pad in op_params' user word.
__attribute__((target("avx512f,avx2,fma,f16c"))) void sub_conv0_rows(ggml_tensor* dst, int ith, int nth, void* user) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const auto* bias = static_cast<const float*>(dst->src[2]->data);
  const auto pad = static_cast<int64_t>(reinterpret_cast<uintptr_t>(user));
  const int64_t w = x->ne[0], h = x->ne[1], ow = dst->ne[0], oh = dst->ne[1], channels = dst->ne[2];
  const int64_t nv = (ow + 15) / 16;
  constexpr int kMaxVectors = 8;
  const std::vector<float> taps = sub_taps(k);
  const int64_t per = (oh + nth - 1) / nth;
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  const __m512 zero = _mm512_setzero_ps();
  for (int64_t oy = per * ith; oy < std::min(oh, per * (ith + 1)); ++oy) {
    __m512 xs[kSubTaps * kSubTaps][kMaxVectors];
    for (int ky = 0; ky < kSubTaps; ++ky) {
      const int64_t sy = 2 * oy + ky - pad;
      for (int kx = 0; kx < kSubTaps; ++kx) {
        for (int64_t v = 0; v < nv; ++v) {
          xs[ky * kSubTaps + kx][v] =
              sy >= 0 && sy < h ? stride2_load(in + sy * w, w, 32 * v + kx - pad) : _mm512_setzero_ps();
        }
      }
    }
    for (int64_t c = 0; c < channels; ++c) {
      __m512 wk[kSubTaps * kSubTaps];
      for (int t = 0; t < kSubTaps * kSubTaps; ++t) wk[t] = _mm512_set1_ps(taps[c * kSubTaps * kSubTaps + t]);
      const __m512 b = _mm512_set1_ps(bias[c]);
      float* row = out + (c * oh + oy) * ow;
      for (int64_t v = 0; v < nv; ++v) {
        __m512 l[kSubTaps * kSubTaps];
        for (int t = 0; t < kSubTaps * kSubTaps; ++t) l[t] = _mm512_fmadd_ps(xs[t][v], wk[t], zero);
        const __m512 u0 = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(l[0], l[8]), l[4]), _mm512_add_ps(l[2], l[6]));
        const __m512 u1 = _mm512_add_ps(_mm512_add_ps(l[1], l[5]), _mm512_add_ps(l[3], l[7]));
        const __m512 y = _mm512_max_ps(_mm512_add_ps(_mm512_add_ps(u0, u1), b), zero);
        _mm512_mask_storeu_ps(row + 16 * v, row_lanes(16 * v, ow), y);
      }
    }
  }
}

// A depthwise stage: dst [OW, OH, C] = conv(src [W, H, C]) + bias, pad as for conv.0.
__attribute__((target("avx512f,avx2,fma,f16c"))) void sub_depthwise_rows(ggml_tensor* dst, int ith, int nth,
                                                                         void* user) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const auto* bias = static_cast<const float*>(dst->src[2]->data);
  const auto pad = static_cast<int64_t>(reinterpret_cast<uintptr_t>(user));
  const int64_t w = x->ne[0], h = x->ne[1], ow = dst->ne[0], oh = dst->ne[1], channels = dst->ne[2];
  const int64_t rows = oh * channels;
  const int64_t per = (rows + nth - 1) / nth;
  if (per * ith >= rows) return;
  const std::vector<float> taps = sub_taps(k);
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t r = per * ith; r < std::min(rows, per * (ith + 1)); ++r) {
    const int64_t c = r / oh, oy = r % oh;
    __m512 wk[kSubTaps * kSubTaps];
    for (int t = 0; t < kSubTaps * kSubTaps; ++t) wk[t] = _mm512_set1_ps(taps[c * kSubTaps * kSubTaps + t]);
    const float* plane = in + c * w * h;
    float* row = out + r * ow;
    for (int64_t ox = 0; ox < ow; ox += 16) {
      __m512 sum = _mm512_setzero_ps();
      for (int ky = 0; ky < kSubTaps; ++ky) {
        const int64_t sy = 2 * oy + ky - pad;
        if (sy < 0 || sy >= h) continue;
        for (int kx = 0; kx < kSubTaps; ++kx)
          sum = _mm512_fmadd_ps(wk[ky * kSubTaps + kx], stride2_load(plane + sy * w, w, 2 * ox + kx - pad), sum);
      }
      _mm512_mask_storeu_ps(row + ox, row_lanes(ox, ow), _mm512_add_ps(sum, _mm512_set1_ps(bias[c])));
    }
  }
}
// conv.0 and the depthwise stage after it in one pass: dst [OW, OH, C] = dw(relu(conv0(src [W, H]) + b0)) + b2
// (src[1] k0, src[2] b0, src[3] k2, src[4] b2), both padded by the user word. conv.0's rows are made for all
// channels as the depthwise stage first reads them and kept for the next output row, so its output, the
// subsampling's largest tensor, is never written out; each value is computed as the two kernels above
// compute it.
__attribute__((target("avx512f,avx2,fma,f16c"))) void sub_conv0_depthwise_rows(ggml_tensor* dst, int ith, int nth,
                                                                               void* user) {
  const ggml_tensor* x = dst->src[0];
  const auto* b0 = static_cast<const float*>(dst->src[2]->data);
  const auto* b2 = static_cast<const float*>(dst->src[4]->data);
  const auto pad = static_cast<int64_t>(reinterpret_cast<uintptr_t>(user));
  const int64_t w = x->ne[0], h = x->ne[1], ow = dst->ne[0], oh = dst->ne[1], channels = dst->ne[2];
  const int64_t w0 = (w + 2 * pad - kSubTaps) / 2 + 1, h0 = (h + 2 * pad - kSubTaps) / 2 + 1;
  const int64_t nv = (w0 + 15) / 16, row_len = nv * 16;
  constexpr int kMaxVectors = 8;
  const int64_t per = (oh + nth - 1) / nth;
  const int64_t oy0 = std::min(oh, per * ith), oy1 = std::min(oh, oy0 + per);
  if (oy0 >= oy1) return;
  const std::vector<float> taps0 = sub_taps(dst->src[1]), taps2 = sub_taps(dst->src[3]);
  // Three of conv.0's rows (all channels), by row index modulo 3.
  std::vector<float> ring(static_cast<size_t>(3 * channels * row_len));
  int64_t held[3] = {-1, -1, -1};
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  const __m512 zero = _mm512_setzero_ps();
  for (int64_t oy = oy0; oy < oy1; ++oy) {
    for (int ky = 0; ky < kSubTaps; ++ky) {
      const int64_t sy = 2 * oy + ky - pad;
      if (sy < 0 || sy >= h0 || held[sy % 3] == sy) continue;
      const int64_t sy0 = sy;
      __m512 xs[kSubTaps * kSubTaps][kMaxVectors];
      for (int iy = 0; iy < kSubTaps; ++iy) {
        const int64_t my = 2 * sy0 + iy - pad;  // the input row of this tap row
        for (int kx = 0; kx < kSubTaps; ++kx) {
          for (int64_t v = 0; v < nv; ++v) {
            xs[iy * kSubTaps + kx][v] = my >= 0 && my < h ? stride2_load(in + my * w, w, 32 * v + kx - pad) : zero;
          }
        }
      }
      float* slot = ring.data() + (sy0 % 3) * channels * row_len;
      for (int64_t c = 0; c < channels; ++c) {
        __m512 wk[kSubTaps * kSubTaps];
        for (int t = 0; t < kSubTaps * kSubTaps; ++t) wk[t] = _mm512_set1_ps(taps0[c * kSubTaps * kSubTaps + t]);
        const __m512 b = _mm512_set1_ps(b0[c]);
        for (int64_t v = 0; v < nv; ++v) {
          __m512 l[kSubTaps * kSubTaps];
          for (int t = 0; t < kSubTaps * kSubTaps; ++t) l[t] = _mm512_fmadd_ps(xs[t][v], wk[t], zero);
          const __m512 u0 = _mm512_add_ps(_mm512_add_ps(_mm512_add_ps(l[0], l[8]), l[4]), _mm512_add_ps(l[2], l[6]));
          const __m512 u1 = _mm512_add_ps(_mm512_add_ps(l[1], l[5]), _mm512_add_ps(l[3], l[7]));
          _mm512_storeu_ps(slot + c * row_len + 16 * v, _mm512_max_ps(_mm512_add_ps(_mm512_add_ps(u0, u1), b), zero));
        }
      }
      held[sy0 % 3] = sy0;
    }
    for (int64_t c = 0; c < channels; ++c) {
      __m512 wk[kSubTaps * kSubTaps];
      for (int t = 0; t < kSubTaps * kSubTaps; ++t) wk[t] = _mm512_set1_ps(taps2[c * kSubTaps * kSubTaps + t]);
      float* row = out + (c * oh + oy) * ow;
      for (int64_t ox = 0; ox < ow; ox += 16) {
        __m512 sum = _mm512_setzero_ps();
        for (int ky = 0; ky < kSubTaps; ++ky) {
          const int64_t sy = 2 * oy + ky - pad;
          if (sy < 0 || sy >= h0) continue;
          const float* plane_row = ring.data() + ((sy % 3) * channels + c) * row_len;
          for (int kx = 0; kx < kSubTaps; ++kx)
            sum = _mm512_fmadd_ps(wk[ky * kSubTaps + kx], stride2_load(plane_row, w0, 2 * ox + kx - pad), sum);
        }
        _mm512_mask_storeu_ps(row + ox, row_lanes(ox, ow), _mm512_add_ps(sum, _mm512_set1_ps(b2[c])));
      }
    }
  }
}
AVX512_HEADER_WARNINGS_ON

// The same stages eight outputs at a time for ggml built for AVX2, whose tiled F32 product sums conv.0's
// sixteen lanes (nine taps, then zeros) in two fused steps of eight, then halves, quarters and pairs: tap 8
// joins tap 0's lane, the other taps stand alone. The depthwise stages' arithmetic does not depend on the
// width.
// Lanes [0, 8) of a mask of the lanes j with 0 <= first + j < n.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256i lanes_within_avx2(int64_t first, int64_t n) {
  const __m256i at =
      _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(static_cast<int>(first)));
  return _mm256_and_si256(_mm256_cmpgt_epi32(at, _mm256_set1_epi32(-1)),
                          _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), at));
}

// Lane j of the result is row[at + 2 j] (zero outside [0, n)).
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 stride2_load_avx2(const float* row, int64_t n,
                                                                                        int64_t at) {
  const auto base = reinterpret_cast<uintptr_t>(row) + static_cast<uintptr_t>(at * 4);
  const __m256 a = _mm256_maskload_ps(reinterpret_cast<const float*>(base), lanes_within_avx2(at, n));
  const __m256 b = _mm256_maskload_ps(reinterpret_cast<const float*>(base + 32), lanes_within_avx2(at + 8, n));
  const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));  // a0 a2 b0 b2 a4 a6 b4 b6
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), _MM_SHUFFLE(3, 1, 2, 0)));
}

// relu(conv.0's sum + b) of one register of outputs from its nine taps' frames xs and weights wk.
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 conv0_relu_avx2(const __m256* xs, int64_t v,
                                                                                      int64_t stride,
                                                                                      const __m256 (&wk)[9], __m256 b) {
  const __m256 zero = _mm256_setzero_ps();
  __m256 l[kSubTaps * kSubTaps];
  for (int t = 0; t < 8; ++t) l[t] = _mm256_fmadd_ps(xs[t * stride + v], wk[t], zero);
  l[0] = _mm256_fmadd_ps(xs[8 * stride + v], wk[8], l[0]);
  const __m256 u0 = _mm256_add_ps(_mm256_add_ps(l[0], l[4]), _mm256_add_ps(l[2], l[6]));
  const __m256 u1 = _mm256_add_ps(_mm256_add_ps(l[1], l[5]), _mm256_add_ps(l[3], l[7]));
  return _mm256_max_ps(_mm256_add_ps(_mm256_add_ps(u0, u1), b), zero);
}

constexpr int kMaxVectorsAvx2 = 16;

// conv.0's taps' frames for output row oy (registers of eight outputs, nv of them).
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void conv0_frames_avx2(
    __m256 (&xs)[kSubTaps * kSubTaps][kMaxVectorsAvx2], const float* in, int64_t w, int64_t h, int64_t oy, int64_t pad,
    int64_t nv) {
  for (int ky = 0; ky < kSubTaps; ++ky) {
    const int64_t sy = 2 * oy + ky - pad;
    for (int kx = 0; kx < kSubTaps; ++kx) {
      for (int64_t v = 0; v < nv; ++v) {
        xs[ky * kSubTaps + kx][v] =
            sy >= 0 && sy < h ? stride2_load_avx2(in + sy * w, w, 16 * v + kx - pad) : _mm256_setzero_ps();
      }
    }
  }
}

// One output register of a depthwise stage at (oy, ox) from the plane's rows row(sy) (height h, width w).
template <typename Row>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 depthwise_sum_avx2(const __m256 (&wk)[9], Row row,
                                                                                         int64_t w, int64_t h,
                                                                                         int64_t oy, int64_t ox,
                                                                                         int64_t pad, float bias) {
  __m256 sum = _mm256_setzero_ps();
  for (int ky = 0; ky < kSubTaps; ++ky) {
    const int64_t sy = 2 * oy + ky - pad;
    if (sy < 0 || sy >= h) continue;
    for (int kx = 0; kx < kSubTaps; ++kx)
      sum = _mm256_fmadd_ps(wk[ky * kSubTaps + kx], stride2_load_avx2(row(sy), w, 2 * ox + kx - pad), sum);
  }
  return _mm256_add_ps(sum, _mm256_set1_ps(bias));
}

__attribute__((target("avx2,fma,f16c"), always_inline)) inline void set_taps_avx2(__m256 (&wk)[9], const float* taps) {
  for (int t = 0; t < kSubTaps * kSubTaps; ++t) wk[t] = _mm256_set1_ps(taps[t]);
}

__attribute__((target("avx2,fma,f16c"))) void sub_conv0_rows_avx2(ggml_tensor* dst, int ith, int nth, void* user) {
  const ggml_tensor* x = dst->src[0];
  const auto* bias = static_cast<const float*>(dst->src[2]->data);
  const auto pad = static_cast<int64_t>(reinterpret_cast<uintptr_t>(user));
  const int64_t w = x->ne[0], h = x->ne[1], ow = dst->ne[0], oh = dst->ne[1], channels = dst->ne[2];
  const int64_t nv = (ow + 7) / 8;
  const std::vector<float> taps = sub_taps(dst->src[1]);
  const int64_t per = (oh + nth - 1) / nth;
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t oy = per * ith; oy < std::min(oh, per * (ith + 1)); ++oy) {
    __m256 xs[kSubTaps * kSubTaps][kMaxVectorsAvx2];
    conv0_frames_avx2(xs, in, w, h, oy, pad, nv);
    for (int64_t c = 0; c < channels; ++c) {
      __m256 wk[kSubTaps * kSubTaps];
      set_taps_avx2(wk, taps.data() + c * kSubTaps * kSubTaps);
      const __m256 b = _mm256_set1_ps(bias[c]);
      float* row = out + (c * oh + oy) * ow;
      for (int64_t v = 0; v < nv; ++v)
        _mm256_maskstore_ps(row + 8 * v, lanes_within_avx2(8 * v, ow),
                            conv0_relu_avx2(&xs[0][0], v, kMaxVectorsAvx2, wk, b));
    }
  }
}

__attribute__((target("avx2,fma,f16c"))) void sub_depthwise_rows_avx2(ggml_tensor* dst, int ith, int nth, void* user) {
  const ggml_tensor* x = dst->src[0];
  const auto* bias = static_cast<const float*>(dst->src[2]->data);
  const auto pad = static_cast<int64_t>(reinterpret_cast<uintptr_t>(user));
  const int64_t w = x->ne[0], h = x->ne[1], ow = dst->ne[0], oh = dst->ne[1], channels = dst->ne[2];
  const int64_t rows = oh * channels;
  const int64_t per = (rows + nth - 1) / nth;
  if (per * ith >= rows) return;
  const std::vector<float> taps = sub_taps(dst->src[1]);
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t r = per * ith; r < std::min(rows, per * (ith + 1)); ++r) {
    const int64_t c = r / oh, oy = r % oh;
    __m256 wk[kSubTaps * kSubTaps];
    set_taps_avx2(wk, taps.data() + c * kSubTaps * kSubTaps);
    const float* plane = in + c * w * h;
    auto plane_row = [&](int64_t sy) { return plane + sy * w; };
    for (int64_t ox = 0; ox < ow; ox += 8) {
      _mm256_maskstore_ps(out + r * ow + ox, lanes_within_avx2(ox, ow),
                          depthwise_sum_avx2(wk, plane_row, w, h, oy, ox, pad, bias[c]));
    }
  }
}

__attribute__((target("avx2,fma,f16c"))) void sub_conv0_depthwise_rows_avx2(ggml_tensor* dst, int ith, int nth,
                                                                            void* user) {
  const ggml_tensor* x = dst->src[0];
  const auto* b0 = static_cast<const float*>(dst->src[2]->data);
  const auto* b2 = static_cast<const float*>(dst->src[4]->data);
  const auto pad = static_cast<int64_t>(reinterpret_cast<uintptr_t>(user));
  const int64_t w = x->ne[0], h = x->ne[1], ow = dst->ne[0], oh = dst->ne[1], channels = dst->ne[2];
  const int64_t w0 = (w + 2 * pad - kSubTaps) / 2 + 1, h0 = (h + 2 * pad - kSubTaps) / 2 + 1;
  const int64_t nv = (w0 + 7) / 8, row_len = nv * 8;
  const int64_t per = (oh + nth - 1) / nth;
  const int64_t oy0 = std::min(oh, per * ith), oy1 = std::min(oh, oy0 + per);
  if (oy0 >= oy1) return;
  const std::vector<float> taps0 = sub_taps(dst->src[1]), taps2 = sub_taps(dst->src[3]);
  // Three of conv.0's rows (all channels), by row index modulo 3.
  std::vector<float> ring(static_cast<size_t>(3 * channels * row_len));
  int64_t held[3] = {-1, -1, -1};
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t oy = oy0; oy < oy1; ++oy) {
    for (int ky = 0; ky < kSubTaps; ++ky) {
      const int64_t sy = 2 * oy + ky - pad;
      if (sy < 0 || sy >= h0 || held[sy % 3] == sy) continue;
      __m256 xs[kSubTaps * kSubTaps][kMaxVectorsAvx2];
      conv0_frames_avx2(xs, in, w, h, sy, pad, nv);
      float* slot = ring.data() + (sy % 3) * channels * row_len;
      for (int64_t c = 0; c < channels; ++c) {
        __m256 wk[kSubTaps * kSubTaps];
        set_taps_avx2(wk, taps0.data() + c * kSubTaps * kSubTaps);
        const __m256 b = _mm256_set1_ps(b0[c]);
        for (int64_t v = 0; v < nv; ++v)
          _mm256_storeu_ps(slot + c * row_len + 8 * v, conv0_relu_avx2(&xs[0][0], v, kMaxVectorsAvx2, wk, b));
      }
      held[sy % 3] = sy;
    }
    for (int64_t c = 0; c < channels; ++c) {
      __m256 wk[kSubTaps * kSubTaps];
      set_taps_avx2(wk, taps2.data() + c * kSubTaps * kSubTaps);
      auto ring_row = [&](int64_t sy) { return ring.data() + ((sy % 3) * channels + c) * row_len; };
      for (int64_t ox = 0; ox < ow; ox += 8) {
        _mm256_maskstore_ps(out + (c * oh + oy) * ow + ox, lanes_within_avx2(ox, ow),
                            depthwise_sum_avx2(wk, ring_row, w0, h0, oy, ox, pad, b2[c]));
      }
    }
  }
}
#endif

}  // namespace

namespace {

// Whether a stage's own kernel takes these tensors (see cpu_subsampling_stage), with its output's width and
// height. `x` may be NULL for a stage whose input is the one before it: only its sizes are given then.
bool subsampling_stage_fits(const ggml_tensor* k, const ggml_tensor* bias, const ggml_tensor* x, int64_t w, int64_t h,
                            int pad, bool first, int64_t& ow, int64_t& oh) {
  if (ggml_kernel_path() == CpuKernelPath::None || k == nullptr || bias == nullptr) return false;
  const int64_t channels = k->ne[3];
  const bool shapes = k->ne[0] == kSubTaps && k->ne[1] == kSubTaps && k->ne[2] == 1 && ggml_is_contiguous(k) &&
                      (k->type == GGML_TYPE_F16 || k->type == GGML_TYPE_F32) && bias->type == GGML_TYPE_F32 &&
                      ggml_nelements(bias) == channels && ggml_is_contiguous(bias) && pad >= 0 && pad <= 2 &&
                      (x == nullptr || (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[3] == 1 &&
                                        x->ne[2] == (first ? 1 : channels)));
  if (!shapes) return false;
  ow = (w + 2 * pad - kSubTaps) / 2 + 1;
  oh = (h + 2 * pad - kSubTaps) / 2 + 1;
  // conv.0's route takes the tiled product (whose sums these are) only for a multiple of 4 output positions.
  return ow >= 1 && oh >= 1 && !(first && (ow > 16 * 8 || ow * oh % 4 != 0));
}

}  // namespace

ggml_tensor* cpu_subsampling_stage(ggml_context* ctx, ggml_tensor* k, ggml_tensor* bias, ggml_tensor* x, int pad,
                                   bool first) {
#ifdef TRANSCRIBE_X86_SIMD
  int64_t ow = 0, oh = 0;
  if (x == nullptr || !subsampling_stage_fits(k, bias, x, x->ne[0], x->ne[1], pad, first, ow, oh)) return nullptr;
  const int64_t channels = k->ne[3];
  ggml_tensor* args[] = {x, k, bias};
  const bool avx2 = ggml_avx2_kernels();
  const ggml_custom_op_t rows =
      first ? (avx2 ? sub_conv0_rows_avx2 : sub_conv0_rows) : (avx2 ? sub_depthwise_rows_avx2 : sub_depthwise_rows);
  return ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, channels, 1, args, 3, rows, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(static_cast<uintptr_t>(pad)));
#else
  (void)ctx, (void)k, (void)bias, (void)x, (void)pad, (void)first;
  return nullptr;
#endif
}

ggml_tensor* cpu_subsampling_front(ggml_context* ctx, ggml_tensor* k0, ggml_tensor* b0, ggml_tensor* k2,
                                   ggml_tensor* b2, ggml_tensor* x, int pad) {
#ifdef TRANSCRIBE_X86_SIMD
  int64_t w0 = 0, h0 = 0, ow = 0, oh = 0;
  if (x == nullptr || !subsampling_stage_fits(k0, b0, x, x->ne[0], x->ne[1], pad, true, w0, h0) ||
      !subsampling_stage_fits(k2, b2, nullptr, w0, h0, pad, false, ow, oh) || k2->ne[3] != k0->ne[3])
    return nullptr;
  ggml_tensor* args[] = {x, k0, b0, k2, b2};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, ow, oh, k0->ne[3], 1, args, 5,
                        ggml_avx2_kernels() ? sub_conv0_depthwise_rows_avx2 : sub_conv0_depthwise_rows,
                        GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<uintptr_t>(pad)));
#else
  (void)ctx, (void)k0, (void)b0, (void)k2, (void)b2, (void)x, (void)pad;
  return nullptr;
#endif
}

namespace {

#ifdef TRANSCRIBE_X86_SIMD
AVX512_HEADER_WARNINGS_OFF
// n F16 values (a multiple of 16) widened, each exactly.
__attribute__((target("avx512f,avx2,fma,f16c"))) void widen_half_row(const ggml_fp16_t* in, float* out, int64_t n) {
  for (int64_t i = 0; i < n; i += 16)
    _mm512_storeu_ps(out + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i))));
}

// Frames 4Q..4Q + 3 of four channels' rows v[0..3] (sixteen frames each) stored as those frames' rows,
// four channels wide at `out` (rows `stride` apart).
template <int Q>
__attribute__((target("avx512f,avx2,fma,f16c"), always_inline)) inline void transpose_quarter(const __m512 (&v)[4],
                                                                                              float* out,
                                                                                              int64_t stride) {
  __m128 m0 = _mm512_extractf32x4_ps(v[0], Q), m1 = _mm512_extractf32x4_ps(v[1], Q);
  __m128 m2 = _mm512_extractf32x4_ps(v[2], Q), m3 = _mm512_extractf32x4_ps(v[3], Q);
  _MM_TRANSPOSE4_PS(m0, m1, m2, m3);
  _mm_storeu_ps(out + (4 * Q) * stride, m0);
  _mm_storeu_ps(out + (4 * Q + 1) * stride, m1);
  _mm_storeu_ps(out + (4 * Q + 2) * stride, m2);
  _mm_storeu_ps(out + (4 * Q + 3) * stride, m3);
}

// relu(frames x kernel + bias) of a 1x1 stage: src[0] the frames [W, H, C] (F32), src[1] the kernel [C,
// C_out] (F16), src[2] the bias [C_out] -> [W * H, C_out]. ggml_conv_2d's values: the frames rounded to F16
// as its im2col rounds them, its tiled F16 product (each value a dot tile's sum, the F16 values widened
// exactly), then ggml's add and ReLU. The product's rows are short (C is a few hundred), which made its
// one-register sum per value a large part of its time; a dot tile sums sixteen at once. Threads take runs
// of four frames; each widens the kernel once a call.
__attribute__((target("avx512f,avx2,fma,f16c"))) void pointwise_relu_rows(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const auto* bias = static_cast<const float*>(dst->src[2]->data);
  const int64_t s = x->ne[0] * x->ne[1], c = x->ne[2], c_out = k->ne[1];
  const int64_t tiles = s / 4, per = (tiles + nth - 1) / nth;
  const int64_t t0 = per * ith, t1 = std::min(tiles, per * (ith + 1));
  if (t0 >= t1) return;
  thread_local std::vector<float> scratch;
  scratch.resize(static_cast<size_t>((c_out + 16) * c));
  float* wide = scratch.data();
  float* rows = wide + c_out * c;  // sixteen frames' rows
  widen_half_row(static_cast<const ggml_fp16_t*>(k->data), wide, c_out * c);
  auto* out = static_cast<float*>(dst->data);
  const __m512i by_row = _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0);
  for (int64_t t = t0; t < t1; t += 4) {
    const int64_t nt = std::min<int64_t>(4, t1 - t);
    // Sixteen frames' rows four channels at a time, so each line of the frames is read once.
    const auto lanes = static_cast<__mmask16>(nt == 4 ? 0xFFFFu : (1u << (4 * nt)) - 1u);
    for (int64_t ch = 0; ch < c; ch += 4) {
      const float* at = static_cast<const float*>(x->data) + ch * s + 4 * t;
      __m512 v[4];
#pragma GCC unroll 4
      for (int i = 0; i < 4; ++i) {
        v[i] = _mm512_cvtph_ps(_mm512_cvtps_ph(_mm512_maskz_loadu_ps(lanes, at + i * s), _MM_FROUND_TO_NEAREST_INT));
      }
      transpose_quarter<0>(v, rows + ch, c);
      transpose_quarter<1>(v, rows + ch, c);
      transpose_quarter<2>(v, rows + ch, c);
      transpose_quarter<3>(v, rows + ch, c);
    }
    for (int64_t u = 0; u < nt; ++u) {
      const float* f = rows + 4 * u * c;
      const float* const frames[4] = {f, f + c, f + 2 * c, f + 3 * c};
      for (int64_t o = 0; o < c_out; o += 4) {
        const float* const weights[4] = {wide + o * c, wide + (o + 1) * c, wide + (o + 2) * c, wide + (o + 3) * c};
        // Lane 4i + j: output channel o + i at frame 4(t + u) + j.
        const __m512 b = _mm512_permutexvar_ps(by_row, _mm512_castps128_ps512(_mm_loadu_ps(bias + o)));
        const __m512 y = _mm512_max_ps(_mm512_add_ps(dot_tile(weights, frames, c), b), _mm512_setzero_ps());
        float* to = out + o * s + 4 * (t + u);
        _mm_storeu_ps(to, _mm512_extractf32x4_ps(y, 0));
        _mm_storeu_ps(to + s, _mm512_extractf32x4_ps(y, 1));
        _mm_storeu_ps(to + 2 * s, _mm512_extractf32x4_ps(y, 2));
        _mm_storeu_ps(to + 3 * s, _mm512_extractf32x4_ps(y, 3));
      }
    }
  }
}
AVX512_HEADER_WARNINGS_ON

// A 1x1 stage's frames [W, H, C] as the rows its product reads, [C, W * H] in F16: ggml's im2col for a 1x1
// kernel, which converts one value at a time, in blocks of 8 x 8 (each value rounded as it rounds them, on
// either path).
__attribute__((target("avx2,fma,f16c"))) void half_rows_of_frames(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t positions = x->ne[0] * x->ne[1], channels = x->ne[2];
  const int64_t blocks = (positions + 7) / 8;
  const int64_t per = (blocks + nth - 1) / nth;
  const auto* in = static_cast<const float*>(x->data);
  auto* out = static_cast<uint16_t*>(dst->data);
  alignas(16) uint16_t tile[8][8];
  for (int64_t blk = per * ith; blk < std::min(blocks, per * (ith + 1)); ++blk) {
    const int64_t p0 = blk * 8, np = std::min<int64_t>(8, positions - p0);
    const __m256i lanes = lanes_within_avx2(p0, positions);
    for (int64_t c0 = 0; c0 < channels; c0 += 8) {
      const int64_t nc = std::min<int64_t>(8, channels - c0);
      for (int64_t c = 0; c < nc; ++c) {
        const __m256 v = _mm256_maskload_ps(in + (c0 + c) * positions + p0, lanes);
        _mm_store_si128(reinterpret_cast<__m128i*>(tile[c]), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
      }
      for (int64_t p = 0; p < np; ++p) {
        uint16_t* row = out + (p0 + p) * channels + c0;
        for (int64_t c = 0; c < nc; ++c) row[c] = tile[c][p];
      }
    }
  }
}

// The fused 1x1 stage above for ggml built for AVX2: its tiled F16 product's sums (eight lanes in order, fused
// products, then the register's sum), two output channels by four frames at a time.
__attribute__((target("avx2,fma,f16c"))) void pointwise_relu_rows_avx2(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const ggml_tensor* k = dst->src[1];
  const auto* bias = static_cast<const float*>(dst->src[2]->data);
  const int64_t s = x->ne[0] * x->ne[1], c = x->ne[2], c_out = k->ne[1];
  const int64_t tiles = s / 4, per = (tiles + nth - 1) / nth;
  const int64_t t0 = per * ith, t1 = std::min(tiles, per * (ith + 1));
  if (t0 >= t1) return;
  thread_local std::vector<float> scratch;
  scratch.resize(static_cast<size_t>((c_out + 4) * c));
  float* wide = scratch.data();
  float* rows = wide + c_out * c;  // four frames' rows
  ggml_cpu_fp16_to_fp32(static_cast<const ggml_fp16_t*>(k->data), wide, c_out * c);
  auto* out = static_cast<float*>(dst->data);
  for (int64_t t = t0; t < t1; ++t) {
    // Frames 4t..4t + 3, rounded to F16 as the route's im2col rounds them, as rows of their channels.
    for (int64_t ch = 0; ch < c; ch += 4) {
      const float* at = static_cast<const float*>(x->data) + ch * s + 4 * t;
      __m128 v[4];
      for (int i = 0; i < 4; ++i)
        v[i] = _mm_cvtph_ps(_mm_cvtps_ph(_mm_loadu_ps(at + i * s), _MM_FROUND_TO_NEAREST_INT));
      _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
      for (int u = 0; u < 4; ++u) _mm_storeu_ps(rows + u * c + ch, v[u]);
    }
    for (int64_t o = 0; o < c_out; o += 2) {
      __m256 acc[2][4];
      for (auto& a : acc) {
        for (auto& v : a) v = _mm256_setzero_ps();
      }
      for (int64_t e = 0; e < c; e += 8) {
        const __m256 w0 = _mm256_loadu_ps(wide + o * c + e), w1 = _mm256_loadu_ps(wide + (o + 1) * c + e);
#pragma GCC unroll 4
        for (int u = 0; u < 4; ++u) {
          const __m256 f = _mm256_loadu_ps(rows + u * c + e);
          acc[0][u] = _mm256_fmadd_ps(f, w0, acc[0][u]);
          acc[1][u] = _mm256_fmadd_ps(f, w1, acc[1][u]);
        }
      }
      for (int i = 0; i < 2; ++i) {
        const __m128 y =
            _mm_max_ps(_mm_add_ps(sum_each_avx2(acc[i][0], acc[i][1], acc[i][2], acc[i][3]), _mm_set1_ps(bias[o + i])),
                       _mm_setzero_ps());
        _mm_storeu_ps(out + (o + i) * s + 4 * t, y);
      }
    }
  }
}
#endif

}  // namespace

ggml_tensor* cpu_pointwise_stage(ggml_context* ctx, ggml_tensor* k, ggml_tensor* x, ggml_tensor* bias) {
#ifdef TRANSCRIBE_X86_SIMD
  const bool avx2 = ggml_avx2_kernels();
  if (ggml_kernel_path() == CpuKernelPath::None || k == nullptr || x == nullptr || k->type != GGML_TYPE_F16 ||
      k->ne[0] != 1 || k->ne[1] != 1 || !ggml_is_contiguous(k) || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) ||
      x->ne[3] != 1 || x->ne[2] != k->ne[2]) {
    return nullptr;
  }
  ggml_tensor* kernel = ggml_reshape_2d(ctx, k, k->ne[2], k->ne[3]);
  const int64_t frames = x->ne[0] * x->ne[1];
  if (bias != nullptr) {
    // ggml's tiled product takes these shapes (its rows in fours, its shared axis in sixteens), which the own
    // kernel's sums follow.
    if (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != k->ne[3] ||
        frames % 4 != 0 || k->ne[2] % 16 != 0 || k->ne[3] % 4 != 0) {
      return nullptr;
    }
    ggml_tensor* fused[] = {x, kernel, bias};
    ggml_tensor* y = ggml_custom_4d(ctx, GGML_TYPE_F32, frames, k->ne[3], 1, 1, fused, 3,
                                    avx2 ? pointwise_relu_rows_avx2 : pointwise_relu_rows, GGML_N_TASKS_MAX, nullptr);
    return ggml_reshape_4d(ctx, y, x->ne[0], x->ne[1], k->ne[3], 1);
  }
  ggml_tensor* args[] = {x};
  ggml_tensor* rows = ggml_custom_4d(ctx, GGML_TYPE_F16, x->ne[2], frames, 1, 1, args, 1, half_rows_of_frames,
                                     GGML_N_TASKS_MAX, nullptr);
  // ggml_conv_2d's product; for one sequence its result is already in [W, H, C_out] order.
  ggml_tensor* y = ggml_mul_mat(ctx, rows, kernel);
  return ggml_reshape_4d(ctx, y, x->ne[0], x->ne[1], k->ne[3], 1);
#else
  (void)ctx, (void)k, (void)x, (void)bias;
  return nullptr;
#endif
}

namespace {

// Kernel [KW, KH, 1, C] over [W, H, 1, N] at stride 2 -> [OW, OH, C, N]. The taps (padded with zeros to a
// multiple of 16) are the shared axis of one product whose rows are the output positions, so for one
// sequence the result is already in [OW, OH, C] order.
ggml_tensor* conv0_tiled_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, int pad) {
  const int64_t taps = w->ne[0] * w->ne[1], channels = w->ne[3];
  const int extra = static_cast<int>((taps + 15) / 16 * 16 - taps);
  ggml_tensor* cols = ggml_im2col(ctx, w, x, 2, 2, pad, pad, 1, 1, true, GGML_TYPE_F32);  // [taps, OW, OH, N]
  const int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3];
  ggml_tensor* rows = ggml_pad(ctx, ggml_reshape_2d(ctx, cols, taps, ow * oh * n), extra, 0, 0, 0);
  ggml_tensor* kernel = ggml_pad(ctx, ggml_reshape_2d(ctx, to_f32(ctx, w), taps, channels), extra, 0, 0, 0);
  ggml_tensor* y = ggml_mul_mat(ctx, rows, kernel);  // [OW*OH*N, C]
  if (n == 1) return ggml_reshape_4d(ctx, y, ow, oh, channels, 1);
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, y, ow, oh, n, channels), 0, 1, 3, 2));
}

ggml_tensor* bias4(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  return b != nullptr ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1)) : x;
}

// relu(x + b) with one bias per channel (dimension 2), as ggml's add and relu compute it.
void bias_relu_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* b, int ith, int nth, void*) {
  // The biases are read by channel from the start, whatever shape the C of them were given in.
  const auto* bias = static_cast<const float*>(b->data);
  rows_of(dst, x, x, ith, nth, [bias](int64_t n, float* y, const float* in, const float*, int64_t channel) {
    for (int64_t i = 0; i < n; ++i) {
      const float v = in[i] + bias[channel];
      y[i] = v > 0.0f ? v : 0.0f;
    }
  });
}

// The channel bias and ReLU of a stage: one kernel over rows shared by all threads on the CPU (ggml's relu
// runs on one thread), else ggml's add (named `stage`) and relu.
template <typename Namer>
ggml_tensor* bias_relu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b, bool cpu, const Namer& name,
                       const char* stage) {
  if (cpu && b != nullptr && x->type == GGML_TYPE_F32 && b->type == GGML_TYPE_F32 && ggml_is_contiguous(b) &&
      ggml_nelements(b) == x->ne[2] && x->nb[0] == sizeof(float)) {
    return ggml_map_custom2_inplace(ctx, x, b, bias_relu_rows, GGML_N_TASKS_MAX, nullptr);
  }
  x = bias4(ctx, x, b);
  name(x, stage);
  return ggml_relu(ctx, x);
}

}  // namespace

ggml_tensor* conformer_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                  const PreEncodeOptions& opts, const char* prefix, const char* family,
                                  PreEncodeMasks* masks) {
  const PreEncodeNamer name{prefix};
  const bool conv0_direct = opts.b[kPreEncodeConv0Direct] != 0;
  const bool dw_direct = opts.b[kPreEncodeDwDirect] != 0;
  const bool causal = opts.b[kPreEncodeCausal] != 0;
  const bool every = opts.b[kPreEncodeMaskEveryStage] != 0;
  const bool pw_f32 = opts.b[kPreEncodePwIm2colF32] != 0;
  const int pad = causal ? 2 : 1;
  const int64_t b = mel->ne[3];

  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [F, T, 1, B]
  name(x, "mel_t");
  int64_t exp_f = x->ne[0];
  int64_t exp_t = x->ne[1];

  // A depthwise stage with its bias; the own kernel gives the direct convolution's values.
  auto depthwise = [&](const ConformerLinear& k, ggml_tensor* in) {
    ggml_tensor* own = opts.cpu_kernels && dw_direct ? cpu_subsampling_stage(ctx, k.w, k.b, in, pad, false) : nullptr;
    if (own != nullptr) return own;
    return bias4(ctx,
                 dw_direct ? conv2d_f32_input(ctx, k.w, in, 2, 2, pad, pad, 1, 1)
                           : conv2d_dw_im2col(ctx, k.w, in, 2, 2, pad, pad, 1, 1),
                 k.b);
  };
  auto pointwise = [&](ggml_tensor* k, ggml_tensor* in) {
    if (pw_f32) return conv2d_im2col_f32(ctx, k, in, 1, 1, 0, 0, 1, 1);
    ggml_tensor* own = opts.cpu_kernels ? cpu_pointwise_stage(ctx, k, in) : nullptr;
    return own != nullptr ? own : ggml_conv_2d(ctx, k, in, 1, 1, 0, 0, 1, 1);
  };
  // A 1x1 stage with its bias and ReLU, in one kernel where it runs (the causal stream's subsampling keeps
  // its graph).
  auto pointwise_relu = [&](const ConformerLinear& k, ggml_tensor* in, const char* stage) {
    ggml_tensor* own = opts.cpu_kernels && !pw_f32 && !causal ? cpu_pointwise_stage(ctx, k.w, in, k.b) : nullptr;
    return own != nullptr ? own : bias_relu(ctx, pointwise(k.w, in), k.b, opts.cpu_kernels, name, stage);
  };
  auto stage_mask = [&](ggml_tensor* t, ggml_tensor** slot, const char* mask_name) {
    if (masks == nullptr) return t;
    if (*slot == nullptr) *slot = mask_input(ctx, t->ne[1], b, mask_name);
    return ggml_mul(ctx, t, *slot);
  };
  auto causal_step = [&](ggml_tensor* t) {
    if (!causal) return t;
    exp_f = exp_f / 2 + 1;
    exp_t = exp_t / 2 + 1;
    return causal_extent_mask(ctx, t, exp_f, exp_t);
  };
  ggml_tensor* dummy = nullptr;
  ggml_tensor** v1 = masks != nullptr ? &masks->valid_s1 : &dummy;
  ggml_tensor** v2 = masks != nullptr ? &masks->valid_s2 : &dummy;
  ggml_tensor** v3 = masks != nullptr ? &masks->valid_s3 : &dummy;
  ggml_tensor** e2 = masks != nullptr ? &masks->extent_s2 : &dummy;
  ggml_tensor** e3 = masks != nullptr ? &masks->extent_s3 : &dummy;

  // Stages 1 and 2's depthwise convolution in one kernel where nothing is masked in between.
  ggml_tensor* front = opts.cpu_kernels && dw_direct && !causal && masks == nullptr
                           ? cpu_subsampling_front(ctx, w.conv0.w, w.conv0.b, w.conv2.w, w.conv2.b, x, pad)
                           : nullptr;
  // Stage 1: conv.0 (1 -> C channels).
  ggml_tensor* own0 =
      front == nullptr && opts.cpu_kernels ? cpu_subsampling_stage(ctx, w.conv0.w, w.conv0.b, x, pad, true) : nullptr;
  if (front != nullptr) {
    x = front;
  } else if (own0 != nullptr) {
    x = own0;
  } else {
    if (opts.cpu_kernels && w.conv0.w->ne[2] == 1) {
      x = conv0_tiled_product(ctx, w.conv0.w, x, pad);
    } else {
      x = conv0_direct ? ggml_conv_2d_direct(ctx, w.conv0.w, x, 2, 2, pad, pad, 1, 1)
                       : ggml_conv_2d(ctx, w.conv0.w, x, 2, 2, pad, pad, 1, 1);
    }
    x = bias_relu(ctx, x, w.conv0.b, opts.cpu_kernels, name, "conv0");
  }
  if (front == nullptr) {
    name(x, "relu0");
    x = stage_mask(x, v1, "pre_encode.valid_mask.s1");
    x = causal_step(x);
    // Stage 2: conv.2 depthwise, conv.3 pointwise.
    x = depthwise(w.conv2, x);
  }
  name(x, "conv2");
  if (every) x = stage_mask(x, v2, "pre_encode.valid_mask.s2");
  x = pointwise_relu(w.conv3, x, "conv3");
  name(x, "relu3");
  x = every ? stage_mask(x, e2, "pre_encode.extent_mask.s2") : stage_mask(x, v2, "pre_encode.valid_mask.s2");
  x = causal_step(x);

  // Stage 3: conv.5 depthwise, conv.6 pointwise.
  x = depthwise(w.conv5, x);
  name(x, "conv5");
  if (every) x = stage_mask(x, v3, "pre_encode.valid_mask.s3");
  x = pointwise_relu(w.conv6, x, "conv6");
  name(x, "relu6");
  x = every ? stage_mask(x, e3, "pre_encode.extent_mask.s3") : stage_mask(x, v3, "pre_encode.valid_mask.s3");
  if (causal) {
    exp_f = exp_f / 2 + 1;
    exp_t = exp_t / 2 + 1;
    if (x->ne[0] > exp_f || x->ne[1] > exp_t) {
      const int64_t f = x->ne[0] < exp_f ? x->ne[0] : exp_f;
      const int64_t t = x->ne[1] < exp_t ? x->ne[1] : exp_t;
      x = ggml_view_4d(ctx, x, f, t, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    }
  }

  const int64_t f_out = x->ne[0];
  const int64_t ch = x->ne[2];
  if (f_out * ch != w.out.w->ne[0]) {
    log_printf(kLogError, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
               family != nullptr ? family : "conformer", static_cast<long long>(f_out * ch),
               static_cast<long long>(w.out.w->ne[0]));
    return nullptr;
  }
  x = ggml_permute(ctx, x, 0, 2, 1, 3);  // [F', C, T', B]
  name(x, "permuted");
  x = ggml_cont(ctx, x);
  name(x, "flat_pre");
  x = ggml_reshape_3d(ctx, x, f_out * ch, x->ne[2], x->ne[3]);
  name(x, "flat");
  x = mul_mat_f32prec(ctx, w.out.w, x);
  name(x, "linear");
  x = add_bias(ctx, x, w.out.b);
  name(x, "out");
  return x;
}

// ---------------------------------------------------------------------------------------------------
// Loading helpers

ggml_tensor* require_tensor(ggml_context* weights, const char* name, const std::vector<ggml_type>& allowed,
                            const std::vector<int64_t>& expected, const char* owner) {
  ggml_tensor* t = weights != nullptr ? ggml_get_tensor(weights, name) : nullptr;
  if (t == nullptr) {
    log_printf(kLogError, "%s: missing tensor \"%s\"", owner, name);
    return nullptr;
  }
  bool type_ok = false;
  for (ggml_type a : allowed) type_ok = type_ok || a == t->type;
  if (!type_ok) {
    std::string names;
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) names += ",";
      names += ggml_type_name(allowed[i]);
    }
    if (names.size() > 191) names.resize(191);  // fits a 192-byte buffer with its terminator
    log_printf(kLogError, "%s: tensor \"%s\" type mismatch: expected one of {%s}, got %s", owner, name, names.c_str(),
               ggml_type_name(t->type));
    return nullptr;
  }
  if (expected.empty() || expected.size() > 4) {
    log_printf(kLogError, "%s: bad expected_ne size %zu for \"%s\"", owner, expected.size(), name);
    return nullptr;
  }
  for (size_t i = 0; i < expected.size(); ++i) {
    if (t->ne[i] != expected[i]) {
      log_printf(kLogError, "%s: tensor \"%s\" shape mismatch: expected ne[%zu]=%lld, got %lld", owner, name, i,
                 static_cast<long long>(expected[i]), static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  for (size_t i = expected.size(); i < 4; ++i) {
    if (t->ne[i] != 1) {
      log_printf(kLogError, "%s: tensor \"%s\" has unexpected non-1 ne[%zu]=%lld (rank too high)", owner, name, i,
                 static_cast<long long>(t->ne[i]));
      return nullptr;
    }
  }
  return t;
}

namespace {

using Dim = ConformerExtent;

// One row per named tensor of a block: the field, its name after "<prefix>.<layer>.", its sizes and
// whether it is a matrix (takes the caller's matrix types) and whether it may be absent.
struct LayerTensorRow {
  ggml_tensor* ConformerLayerWeights::*plain;
  ConformerLinear ConformerLayerWeights::*pair;
  bool bias;  // the pair's bias rather than its weight
  const char* suffix;
  Dim ne0;
  Dim ne1;  // Dim::H with ne0 Dim::Dh for position biases; ne1 ignored for vectors (see rank)
  int rank;
  bool matrix;
  bool optional;
};

#define PAIR_W(field, name, a, b, rank, matrix) \
  { nullptr, &ConformerLayerWeights::field, false, name, a, b, rank, matrix, false }
#define PAIR_B(field, name, a) \
  { nullptr, &ConformerLayerWeights::field, true, name, a, Dim::D, 1, false, true }

const LayerTensorRow kLayerTensors[] = {
    PAIR_W(norm_ff1, cn::kNormFf1W, Dim::D, Dim::D, 1, false),
    PAIR_B(norm_ff1, cn::kNormFf1B, Dim::D),
    PAIR_W(ff1_linear1, cn::kFf1Linear1W, Dim::D, Dim::Dff, 2, true),
    PAIR_B(ff1_linear1, cn::kFf1Linear1B, Dim::Dff),
    PAIR_W(ff1_linear2, cn::kFf1Linear2W, Dim::Dff, Dim::D, 2, true),
    PAIR_B(ff1_linear2, cn::kFf1Linear2B, Dim::D),
    PAIR_W(norm_attn, cn::kNormAttnW, Dim::D, Dim::D, 1, false),
    PAIR_B(norm_attn, cn::kNormAttnB, Dim::D),
    PAIR_W(attn_linear_q, cn::kLinearQW, Dim::D, Dim::D, 2, true),
    PAIR_B(attn_linear_q, cn::kLinearQB, Dim::D),
    PAIR_W(attn_linear_k, cn::kLinearKW, Dim::D, Dim::D, 2, true),
    PAIR_B(attn_linear_k, cn::kLinearKB, Dim::D),
    PAIR_W(attn_linear_v, cn::kLinearVW, Dim::D, Dim::D, 2, true),
    PAIR_B(attn_linear_v, cn::kLinearVB, Dim::D),
    PAIR_W(attn_linear_out, cn::kLinearOutW, Dim::D, Dim::D, 2, true),
    PAIR_B(attn_linear_out, cn::kLinearOutB, Dim::D),
    {&ConformerLayerWeights::attn_linear_pos, nullptr, false, cn::kLinearPosW, Dim::D, Dim::D, 2, true, false},
    {&ConformerLayerWeights::attn_pos_bias_u, nullptr, false, cn::kPosBiasU, Dim::Dh, Dim::H, 2, false, false},
    {&ConformerLayerWeights::attn_pos_bias_v, nullptr, false, cn::kPosBiasV, Dim::Dh, Dim::H, 2, false, false},
    PAIR_W(norm_conv, cn::kNormConvW, Dim::D, Dim::D, 1, false),
    PAIR_B(norm_conv, cn::kNormConvB, Dim::D),
    PAIR_W(conv_pointwise1, cn::kPointwise1W, Dim::D, Dim::D2, 2, true),
    PAIR_B(conv_pointwise1, cn::kPointwise1B, Dim::D2),
    PAIR_W(conv_depthwise, cn::kDepthwiseW, Dim::K, Dim::D, 2, true),
    PAIR_B(conv_depthwise, cn::kDepthwiseB, Dim::D),
    PAIR_W(conv_pointwise2, cn::kPointwise2W, Dim::D, Dim::D, 2, true),
    PAIR_B(conv_pointwise2, cn::kPointwise2B, Dim::D),
    PAIR_W(norm_ff2, cn::kNormFf2W, Dim::D, Dim::D, 1, false),
    PAIR_B(norm_ff2, cn::kNormFf2B, Dim::D),
    PAIR_W(ff2_linear1, cn::kFf2Linear1W, Dim::D, Dim::Dff, 2, true),
    PAIR_B(ff2_linear1, cn::kFf2Linear1B, Dim::Dff),
    PAIR_W(ff2_linear2, cn::kFf2Linear2W, Dim::Dff, Dim::D, 2, true),
    PAIR_B(ff2_linear2, cn::kFf2Linear2B, Dim::D),
    PAIR_W(norm_out, cn::kNormOutW, Dim::D, Dim::D, 1, false),
    PAIR_B(norm_out, cn::kNormOutB, Dim::D),
};

#undef PAIR_W
#undef PAIR_B

}  // namespace

int64_t conformer_extent(ConformerExtent x, const ConformerDims& d) {
  switch (x) {
    case ConformerExtent::One:
      return 1;
    case ConformerExtent::D:
      return d.d_model;
    case ConformerExtent::Dff:
      return d.d_ff;
    case ConformerExtent::D2:
      return 2 * d.d_model;
    case ConformerExtent::K:
      return d.conv_kernel;
    case ConformerExtent::Dh:
      return d.n_heads > 0 ? d.d_model / d.n_heads : 0;
    case ConformerExtent::H:
      return d.n_heads;
  }
  return 0;
}

namespace {

using X = ConformerExtent;
using T = ConformerTypes;

}  // namespace

const ConformerBlockRow kConformerBlockRows[] = {
    {&ConformerBlockTensors::norm_ff1_w, cn::kNormFf1W, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::norm_ff1_b, cn::kNormFf1B, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::ff1_linear1_w, cn::kFf1Linear1W, T::Matrix, {X::D, X::Dff}, 2},
    {&ConformerBlockTensors::ff1_linear1_b, cn::kFf1Linear1B, T::F32, {X::Dff}, 1, true},
    {&ConformerBlockTensors::ff1_linear2_w, cn::kFf1Linear2W, T::Matrix, {X::Dff, X::D}, 2},
    {&ConformerBlockTensors::ff1_linear2_b, cn::kFf1Linear2B, T::F32, {X::D}, 1, true},
    {&ConformerBlockTensors::norm_attn_w, cn::kNormAttnW, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::norm_attn_b, cn::kNormAttnB, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::linear_q_w, cn::kLinearQW, T::Matrix, {X::D, X::D}, 2},
    {&ConformerBlockTensors::linear_q_b, cn::kLinearQB, T::F32, {X::D}, 1, true},
    {&ConformerBlockTensors::linear_k_w, cn::kLinearKW, T::Matrix, {X::D, X::D}, 2},
    {&ConformerBlockTensors::linear_k_b, cn::kLinearKB, T::F32, {X::D}, 1, true},
    {&ConformerBlockTensors::linear_v_w, cn::kLinearVW, T::Matrix, {X::D, X::D}, 2},
    {&ConformerBlockTensors::linear_v_b, cn::kLinearVB, T::F32, {X::D}, 1, true},
    {&ConformerBlockTensors::linear_out_w, cn::kLinearOutW, T::Matrix, {X::D, X::D}, 2},
    {&ConformerBlockTensors::linear_out_b, cn::kLinearOutB, T::F32, {X::D}, 1, true},
    {&ConformerBlockTensors::linear_pos_w, cn::kLinearPosW, T::Matrix, {X::D, X::D}, 2},
    {&ConformerBlockTensors::pos_bias_u, cn::kPosBiasU, T::F32, {X::Dh, X::H}, 2},
    {&ConformerBlockTensors::pos_bias_v, cn::kPosBiasV, T::F32, {X::Dh, X::H}, 2},
    {&ConformerBlockTensors::norm_conv_w, cn::kNormConvW, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::norm_conv_b, cn::kNormConvB, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::pointwise1_w, cn::kPointwise1W, T::F32F16, {X::One, X::D, X::D2}, 3},
    {&ConformerBlockTensors::pointwise1_b, cn::kPointwise1B, T::F32, {X::D2}, 1, true},
    {&ConformerBlockTensors::depthwise_w, cn::kDepthwiseW, T::F32F16, {X::K, X::One, X::D}, 3},
    {&ConformerBlockTensors::depthwise_b, cn::kDepthwiseB, T::F32, {X::D}, 1, true},
    {&ConformerBlockTensors::pointwise2_w, cn::kPointwise2W, T::F32F16, {X::One, X::D, X::D}, 3},
    {&ConformerBlockTensors::pointwise2_b, cn::kPointwise2B, T::F32, {X::D}, 1, true},
    {&ConformerBlockTensors::bn_w, cn::kBnW, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::bn_b, cn::kBnB, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::bn_mean, cn::kBnMean, T::F32, {X::D}, 1, false, true},
    {&ConformerBlockTensors::bn_var, cn::kBnVar, T::F32, {X::D}, 1, false, true},
    {&ConformerBlockTensors::norm_ff2_w, cn::kNormFf2W, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::norm_ff2_b, cn::kNormFf2B, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::ff2_linear1_w, cn::kFf2Linear1W, T::Matrix, {X::D, X::Dff}, 2},
    {&ConformerBlockTensors::ff2_linear1_b, cn::kFf2Linear1B, T::F32, {X::Dff}, 1, true},
    {&ConformerBlockTensors::ff2_linear2_w, cn::kFf2Linear2W, T::Matrix, {X::Dff, X::D}, 2},
    {&ConformerBlockTensors::ff2_linear2_b, cn::kFf2Linear2B, T::F32, {X::D}, 1, true},
    {&ConformerBlockTensors::norm_out_w, cn::kNormOutW, T::F32, {X::D}, 1},
    {&ConformerBlockTensors::norm_out_b, cn::kNormOutB, T::F32, {X::D}, 1},
};

ConformerLayerWeights conformer_block_view(ggml_context* ctx, const ConformerBlockTensors& b) {
  ConformerLayerWeights v;
  v.norm_ff1 = {b.norm_ff1_w, b.norm_ff1_b};
  v.ff1_linear1 = {b.ff1_linear1_w, b.ff1_linear1_b};
  v.ff1_linear2 = {b.ff1_linear2_w, b.ff1_linear2_b};
  v.norm_attn = {b.norm_attn_w, b.norm_attn_b};
  v.attn_linear_q = {b.linear_q_w, b.linear_q_b};
  v.attn_linear_k = {b.linear_k_w, b.linear_k_b};
  v.attn_linear_v = {b.linear_v_w, b.linear_v_b};
  v.attn_linear_out = {b.linear_out_w, b.linear_out_b};
  v.attn_linear_pos = b.linear_pos_w;
  v.attn_pos_bias_u = b.pos_bias_u;
  v.attn_pos_bias_v = b.pos_bias_v;
  v.norm_conv = {b.norm_conv_w, b.norm_conv_b};
  // The file keeps the convolution kernels with their unit axes; the block wants plain matrices.
  v.conv_pointwise1 = {ggml_reshape_2d(ctx, b.pointwise1_w, b.pointwise1_w->ne[1], b.pointwise1_w->ne[2]),
                       b.pointwise1_b};
  v.conv_depthwise = {ggml_reshape_2d(ctx, b.depthwise_w, b.depthwise_w->ne[0], b.depthwise_w->ne[2]), b.depthwise_b};
  v.conv_pointwise2 = {ggml_reshape_2d(ctx, b.pointwise2_w, b.pointwise2_w->ne[1], b.pointwise2_w->ne[2]),
                       b.pointwise2_b};
  v.conv_bn_scale = b.bn_scale;
  v.conv_bn_shift = b.bn_shift;
  v.conv_layer_norm = {b.bn_w, b.bn_b};
  v.norm_ff2 = {b.norm_ff2_w, b.norm_ff2_b};
  v.ff2_linear1 = {b.ff2_linear1_w, b.ff2_linear1_b};
  v.ff2_linear2 = {b.ff2_linear2_w, b.ff2_linear2_b};
  v.norm_out = {b.norm_out_w, b.norm_out_b};
  return v;
}

bool conformer_layer_bind(ggml_context* weights, const char* prefix, int layer, const ConformerDims& dims,
                          const std::vector<ggml_type>& matrix_types, const char* owner, ConformerLayerWeights& out) {
  static const std::vector<ggml_type> kF32{GGML_TYPE_F32};
  bool ok = true;
  for (const LayerTensorRow& row : kLayerTensors) {
    const std::string name = layer_tensor_name(prefix, layer, row.suffix);
    ggml_tensor** slot =
        row.plain != nullptr ? &(out.*row.plain) : (row.bias ? &(out.*row.pair).b : &(out.*row.pair).w);
    *slot = nullptr;
    if (row.optional && ggml_get_tensor(weights, name.c_str()) == nullptr) continue;
    std::vector<int64_t> sizes{conformer_extent(row.ne0, dims)};
    if (row.rank == 2) sizes.push_back(conformer_extent(row.ne1, dims));
    *slot = require_tensor(weights, name.c_str(), row.matrix ? matrix_types : kF32, sizes, owner);
    ok = ok && *slot != nullptr;
  }
  return ok;
}

void pos_table(int64_t d, int64_t positions, double centre, std::vector<float>& out) {
  out.assign(static_cast<size_t>(positions * d), 0.0f);
  for (int64_t m = 0; m < positions; ++m) {
    const double rel = centre - static_cast<double>(m);
    for (int64_t i = 0; i < d / 2; ++i) {
      const double f = std::exp(-std::log(10000.0) * 2.0 * static_cast<double>(i) / static_cast<double>(d));
      out[static_cast<size_t>(m * d + 2 * i)] = static_cast<float>(std::sin(rel * f));
      out[static_cast<size_t>(m * d + 2 * i + 1)] = static_cast<float>(std::cos(rel * f));
    }
  }
}

int32_t audio_token_budget(int64_t n_frames, double ms_per_frame) {
  if (n_frames <= 0) return 0;
  if (!(ms_per_frame > 0.0)) return n_frames > 2147483647 ? 2147483647 : static_cast<int32_t>(n_frames);
  const double budget = static_cast<double>(n_frames) * ms_per_frame / 1000.0 * 12.0;
  if (budget <= 0.0) return 0;
  if (budget >= 2147483647.0) return 2147483647;
  return static_cast<int32_t>(budget);
}

}  // namespace transcribe
