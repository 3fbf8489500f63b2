// Tensor names of the front-end tables a file may carry (whisper's filterbank and window, ecapa_tdnn's
// filterbank).
#pragma once

namespace transcribe::frontend_names {

inline constexpr const char* kMelFilterbank = "frontend.mel_filterbank";
inline constexpr const char* kWindow = "frontend.window";

}  // namespace transcribe::frontend_names
