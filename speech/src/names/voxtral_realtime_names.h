// Tensor names of voxtral_realtime's own parts: the bias of its encoder's gated feed-forward, the per-layer
// time adapter of its decoder and the decoder's time embedding. The rest take the audio-LM and causal-LM names.
#pragma once

namespace transcribe::voxtral_realtime_names {

inline constexpr const char* kDownB = "ffn.down.bias";
inline constexpr const char* kAda1 = "ada.linear_1.weight";
inline constexpr const char* kAda2 = "ada.linear_2.weight";
inline constexpr const char* kTimeInvFreq = "dec.time_embed.inv_freq";

}  // namespace transcribe::voxtral_realtime_names
