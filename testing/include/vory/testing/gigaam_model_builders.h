// Tiny gigaam models for tests and benchmarks, as GGUF files with deterministic random weights.
//
// `favour` scripts the head whatever the audio: kGigaamAllBlank makes every frame blank; a class index makes
// a CTC head pick that class at every frame and an RNN-T head emit it once, at the first frame (its joint
// turns to blank once the predictor has seen the class). kGigaamRandomHead leaves the head random.
//
//   TinyGigaam s;
//   s.head = "ctc";
//   s.favour = 1;                         // "the" at 0 ms
//   gigaam_builder(s).write(dir / "g.gguf");
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

inline constexpr int32_t kGigaamRandomHead = -1;
inline constexpr int32_t kGigaamAllBlank = -2;

struct TinyGigaam {
  std::string head = "rnnt";  // "rnnt" or "ctc"
  int32_t d = 16, heads = 2, dff = 32, kernel = 3, subs_kernel = 3, layers = 1, mels = 8;
  int32_t n_fft = 400, win = 400, hop = 160;
  int32_t pred_h = 8, pred_layers = 1, joint_h = 8;
  int32_t classes = 6;  // blank last
  int32_t favour = kGigaamRandomHead;
  // The vocabulary's pieces; empty gives "<unk>", "▁the", "▁cat", "s", fillers and "<blank>" last.
  std::vector<std::string> pieces{};
  // Of the matrices. Another type than F32 also scales every weight by its fan-in and stores the
  // convolution kernels in F16.
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 300;
};

std::vector<std::string> tiny_gigaam_pieces(int32_t classes);
void gigaam_keys(GgufBuilder& b, const TinyGigaam& s);
// Every tensor in file order, handed to `sink` one at a time.
void gigaam_tensors(const TinyGigaam& s, const std::function<void(TensorValues)>& sink);
GgufBuilder gigaam_builder(const TinyGigaam& s, const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
