// Products of one frame by a weight matrix, for the cache-aware stream: a steady chunk carries a single
// encoder frame, so each of its products is one pass over a weight matrix for one column, bound by the
// bytes it reads. ggml's one-column product converts the frame in a pass of its own (a wait for every thread)
// and widens it again for every row, and its bias is added by another node (another wait); the kernel here
// converts the frame once per thread and adds the bias as it stores each row's sum. Its arithmetic is ggml's
// for one column, so the values are those of ggml_mul_mat followed by ggml_add, bit for bit.
#pragma once

#include "ggml.h"

namespace transcribe {

// w [K, M] (rows contiguous) times one frame x [K] (F32, contiguous) plus `bias` [M] (F32, may be null)
// -> [M, 1], by a CPU kernel of our own where the processor has AVX-512 and the weights are F16 with K a
// multiple of 64: the frame rounded to F16 as ggml rounds it, each row summed in four sixteen-lane partial
// sums reduced as ggml reduces them. NULL elsewhere (other types or shapes, more than one frame), where the
// caller takes ggml's product. TRANSCRIBE_GGML_STREAM_PRODUCTS=1 keeps ggml's products.
ggml_tensor* stream_frame_product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x, ggml_tensor* bias);

}  // namespace transcribe
