// Tensor names of sortformer's own beside its conformer encoder (conformer_names.h): the projection into the
// transformer, the transformer's blocks (suffixes after "<kTfBlocks>.<layer>.") and the speaker heads. A
// host that embeds the diarizer puts its prefix (kEmbeddedPrefix by default) before every name.
#pragma once

namespace transcribe::sortformer_names {

inline constexpr const char* kEmbeddedPrefix = "sortformer.";

inline constexpr const char* kEncoderProjW = "diar.encoder_proj.weight";
inline constexpr const char* kEncoderProjB = "diar.encoder_proj.bias";

inline constexpr const char* kTfBlocks = "tf.blocks";
inline constexpr const char* kNorm1W = "norm_1.weight";
inline constexpr const char* kNorm1B = "norm_1.bias";
inline constexpr const char* kQW = "attn.q.weight";
inline constexpr const char* kQB = "attn.q.bias";
inline constexpr const char* kKW = "attn.k.weight";
inline constexpr const char* kKB = "attn.k.bias";
inline constexpr const char* kVW = "attn.v.weight";
inline constexpr const char* kVB = "attn.v.bias";
inline constexpr const char* kOutW = "attn.out.weight";
inline constexpr const char* kOutB = "attn.out.bias";
inline constexpr const char* kNorm2W = "norm_2.weight";
inline constexpr const char* kNorm2B = "norm_2.bias";
inline constexpr const char* kFfInW = "ff.in.weight";
inline constexpr const char* kFfInB = "ff.in.bias";
inline constexpr const char* kFfOutW = "ff.out.weight";
inline constexpr const char* kFfOutB = "ff.out.bias";

inline constexpr const char* kFc1W = "diar.fc1.weight";
inline constexpr const char* kFc1B = "diar.fc1.bias";
inline constexpr const char* kSingleSpkHeadW = "diar.single_spk_head.weight";
inline constexpr const char* kSingleSpkHeadB = "diar.single_spk_head.bias";
inline constexpr const char* kSpkHeadW = "diar.spk_head.weight";
inline constexpr const char* kSpkHeadB = "diar.spk_head.bias";

}  // namespace transcribe::sortformer_names
