// Tensor names of gigaam's own beside the conformer (conformer_names.h), its decoders (transducer_names.h) and
// its front end (frontend_names.h): the layer norm inside each block's convolution module, after
// "<conformer_names::kBlocks>.<layer>.".
#pragma once

namespace transcribe::gigaam_names {

inline constexpr const char* kConvLnW = "conv.ln.weight";
inline constexpr const char* kConvLnB = "conv.ln.bias";

}  // namespace transcribe::gigaam_names
