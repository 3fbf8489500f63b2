// Tiny whisper models for tests and benchmarks, as GGUF files with deterministic random weights.
//
// A scripted model makes the decoder's choice depend on the position alone: every block adds nothing
// (zero output projections), and the position embedding of position p points at the token that follows
// it, so greedy decoding emits `script` in order and then end-of-text whatever the audio.
//
//   TinyWhisper s;
//   s.script = {whisper_byte_token('h'), whisper_byte_token('i')};
//   whisper_gguf_builder(s).write(dir / "w.gguf");   // transcribes any audio to "hi"
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

// GPT-2's printable spelling of a byte, as byte-level BPE vocabularies store it.
std::string byte_piece(unsigned char b);

struct TinyWhisper {
  int32_t d = 32, heads = 2, ffn = 64, enc_layers = 1, dec_layers = 1, mels = 8;
  int32_t enc_positions = 1500;  // 3000 mel frames per window
  int32_t dec_positions = 64;
  bool multilingual = false;  // adds "<|en|>" and "<|de|>", translate and transcribe
  bool scripted = true;       // false: every weight random (the audio decides)
  // Tokens the decoder emits from `first_position` on, then end-of-text (scripted models only).
  std::vector<int32_t> script{};
  int32_t first_position = -1;  // -1: the end of the plain prompt (start, language, task, no-timestamps)
  // Position -> token overrides of the script (for prompts of other lengths, language detection, ...).
  std::map<int32_t, int32_t> steer{};
  bool want_timestamps = false;  // the default script start: the prompt then has no no-timestamps token
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 7;
  // The real vocabulary layout of a legacy file instead of the tiny one (0: tiny): its size and end-of-text id.
  int32_t vocab = 0;
  int32_t eot = -1;
  // Text-token rows of the token embedding drawn this many times longer, so greedy argmax falls among them
  // with clear margins while the audio still decides which (random decoders only; rows 100 to 115).
  float favoured_scale = 0.0f;
  // Every row of the token embedding drawn this many times longer (random decoders). Short rows keep the
  // previous token's own embedding from outweighing the rest of the residual stream, which would make a
  // random decoder repeat its first token whatever the audio.
  float embedding_scale = 1.0f;
  // Special rows (end-of-text and above) drawn short, so that no decoder ever picks one (random decoders).
  bool quiet_specials = false;
  // Clear margins for a random decoder (0: off). The favoured rows become 16 orthogonal directions of length
  // margin_step / 2, and each decoder position embedding adds a ranking of them (a permutation, one step of
  // margin_step apart), with nothing else of the position along them. Before the final norm the favoured
  // logits are then the ranking, plus half a step for the previous token's own row, plus what the blocks
  // (the audio and the earlier tokens) add: every pair sits at least half a step apart before the blocks
  // move it, and the blocks decide where their share outweighs that.
  float margin_step = 0.0f;
  // With margin_step: the decoder position at which end-of-text wins by a step (-1: never), so a window ends
  // before a decoder's token limit. End-of-text gets a direction of its own, ranked a step above the
  // favoured rows there and far below them everywhere else.
  int32_t end_position = -1;
  // The decoder's cross attention (random decoders): its query weights drawn `cross_focus` times longer, so
  // each step reads a few frames instead of the whole window's average, and its output projection
  // `cross_gain` times longer, so the audio's share of the logits is large enough to decide some choices.
  float cross_focus = 1.0f;
  float cross_gain = 1.0f;
};

// The favoured rows of random decoders: ids kWhisperFavouredFirst ... + 15.
inline constexpr int32_t kWhisperFavouredFirst = 100;
// The ranking that decoder position `position` gives the favoured rows when margin_step is set: rank[k]
// (0 lowest ... 15 highest) of token kWhisperFavouredFirst + k.
std::array<int32_t, 16> whisper_favoured_ranks(const TinyWhisper& s, int32_t position);

// The vocabulary of the tiny model: the 256 byte pieces, one merge ("Ġa" at 256), then the specials.
inline constexpr int32_t kTinyWhisperEot = 257;
inline constexpr int32_t kTinyWhisperSot = 258;
int32_t whisper_byte_token(unsigned char byte);
struct TinyWhisperIds {
  int32_t eot, sot, en, de, translate, transcribe, prev, nospeech, notimestamps, ts_begin, vocab;
};
TinyWhisperIds tiny_whisper_ids(const TinyWhisper& s);

// Every tensor of the model under its canonical GGUF name, in file order.
void whisper_tensors(const TinyWhisper& s, const std::function<void(TensorValues)>& sink);
GgufBuilder whisper_gguf_builder(const TinyWhisper& s, const std::function<void(TensorValues&)>& adjust = {});

// A legacy ".bin" file in whisper.cpp's layout: the header, the filters, the vocabulary pieces (the single
// bytes, then placeholders) and the tensors under their stored names. The model's geometry is `s` with the
// real vocabulary of `n_vocab` (51864 English-only, 51865 or 51866 multilingual); `ftype` 0 F32, 1 F16 or
// 7 Q8_0 for the matrices (the convolutions are F16 unless ftype is 0).
struct WhisperBin {
  TinyWhisper model;
  int32_t n_vocab = 51864;
  int32_t ftype = 0;
};
// The ids of that layout.
TinyWhisperIds whisper_bin_ids(int32_t n_vocab);
std::vector<uint8_t> whisper_bin_bytes(const WhisperBin& b);
void write_whisper_bin(const std::filesystem::path& path, const WhisperBin& b);

}  // namespace vory::testing
