// Products of Q8_0 weights widened to F16 tile by tile, for the CPU backend on processors with AVX-512. The
// whole-clip graph multiplies Q8_0 weights through F16 products, which are faster there than ggml's Q8_0
// product; widening each whole matrix first writes it out in F16 (twice the bytes of the file's blocks) for
// the product to read back. Here each thread widens four rows at a time into a buffer that stays in the
// core's first-level cache and multiplies every frame by them there, so the weights are read once, as Q8_0.
// Each weight is rounded to F16 as the widening rounds it and the frames as ggml's conversion rounds them,
// and each sum runs as ggml's tiled F16 product runs it, so the values are those of the widened weight's
// ggml_mul_mat followed by ggml_add, bit for bit.
#pragma once

#include "ggml.h"

namespace transcribe {

// w [K, M] (Q8_0, contiguous) times x [K, N...] (F32 or F16, contiguous) plus `bias` [M] (F32, may be null)
// -> [M, N...] F32, by the kernel above. NULL where it does not run or where ggml's product of the widened
// weight would not take its tiled F16 route (whose sums the kernel reproduces): no AVX-512 in the processor
// or in ggml's build, M not a multiple of 4, fewer than two frames, other types or layouts.
ggml_tensor* cpu_q8_f16_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);

}  // namespace transcribe
