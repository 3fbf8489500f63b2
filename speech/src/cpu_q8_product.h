// Tiled products of F16 and Q8_0 weights for the CPU backend on processors with AVX2, with the values of
// ggml's tiled F16 product bit for bit.
//
// Q8_0 weights: the whole-clip graph multiplies them through F16 products, which are faster there than ggml's
// Q8_0 product; widening each whole matrix first writes it out in F16 (twice the bytes of the file's blocks)
// for the product to read back. Here each thread widens four rows at a time into a buffer that stays in the
// core's first-level cache and multiplies every frame by them there, so the weights are read once, as Q8_0.
//
// Both: ggml's tiles widen weights and frames from F16 at every step. Here each block of frames is rounded
// to F16 as ggml's conversion rounds it and widened back to F32 once, so the tiles widen only the weights
// (with AVX2's one conversion a cycle, the conversions bound ggml's tiles). Each sum runs as ggml's tiled F16
// product runs it (sixteen lanes where ggml is built for AVX-512, eight where it is built for AVX2), so the
// values are those of the (widened) weight's ggml_mul_mat followed by ggml_add, bit for bit.
#pragma once

#include "ggml.h"

namespace transcribe {

// w [K, M] (Q8_0, contiguous) times x [K, N...] (F32 or F16, contiguous) plus `bias` [M] (F32, may be null)
// -> [M, N...] F32, by the kernel above. NULL where it does not run or where ggml's product of the widened
// weight would not take its tiled F16 route (whose sums the kernel reproduces): no AVX2 in the processor or
// in ggml's build, a ggml built for AVX-512 on a processor without it, M not a multiple of 4, fewer than two
// frames, other types or layouts.
ggml_tensor* cpu_q8_f16_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);

// w [K, M] (Q8_0, contiguous) times x [K, N...] (F32, contiguous) plus `bias` [M] (F32, may be null) -> [M, N...]
// F32 by the integer kernel: the values of ggml_mul_mat(w, x) followed by ggml_add, bit for bit. NULL where
// ggml's product would not take its tiled route (ggml not built for AVX2, fewer than two frames) or the
// kernel does not run (M not a multiple of 4, other types or layouts).
ggml_tensor* cpu_q8_int_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);

// Which of the two Q8_0 products above a graph that may take either (the offline encoder's) takes, by the
// processor's features and ggml's build and never by a timing, since they give different values: `Integer`
// where byte dot products run (VNNI) and where ggml's build and the processor are AVX2 (the pair sums are then
// the faster), `Tiles` where AVX-512's sixteen-lane tiles would meet only AVX2's pair sums (AVX-512 without
// VNNI) or the integer kernel does not run, `None` where neither runs.
enum class CpuQ8Route { None, Integer, Tiles };
CpuQ8Route cpu_q8_route();

// The same for F16 weights (rows contiguous, K a multiple of ggml's lanes): the values of ggml_mul_mat(w, x)
// followed by ggml_add, bit for bit; NULL where ggml's product would not take its tiled route or the kernel
// does not run.
ggml_tensor* cpu_f16_tiled_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);

}  // namespace transcribe
