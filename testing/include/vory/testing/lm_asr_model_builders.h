// Tiny speech models with language-model decoders (qwen3_asr) for tests and benchmarks, as GGUF files with
// deterministic random weights.
//
// A steered model picks the same token at every step whatever the audio: its decoder blocks add nothing (zero
// output projections), so the last row is the embedding of the last prompt token, and the final norm keeps
// only feature 0, which every embedding row holds as 1 and the steered row as 3. `steer = kSteerNone` leaves
// every weight random (for graph-versus-reference checks).
//
//   TinyQwen3Asr s;
//   s.steer = kTinyQwenHello;
//   qwen3_asr_builder(s).write(dir / "q.gguf");   // transcribes any audio to "hello", once, then status 19
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

// The vocabulary: the 256 byte-level pieces, then these.
inline constexpr int32_t kTinyQwenEos = 256;         // "<|endoftext|>"
inline constexpr int32_t kTinyQwenImStart = 257;     // "<|im_start|>"
inline constexpr int32_t kTinyQwenImEnd = 258;       // "<|im_end|>"
inline constexpr int32_t kTinyQwenSystem = 259;      // "system"
inline constexpr int32_t kTinyQwenUser = 260;        // "user"
inline constexpr int32_t kTinyQwenAssistant = 261;   // "assistant"
inline constexpr int32_t kTinyQwenAudioStart = 262;  // "<|audio_start|>"
inline constexpr int32_t kTinyQwenAudioEnd = 263;    // "<|audio_end|>"
inline constexpr int32_t kTinyQwenAudioPad = 264;    // "<|audio_pad|>"
inline constexpr int32_t kTinyQwenAsrText = 265;     // "<asr_text>"
inline constexpr int32_t kTinyQwenHello = 266;       // "hello"
inline constexpr int32_t kTinyQwenGerman = 267;      // "language German<asr_text> hallo"
inline constexpr int32_t kTinyQwenVocab = 269;       // with the one merge "la"
inline constexpr int32_t kTinyLmSteerNone = -1;

struct TinyQwen3Asr {
  int32_t d = 16, heads = 2, ffn = 32, mels = 16, hidden_conv = 4, enc_layers = 1, n_window = 50;
  int32_t dec_layers = 1, hidden = 32, dec_heads = 4, kv_heads = 2, head_dim = 8, inter = 48;
  int32_t max_positions = 65536;
  int32_t steer = kTinyLmSteerNone;
  // When set, the "hello" piece decodes to this text instead and the model is steered to it.
  std::string constant_piece{};
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint64_t seed = 900;
};

std::vector<std::string> tiny_qwen3_asr_pieces(const std::string& constant_piece = {});
// TEXT spelt as one byte-level piece.
std::string byte_level_text(const std::string& text);
void qwen3_asr_keys(GgufBuilder& b, const TinyQwen3Asr& s);
void qwen3_asr_tensors(const TinyQwen3Asr& s, const std::function<void(TensorValues)>& sink);
GgufBuilder qwen3_asr_builder(const TinyQwen3Asr& s, const std::function<void(TensorValues&)>& adjust = {});

// voxtral: the byte-level pieces, then these.
inline constexpr int32_t kTinyVoxBos = 256;         // "<s>"
inline constexpr int32_t kTinyVoxEos = 257;         // "</s>"
inline constexpr int32_t kTinyVoxInst = 258;        // "[INST]"
inline constexpr int32_t kTinyVoxInstEnd = 259;     // "[/INST]"
inline constexpr int32_t kTinyVoxBeginAudio = 260;  // "[BEGIN_AUDIO]"
inline constexpr int32_t kTinyVoxTranscribe = 261;  // "[TRANSCRIBE]"
inline constexpr int32_t kTinyVoxAudio = 262;       // "[AUDIO]"
inline constexpr int32_t kTinyVoxHello = 263;       // "hello"
inline constexpr int32_t kTinyVoxVocab = 265;       // with the one merge "la"

// Windows of n_samples samples (1 s by default) and nb_max_frames = 2 x positions frames.
struct TinyVoxtral {
  int32_t d = 16, heads = 2, ffn = 32, mels = 16, enc_layers = 1, positions = 50, downsample = 2;
  int32_t dec_layers = 1, hidden = 32, dec_heads = 4, kv_heads = 2, head_dim = 8, inter = 48;
  int32_t max_positions = 4096;
  int32_t window_samples = 16000;  // 0 leaves n_samples out
  int32_t steer = kTinyLmSteerNone;
  std::string constant_piece{};  // replaces "hello" and steers to it
  bool once = false;             // a steered model emits its token once, then end-of-stream
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 1300;
};

std::vector<std::string> tiny_voxtral_pieces(const std::string& constant_piece = {});
void voxtral_keys(GgufBuilder& b, const TinyVoxtral& s);
void voxtral_tensors(const TinyVoxtral& s, const std::function<void(TensorValues)>& sink);
GgufBuilder voxtral_builder(const TinyVoxtral& s, const std::function<void(TensorValues&)>& adjust = {});

// funasr_nano: the byte-level pieces, then these. A SAN-M encoder over 8 mels stacked 7 by 6, a one-block
// adaptor and a Qwen3-style decoder with a tied head (steered as qwen3_asr's).
inline constexpr int32_t kTinyFunAsrEos = 256;        // "<|endoftext|>"
inline constexpr int32_t kTinyFunAsrImStart = 257;    // "<|im_start|>"
inline constexpr int32_t kTinyFunAsrImEnd = 258;      // "<|im_end|>"
inline constexpr int32_t kTinyFunAsrSystem = 259;     // "system"
inline constexpr int32_t kTinyFunAsrUser = 260;       // "user"
inline constexpr int32_t kTinyFunAsrAssistant = 261;  // "assistant"
inline constexpr int32_t kTinyFunAsrHello = 262;      // "hello"
inline constexpr int32_t kTinyFunAsrVocab = 264;      // with the one merge "la"

struct TinyFunAsrNano {
  int32_t d = 16, heads = 2, dff = 32, kernel = 3, blocks = 2, tp_blocks = 1, mels = 8, lfr_m = 7, lfr_n = 6;
  int32_t adaptor_blocks = 1, adaptor_heads = 4, pre_ffn = 24, block_ffn = 48;
  int32_t dec_layers = 1, hidden = 32, dec_heads = 4, kv_heads = 2, head_dim = 8, inter = 48;
  int32_t max_positions = 2048;
  bool low_frame_rate = true;
  int32_t steer = kTinyLmSteerNone;
  std::string constant_piece{};            // replaces "hello" and steers to it
  ggml_type matrix_type = GGML_TYPE_F32;   // the decoder's matrices
  ggml_type encoder_type = GGML_TYPE_F32;  // the encoder's and the adaptor's
  uint64_t seed = 1700;
};

std::vector<std::string> tiny_funasr_nano_pieces(const std::string& constant_piece = {});
void funasr_nano_keys(GgufBuilder& b, const TinyFunAsrNano& s);
void funasr_nano_tensors(const TinyFunAsrNano& s, const std::function<void(TensorValues)>& sink);
GgufBuilder funasr_nano_builder(const TinyFunAsrNano& s, const std::function<void(TensorValues&)>& adjust = {});

// moss: the byte-level pieces, then these. The digits are the byte pieces '0' to '9'; the prompt is
// [<|im_start|>][audio and markers][<|im_end|> instruction <|im_start|>], so the instruction's head and tail
// reproduce the suffix and the model takes hot words. Chunks of 12800 samples (10 audio tokens) by default.
inline constexpr int32_t kTinyMossEos = 256;      // "<|endoftext|>"
inline constexpr int32_t kTinyMossImStart = 257;  // "<|im_start|>"
inline constexpr int32_t kTinyMossImEnd = 258;    // "<|im_end|>"
inline constexpr int32_t kTinyMossAudio = 259;    // "<|audio|>"
inline constexpr int32_t kTinyMossHello = 260;    // "hello"
inline constexpr int32_t kTinyMossVocab = 262;    // with the one merge "la"

struct TinyMoss {
  int32_t heads = 2, ffn = 64, mels = 16, enc_layers = 1, positions = 40, merge = 4;
  int32_t dec_layers = 1, hidden = 32, dec_heads = 4, kv_heads = 2, head_dim = 8, inter = 48;
  int32_t max_positions = 4096;
  int32_t chunk_samples = 12800;  // 0 leaves n_samples out (30-second chunks)
  int32_t marker_seconds = 1;
  std::string instruction = "Transcribe.";
  int32_t steer = kTinyLmSteerNone;
  std::string constant_piece{};  // replaces "hello" and steers to it
  ggml_type matrix_type = GGML_TYPE_F32;
  ggml_type conv_type = GGML_TYPE_F32;
  uint64_t seed = 1900;
};

std::vector<std::string> tiny_moss_pieces(const std::string& constant_piece = {});
// The suffix ids of an ASCII instruction without "la".
std::vector<int32_t> tiny_moss_suffix(const std::string& instruction);
void moss_keys(GgufBuilder& b, const TinyMoss& s);
void moss_tensors(const TinyMoss& s, const std::function<void(TensorValues)>& sink);
GgufBuilder moss_builder(const TinyMoss& s, const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
