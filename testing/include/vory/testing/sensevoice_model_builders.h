// Tiny sensevoice models for tests and benchmarks, as GGUF files with deterministic random weights.
//
// `favour` scripts the CTC head whatever the audio: kSenseVoiceAllBlank makes every frame blank (class 0); a
// class index makes every frame pick it, which collapses to that one token. kSenseVoiceRandomHead leaves the
// head random.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vory/testing/gguf_builder.h"
#include "vory/testing/speech_model_builders.h"

namespace vory::testing {

inline constexpr int32_t kSenseVoiceRandomHead = -1;
inline constexpr int32_t kSenseVoiceAllBlank = 0;
// The vocabulary: "<blank>", "<unk>", five control tags, then word pieces.
inline constexpr int32_t kSenseVoiceEn = 2;       // "<|en|>"
inline constexpr int32_t kSenseVoiceZh = 3;       // "<|zh|>"
inline constexpr int32_t kSenseVoiceNeutral = 4;  // "<|NEUTRAL|>"
inline constexpr int32_t kSenseVoiceSpeech = 5;   // "<|Speech|>"
inline constexpr int32_t kSenseVoiceItn = 6;      // "<|withitn|>"
inline constexpr int32_t kSenseVoiceThe = 7;      // "▁the"
inline constexpr int32_t kSenseVoiceCat = 8;      // "▁cat"

struct TinySenseVoice {
  int32_t d = 16, heads = 2, dff = 32, kernel = 3, blocks = 2, tp_blocks = 1, mels = 8, lfr_m = 7, lfr_n = 6;
  int32_t vocab = 12;
  int32_t favour = kSenseVoiceRandomHead;
  std::vector<std::string> pieces{};  // empty: tiny_sensevoice_pieces(vocab)
  ggml_type matrix_type = GGML_TYPE_F32;
  uint64_t seed = 500;
};

std::vector<std::string> tiny_sensevoice_pieces(int32_t vocab);
void sensevoice_keys(GgufBuilder& b, const TinySenseVoice& s);
void sensevoice_tensors(const TinySenseVoice& s, const std::function<void(TensorValues)>& sink);
GgufBuilder sensevoice_builder(const TinySenseVoice& s, const std::function<void(TensorValues&)>& adjust = {});

}  // namespace vory::testing
