// Tensor names of the whisper-style audio encoders of the audio-LM families (funasr_nano's adaptor too), of
// whisper and of moonshine: the convolution stem, and the transformer block "<blocks>.<i>.<suffix>" of layer
// norms, attention projections (biases where the family has them) and a two-layer feed-forward.
#pragma once

#include "causal_lm_names.h"

namespace transcribe::audio_lm_names {

inline constexpr const char* kBlocks = "enc.blocks";
// The stem's convolutions "enc.conv.<i>.weight" and "enc.conv.<i>.bias".
inline constexpr const char* kConv = "enc.conv";
inline constexpr const char* kWeight = "weight";
inline constexpr const char* kBias = "bias";
inline constexpr const char* kPosEmb = "enc.pos_emb.weight";
// The encoder's closing layer norm (qwen3_asr, voxtral; moss names it kFinalNorm*).
inline constexpr const char* kLnPostW = "enc.ln_post.weight";
inline constexpr const char* kLnPostB = "enc.ln_post.bias";
inline constexpr const char* kFinalNormW = "enc.final_norm.weight";
inline constexpr const char* kFinalNormB = "enc.final_norm.bias";

// A block's suffixes, in the order the loaders bind them; the norms and the query, key and value weights are
// named as in a decoder layer.
inline constexpr const char* kNormAttnW = causal_lm_names::kNormAttn;
inline constexpr const char* kNormAttnB = "norm_attn.bias";
inline constexpr const char* kQW = causal_lm_names::kQ;
inline constexpr const char* kQB = "attn.q.bias";
inline constexpr const char* kKW = causal_lm_names::kK;
inline constexpr const char* kKB = "attn.k.bias";
inline constexpr const char* kVW = causal_lm_names::kV;
inline constexpr const char* kVB = "attn.v.bias";
inline constexpr const char* kOutW = "attn.out.weight";
inline constexpr const char* kOutB = "attn.out.bias";
inline constexpr const char* kNormFfnW = causal_lm_names::kNormFfn;
inline constexpr const char* kNormFfnB = "norm_ffn.bias";
inline constexpr const char* kFc1W = "ffn.fc1.weight";
inline constexpr const char* kFc1B = "ffn.fc1.bias";
inline constexpr const char* kFc2W = "ffn.fc2.weight";
inline constexpr const char* kFc2B = "ffn.fc2.bias";

// The projector from the audio encoder into the decoder's width (voxtral, voxtral_realtime).
inline constexpr const char* kProj1 = "proj.linear_1.weight";
inline constexpr const char* kProj2 = "proj.linear_2.weight";

}  // namespace transcribe::audio_lm_names
