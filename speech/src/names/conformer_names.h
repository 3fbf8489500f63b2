// Tensor names of the conformer encoder in the NeMo layout that parakeet, sortformer, gigaam, canary, cohere
// and canary_qwen keep: the convolutional subsampling front and, per block, the suffixes after
// "<kBlocks>.<layer>." (see layer_tensor_name). A family with a tensor of its own in a block (gigaam's
// convolution layer norm) keeps that one in its own table.
#pragma once

namespace transcribe::conformer_names {

// The blocks' prefix.
inline constexpr const char* kBlocks = "enc.blocks";

// Subsampling: three 3x3 convolutions (0, 2, 5; the last two depthwise), two point-wise ones (3, 6) and the
// projection to the model width.
inline constexpr const char* kPreConv0W = "enc.pre_encode.conv.0.weight";
inline constexpr const char* kPreConv0B = "enc.pre_encode.conv.0.bias";
inline constexpr const char* kPreConv2W = "enc.pre_encode.conv.2.weight";
inline constexpr const char* kPreConv2B = "enc.pre_encode.conv.2.bias";
inline constexpr const char* kPreConv3W = "enc.pre_encode.conv.3.weight";
inline constexpr const char* kPreConv3B = "enc.pre_encode.conv.3.bias";
inline constexpr const char* kPreConv5W = "enc.pre_encode.conv.5.weight";
inline constexpr const char* kPreConv5B = "enc.pre_encode.conv.5.bias";
inline constexpr const char* kPreConv6W = "enc.pre_encode.conv.6.weight";
inline constexpr const char* kPreConv6B = "enc.pre_encode.conv.6.bias";
inline constexpr const char* kPreOutW = "enc.pre_encode.out.weight";
inline constexpr const char* kPreOutB = "enc.pre_encode.out.bias";

// A block, in the files' order: feed-forward, attention, convolution, feed-forward, output norm.
inline constexpr const char* kNormFf1W = "norm_ff1.weight";
inline constexpr const char* kNormFf1B = "norm_ff1.bias";
inline constexpr const char* kFf1Linear1W = "ff1.linear1.weight";
inline constexpr const char* kFf1Linear1B = "ff1.linear1.bias";
inline constexpr const char* kFf1Linear2W = "ff1.linear2.weight";
inline constexpr const char* kFf1Linear2B = "ff1.linear2.bias";
inline constexpr const char* kNormAttnW = "norm_attn.weight";
inline constexpr const char* kNormAttnB = "norm_attn.bias";
inline constexpr const char* kLinearQW = "attn.linear_q.weight";
inline constexpr const char* kLinearQB = "attn.linear_q.bias";
inline constexpr const char* kLinearKW = "attn.linear_k.weight";
inline constexpr const char* kLinearKB = "attn.linear_k.bias";
inline constexpr const char* kLinearVW = "attn.linear_v.weight";
inline constexpr const char* kLinearVB = "attn.linear_v.bias";
inline constexpr const char* kLinearOutW = "attn.linear_out.weight";
inline constexpr const char* kLinearOutB = "attn.linear_out.bias";
inline constexpr const char* kLinearPosW = "attn.linear_pos.weight";
inline constexpr const char* kPosBiasU = "attn.pos_bias_u";
inline constexpr const char* kPosBiasV = "attn.pos_bias_v";
inline constexpr const char* kNormConvW = "norm_conv.weight";
inline constexpr const char* kNormConvB = "norm_conv.bias";
inline constexpr const char* kPointwise1W = "conv.pointwise1.weight";
inline constexpr const char* kPointwise1B = "conv.pointwise1.bias";
inline constexpr const char* kDepthwiseW = "conv.depthwise.weight";
inline constexpr const char* kDepthwiseB = "conv.depthwise.bias";
inline constexpr const char* kPointwise2W = "conv.pointwise2.weight";
inline constexpr const char* kPointwise2B = "conv.pointwise2.bias";
inline constexpr const char* kBnW = "conv.bn.weight";
inline constexpr const char* kBnB = "conv.bn.bias";
inline constexpr const char* kBnMean = "conv.bn.running_mean";
inline constexpr const char* kBnVar = "conv.bn.running_var";
inline constexpr const char* kNormFf2W = "norm_ff2.weight";
inline constexpr const char* kNormFf2B = "norm_ff2.bias";
inline constexpr const char* kFf2Linear1W = "ff2.linear1.weight";
inline constexpr const char* kFf2Linear1B = "ff2.linear1.bias";
inline constexpr const char* kFf2Linear2W = "ff2.linear2.weight";
inline constexpr const char* kFf2Linear2B = "ff2.linear2.bias";
inline constexpr const char* kNormOutW = "norm_out.weight";
inline constexpr const char* kNormOutB = "norm_out.bias";

// Made at load time from the batch norm (never in a file); named so that dumps can find them.
inline constexpr const char* kBnScale = "conv.bn.scale";
inline constexpr const char* kBnShift = "conv.bn.shift";

}  // namespace transcribe::conformer_names
