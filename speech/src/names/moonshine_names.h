// Tensor names of moonshine and moonshine_streaming where they have their own: the convolution stem's norm, the
// streaming embedder and adapter, and the untied head. Their encoder blocks take the audio-LM block suffixes
// (without the biases of attention and norms), their decoders the sequence-to-sequence names.
#pragma once

namespace transcribe::moonshine_names {

inline constexpr const char* kConvNormW = "enc.conv.norm.weight";
inline constexpr const char* kConvNormB = "enc.conv.norm.bias";
inline constexpr const char* kLmHead = "dec.lm_head.weight";

// moonshine_streaming's frame embedder and the adapter into the decoder.
inline constexpr const char* kCompLogK = "enc.embedder.comp.log_k";
inline constexpr const char* kEmbedLinear = "enc.embedder.linear.weight";
inline constexpr const char* kEmbedConv1W = "enc.embedder.conv1.weight";
inline constexpr const char* kEmbedConv1B = "enc.embedder.conv1.bias";
inline constexpr const char* kEmbedConv2W = "enc.embedder.conv2.weight";
inline constexpr const char* kEmbedConv2B = "enc.embedder.conv2.bias";
inline constexpr const char* kAdapterPosEmb = "adapter.pos_emb.weight";
inline constexpr const char* kAdapterProj = "adapter.proj.weight";

}  // namespace transcribe::moonshine_names
