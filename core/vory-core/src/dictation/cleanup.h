#pragma once
// The text transforms every dictated text and every meeting transcript line goes through: the user's
// dictionary as a whole-word matcher, the fixed clean-up rules of a dictation, and the unwrapping of the
// polish service's answer. Pure functions without state or failures.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vory::core {

// One dictionary entry: the word or phrase as the engines write it and the spelling the user wants.
struct DictionaryEntry {
  std::string from;
  std::string to;
  bool operator==(const DictionaryEntry&) const = default;
};

struct DictionaryRule {
  std::u32string pattern;  // the normalised, lower-cased `from`
  std::string replacement;
  bool lower_only = false;  // the replacement holds no upper-case character
};

// The rules by the lower-cased first character of their pattern, each list longest pattern first.
struct CompiledDictionary {
  std::unordered_map<char32_t, std::vector<DictionaryRule>> rules;
  bool empty() const { return rules.empty(); }
};

CompiledDictionary dictionary_compile(const std::vector<DictionaryEntry>& entries);
std::string dictionary_apply(const CompiledDictionary& compiled, std::string_view text);
// What transcript ingest stores: the dictionary's replacements applied to a line.
inline std::string dictation_clean_text(const CompiledDictionary& compiled, std::string_view text) {
  return dictionary_apply(compiled, text);
}

// Removes a code fence or one pair of wrapping quotation marks around the polish service's answer.
std::string polish_unwrap(std::string_view text);

// White space runs, hesitation words, stray commas, the dictionary and sentence capitals.
std::string dictation_rule_cleanup(std::string_view raw, const std::vector<DictionaryEntry>& entries);

// The number of runs of characters that are not Unicode white space.
std::size_t dictation_word_count(std::string_view text);

}  // namespace vory::core
