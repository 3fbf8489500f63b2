// Tensor names of canary's decoder beside the shared encoder-decoder ones (encdec_names.h).
#pragma once

#include "encdec_names.h"

namespace transcribe::canary_names {

inline constexpr EncDecLayerNames kLayers{"dec.layer.", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down"};
inline constexpr const char* kFinalNorm = "dec.norm";
inline constexpr const char* kHeadW = "dec.head.weight";
inline constexpr const char* kHeadB = "dec.head.bias";

}  // namespace transcribe::canary_names
