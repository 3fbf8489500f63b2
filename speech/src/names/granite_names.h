// Tensor names of the granite families' conformer encoder (granite, granite5_ctc, granite_nar). Names are
// bases with ".weight", ".bias" or a running statistic after them; a block's names are "<prefix><block>." and
// a part, where the families' layouts (GraniteBlockNames) differ in the separators, the feed-forward and
// closing-norm names and the point-wise layout. The norms inside a block keep the shared conformer's names
// (conformer_names.h).
#pragma once

namespace transcribe {

// What a file format calls one encoder block's tensors, each after "<prefix><block>.".
struct GraniteBlockNames {
  const char* prefix;     // up to the block number
  const char* ff_up;      // after "ff1" and "ff2": the first matrix
  const char* ff_down;    // and the second
  const char* attn;       // before "q", "kv", "out" and "rel_pos_emb"
  const char* conv;       // before "pointwise1", "depthwise", "bn" and "pointwise2"
  const char* post_norm;  // the norm closing the block
  // Point-wise weights as [1, in, out] kernels (F32 or F16) rather than [in, out] matrices of any matrix type.
  bool pointwise_kernels;
};

namespace granite_names {

inline constexpr const char* kWeight = ".weight";
inline constexpr const char* kBias = ".bias";
inline constexpr const char* kRunningMean = ".running_mean";
inline constexpr const char* kRunningVar = ".running_var";

// The encoder's input projection and CTC head with its bypass back into the stack, after kEnc.
inline constexpr const char* kEnc = "enc.";
inline constexpr const char* kInputLinear = "input_linear";
inline constexpr const char* kCtcProj = "ctc_proj";
inline constexpr const char* kCtcBypass = "ctc_bypass";
// granite_nar's second CTC head, over the word pieces.
inline constexpr const char* kCtcBpe = "ctc_bpe";

// A block's parts that every layout shares.
inline constexpr const char* kFf1 = "ff1";
inline constexpr const char* kFf2 = "ff2";
inline constexpr const char* kQ = "q";
inline constexpr const char* kKv = "kv";
inline constexpr const char* kOut = "out";
inline constexpr const char* kRelPosEmb = "rel_pos_emb";
inline constexpr const char* kPointwise1 = "pointwise1";
inline constexpr const char* kDepthwise = "depthwise";
inline constexpr const char* kBn = "bn";
inline constexpr const char* kPointwise2 = "pointwise2";

// granite's projector: learned queries, a Q-Former (blocks after kQformerBlocks) and the projection into the
// language model, all after kProj.
inline constexpr const char* kProj = "proj.";
inline constexpr const char* kQuery = "query";
inline constexpr const char* kProjLinear = "linear";
inline constexpr const char* kQformerFinalNorm = "qformer.final_norm";
inline constexpr const char* kQformerBlocks = "proj.qformer.blocks.";
inline constexpr const char* kSelfAttn = "self_attn.";
inline constexpr const char* kCrossAttn = "cross_attn.";
inline constexpr const char* kK = "k";
inline constexpr const char* kV = "v";
inline constexpr const char* kNormSelfAttn = "norm_self_attn";
inline constexpr const char* kNormCrossAttn = "norm_cross_attn";
inline constexpr const char* kFfnUp = "ffn.up";
inline constexpr const char* kFfnDown = "ffn.down";
inline constexpr const char* kNormFfn = "norm_ffn";

// granite_nar's projector, after kPrj: a projection of the stacked encoder layers (each with its own norm,
// "<kPrjLayerNorms><layer>"), windowed queries, cross-attention blocks (after kPrjBlocks) and the output.
inline constexpr const char* kPrj = "prj.";
inline constexpr const char* kLayerProjector = "layer_projector";
inline constexpr const char* kOutNorm = "out_norm";
inline constexpr const char* kOutLinear = "out_linear";
inline constexpr const char* kWindowPositions = "window_positions";
inline constexpr const char* kPrjLayerNorms = "prj.layer_norms.";
inline constexpr const char* kPrjBlocks = "prj.blocks.";
inline constexpr const char* kNormAttn = "norm_attn";
inline constexpr const char* kCrossAttnQ = "cross_attn_q";
inline constexpr const char* kCrossAttnK = "cross_attn_k";
inline constexpr const char* kCrossAttnV = "cross_attn_v";
inline constexpr const char* kCrossAttnO = "cross_attn_o";
inline constexpr const char* kFfnFc1 = "ffn_fc1";
inline constexpr const char* kFfnFc2 = "ffn_fc2";

inline constexpr GraniteBlockNames kGraniteBlocks{"enc.blocks.", ".up", ".down", "attn.", "conv.", "norm_post", true};
inline constexpr GraniteBlockNames kGranite5CtcBlocks{"enc.blocks.", ".linear1", ".linear2", "attn.",
                                                      "conv.",       "norm_out", false};
inline constexpr GraniteBlockNames kGraniteNarBlocks{"enc.blocks.", "_up",       "_down", "attn_",
                                                     "conv_",       "norm_post", true};

}  // namespace granite_names
}  // namespace transcribe
