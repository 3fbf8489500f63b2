// Tensor names of qwen3_asr's own audio encoder parts (its blocks and decoder take the shared names).
#pragma once

namespace transcribe::qwen3_asr_names {

inline constexpr const char* kConvOut = "enc.conv_out.weight";
inline constexpr const char* kProj1W = "enc.proj1.weight";
inline constexpr const char* kProj1B = "enc.proj1.bias";
inline constexpr const char* kProj2W = "enc.proj2.weight";
inline constexpr const char* kProj2B = "enc.proj2.bias";

}  // namespace transcribe::qwen3_asr_names
