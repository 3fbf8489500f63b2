// Tiny realtime voxtral models for tests and benchmarks, as GGUF files with deterministic random weights.
//
// A steered model picks its token whatever the audio: the decoder blocks add nothing (zero output
// projections), the projector leaves features 0 and 1 of the audio rows at zero, and the final norm keeps only
// those two features, in which every embedding row is (1, 0) and the steered row (2, 0). `once` gives the
// steered row (2, 0.1) and end-of-stream (0, 100), so the token is emitted once and end-of-stream follows.
//
//   TinyVoxtralRealtime v;
//   v.steer = kTinyVrHello;
//   v.once = true;
//   voxtral_realtime_builder(v).write(dir / "vr.gguf");   // transcribes any audio to "hello"
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

// The byte-level pieces, then these.
inline constexpr int32_t kTinyVrBos = 256;    // "<s>"
inline constexpr int32_t kTinyVrEos = 257;    // "</s>"
inline constexpr int32_t kTinyVrPad = 258;    // "[STREAMING_PAD]"
inline constexpr int32_t kTinyVrHello = 259;  // "hello"
inline constexpr int32_t kTinyVrVocab = 260;
inline constexpr int32_t kTinyVrSteerNone = -1;

struct TinyVoxtralRealtime {
  int32_t d = 16, heads = 2, ffn = 32, mels = 16, enc_layers = 1, window = 16, downsample = 2;
  int32_t dec_layers = 1, hidden = 32, dec_heads = 4, kv_heads = 2, head_dim = 8, inter = 48, ada_hidden = 8;
  int32_t dec_window = 256, max_positions = 8192, default_delay = 6;
  int32_t steer = kTinyVrSteerNone;
  bool once = false;
  std::string constant_piece{};  // replaces "hello" and steers to it
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 2300;
};

std::vector<std::string> tiny_voxtral_realtime_pieces(const std::string& constant_piece = {});
void voxtral_realtime_keys(GgufBuilder& b, const TinyVoxtralRealtime& s);
void voxtral_realtime_tensors(const TinyVoxtralRealtime& s, const std::function<void(TensorValues)>& sink);
GgufBuilder voxtral_realtime_builder(const TinyVoxtralRealtime& s,
                                     const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
