// Binding a family's tensors one after another, where the first refusal ends the binding.
#pragma once

#include <string>
#include <vector>

#include "conformer.h"
#include "ggml.h"

namespace transcribe {

// Each need() looks a tensor up with require_tensor under `owner`; after the first refusal (already logged)
// `ok` stays false and later calls bind nothing, so the file's first fault is the one reported.
struct TensorBinder {
  ggml_context* weights = nullptr;
  const char* owner = "";
  bool ok = true;

  void need(ggml_tensor*& slot, const std::string& name, const std::vector<ggml_type>& types,
            const std::vector<int64_t>& ne) {
    if (!ok) return;
    slot = require_tensor(weights, name.c_str(), types, ne, owner);
    ok = slot != nullptr;
  }
};

}  // namespace transcribe
