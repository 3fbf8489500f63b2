#include "arch/granite/granite_keys.h"

#include "conformer.h"
#include "gguf_keys.h"
#include "transcribe.h"

namespace transcribe {

const std::vector<ggml_type>& granite_matrix_types() {
  static const std::vector<ggml_type> t{GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                        GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                        GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
  return t;
}

bool granite_bind_rows(ggml_context* weights, const std::string& prefix, const char* family,
                       std::initializer_list<GraniteTensorRow> rows) {
  for (const GraniteTensorRow& r : rows) {
    *r.slot = require_tensor(weights, (prefix + r.name).c_str(), *r.types, r.shape, family);
    if (*r.slot == nullptr) return false;
  }
  return true;
}

ggml_tensor* granite_input(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_input(t);
  return t;
}

int granite_require_keys(const gguf_context* g, const char* label, std::initializer_list<GraniteKey> keys) {
  if (g == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
  for (const GraniteKey& k : keys) {
    int st = TRANSCRIBE_OK;
    if (k.u32 != nullptr) {
      uint32_t v = 0;
      st = gguf_require_u32(g, k.name.c_str(), label, v);
      // Values past INT32_MAX turn negative, for the range checks to refuse.
      if (st == TRANSCRIBE_OK) *k.u32 = static_cast<int32_t>(v);
    } else if (k.f32 != nullptr) {
      st = gguf_require_f32(g, k.name.c_str(), label, *k.f32);
    } else if (k.text != nullptr) {
      st = gguf_require_string(g, k.name.c_str(), label, *k.text);
    }
    if (st != TRANSCRIBE_OK) return st;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
