// The figures of a condensed window and the checks that keep a narrative to what the window showed.
#include "screenlog/text_rules.h"

#include <unicode/uchar.h>

#include <algorithm>

#include "text/pattern.h"
#include "search/search.h"
#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

#define B VORY_RE_B

constexpr const char* kFigure = "(?:[$€£₹]\\s?\\d[\\d,]*(?:\\.\\d+)?\\s?(?:[kKmMbB]|bn|mn|cr|lakh)?" B "|" B
                                "\\d[\\d,]*(?:\\.\\d+)?\\s?(?:%|USD|INR|EUR|kg|MT|TEU|containers?)|" B
                                "(?:USD|INR|EUR)\\s?\\d[\\d,]*(?:\\.\\d+)?|" B "[A-Z]{2,5}-\\d{3,}" B ")";
constexpr const char* kNumber = "\\d[\\d,.]*\\d|\\d";

#undef B

const RegexCode* figure_pattern() {
  static const RegexCode* c = regex_compile(kFigure, "figure pattern");
  return c;
}

const RegexCode* number_pattern() {
  static const RegexCode* c = regex_compile(kNumber, "number pattern");
  return c;
}

bool is_white(char32_t c) { return utf8::is_white_space(c); }

// ASCII letters and digits, and beyond ASCII what Unicode calls alphabetic or numeric.
bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_ws(std::string_view s) { return trim_unicode(s); }

std::string strip_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ',') out += c;
  }
  return out;
}

}  // namespace

std::string screenlog_window_text(const std::vector<Entry>& window) {
  std::string out;
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (i) out += '\n';
    out += window[i].app;
    out += ' ';
    out += window[i].title;
    out += ' ';
    out += window[i].excerpt;
  }
  return out;
}

std::vector<std::string> screenlog_figures(const std::vector<Entry>& window) {
  constexpr std::size_t kMax = 16;
  std::vector<std::string> out;
  for (const Entry& e : window) {
    if (out.size() >= kMax) break;
    const std::string text = e.title + "\n" + e.excerpt;
    regex_for_each(figure_pattern(), text, [&](const RegexMatch& m) {
      const std::string_view found = m.group(0);
      if (m.end() < text.size()) {
        std::size_t pos = m.end();
        const std::optional<char32_t> next = utf8::decode_at(text, pos);
        const bool digit_end = !found.empty() && found.back() >= '0' && found.back() <= '9';
        if (next && is_alnum(*next) && !digit_end) return true;
      }
      const std::string figure(trim_ws(found));
      if (std::find(out.begin(), out.end(), figure) == out.end()) out.push_back(figure);
      return out.size() < kMax;
    });
  }
  return out;
}

std::vector<std::string> screenlog_sentences(std::string_view text) {
  std::vector<std::string> out;
  const auto flush = [&](std::string_view s) {
    const std::string_view t = trim_ws(s);
    if (!t.empty()) out.emplace_back(t);
  };
  screenlog_for_each_line(text, [&](std::string_view line) {
    std::size_t begin = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
      const std::optional<char32_t> c = utf8::decode_at(line, pos);
      if (!c) break;
      if (*c != '.' && *c != '!' && *c != '?') continue;
      bool ends = pos >= line.size();
      if (!ends) {
        std::size_t p = pos;
        const std::optional<char32_t> next = utf8::decode_at(line, p);
        ends = next && is_white(*next);
      }
      if (ends) {
        flush(line.substr(begin, pos - begin));
        begin = pos;
      }
    }
    flush(line.substr(begin));
    return true;
  });
  return out;
}

std::string screenlog_grounded_text(std::string_view text, std::string_view window_text) {
  const std::string digits = strip_commas(window_text);
  std::string out;
  for (const std::string& sentence : screenlog_sentences(text)) {
    bool kept = true;
    regex_for_each(number_pattern(), sentence, [&](const RegexMatch& m) {
      if (digits.find(strip_commas(m.group(0))) == std::string::npos) {
        kept = false;
        return false;
      }
      return true;
    });
    if (!kept) continue;
    if (!out.empty()) out += ' ';
    out += sentence;
  }
  return out;
}

std::vector<std::string> screenlog_keep_mentioned(const std::vector<std::string>& names, std::string_view window_text,
                                                  std::size_t limit) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (out.size() >= limit) break;
    if (window_text.find(n) != std::string_view::npos) out.push_back(n);
  }
  return out;
}

}  // namespace vory::core
