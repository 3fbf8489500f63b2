// The tokenizer every text-writing family carries: loaded from the tokenizer.ggml.* keys (or built from
// a legacy piece list), then read-only.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "gguf.h"
#include "transcribe.h"

namespace transcribe {

enum TokenizerKind : int32_t {
  kTokenizerSentencepiece = 0,  // "unigram", "bpe": pieces with the word-start marker U+2581
  kTokenizerByteLevel = 1,      // "gpt2": byte-to-unicode spelled pieces with merges
  kTokenizerRawBytes = 2,       // "char" and legacy piece lists: plain byte pieces
};

constexpr int32_t kTokenTypeUnknown = 2;
constexpr int32_t kTokenTypeControl = 3;

struct SpecialIds {
  int32_t unknown = -1;
  int32_t bos = -1;
  int32_t eos = -1;
  int32_t blank = -1;
};

struct Tokenizer {
  std::string model;
  std::string pre;
  int32_t kind = 0;
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> token_type;
  std::unordered_map<std::string, int32_t> piece_index;
  std::unordered_map<std::string, int32_t> special_index;
  std::unordered_map<std::string, int32_t> merge_ranks;
  int32_t unknown_token_id = -1;
  int32_t bos_token_id = -1;
  int32_t eos_token_id = -1;
  int32_t blank_token_id = -1;

  transcribe_status load(const gguf_context* g);
  // Byte-level and raw-byte encoding. Raises InvalidArgument on malformed UTF-8.
  transcribe_status encode(const std::string& text, std::vector<int32_t>& out) const;
};

transcribe_status tokenizer_build_index(Tokenizer& t, std::vector<std::string> pieces, const SpecialIds& ids);
void tokenizer_add_special(Tokenizer& t, const std::string& piece, int32_t id);
transcribe_status tokenizer_encode_sentencepiece(const Tokenizer& t, const std::string& text, std::vector<int32_t>& out,
                                                 int32_t first_id, int32_t end_id, bool collapse_spaces);
std::string tokenizer_decode(const Tokenizer& t, const int32_t* ids, int64_t count);
int32_t tokenizer_token_id(const Tokenizer& t, const std::string& piece);
const std::string& tokenizer_token_text(const Tokenizer& t, int32_t id);
bool tokenizer_is_control(const Tokenizer& t, int32_t id);
bool tokenizer_is_special(const Tokenizer& t, int32_t id);
bool tokenizer_can_encode(const Tokenizer& t);

}  // namespace transcribe
