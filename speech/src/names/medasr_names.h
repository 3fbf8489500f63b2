// Tensor names of medasr's encoder: the subsampling front, and per block the suffixes after
// "<conformer_names::kBlocks>.<layer>." that differ from the shared conformer's (its norms, weights only, keep
// the conformer's names), then the output norm and the CTC projection.
#pragma once

namespace transcribe::medasr_names {

inline constexpr const char* kDense0W = "enc.subsampling.dense_0.weight";
inline constexpr const char* kDense0B = "enc.subsampling.dense_0.bias";
inline constexpr const char* kConv0W = "enc.subsampling.conv_0.weight";
inline constexpr const char* kConv0B = "enc.subsampling.conv_0.bias";
inline constexpr const char* kConv1W = "enc.subsampling.conv_1.weight";
inline constexpr const char* kConv1B = "enc.subsampling.conv_1.bias";
inline constexpr const char* kDense1W = "enc.subsampling.dense_1.weight";
inline constexpr const char* kDense1B = "enc.subsampling.dense_1.bias";

inline constexpr const char* kFf1UpW = "ff1_up.weight";
inline constexpr const char* kFf1DownW = "ff1_down.weight";
inline constexpr const char* kAttnQW = "attn_q.weight";
inline constexpr const char* kAttnKW = "attn_k.weight";
inline constexpr const char* kAttnVW = "attn_v.weight";
inline constexpr const char* kAttnOW = "attn_o.weight";
inline constexpr const char* kPointwise1W = "conv_pointwise1.weight";
inline constexpr const char* kDepthwiseW = "conv_depthwise.weight";
inline constexpr const char* kBnW = "conv_bn.weight";
inline constexpr const char* kBnB = "conv_bn.bias";
inline constexpr const char* kBnMean = "conv_bn.running_mean";
inline constexpr const char* kBnVar = "conv_bn.running_var";
inline constexpr const char* kPointwise2W = "conv_pointwise2.weight";
inline constexpr const char* kFf2UpW = "ff2_up.weight";
inline constexpr const char* kFf2DownW = "ff2_down.weight";
inline constexpr const char* kNormPostW = "norm_post.weight";

inline constexpr const char* kOutNormW = "enc.out_norm.weight";
inline constexpr const char* kCtcW = "ctc.proj.weight";
inline constexpr const char* kCtcB = "ctc.proj.bias";

}  // namespace transcribe::medasr_names
