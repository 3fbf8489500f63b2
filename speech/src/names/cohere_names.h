// Tensor names of cohere's decoder beside the shared encoder-decoder ones (encdec_names.h). The head's matrix
// is the token table (encdec_names::kTokenEmbW); only its bias has a name of its own.
#pragma once

#include "encdec_names.h"

namespace transcribe::cohere_names {

inline constexpr EncDecLayerNames kLayers{"dec.blocks.", "norm_self",   "norm_cross",  "norm_ff",
                                          "out",         "ff.dense_in", "ff.dense_out"};
inline constexpr const char* kFinalNorm = "dec.final_norm";
inline constexpr const char* kEncDecProjW = "enc_dec_proj.weight";
inline constexpr const char* kEncDecProjB = "enc_dec_proj.bias";
inline constexpr const char* kHeadB = "head.bias";

}  // namespace transcribe::cohere_names
