#include "arch/granite/granite_tensors.h"

#include "conformer.h"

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

}  // namespace transcribe
