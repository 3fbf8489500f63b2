// Binding a family's tensors in file order with the first failure kept: require_tensor logs the tensor that
// is missing or misshapen, and every later call leaves its slot alone, so the refusal names the first one.
#pragma once

#include <string>
#include <vector>

#include "conformer.h"
#include "ggml.h"

namespace transcribe {

struct TensorBinder {
  ggml_context* weights = nullptr;
  const char* family = "";
  bool ok = true;

  void operator()(ggml_tensor*& slot, const std::string& name, const std::vector<ggml_type>& types,
                  const std::vector<int64_t>& ne) {
    if (!ok) return;
    slot = require_tensor(weights, name.c_str(), types, ne, family);
    ok = slot != nullptr;
  }
};

}  // namespace transcribe
