// Tensor names of a causal language-model decoder: the token embedding, the layers "<layers>.<i>.<suffix>"
// (pre-norm attention with optional per-head query and key norms, then a gated feed-forward) and the final
// norm and head.
#pragma once

namespace transcribe::causal_lm_names {

inline constexpr const char* kTokenEmbd = "dec.token_embd.weight";
inline constexpr const char* kOutputNorm = "dec.output_norm.weight";
// The untied output head.
inline constexpr const char* kOutput = "dec.output.weight";

// The usual layer prefix (a family may keep its layers under another).
inline constexpr const char* kLayers = "dec.blocks";

// A layer's suffixes, in the order the loaders bind them.
inline constexpr const char* kNormAttn = "norm_attn.weight";
inline constexpr const char* kNormFfn = "norm_ffn.weight";
inline constexpr const char* kQ = "attn.q.weight";
inline constexpr const char* kK = "attn.k.weight";
inline constexpr const char* kV = "attn.v.weight";
inline constexpr const char* kO = "attn.o.weight";
inline constexpr const char* kQNorm = "attn.q_norm.weight";
inline constexpr const char* kKNorm = "attn.k_norm.weight";
inline constexpr const char* kGate = "ffn.gate.weight";
inline constexpr const char* kUp = "ffn.up.weight";
inline constexpr const char* kDown = "ffn.down.weight";

}  // namespace transcribe::causal_lm_names
