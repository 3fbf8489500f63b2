#include "arch/granite/granite_tensors.h"

#include "conformer.h"
#include "weights.h"

namespace transcribe {

const std::vector<ggml_type>& granite_matrix_types() { return weights_matrix_types(); }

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
