// Tensor names of parakeet's own parts beside the conformer encoder (conformer_names.h) and its decoders
// (transducer_names.h): the language prompt, the speaker kernels ("<kSpkKernel>.<layer>.<suffix>") and the
// voice-activity head.
#pragma once

namespace transcribe::parakeet_names {

inline constexpr const char* kPromptW0 = "prompt.mlp.0.weight";
inline constexpr const char* kPromptB0 = "prompt.mlp.0.bias";
inline constexpr const char* kPromptW2 = "prompt.mlp.2.weight";
inline constexpr const char* kPromptB2 = "prompt.mlp.2.bias";

// A speaker kernel and its background twin, each two linear layers (0 and 3).
inline constexpr const char* kSpkKernel = "enc.spk_kernel";
inline constexpr const char* kBgSpkKernel = "enc.bg_spk_kernel";
inline constexpr const char* kKernelW0 = "0.weight";
inline constexpr const char* kKernelB0 = "0.bias";
inline constexpr const char* kKernelW3 = "3.weight";
inline constexpr const char* kKernelB3 = "3.bias";

inline constexpr const char* kVadProjW = "vad.proj.weight";
inline constexpr const char* kVadProjB = "vad.proj.bias";
inline constexpr const char* kVadCtxW = "vad.ctx.weight";
inline constexpr const char* kVadCtxB = "vad.ctx.bias";
inline constexpr const char* kVadOutW = "vad.out.weight";
inline constexpr const char* kVadOutB = "vad.out.bias";

}  // namespace transcribe::parakeet_names
