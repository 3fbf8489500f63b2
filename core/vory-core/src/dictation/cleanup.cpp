#include "dictation/cleanup.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>

#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

std::u32string decode(std::string_view text) { return utf8::decode_lossy(text); }

void append(std::string& out, std::u32string_view chars) {
  for (char32_t c : chars) utf8::append(out, c);
}

bool is_space(char32_t c) { return utf8::is_white_space(c); }

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool unicode_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

// Letters and digits as the dictionary's word boundaries see them, plus the joiners inside words.
bool is_word_char(char32_t c) {
  if (ascii_alpha(c) || (c >= '0' && c <= '9')) return true;
  if (c == '\'' || c == '-' || c == '_') return true;
  if (c >= 0xAA && unicode_alphabetic(c)) return true;
  return c >= 0xB2 && u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

char32_t lower_form(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  if (c <= 0xFF) return (c >= 0xC0 && c <= 0xDE && c != 0xD7) ? c + 32 : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// The full upper-case mapping (ß gives "SS").
std::u32string upper_full(char32_t c) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToUpper(dest, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n <= 0 || n > 8) return std::u32string(1, c);
  std::u32string out;
  for (int32_t i = 0; i < n;) {
    UChar32 u;
    U16_NEXT(dest, i, n, u);
    out.push_back(static_cast<char32_t>(u));
  }
  return out;
}

bool is_sentence_mark(char32_t c) { return c == '.' || c == '!' || c == '?'; }
bool is_opening_mark(char32_t c) { return c == 0x22 || c == 0x27 || c == 0x28 || c == 0x201C; }
bool is_quote_mark(char32_t c) { return c == 0x22 || c == 0x27 || c == 0x201C || c == 0x201D; }

// Whether a replacement written after `out` starts a sentence.
bool starts_sentence(const std::u32string& out) {
  std::size_t end = out.size();
  while (end > 0 && is_space(out[end - 1])) --end;
  const bool had_space = end < out.size();
  std::size_t stripped = end;
  while (stripped > 0 && is_opening_mark(out[stripped - 1])) --stripped;
  if (stripped == 0) return true;
  return had_space && is_sentence_mark(out[stripped - 1]);
}

std::uint64_t edge_key(std::uint32_t node, char32_t c) { return (std::uint64_t{node} << 21) | c; }

}  // namespace

CompiledDictionary dictionary_compile(const std::vector<DictionaryEntry>& entries) {
  std::vector<DictionaryRule> rules;
  for (const DictionaryEntry& e : entries) {
    const std::string_view from = trim_unicode(e.from);
    const std::string_view to = trim_unicode(e.to);
    if (from.empty() || to.empty()) continue;
    DictionaryRule rule;
    bool pending_space = false;
    for (char32_t c : decode(from)) {
      if (is_space(c)) {
        pending_space = !rule.pattern.empty();
        continue;
      }
      if (pending_space) rule.pattern.push_back(' ');
      pending_space = false;
      rule.pattern.push_back(lower_form(c));
    }
    rule.replacement = std::string(to);
    rule.replacement_chars = decode(to);
    rule.lower_only = std::none_of(rule.replacement_chars.begin(), rule.replacement_chars.end(), [](char32_t c) {
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
    });
    rules.push_back(std::move(rule));
  }
  CompiledDictionary out;
  for (std::size_t r = 0; r < rules.size(); ++r) {
    std::uint32_t node = 0;
    for (char32_t c : rules[r].pattern) {
      auto [it, added] = out.edges.try_emplace(edge_key(node, c), static_cast<std::uint32_t>(out.node_rule.size()));
      if (added) out.node_rule.push_back(-1);
      node = it->second;
    }
    if (out.node_rule[node] < 0) out.node_rule[node] = static_cast<std::int32_t>(r);
  }
  out.rules = std::move(rules);
  return out;
}

namespace {

std::u32string dictionary_apply_chars(const CompiledDictionary& compiled, const std::u32string& input) {
  std::u32string out;
  out.reserve(input.size() + 16);
  std::size_t pos = 0;
  while (pos < input.size()) {
    const char32_t c = input[pos];
    if (pos > 0 && is_word_char(input[pos - 1])) {
      out.push_back(c);
      ++pos;
      continue;
    }
    // The deepest rule on the walk is the longest pattern that matches here and ends at a word's end.
    const DictionaryRule* rule = nullptr;
    std::size_t matched = 0;
    std::uint32_t node = 0;
    for (std::size_t i = pos; i < input.size();) {
      const bool space = is_space(input[i]);
      const auto next = compiled.edges.find(edge_key(node, space ? U' ' : lower_form(input[i])));
      if (next == compiled.edges.end()) break;
      node = next->second;
      if (space) {
        while (i < input.size() && is_space(input[i])) ++i;
      } else {
        ++i;
      }
      const std::int32_t ends = compiled.node_rule[node];
      if (ends >= 0 && !(i < input.size() && is_word_char(input[i]))) {
        rule = &compiled.rules[static_cast<std::size_t>(ends)];
        matched = i - pos;
      }
    }
    if (!rule) {
      out.push_back(c);
      ++pos;
      continue;
    }
    std::u32string replacement = rule->replacement_chars;
    if (rule->lower_only && starts_sentence(out) && !replacement.empty()) {
      std::u32string head = upper_full(replacement.front());
      replacement.replace(0, 1, head);
    }
    out += replacement;
    pos += matched;
  }
  return out;
}

}  // namespace

std::string dictionary_apply(const CompiledDictionary& compiled, std::string_view text) {
  if (compiled.empty()) return std::string(text);
  std::string result;
  result.reserve(text.size() + 16);
  append(result, dictionary_apply_chars(compiled, decode(text)));
  return result;
}

std::string polish_unwrap(std::string_view text) {
  std::string t(trim_unicode(text));
  if (t.size() >= 7 && t.starts_with("```") && t.ends_with("```")) {
    std::string inside = t.substr(3, t.size() - 6);
    if (const std::size_t nl = inside.find('\n'); nl != std::string::npos) {
      const std::u32string first = decode(std::string_view(inside).substr(0, nl));
      const bool label =
          std::all_of(first.begin(), first.end(), [](char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; });
      if (label) inside.erase(0, nl + 1);
    }
    t = std::string(trim_unicode(inside));
  }
  const std::u32string chars = decode(t);
  if (chars.size() >= 2 && is_quote_mark(chars.front()) && is_quote_mark(chars.back())) {
    const std::u32string_view between = std::u32string_view(chars).substr(1, chars.size() - 2);
    if (std::none_of(between.begin(), between.end(), is_quote_mark)) {
      std::string out;
      append(out, between);
      return std::string(trim_unicode(out));
    }
  }
  return t;
}

std::string dictation_rule_cleanup(std::string_view raw, const std::vector<DictionaryEntry>& entries) {
  static constexpr std::array<std::u32string_view, 9> kFillers = {U"um",  U"uh",  U"er",  U"mm", U"erm",
                                                                  U"uhm", U"hmm", U"umm", U"uhh"};
  // The text stays decoded from the first step to the last, so it is decoded and encoded once.
  // 1-2. Words joined by one space, the hesitation words dropped (a sentence mark they carried moves
  // to the word before).
  std::u32string text;
  text.reserve(raw.size());
  std::u32string word, key;
  auto take_word = [&] {
    if (word.empty()) return;
    key.clear();
    for (char32_t c : word) {
      if (ascii_alpha(c) || (c >= 0x80 && unicode_alphabetic(c))) key.push_back(lower_form(c));
    }
    const bool filler = std::find(kFillers.begin(), kFillers.end(), key) != kFillers.end();
    if (!filler) {
      if (!text.empty()) text.push_back(' ');
      text += word;
    } else if (is_sentence_mark(word.back()) && !text.empty() && !is_sentence_mark(text.back())) {
      text.push_back(word.back());
    }
    word.clear();
  };
  for (char32_t c : decode(raw)) {
    if (is_space(c)) {
      take_word();
    } else {
      word.push_back(c);
    }
  }
  take_word();
  // 3-4. Stray commas.
  auto replace_all = [](std::u32string& s, std::u32string_view from, std::u32string_view to) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(from, start)) != std::u32string::npos; start = at + from.size()) {
      out.append(s, start, at - start);
      out.append(to);
    }
    out.append(s, start);
    s = std::move(out);
  };
  replace_all(text, U" ,", U",");
  replace_all(text, U",,", U",");
  text.erase(0, std::min(text.find_first_not_of(U", "), text.size()));
  // 5. The dictionary.
  const CompiledDictionary compiled = dictionary_compile(entries);
  if (!compiled.empty()) text = dictionary_apply_chars(compiled, text);
  // 6. Capitals at the start of each sentence.
  std::string result;
  result.reserve(text.size() + 16);
  bool capital = true;
  bool after_mark = false;
  for (char32_t c : text) {
    if (is_space(c)) {
      utf8::append(result, c);
      capital = capital || after_mark;
      after_mark = false;
    } else if (capital && (ascii_alpha(c) || (c >= 0xAA && unicode_alphabetic(c)))) {
      append(result, upper_full(c));
      capital = after_mark = false;
    } else if (is_sentence_mark(c)) {
      utf8::append(result, c);
      after_mark = true;
    } else if (is_opening_mark(c)) {
      utf8::append(result, c);
      after_mark = false;
    } else {
      utf8::append(result, c);
      capital = after_mark = false;
    }
  }
  return result;
}

std::size_t dictation_word_count(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : decode(text)) {
    const bool space = is_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

}  // namespace vory::core
