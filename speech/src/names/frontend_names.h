// Tensor names of a front end whose tables travel in the model file rather than being computed at load.
#pragma once

namespace transcribe::frontend_names {

inline constexpr const char* kMelFilterbank = "frontend.mel_filterbank";
inline constexpr const char* kWindow = "frontend.window";

}  // namespace transcribe::frontend_names
