// Tensor names of moss's adaptor from the audio encoder into the decoder (the rest take the shared names).
#pragma once

namespace transcribe::moss_names {

inline constexpr const char* kFc1W = "adaptor.fc1.weight";
inline constexpr const char* kFc1B = "adaptor.fc1.bias";
inline constexpr const char* kFc2W = "adaptor.fc2.weight";
inline constexpr const char* kFc2B = "adaptor.fc2.bias";
inline constexpr const char* kNormOutW = "adaptor.norm_out.weight";
inline constexpr const char* kNormOutB = "adaptor.norm_out.bias";

}  // namespace transcribe::moss_names
