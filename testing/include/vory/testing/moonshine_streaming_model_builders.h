// Tiny streaming moonshine models for tests and benchmarks, as GGUF files with deterministic random weights.
//
// The decoder is moonshine's scripted one (see moonshine_model_builders.h): with `scripted` set greedy decoding
// walks `script` whatever the audio and then emits end-of-stream, or repeats the last token forever with
// `repeat_last`. The encoder and adapter weights are random at the inverse square root of their fan-in.
//
//   TinyMoonshineStreaming s;
//   s.script = {kTinyMoonshineHello, kTinyMoonshineWorld};
//   moonshine_streaming_builder(s).write(dir / "m.gguf");   // transcribes any audio to "hello world"
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/moonshine_model_builders.h"

namespace vory::testing {

struct TinyMoonshineStreaming {
  int32_t enc_d = 32, enc_heads = 2, enc_head_dim = 16, enc_layers = 1, enc_ffn = 64;
  int32_t frame_len = 80;
  // (left, right) per encoder layer; empty gives (16, 4) on every layer.
  std::vector<int32_t> windows{};
  int32_t dec_d = 32, dec_heads = 2, dec_layers = 1, dec_ffn = 32;
  int32_t max_positions = 64;
  int32_t vocab = 64;
  bool adapter_has_proj = false;
  int32_t pad_head_dim = 0;  // 0 leaves the key out
  float partial_rotary = 0.8f;
  bool scripted = true;
  std::vector<int32_t> script{};
  bool repeat_last = false;
  std::vector<std::string> pieces{};
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 21;
};

void moonshine_streaming_keys(GgufBuilder& b, const TinyMoonshineStreaming& s);
void moonshine_streaming_tensors(const TinyMoonshineStreaming& s, const std::function<void(TensorValues)>& sink);
GgufBuilder moonshine_streaming_builder(const TinyMoonshineStreaming& s,
                                        const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
