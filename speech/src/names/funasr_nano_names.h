// Tensor names of funasr_nano's own parts: the adaptor from the encoder into the decoder (its blocks take the
// audio-LM block suffixes) and the decoder's layer prefix (the layers take the causal-LM suffixes).
#pragma once

namespace transcribe::funasr_nano_names {

inline constexpr const char* kLinear1W = "adaptor.linear1.weight";
inline constexpr const char* kLinear1B = "adaptor.linear1.bias";
inline constexpr const char* kLinear2W = "adaptor.linear2.weight";
inline constexpr const char* kLinear2B = "adaptor.linear2.bias";
inline constexpr const char* kAdaptorBlocks = "adaptor.blocks";
inline constexpr const char* kLayers = "dec.layers";

}  // namespace transcribe::funasr_nano_names
