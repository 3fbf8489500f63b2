// Tensor names of ecapa_tdnn. A unit's tensors are "<unit>.<suffix>": the blocks "blk.<n>" with their parts
// (conv units, linear units with batch norm, the res2 branches "res2.<j>" and the squeeze-excitation), then the
// multi-layer aggregation, the attentive pooling, the embedding and the classifier.
#pragma once

#include "frontend_names.h"

namespace transcribe::ecapa_names {

inline constexpr const char* kMelFilterbank = frontend_names::kMelFilterbank;
inline constexpr const char* kBlocks = "blk";
inline constexpr const char* kTdnn1 = "tdnn1";
inline constexpr const char* kTdnn2 = "tdnn2";
inline constexpr const char* kRes2 = "res2";
inline constexpr const char* kSe = "se";

// A unit's suffixes.
inline constexpr const char* kConvW = "conv.weight";
inline constexpr const char* kConvB = "conv.bias";
inline constexpr const char* kWeight = "weight";
inline constexpr const char* kBias = "bias";
inline constexpr const char* kBnScale = "bn.scale";
inline constexpr const char* kBnShift = "bn.shift";
inline constexpr const char* kSeC1W = "c1.weight";
inline constexpr const char* kSeC1B = "c1.bias";
inline constexpr const char* kSeC2W = "c2.weight";
inline constexpr const char* kSeC2B = "c2.bias";

// The aggregation's weights "mfa.w<1..3>.weight", its bias and batch norm (unit "mfa").
inline constexpr const char* kMfa = "mfa";
inline constexpr const char* kMfaW = "mfa.w";
// The attentive pooling's linear unit "asp.tdnn" (three weights, one bias, a batch norm) and attention.
inline constexpr const char* kAspTdnn = "asp.tdnn";
inline constexpr const char* kAspTdnnX = "asp.tdnn.x.weight";
inline constexpr const char* kAspTdnnMean = "asp.tdnn.mean.weight";
inline constexpr const char* kAspTdnnStd = "asp.tdnn.std.weight";
inline constexpr const char* kAspAttnW = "asp.attn.weight";
inline constexpr const char* kAspAttnB = "asp.attn.bias";
inline constexpr const char* kFcW = "fc.weight";
inline constexpr const char* kFcB = "fc.bias";
inline constexpr const char* kClsL1W = "cls.l1.weight";
inline constexpr const char* kClsL1B = "cls.l1.bias";
inline constexpr const char* kClsOutW = "cls.out.weight";
inline constexpr const char* kClsOutB = "cls.out.bias";

}  // namespace transcribe::ecapa_names
