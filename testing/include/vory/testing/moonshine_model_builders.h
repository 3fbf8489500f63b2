// Tiny moonshine models for tests and benchmarks, as GGUF files with deterministic random weights.
//
// A scripted model decodes a fixed chain whatever the audio: every attention output projection is zero,
// and the last decoder block's feed-forward maps the embedding of each chain token onto the next one's
// (the chain's rows are orthogonal Walsh patterns, drawn three times longer than the others), so greedy
// decoding from the start token walks `script` and then emits end-of-stream, or repeats the last token
// forever when `repeat_last` is set.
//
//   TinyMoonshine s;
//   s.script = {kTinyMoonshineHello, kTinyMoonshineWorld};
//   moonshine_builder(s).write(dir / "m.gguf");   // transcribes any audio to "hello world"
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

struct TinyMoonshine {
  int32_t d = 32, heads = 2, enc_layers = 1, dec_layers = 1, enc_ffn = 64, dec_ffn = 32;
  int32_t max_positions = 32;
  int32_t vocab = 64;
  std::vector<int32_t> channels{32, 48, 32}, kernels{8, 4, 3}, strides{4, 2, 2};
  float partial_rotary = 0.9f;
  int32_t pad_head_dim = 0;  // 0 leaves the key out
  bool scripted = true;      // false: every weight random (the audio decides)
  std::vector<int32_t> script{};
  bool repeat_last = false;
  // The vocabulary's pieces; empty gives tiny_moonshine_pieces(vocab).
  std::vector<std::string> pieces{};
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 11;
};

// The vocabulary: "<unk>", "<s>" (also the decoder start), "</s>" (end of stream), then word pieces.
inline constexpr int32_t kTinyMoonshineBos = 1;
inline constexpr int32_t kTinyMoonshineEos = 2;
inline constexpr int32_t kTinyMoonshineHello = 3;  // "▁hello"
inline constexpr int32_t kTinyMoonshineWorld = 4;  // "▁world"
inline constexpr int32_t kTinyMoonshineS = 5;      // "s"
std::vector<std::string> tiny_moonshine_pieces(int32_t vocab);

void moonshine_keys(GgufBuilder& b, const TinyMoonshine& s);
// Every tensor in file order, handed to `sink` one at a time.
void moonshine_tensors(const TinyMoonshine& s, const std::function<void(TensorValues)>& sink);
// The decoder's tensors alone (token embedding, final norm, blocks; with `separate_head` an output head equal
// to the embedding), for the families that share moonshine's decoder. `seed` advances per random tensor.
void moonshine_decoder_tensors(const TinyMoonshine& s, uint64_t& seed, const std::function<void(TensorValues)>& sink,
                               bool separate_head);
GgufBuilder moonshine_builder(const TinyMoonshine& s, const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
