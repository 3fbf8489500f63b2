// The rewrite of a narrative into the second person ("the user" becomes "you").
#include "screenlog/text_rules.h"

#include <unicode/unistr.h>

#include <functional>

#include "text/pattern.h"
#include "text/text.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

#define B VORY_RE_B

constexpr const char* kPossessive = "(?i)" B "the (?:person|user|individual)['\\x{2019}]s" B;
constexpr const char* kSubject = "(?i)" B "(?:the (?:person|user|individual)|they)" B "(?:\\s+([A-Za-z]+))?";
constexpr const char* kTheir = "(?i)" B "their" B;

#undef B

struct Rewrites {
  const RegexCode* possessive = regex_compile(kPossessive, "rewrite pattern");
  const RegexCode* subject = regex_compile(kSubject, "rewrite pattern");
  const RegexCode* their = regex_compile(kTheir, "rewrite pattern");
};

const Rewrites& rewrites() {
  static const Rewrites r;
  return r;
}

bool is_white(char32_t c) { return utf8::is_white_space(c); }

// Whether a match at `p` of `text` starts a sentence.
bool sentence_start(std::string_view text, std::size_t p) {
  std::size_t end = p;
  while (end > 0) {
    std::size_t before = end;
    const std::optional<char32_t> c = utf8::decode_before(text, before);
    if (!c) break;
    if (*c == '\n' || !is_white(*c)) {
      return *c == '.' || *c == '!' || *c == '?' || *c == ':' || *c == '\n';
    }
    end = before;
  }
  return true;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The verb after "you": (result, derived from the lower-cased word).
std::pair<std::string, bool> verb_form(const std::string& w) {
  if (w == "is") return {"are", true};
  if (w == "was") return {"were", true};
  if (w == "has") return {"have", true};
  if (w == "does") return {"do", true};
  if (w == "goes") return {"go", true};
  if (w.size() >= 5 && ends_with(w, "ies")) return {w.substr(0, w.size() - 3) + "y", true};
  if (w.size() >= 5 && (ends_with(w, "sses") || ends_with(w, "shes") || ends_with(w, "ches") || ends_with(w, "zzes") ||
                        ends_with(w, "xes")))
    return {w.substr(0, w.size() - 2), true};
  if (ends_with(w, "ss") || ends_with(w, "us") || ends_with(w, "is")) return {{}, false};
  if (ends_with(w, "s")) return {w.substr(0, w.size() - 1), true};
  return {{}, false};
}

std::string replace_all(const RegexCode* code, std::string_view text,
                        const std::function<std::string(const RegexMatch&)>& fn) {
  std::string out;
  if (!regex_replace(code, text, fn, out)) return std::string(text);
  return out;
}

}  // namespace

std::string cased_word(std::string_view word, bool capitalise) {
  if (!capitalise || word.empty()) return std::string(word);
  std::size_t pos = 0;
  const std::optional<char32_t> first = utf8::decode_at(word, pos);
  if (!first) return std::string(word);
  icu::UnicodeString u(static_cast<UChar32>(*first));
  u.toUpper();
  std::string out;
  u.toUTF8String(out);
  out.append(word.substr(pos));
  return out;
}

std::string second_person_rewrite(std::string_view text) {
  const Rewrites& p = rewrites();
  const bool names_someone = regex_search(p.subject, text);
  const std::string possessive = replace_all(
      p.possessive, text, [&](const RegexMatch& m) { return cased_word("your", sentence_start(m.text, m.begin())); });
  std::string subject = replace_all(p.subject, possessive, [&](const RegexMatch& m) {
    const bool start = sentence_start(m.text, m.begin());
    const std::string whole(m.group(0));
    if (!start && ascii_lower(whole).starts_with("they")) return whole;
    std::string out = cased_word("you", start);
    if (!m.has(1)) return out;
    const std::string_view word = m.group(1);
    auto [verb, derived] = verb_form(ascii_lower(word));
    if (!derived) {
      verb = std::string(word);
    } else if (!word.empty() && word[0] >= 'A' && word[0] <= 'Z') {
      verb = cased_word(verb, true);
    }
    out += ' ';
    out += verb;
    return out;
  });
  if (!names_someone) return subject;
  return replace_all(p.their, subject,
                     [&](const RegexMatch& m) { return cased_word("your", sentence_start(m.text, m.begin())); });
}

}  // namespace vory::core
