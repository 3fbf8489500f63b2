// Tensor names of the model files, each spelled once. A layer's tensor is named `<prefix>.<layer>.<suffix>`;
// the tables beside this header list a block's suffixes, and both the loaders and the test model builders
// (testing/, which includes this folder alone) take names from them, so that a file the builders write is the
// file the loaders read. Header-only and free of ggml, so the test builders need nothing else of the library.
#pragma once

#include <string>

namespace transcribe {

// "<prefix>.<layer>.<suffix>", e.g. layer_tensor_name("enc.layers", 3, "attn.linear_q.weight").
inline std::string layer_tensor_name(const char* prefix, int layer, const char* suffix) {
  std::string out(prefix);
  out += '.';
  out += std::to_string(layer);
  out += '.';
  out += suffix;
  return out;
}

}  // namespace transcribe
