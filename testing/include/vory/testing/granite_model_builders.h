// Tiny granite speech models for tests and benchmarks, as GGUF files with deterministic random weights.
//
// granite_speech5_ctc: `favour` scripts the CTC head whatever the audio: kGraniteAllBlank makes every frame
// blank, a class index makes every frame pick that class (one token after the collapse).
//
//   TinyGranite5Ctc s;
//   s.favour = 1;                          // "the"
//   granite5_ctc_builder(s).write(dir / "g5.gguf");
//
// Tensors an `adjust` callback renames to "" are left out of the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

inline constexpr int32_t kGraniteRandomHead = -1;
inline constexpr int32_t kGraniteAllBlank = -2;

struct TinyGranite5Ctc {
  int32_t hidden = 16, heads = 2, head_dim = 8, ff = 32, kernel = 3, expansion = 2, layers = 2, mels = 8;
  int32_t context = 4, max_pos = 8, self_cond = 1;
  std::vector<int32_t> subsample{0};
  bool deltas = true;
  int32_t n_fft = 400, win = 400, hop = 160;
  int32_t classes = 6;  // blank last
  int32_t favour = kGraniteRandomHead;
  // The vocabulary's pieces; empty gives "<unk>", "▁the", "▁cat", "s", fillers and "<blank>" last.
  std::vector<std::string> pieces{};
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 500;
};

// granite_speech's vocabulary: the 256 byte-level pieces, then these.
inline constexpr int32_t kTinyGraniteEos = 256;        // "<|end_of_text|>"
inline constexpr int32_t kTinyGranitePad = 257;        // "<|pad|>"
inline constexpr int32_t kTinyGraniteAudio = 258;      // "<|audio|>"
inline constexpr int32_t kTinyGraniteStartRole = 259;  // "<|start_of_role|>"
inline constexpr int32_t kTinyGraniteEndRole = 260;    // "<|end_of_role|>"
inline constexpr int32_t kTinyGraniteHi = 264;         // "hi", or the constant piece

// granite_speech: a conformer encoder over stacked mels, a Q-Former projector (window 6, rate 2: three queries
// per window) and a small decoder with an untied head. A steered decoder picks `steer` at every step whatever
// the audio (its blocks add nothing and the head reads only feature 0, which the steered row holds highest):
//
//   TinyGranite s;
//   s.constant_piece = "hello [T:45]";     // steered to the "hi" slot, which now spells this
//   granite_builder(s).write(dir / "g.gguf");
struct TinyGranite {
  int32_t enc_layers = 2, enc_hidden = 16, enc_heads = 2, enc_head_dim = 8, ff_mult = 2, kernel = 3, expansion = 2;
  int32_t ctc_classes = 6, context = 4, max_pos = 8, mels = 8;
  std::vector<int32_t> cat_layers{1};
  int32_t prj_layers = 1, prj_hidden = 16, prj_heads = 2, prj_ff = 32, window = 6, rate = 2;
  int32_t dec_layers = 2, dec_hidden = 16, dec_heads = 2, dec_kv_heads = 1, dec_head_dim = 8, dec_ff = 32;
  int32_t max_positions = 1024;
  bool tied = false;
  // stt.capability.* booleans; absent when false.
  bool word_timestamps = false, speaker_diarization = false, transcript_prefix = false;
  float emb_mult = 2.0f, logits_scaling = 4.0f, attn_mult = 0.25f, residual_mult = 0.5f;
  int32_t n_fft = 400, win = 400, hop = 160;
  int32_t steer = kGraniteRandomHead;
  std::string constant_piece{};
  // Written as tokenizer.chat_template; without "<|start_of_role|>" prompts take the plain layout.
  std::string chat_template = "{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{% endfor %}";
  // The vocabulary; empty gives the byte-level pieces, the special pieces the family needs and fillers.
  std::vector<std::string> pieces{};
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 700;
};

// granite_speech_nar: the conformer encoder with a character head and a BPE head over windows of `bpe_window`
// frames (blank class 0, class c proposing token c - 1), a windowed query projector (block 6, rate 2) and a tied
// decoder on granite_speech's vocabulary. `propose` scripts the BPE head (every window proposes that token;
// kGraniteAllBlank makes the character head blank everywhere, so nothing is proposed); `steer` scripts the
// decoder (every slot predicts that token, kTinyGraniteEos for an empty text):
//
//   TinyGraniteNar s;
//   s.propose = vory::testing::kTinyGraniteHi;
//   s.constant_piece = "hello";            // steered to the "hi" slot, which now spells this
//   granite_nar_builder(s).write(dir / "gn.gguf");
struct TinyGraniteNar {
  int32_t enc_layers = 2, enc_hidden = 16, enc_heads = 2, enc_head_dim = 8, ff_mult = 2, kernel = 3, expansion = 2;
  int32_t ctc_classes = 6, context = 4, max_pos = 8, mels = 8, bpe_window = 4;
  std::vector<int32_t> layer_indices{-1, 1};
  bool bpe_head = true;
  int32_t prj_layers = 1, prj_hidden = 16, prj_heads = 2, prj_mlp_ratio = 2, block = 6, rate = 2;
  int32_t dec_layers = 2, dec_hidden = 16, dec_heads = 2, dec_kv_heads = 1, dec_head_dim = 8, dec_ff = 32;
  int32_t max_positions = 1024;
  float emb_mult = 2.0f, logits_scaling = 4.0f, attn_mult = 0.25f, residual_mult = 0.5f;
  int32_t n_fft = 400, win = 400, hop = 160;
  int32_t propose = kGraniteRandomHead;
  int32_t steer = kGraniteRandomHead;
  std::string constant_piece{};
  std::vector<std::string> pieces{};
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 900;
};

std::vector<std::string> tiny_granite_pieces(const std::string& constant_piece = {});
void granite_keys(GgufBuilder& b, const TinyGranite& s);
void granite_tensors(const TinyGranite& s, const std::function<void(TensorValues)>& sink);
GgufBuilder granite_builder(const TinyGranite& s, const std::function<void(TensorValues&)>& adjust = {});

void granite_nar_keys(GgufBuilder& b, const TinyGraniteNar& s);
void granite_nar_tensors(const TinyGraniteNar& s, const std::function<void(TensorValues)>& sink);
GgufBuilder granite_nar_builder(const TinyGraniteNar& s, const std::function<void(TensorValues&)>& adjust = {});

void granite5_ctc_keys(GgufBuilder& b, const TinyGranite5Ctc& s);
void granite5_ctc_tensors(const TinyGranite5Ctc& s, const std::function<void(TensorValues)>& sink);
GgufBuilder granite5_ctc_builder(const TinyGranite5Ctc& s, const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
