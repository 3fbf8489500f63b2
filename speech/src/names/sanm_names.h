// Tensor names of the SAN-M encoder stack of sensevoice and funasr_nano: the first block "<kFirst>.0" (on the
// stacked input), the blocks "<kEncoders>.<i>", the closing norm, the time-pooling blocks "<kTpEncoders>.<i>" and
// their norm. A block takes the audio-LM block suffixes for its norms, output projection and feed-forward, and
// these for its fused query/key/value projection and memory filter.
#pragma once

namespace transcribe::sanm_names {

inline constexpr const char* kFirst = "enc.encoders0";
inline constexpr const char* kEncoders = "enc.encoders";
inline constexpr const char* kTpEncoders = "enc.tp_encoders";
inline constexpr const char* kAfterNormW = "enc.after_norm.weight";
inline constexpr const char* kAfterNormB = "enc.after_norm.bias";
inline constexpr const char* kTpNormW = "enc.tp_norm.weight";
inline constexpr const char* kTpNormB = "enc.tp_norm.bias";

inline constexpr const char* kQkvW = "attn.qkv.weight";
inline constexpr const char* kQkvB = "attn.qkv.bias";
inline constexpr const char* kFsmnW = "attn.fsmn.weight";

}  // namespace transcribe::sanm_names
