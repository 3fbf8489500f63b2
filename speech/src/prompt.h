// Caller text to decoder prompt ids: refuses control tokens, joins vocabulary terms with the family's
// separators and fits vocabulary and context into a token budget (the vocabulary wins).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe {

struct Tokenizer;

struct PromptParts {
  std::string opening;
  std::string separator;
  std::string closing;
};

struct AssembledPrompt {
  std::vector<int32_t> vocabulary_ids;
  std::vector<int32_t> context_ids;
  uint64_t terms_kept = 0;
  std::string vocabulary_text;
};

// Spans longer than this are never looked up as control tokens.
constexpr size_t kControlSpanMaxBytes = 48;

transcribe_status prompt_reject_control_tokens(const Tokenizer& t, const std::string& text, const char* label);
transcribe_status prompt_encode_checked(const Tokenizer& t, const std::string& text, std::vector<int32_t>& out,
                                        const char* label);
std::string prompt_join_terms(const PromptParts& parts, const std::vector<std::string>& terms, size_t k);
transcribe_status prompt_encode_terms(const Tokenizer& t, const PromptParts& parts,
                                      const std::vector<std::string>& terms, size_t k, std::vector<int32_t>& out);
transcribe_status prompt_assemble(const Tokenizer& t, const std::vector<std::string>& terms, const PromptParts& parts,
                                  const std::string& context, int32_t budget, const char* label, AssembledPrompt& out);
std::vector<std::string> run_params_vocabulary(const transcribe_run_params* p);
std::string text_trim(const std::string& s);

}  // namespace transcribe
