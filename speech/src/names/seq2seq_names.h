// Tensor names of the sequence-to-sequence decoders of whisper and moonshine: the final norm and the layers
// "<kDecBlocks>.<i>.<suffix>" of self-attention, cross-attention over the encoder and a feed-forward.
#pragma once

#include "causal_lm_names.h"

namespace transcribe::seq2seq_names {

inline constexpr const char* kDecFinalNormW = "dec.final_norm.weight";
inline constexpr const char* kDecFinalNormB = "dec.final_norm.bias";
inline constexpr const char* kDecBlocks = causal_lm_names::kLayers;

// A layer's own suffixes, in the order the loaders bind them; its norm_ffn and ffn take the audio-LM block's.
inline constexpr const char* kNormSelfW = "norm_self.weight";
inline constexpr const char* kNormSelfB = "norm_self.bias";
inline constexpr const char* kNormCrossW = "norm_cross.weight";
inline constexpr const char* kNormCrossB = "norm_cross.bias";
inline constexpr const char* kSelfQW = "self_attn.q.weight";
inline constexpr const char* kSelfKW = "self_attn.k.weight";
inline constexpr const char* kSelfVW = "self_attn.v.weight";
inline constexpr const char* kSelfOutW = "self_attn.out.weight";
inline constexpr const char* kCrossQW = "cross_attn.q.weight";
inline constexpr const char* kCrossKW = "cross_attn.k.weight";
inline constexpr const char* kCrossVW = "cross_attn.v.weight";
inline constexpr const char* kCrossOutW = "cross_attn.out.weight";
inline constexpr const char* kSelfQB = "self_attn.q.bias";
inline constexpr const char* kSelfVB = "self_attn.v.bias";
inline constexpr const char* kSelfOutB = "self_attn.out.bias";
inline constexpr const char* kCrossQB = "cross_attn.q.bias";
inline constexpr const char* kCrossVB = "cross_attn.v.bias";
inline constexpr const char* kCrossOutB = "cross_attn.out.bias";

}  // namespace transcribe::seq2seq_names
