// Tensor rows, graph inputs and type sets the three granite families share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ggml.h"

namespace transcribe {

// F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K: the matrix types, in message order.
const std::vector<ggml_type>& granite_matrix_types();

// One tensor to bind: its slot, its name after the caller's prefix, the types it may have and its shape.
struct GraniteTensorRow {
  ggml_tensor** slot;
  std::string name;
  const std::vector<ggml_type>* types;
  std::vector<int64_t> shape;
};

// Binds the rows in order with require_tensor under `family`; false at the first refusal (already logged).
bool granite_bind_rows(ggml_context* weights, const std::string& prefix, const char* family,
                       std::initializer_list<GraniteTensorRow> rows);

// Names `t`, marks it as a graph input and returns it.
ggml_tensor* granite_input(ggml_tensor* t, const char* name);

}  // namespace transcribe
