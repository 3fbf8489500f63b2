// Tensor writers shared by the tiny language-model decoders of the speech builders, so that a steered
// decoder means the same thing in every family that has one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vory/testing/speech_model_builders.h"

namespace vory::testing::lm_decoder {

inline void rms_weight(TensorWriter& w, const std::string& name, int64_t d) {
  std::vector<float> g = random_floats(static_cast<size_t>(d), w.seed++, 0.1f);
  for (float& v : g) v += 1.0f;
  w.sink({name, {d}, GGML_TYPE_F32, g});
}

// One layer "<p>" of hidden `H`, query width `Q`, key width `K` and feed-forward `I`; per-head query and key
// norms of `qk_norm` values when it is not 0. A steered layer writes zeros into the residual stream, so the
// token embedding alone picks the next token.
inline void layer(TensorWriter& w, const std::string& p, int64_t H, int64_t Q, int64_t K, int64_t I, ggml_type type,
                  bool steered, int64_t qk_norm = 0) {
  rms_weight(w, p + "norm_attn.weight", H);
  rms_weight(w, p + "norm_ffn.weight", H);
  w.random(p + "attn.q.weight", {H, Q}, type, H);
  w.random(p + "attn.k.weight", {H, K}, type, H);
  w.random(p + "attn.v.weight", {H, K}, type, H);
  if (steered)
    w.constant(p + "attn.o.weight", {Q, H}, 0.0f, type);
  else
    w.random(p + "attn.o.weight", {Q, H}, type, Q);
  if (qk_norm > 0) {
    rms_weight(w, p + "attn.q_norm.weight", qk_norm);
    rms_weight(w, p + "attn.k_norm.weight", qk_norm);
  }
  w.random(p + "ffn.gate.weight", {H, I}, type, H);
  w.random(p + "ffn.up.weight", {H, I}, type, H);
  if (steered)
    w.constant(p + "ffn.down.weight", {I, H}, 0.0f, type);
  else
    w.random(p + "ffn.down.weight", {I, H}, type, I);
}

// "dec.output_norm.weight": a steered one passes feature 0 (and feature 1 with `once`) only.
inline void output_norm(TensorWriter& w, int64_t H, bool steered, bool once = false) {
  if (steered) {
    std::vector<float> g(static_cast<size_t>(H), 0.0f);
    g[0] = 1.0f;
    if (once) g[1] = 1.0f;
    w.sink({"dec.output_norm.weight", {H}, GGML_TYPE_F32, g});
  } else {
    rms_weight(w, "dec.output_norm.weight", H);
  }
}

}  // namespace vory::testing::lm_decoder
