#pragma once
// The text transforms every dictated text and every meeting transcript line goes through: the user's
// dictionary as a whole-word matcher, the fixed clean-up rules of a dictation, and the unwrapping of the
// polish service's answer. Pure functions without state or failures.

#include <cstddef>
#include <cstdint>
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
  std::u32string pattern;  // the normalised, lower-cased `from`; ' ' stands for a run of white space
  std::string replacement;
  std::u32string replacement_chars;
  bool lower_only = false;  // the replacement holds no upper-case character
};

// The rules as a trie over their patterns: a walk from one position of the text meets every pattern
// that starts there, so the longest one is found without trying each rule in turn.
struct CompiledDictionary {
  std::vector<DictionaryRule> rules;
  // Per trie node, the rule that ends there (the first entry when several have the same pattern), or -1.
  std::vector<std::int32_t> node_rule{-1};
  // Edges keyed by the node's index and the character (21 bits), to the child's index; node 0 is the root.
  std::unordered_map<std::uint64_t, std::uint32_t> edges;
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
