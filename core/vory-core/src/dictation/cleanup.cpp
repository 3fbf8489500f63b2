#include "dictation/cleanup.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>

#include "text.h"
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

// Length of the input matched by the pattern at `pos`, or 0.
std::size_t match_at(const std::u32string& input, std::size_t pos, const std::u32string& pattern) {
  std::size_t i = pos;
  for (char32_t p : pattern) {
    if (p == ' ') {
      if (i >= input.size() || !is_space(input[i])) return 0;
      while (i < input.size() && is_space(input[i])) ++i;
      continue;
    }
    if (i >= input.size() || lower_form(input[i]) != p) return 0;
    ++i;
  }
  if (i < input.size() && is_word_char(input[i])) return 0;
  return i - pos;
}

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
    const std::u32string chars = decode(to);
    rule.lower_only = std::none_of(chars.begin(), chars.end(), [](char32_t c) {
      return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE) != 0;
    });
    rules.push_back(std::move(rule));
  }
  std::stable_sort(rules.begin(), rules.end(), [](const DictionaryRule& a, const DictionaryRule& b) {
    return a.pattern.size() > b.pattern.size();
  });
  CompiledDictionary out;
  for (DictionaryRule& r : rules) {
    const char32_t first = r.pattern.front();
    out.rules[first].push_back(std::move(r));
  }
  return out;
}

std::string dictionary_apply(const CompiledDictionary& compiled, std::string_view text) {
  if (compiled.empty()) return std::string(text);
  const std::u32string input = decode(text);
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
    const auto found = compiled.rules.find(lower_form(c));
    std::size_t matched = 0;
    const DictionaryRule* rule = nullptr;
    if (found != compiled.rules.end()) {
      for (const DictionaryRule& r : found->second) {
        if ((matched = match_at(input, pos, r.pattern)) > 0) {
          rule = &r;
          break;
        }
      }
    }
    if (!rule) {
      out.push_back(c);
      ++pos;
      continue;
    }
    std::u32string replacement = decode(rule->replacement);
    if (rule->lower_only && starts_sentence(out) && !replacement.empty()) {
      std::u32string head = upper_full(replacement.front());
      replacement.replace(0, 1, head);
    }
    out += replacement;
    pos += matched;
  }
  std::string result;
  result.reserve(text.size() + 16);
  append(result, out);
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
  // 1-2. Words, and the hesitation words dropped (a sentence mark they carried moves to the word before).
  std::vector<std::u32string> kept;
  std::u32string word;
  const std::u32string input = decode(raw);
  auto take_word = [&] {
    if (word.empty()) return;
    std::u32string key;
    for (char32_t c : word) {
      if (ascii_alpha(c) || (c >= 0x80 && unicode_alphabetic(c))) key.push_back(lower_form(c));
    }
    const bool filler = std::find(kFillers.begin(), kFillers.end(), key) != kFillers.end();
    if (!filler) {
      kept.push_back(std::move(word));
    } else if (is_sentence_mark(word.back()) && !kept.empty() && !is_sentence_mark(kept.back().back())) {
      kept.back().push_back(word.back());
    }
    word.clear();
  };
  for (char32_t c : input) {
    if (is_space(c)) {
      take_word();
    } else {
      word.push_back(c);
    }
  }
  take_word();
  std::string text;
  text.reserve(raw.size() + 16);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) text.push_back(' ');
    append(text, kept[i]);
  }
  // 3-4. Stray commas.
  auto replace_all = [](std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
      out.append(s, start, at - start);
      out.append(to);
    }
    out.append(s, start);
    s = std::move(out);
  };
  replace_all(text, " ,", ",");
  replace_all(text, ",,", ",");
  text.erase(0, std::min(text.find_first_not_of(", "), text.size()));
  // 5. The dictionary.
  text = dictionary_apply(dictionary_compile(entries), text);
  // 6. Capitals at the start of each sentence.
  std::u32string out;
  bool capital = true;
  bool after_mark = false;
  for (char32_t c : decode(text)) {
    if (is_space(c)) {
      out.push_back(c);
      capital = capital || after_mark;
      after_mark = false;
    } else if (capital && (ascii_alpha(c) || (c >= 0xAA && unicode_alphabetic(c)))) {
      out += upper_full(c);
      capital = after_mark = false;
    } else if (is_sentence_mark(c)) {
      out.push_back(c);
      after_mark = true;
    } else if (is_opening_mark(c)) {
      out.push_back(c);
      after_mark = false;
    } else {
      out.push_back(c);
      capital = after_mark = false;
    }
  }
  std::string result;
  result.reserve(text.size() + 16);
  append(result, out);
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
