// Pre-tokenizers: cut text into the words, numbers, punctuation runs and white-space runs that
// byte-level merges never cross. Four rule sets, named by the vocabulary's tokenizer.ggml.pre.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe {

using Ends = std::vector<int64_t>;

Ends split_gpt2(const std::vector<uint32_t>& cps, int64_t first, int64_t end);
Ends split_granite(const std::vector<uint32_t>& cps, int64_t first, int64_t end);
Ends split_qwen2(const std::vector<uint32_t>& cps, int64_t first, int64_t end);
Ends split_tekken(const std::vector<uint32_t>& cps, int64_t first, int64_t end);

// Pieces in byte-to-unicode spelling.
std::vector<std::string> pretokenize_gpt2(const std::string& text);
std::vector<std::string> pretokenize_granite(const std::string& text);
std::vector<std::string> pretokenize_qwen2(const std::string& text);
std::vector<std::string> pretokenize_tekken(const std::string& text);
// gpt2 rules, pieces in plain UTF-8.
std::vector<std::string> pretokenize_gpt2_raw(const std::string& text);

}  // namespace transcribe
