// Tiny medasr models for tests and benchmarks, as GGUF files with deterministic random weights.
//
// `favour` scripts the CTC head whatever the audio: kMedAsrAllBlank makes every frame blank (class 0); a class
// index makes every frame pick it, which collapses to that one token at frame 0. kMedAsrRandomHead leaves the
// head random.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

inline constexpr int32_t kMedAsrRandomHead = -1;
inline constexpr int32_t kMedAsrAllBlank = 0;
// The vocabulary: "<epsilon>" (the blank), "<s>", "</s>", "<unk>", then word pieces.
inline constexpr int32_t kMedAsrThe = 4;  // "▁the"
inline constexpr int32_t kMedAsrCat = 5;  // "▁cat"

struct TinyMedAsr {
  int32_t hidden = 16, heads = 2, intermediate = 32, kernel = 3, layers = 1, mels = 8, sub_kernel = 3;
  int32_t sub_channels = 8, vocab = 12, max_pos_emb = 750;
  int32_t n_fft = 512, win_length = 400, hop_length = 160;
  float conv_w0 = 1.0f, conv_w1 = 1.0f, ff_w0 = 1.0f, ff_w1 = 0.5f;
  int32_t favour = kMedAsrRandomHead;
  std::vector<std::string> pieces{};  // empty: tiny_medasr_pieces(vocab)
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 700;
};

std::vector<std::string> tiny_medasr_pieces(int32_t vocab);
void medasr_keys(GgufBuilder& b, const TinyMedAsr& s);
void medasr_tensors(const TinyMedAsr& s, const std::function<void(TensorValues)>& sink);
GgufBuilder medasr_builder(const TinyMedAsr& s, const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
