// Key reading and type sets the three granite families share.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace transcribe {

// F32, F16, BF16, Q4_0, Q4_1, Q5_0, Q5_1, Q8_0, Q4_K, Q5_K, Q6_K: the matrix types, in message order.
const std::vector<ggml_type>& granite_matrix_types();

// One required key by its full name and where its value goes (a UINT32 into an int32_t, a FLOAT32, a STRING).
struct GraniteKey {
  GraniteKey(std::string k, int32_t* dst) : name(std::move(k)), u32(dst) {}
  GraniteKey(std::string k, float* dst) : name(std::move(k)), f32(dst) {}
  GraniteKey(std::string k, std::string* dst) : name(std::move(k)), text(dst) {}
  std::string name;
  int32_t* u32 = nullptr;
  float* f32 = nullptr;
  std::string* text = nullptr;
};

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

// Reads the keys in order; the first missing or mistyped one is logged by the required readers and gives 4.
int granite_require_keys(const gguf_context* g, const char* label, std::initializer_list<GraniteKey> keys);

}  // namespace transcribe
