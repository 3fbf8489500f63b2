// Attention of one new token of one sequence over a key/value cache on the CPU, as a kernel of our own
// (ggml_custom_4d). ggml's flash kernel takes one query row per head, so for each query head it reads its kv
// head's keys and values again, rounds the query to F16, calls expf once per position and sums the values in
// F16. This kernel takes the query heads that share a kv head together: each key row and each value row is
// read once for all of them, scores and sums stay in F32, positions the mask closes are never read, and the
// soft-max exponentials are vectorised. Each thread takes a range of the live positions and reads its cache
// rows whole, in order; a second node merges the ranges.
//
//   if (step_attention_cpu(kv.buffer, k, v))
//     attn = step_attention(ctx, q, k, v, mask, scale);  // [head_dim * n_heads]
//
// Custom operations run only on the CPU backend: callers keep ggml_flash_attn_ext for a cache elsewhere.
#pragma once

#include <cstdint>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

// Whether the kernel can take keys and values viewed from a cache in `buffer`: the buffer's device is the CPU
// and the views hold F16 or F32 rows with their head_dim values contiguous. TRANSCRIBE_NO_STEP_ATTENTION
// turns it off, for a comparison with ggml's kernel.
bool step_attention_cpu(ggml_backend_buffer_t buffer, const ggml_tensor* k, const ggml_tensor* v);

// q F32 [head_dim, n_heads] (the values of a head contiguous, any head stride); k and v [head_dim, n_kv,
// n_kv_heads] of one type, any position and head strides; mask F16 with at least n_kv values in its first row
// (-inf closes a position; other values are added to the scaled scores). Query head j reads kv head
// j / (n_heads / n_kv_heads). Gives F32 [head_dim * n_heads], head j at j * head_dim, the layout ggml's flash
// kernel gives with the query heads of a kv head together; a head with every position closed gives zeros.
// NULL when the shapes or types do not fit.
ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale);

// The kernel's exponential on its own, over n values in place (tests compare it with std::exp).
void step_attention_exp(float* x, int64_t n);
// Test scaffolding only: true makes the kernel take its plain C++ loops, as on a CPU without AVX2, FMA and F16C.
void step_attention_plain_for_testing(bool plain);

}  // namespace transcribe
