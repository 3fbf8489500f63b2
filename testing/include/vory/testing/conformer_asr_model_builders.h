// Tiny conformer encoder-decoder speech models (canary) for tests and benchmarks, as GGUF files with
// deterministic random weights.
//
// A steered model picks the same token at every step whatever the audio: its output head is zero and only
// the head bias of that token is positive. `steer = kSteerEos` ends every transcript before its first
// token; a piece id steers towards that piece (the constant-piece models of the tools). Every run of such a
// model ends at the repetition guard; a canary model with `once` instead gives its piece once and then
// end-of-text, a complete transcript.
//
//   TinyCanary s;
//   s.steer = kTinyCanaryHello;
//   canary_builder(s).write(dir / "c.gguf");   // transcribes any audio to "hello", repeated
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

// The shared vocabulary head: "<unk>", the control pieces, three language pieces, "▁", then word pieces.
inline constexpr int32_t kTinyCanaryEos = 1;       // "<|endoftext|>"
inline constexpr int32_t kTinyCanaryEn = 16;       // "<|en|>"
inline constexpr int32_t kTinyCanaryDe = 17;       // "<|de|>"
inline constexpr int32_t kTinyCanaryFr = 18;       // "<|fr|>"
inline constexpr int32_t kTinyCanarySpace = 19;    // "▁"
inline constexpr int32_t kTinyCanaryHello = 20;    // "▁hello"
inline constexpr int32_t kTinyCanaryWorld = 21;    // "▁world"
inline constexpr int32_t kTinyCanaryControl = 18;  // the last control piece
inline constexpr int32_t kSteerNone = -1;
inline constexpr int32_t kSteerEos = kTinyCanaryEos;
std::vector<std::string> tiny_canary_pieces(int32_t vocab);

// The sizes of a conformer encoder; 128 mels and subsampling 8 are what the families accept.
struct TinyConformerEncoder {
  int32_t d = 16, heads = 2, d_ff = 32, kernel = 3, channels = 4, layers = 1, mels = 128;
  int32_t pos_emb_max_len = 5000;
};

// The encoder's keys under `prefix` ("stt.canary.encoder.") and its tensors (subsampling and blocks).
void conformer_encoder_keys(GgufBuilder& b, const std::string& prefix, const TinyConformerEncoder& e);
void conformer_encoder_tensors(const TinyConformerEncoder& e, ggml_type matrix_type, uint64_t& seed,
                               const std::function<void(TensorValues)>& sink);
// The "stt.frontend." keys of a 16 kHz, 128-mel front end.
void conformer_frontend_keys(GgufBuilder& b, int32_t mels);

struct TinyCanary {
  TinyConformerEncoder enc;
  int32_t d = 16, heads = 2, d_ff = 32, dec_layers = 1, max_position = 128, vocab = 32;
  std::string activation = "relu";
  std::string prompt_format = "canary2";
  bool single_sp = true;
  bool encoder_decoder_proj = false;
  std::vector<std::string> translation_pairs{};  // empty leaves the key out
  int32_t steer = kSteerNone;
  std::string constant_piece{};  // replaces the last piece and steers towards it
  bool once = false;             // a steered model emits its piece once, then end-of-text
  std::vector<std::string> pieces{};
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 31;
};

struct TinyCohere {
  TinyConformerEncoder enc;
  int32_t hidden = 16, heads = 2, inner = 32, dec_layers = 1, max_seq_len = 128, vocab = 32;
  std::string activation = "relu";
  int32_t steer = kSteerNone;
  std::string constant_piece{};  // replaces the last piece and steers towards it
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 41;
};

void cohere_keys(GgufBuilder& b, const TinyCohere& s);
void cohere_tensors(const TinyCohere& s, const std::function<void(TensorValues)>& sink);
GgufBuilder cohere_builder(const TinyCohere& s, const std::function<void(TensorValues&)>& adjust = {});

// A conformer encoder, a projector and a Qwen-style decoder reading a chat prompt, with a byte-level BPE
// vocabulary: 256 byte pieces, then the pieces below, then fillers. A steered model's decoder blocks add
// nothing and the tied head favours the steered piece after any token.
inline constexpr int32_t kTinyCanaryQwenEos = 256;      // "<|endoftext|>"
inline constexpr int32_t kTinyCanaryQwenImStart = 257;  // "<|im_start|>"
inline constexpr int32_t kTinyCanaryQwenImEnd = 258;    // "<|im_end|>"
inline constexpr int32_t kTinyCanaryQwenUser = 259;     // "user"
inline constexpr int32_t kTinyCanaryQwenAssistant = 260;
inline constexpr int32_t kTinyCanaryQwenAudio = 261;  // the audio locator
inline constexpr int32_t kTinyCanaryQwenHello = 262;  // " hello"

struct TinyCanaryQwen {
  TinyConformerEncoder enc;
  int32_t hidden = 16, heads = 2, kv_heads = 1, head_dim = 8, intermediate = 32, dec_layers = 1;
  int32_t max_positions = 1024, vocab = 272;
  int32_t steer = kSteerNone;
  std::string constant_piece{};  // TEXT, stored byte-level as the last piece and steered towards
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 53;
};

std::vector<std::string> tiny_qwen_pieces(const TinyCanaryQwen& s);
void canary_qwen_keys(GgufBuilder& b, const TinyCanaryQwen& s);
void canary_qwen_tensors(const TinyCanaryQwen& s, const std::function<void(TensorValues)>& sink);
GgufBuilder canary_qwen_builder(const TinyCanaryQwen& s, const std::function<void(TensorValues&)>& adjust = {});

void canary_keys(GgufBuilder& b, const TinyCanary& s);
void canary_tensors(const TinyCanary& s, const std::function<void(TensorValues)>& sink);
GgufBuilder canary_builder(const TinyCanary& s, const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
