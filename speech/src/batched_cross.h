// What the encoder-decoder families' batched decodes hand their step graphs besides the cache: every
// sequence's encoder output padded to one length with the mask that hides the padding, and the shared
// step loop's view of a family's batched step graph.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "ggml.h"
#include "kv_tensors.h"
#include "run_loops.h"

namespace transcribe {

// One sequence's part of the cross inputs: its encoder output [d, frames] (NULL: nothing to copy) and whether
// it takes part in the decode.
struct BatchedCrossRow {
  const std::vector<float>* enc = nullptr;
  int32_t frames = 0;
  bool active = false;
};

struct BatchedCrossInputs {
  std::vector<float> padded;      // [d, t_max, count], zeros after each sequence's own frames
  std::vector<ggml_fp16_t> mask;  // [t_max, count], 0 over a sequence's frames, -inf after them
};

// The cross inputs of `count` sequences of at most `t_max` frames of width `d`, sequence j from `row(j)`. One
// that takes no part still sees one frame, so its attention row is never fully masked.
template <class Row>
BatchedCrossInputs batched_cross_inputs(int32_t count, int32_t t_max, size_t d, Row&& row) {
  BatchedCrossInputs in;
  in.padded.assign(static_cast<size_t>(count) * static_cast<size_t>(t_max) * d, 0.0f);
  in.mask.assign(static_cast<size_t>(count) * static_cast<size_t>(t_max),
                 ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  for (int32_t j = 0; j < count; ++j) {
    const BatchedCrossRow r = row(j);
    if (r.enc != nullptr)
      std::copy(
          r.enc->begin(), r.enc->end(),
          in.padded.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(j) * static_cast<size_t>(t_max) * d));
    const int32_t open = std::min(t_max, r.active ? r.frames : 1);
    for (int32_t c = 0; c < open; ++c)
      in.mask[static_cast<size_t>(j) * static_cast<size_t>(t_max) + static_cast<size_t>(c)] = ggml_fp32_to_fp16(0.0f);
  }
  return in;
}

// The step loop's view of a family's batched step graph `g` (its inputs made by kv_batched_step_inputs).
template <class Graph>
BatchedStepGraph batched_step_view(const Graph& g) {
  return {g.graph, g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax};
}

}  // namespace transcribe
