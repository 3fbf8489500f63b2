// Tensor writers shared by the tiny language-model decoders of the speech builders, so that a steered
// decoder means the same thing in every family that has one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "causal_lm_names.h"
#include "tensor_names.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing::lm_decoder {

inline void rms_weight(TensorWriter& w, const std::string& name, int64_t d) {
  std::vector<float> g = random_floats(static_cast<size_t>(d), w.seed++, 0.1f);
  for (float& v : g) v += 1.0f;
  w.sink({name, {d}, GGML_TYPE_F32, g});
}

// Layer `i` under `prefix` of hidden `H`, query width `Q`, key width `K` and feed-forward `I`; per-head query
// and key norms of `qk_norm` values when it is not 0. A steered layer writes zeros into the residual stream, so
// the token embedding alone picks the next token.
inline void layer(TensorWriter& w, const char* prefix, int32_t i, int64_t H, int64_t Q, int64_t K, int64_t I,
                  ggml_type type, bool steered, int64_t qk_norm = 0) {
  namespace n = transcribe::causal_lm_names;
  auto name = [&](const char* suffix) { return transcribe::layer_tensor_name(prefix, i, suffix); };
  rms_weight(w, name(n::kNormAttn), H);
  rms_weight(w, name(n::kNormFfn), H);
  w.random(name(n::kQ), {H, Q}, type, H);
  w.random(name(n::kK), {H, K}, type, H);
  w.random(name(n::kV), {H, K}, type, H);
  if (steered)
    w.constant(name(n::kO), {Q, H}, 0.0f, type);
  else
    w.random(name(n::kO), {Q, H}, type, Q);
  if (qk_norm > 0) {
    rms_weight(w, name(n::kQNorm), qk_norm);
    rms_weight(w, name(n::kKNorm), qk_norm);
  }
  w.random(name(n::kGate), {H, I}, type, H);
  w.random(name(n::kUp), {H, I}, type, H);
  if (steered)
    w.constant(name(n::kDown), {I, H}, 0.0f, type);
  else
    w.random(name(n::kDown), {I, H}, type, I);
}

// The output norm: a steered one passes feature 0 (and feature 1 with `once`) only.
inline void output_norm(TensorWriter& w, int64_t H, bool steered, bool once = false) {
  const char* name = transcribe::causal_lm_names::kOutputNorm;
  if (steered) {
    std::vector<float> g(static_cast<size_t>(H), 0.0f);
    g[0] = 1.0f;
    if (once) g[1] = 1.0f;
    w.sink({name, {H}, GGML_TYPE_F32, g});
  } else {
    rms_weight(w, name, H);
  }
}

// The decoder's size keys under `prefix` (its layers, widths and heads) from a family's tiny shape, which names
// them dec_layers, hidden, inter, dec_heads, kv_heads and head_dim in every family with such a decoder.
template <class Shape>
void size_keys(GgufBuilder& b, const std::string& prefix, const Shape& s) {
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  b.set_u32(prefix + "n_layers", u(s.dec_layers));
  b.set_u32(prefix + "hidden_size", u(s.hidden));
  b.set_u32(prefix + "intermediate_size", u(s.inter));
  b.set_u32(prefix + "n_heads", u(s.dec_heads));
  b.set_u32(prefix + "n_kv_heads", u(s.kv_heads));
  b.set_u32(prefix + "head_dim", u(s.head_dim));
}

}  // namespace vory::testing::lm_decoder
