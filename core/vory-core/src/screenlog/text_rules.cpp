#include "screenlog/text_rules.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "daylog/daylog.h"
#include "pattern.h"
#include "search/search.h"
#include "text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

#define B VORY_RE_B

// Card-like digit runs; the nine vendor key prefixes with their separators, so ordinary words that
// merely begin with the letters stay; signed tokens whose first part encodes `{"` and a letter; long
// base64 runs.
constexpr const char* kCard = B "(?:\\d[ -]?){13,19}" B;
constexpr const char* kKey = B "(?:sk[-_]|pk_|rk_|ghp_|gho_|xox[abps]-|AKIA|AIza|ya29\\.)[A-Za-z0-9_.\\-]{16,}";
constexpr const char* kToken = B "eyJ[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{10,}\\.[A-Za-z0-9_\\-]{6,}";
constexpr const char* kBlob = B "[A-Za-z0-9+/_\\-]{40,}={0,2}";

constexpr const char* kPossessive = "(?i)" B "the (?:person|user|individual)['\\x{2019}]s" B;
constexpr const char* kSubject = "(?i)" B "(?:the (?:person|user|individual)|they)" B "(?:\\s+([A-Za-z]+))?";
constexpr const char* kTheir = "(?i)" B "their" B;

constexpr const char* kFigure = "(?:[$€£₹]\\s?\\d[\\d,]*(?:\\.\\d+)?\\s?(?:[kKmMbB]|bn|mn|cr|lakh)?" B "|" B
                                "\\d[\\d,]*(?:\\.\\d+)?\\s?(?:%|USD|INR|EUR|kg|MT|TEU|containers?)|" B
                                "(?:USD|INR|EUR)\\s?\\d[\\d,]*(?:\\.\\d+)?|" B "[A-Z]{2,5}-\\d{3,}" B ")";
constexpr const char* kNumber = "\\d[\\d,.]*\\d|\\d";

#undef B

struct Redaction {
  const RegexCode* code;
  const char* label;
};

struct Redactions {
  std::array<Redaction, 4> list;
  Redactions() {
    try {
      list = {{{regex_compile(kCard, "scrub pattern"), "[number redacted]"},
               {regex_compile(kKey, "scrub pattern"), "[key redacted]"},
               {regex_compile(kToken, "scrub pattern"), "[token redacted]"},
               {regex_compile(kBlob, "scrub pattern"), "[blob redacted]"}}};
    } catch (const std::exception& e) {
      log::error(kScreenlogTarget, "scrub pattern: {}", e.what());
      std::abort();
    }
  }
};

const Redactions& redactions() {
  static const Redactions r;
  return r;
}

struct Rewrites {
  const RegexCode* possessive = regex_compile(kPossessive, "rewrite pattern");
  const RegexCode* subject = regex_compile(kSubject, "rewrite pattern");
  const RegexCode* their = regex_compile(kTheir, "rewrite pattern");
};

const Rewrites& rewrites() {
  static const Rewrites r;
  return r;
}

const RegexCode* figure_pattern() {
  static const RegexCode* c = regex_compile(kFigure, "figure pattern");
  return c;
}

const RegexCode* number_pattern() {
  static const RegexCode* c = regex_compile(kNumber, "number pattern");
  return c;
}

std::atomic<bool> g_redact_limit_logged{false};

bool is_white(char32_t c) { return utf8::is_white_space(c); }

// ASCII letters and digits, and beyond ASCII what Unicode calls alphabetic or numeric.
bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::string_view trim_ws(std::string_view s) { return trim_unicode(s); }

std::string lower_trim(std::string_view s) { return unicode_lower(trim_unicode(s)); }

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

std::string strip_commas(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ',') out += c;
  }
  return out;
}

}  // namespace

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return r;
}

std::size_t screenlog_chars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string_view screenlog_prefix_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return text.substr(0, i);
      ++seen;
    }
  }
  return text;
}

// ---- redaction ----

void screenlog_redaction_patterns_init() { (void)redactions(); }

std::string screenlog_redact(std::string_view text) {
  const Redactions& r = redactions();
  std::string current(text);
  for (const Redaction& p : r.list) {
    std::string next;
    if (!regex_replace(
            p.code, current, [&](const RegexMatch&) { return std::string(p.label); }, next)) {
      if (!g_redact_limit_logged.exchange(true))
        log::warn(kScreenlogTarget,
                  "screenlog: a redaction pattern gave up on a text of {} bytes; the text is not kept", current.size());
      return {};
    }
    current = std::move(next);
  }
  return current;
}

// ---- second-person rewrite ----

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

// ---- figures and checks ----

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

// ---- the extractive narrative ----

std::int64_t screenlog_entry_ms(double dwell_s) {
  const double ms = dwell_s * 1000.0;
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

std::vector<AppTime> screenlog_top_apps(const std::vector<Entry>& window, std::size_t n) {
  std::vector<AppTime> apps;
  std::unordered_map<std::string, std::size_t> index;
  for (const Entry& e : window) {
    const std::int64_t ms = screenlog_entry_ms(e.dwell_s);
    auto [it, fresh] = index.try_emplace(lower_trim(e.app), apps.size());
    if (fresh)
      apps.push_back({e.app, ms});
    else
      apps[it->second].ms = saturating_add(apps[it->second].ms, ms);
  }
  std::stable_sort(apps.begin(), apps.end(), [](const AppTime& a, const AppTime& b) {
    if (a.ms != b.ms) return a.ms > b.ms;
    return a.app < b.app;
  });
  if (apps.size() > n) apps.resize(n);
  return apps;
}

std::string join_and(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  std::string out = items[0];
  for (std::size_t i = 1; i < items.size(); ++i) {
    out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> screenlog_extractive_summary(const std::vector<Entry>& window) {
  std::int64_t attention = 0;
  for (const Entry& e : window) attention = saturating_add(attention, screenlog_entry_ms(e.dwell_s));
  if (attention <= 999) return {"Little to report in this window.", {}};

  std::vector<std::string> names;
  for (const AppTime& a : screenlog_top_apps(window, 3)) {
    if (!a.app.empty()) names.push_back(a.app);
  }

  struct Group {
    std::string title, app;
    double dwell_s = 0;
    std::string excerpt;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> by_key;
  for (const Entry& e : window) {
    if (trim_ws(e.title).empty() || e.title == "(untitled)") continue;
    auto [it, fresh] = by_key.try_emplace(lower_trim(e.title), groups.size());
    if (fresh) {
      groups.push_back({e.title, e.app, e.dwell_s, e.excerpt});
      continue;
    }
    Group& g = groups[it->second];
    g.dwell_s += e.dwell_s;
    if (screenlog_chars(g.excerpt) < 40) g.excerpt = e.excerpt;
  }
  std::erase_if(groups, [](const Group& g) { return !(g.dwell_s >= 20.0); });
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.dwell_s > b.dwell_s; });
  if (groups.size() > 5) groups.resize(5);

  std::vector<std::string> quoted;
  for (std::size_t i = 0; i < groups.size() && i < 3; ++i) quoted.push_back("\"" + groups[i].title + "\"");

  std::string narrative;
  if (!names.empty() && !quoted.empty())
    narrative = join_and(names) + ", mostly " + join_and(quoted) + ".";
  else if (!names.empty())
    narrative = join_and(names) + ".";
  else if (!quoted.empty())
    narrative = join_and(quoted) + ".";
  else
    narrative = "Screen activity.";

  std::vector<std::string> lines;
  for (const Group& g : groups) {
    std::string line = "\"" + g.title + "\" in " + g.app;
    std::optional<std::string> sentence;
    screenlog_for_each_line(g.excerpt, [&](std::string_view l) {
      const std::string_view t = trim_ws(l);
      if (screenlog_chars(t) < 40) return true;
      const std::vector<std::string> s = screenlog_sentences(t);
      if (!s.empty()) sentence = text_clean_line(s.front(), 140);
      return false;
    });
    if (sentence) line += ": " + *sentence;
    lines.push_back(std::move(line));
  }
  return {std::move(narrative), std::move(lines)};
}

}  // namespace vory::core
