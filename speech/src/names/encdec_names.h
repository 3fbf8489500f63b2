// Tensor names of the encoder-decoder that canary, cohere and canary_qwen share beside their conformer
// (conformer_names.h). A decoder part's name is a base with ".weight" and ".bias" after it (kWeight, kBias);
// the layers' bases differ by family (canary_names.h, cohere_names.h) and fill an EncDecLayerNames.
#pragma once

namespace transcribe {

// The bases a file format gives one decoder layer's parts, each after "<prefix><layer>.".
struct EncDecLayerNames {
  const char* prefix;      // up to the layer number
  const char* norm_self;   // before self-attention
  const char* norm_cross;  // before cross-attention
  const char* norm_ff;     // before the feed-forward
  const char* out;         // the attention output projection
  const char* up;          // the feed-forward's first matrix
  const char* down;        // and its second
};

namespace encdec_names {

inline constexpr const char* kWeight = ".weight";
inline constexpr const char* kBias = ".bias";

// The attentions of a layer, "<kSelfAttn or kCrossAttn><kQ, kK, kV or the layout's out>".
inline constexpr const char* kSelfAttn = "self_attn.";
inline constexpr const char* kCrossAttn = "cross_attn.";
inline constexpr const char* kQ = "q";
inline constexpr const char* kK = "k";
inline constexpr const char* kV = "v";

// The decoder's input: token table, position table and the norm after their sum.
inline constexpr const char* kTokenEmbW = "dec.embed.token.weight";
inline constexpr const char* kPosEnc = "dec.embed.pos_enc";
inline constexpr const char* kEmbedNorm = "dec.embed.norm";

// The projection from the encoder's width to the decoder's (canary's optional one, canary_qwen's).
inline constexpr const char* kEncProjW = "enc.proj.weight";
inline constexpr const char* kEncProjB = "enc.proj.bias";

}  // namespace encdec_names
}  // namespace transcribe
