// Products of one frame by a weight matrix, for the cache-aware stream: a steady chunk carries a single
// encoder frame, so each of its products is one pass over a weight matrix for one column, bound by the
// bytes it reads. ggml's one-column product converts the frame in a pass of its own (a wait for every thread),
// and its bias is added by another node (another wait); the kernels here convert the frame in each thread
// and add the bias as they store each row's sum. Its arithmetic is ggml's
// for one column, so the values are those of ggml_mul_mat followed by ggml_add, bit for bit.
#pragma once

#include "ggml.h"

namespace transcribe {

// w [K, M] (rows contiguous) times one frame x [K] (F32, contiguous) plus `bias` [M] (F32, may be null)
// -> [M, 1], by a CPU kernel of our own where the processor has AVX2: F16 weights with K a multiple of 64
// where ggml is built for AVX-512, 32 where it is built for AVX2 (the frame rounded to F16 as ggml rounds it,
// each row summed in four partial sums of ggml's lane count reduced as ggml reduces them), and Q8_0 weights
// with K a multiple of 32 (the frame quantized by ggml's own
// conversion, each row's blocks summed in order as ggml sums them). NULL elsewhere (other types or shapes,
// more than one frame), where the caller takes ggml's product. TRANSCRIBE_GGML_STREAM_PRODUCTS=1 keeps
// ggml's products.
ggml_tensor* stream_frame_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);

// Which Q8_0 kernel stream_frame_product builds on this processor: none without AVX2 in the processor and
// in ggml's build, AVX-512 VNNI's 8-bit dot products where it has them, else AVX-VNNI's
// (the same sums on 256-bit registers), else pair sums of pair products (AVX2's), as ggml's own product takes
// them. All three give ggml's values.
enum class FrameQ8Kernel { None, Vnni, AvxVnni, PairSums };
FrameQ8Kernel stream_frame_q8_kernel();

}  // namespace transcribe
