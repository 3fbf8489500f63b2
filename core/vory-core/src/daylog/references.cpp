#include "daylog/references.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "daylog/daylog.h"
#include "text/pattern.h"
#include "search/search.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

// A word boundary before a word character is only "no word character before it", and after one only "no
// word character after it". Written so, a pattern starts with its first letter and the matcher skips to
// the places where that letter occurs; the full boundary, an alternation, hides the letter from it, and
// every position of a long text is tried.
#define VORY_B_BEFORE "(?<!" VORY_RE_WORD ")"
#define VORY_B_AFTER "(?!" VORY_RE_WORD ")"

constexpr const char* kPo =
    "(?i)" VORY_B_BEFORE
    "(?:P\\.?\\s?O\\.?|purchase\\s+order)\\s*(?:#|no\\.?|num(?:ber)?\\.?)?\\s*[:#\\-]?\\s*([A-Z]{0,6}-?"
    "\\d{3,}[A-Z0-9\\-]*)";
constexpr const char* kAz = "(?i)" VORY_B_BEFORE "AZ\\s*#?\\s*-?\\s*(\\d{3,})" VORY_B_AFTER;
constexpr const char* kInvoice =
    "(?i)" VORY_B_BEFORE "(?:inv(?:oice)?)\\s*(?:#|no\\.?|num(?:ber)?\\.?)?\\s*[:#\\-]?\\s*([A-Z0-9][A-Z0-9\\-/]{2,})";
constexpr const char* kContainer = VORY_B_BEFORE "([A-Z]{3}[UJZ])\\s?(\\d{6})\\s?(\\d)" VORY_B_AFTER;

struct Patterns {
  std::array<const RegexCode*, 4> codes;
  Patterns()
      : codes{regex_compile(kPo, "reference pattern"), regex_compile(kAz, "reference pattern"),
              regex_compile(kInvoice, "reference pattern"), regex_compile(kContainer, "reference pattern")} {}
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string upper(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper();
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The references found so far, with their kinds and values for the test against repeats: a long text
// may hold thousands, and walking the list for each would take quadratic time.
struct Found {
  std::vector<Reference> list;
  std::unordered_set<std::string> keys;  // kind, a NUL, value
};

void add(Found& out, std::string_view found, std::string_view raw, std::string_view kind) {
  std::string value;
  bool digit = false;
  for (char c : found) {
    if (c >= '0' && c <= '9') {
      digit = true;
      value.push_back(c);
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      value.push_back(static_cast<char>(c >= 'a' ? c - 32 : c));
    }
  }
  if (value.size() < 3 || !digit) return;
  std::string key(kind);
  key += '\0';
  key += value;
  if (!out.keys.insert(std::move(key)).second) return;
  out.list.push_back({std::move(value), std::string(trim_unicode(raw)), std::string(kind)});
}

// The decimal value of the digits of a text (any script), or nothing.
std::optional<std::string> ascii_digits(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::optional<char32_t> c = utf8::decode_at(text, pos);
    if (!c) return std::nullopt;
    const int v = u_charDigitValue(static_cast<UChar32>(*c));
    if (v < 0 || v > 9) return std::nullopt;
    out.push_back(static_cast<char>('0' + v));
  }
  return out;
}

struct KindRow {
  std::string_view keyword, kind;
};
constexpr std::array<KindRow, 26> kKindTable = {{
    {"packing list", "packing list"},
    {"packinglist", "packing list"},
    {"commercial invoice", "invoice"},
    {"proforma", "proforma"},
    {"invoice", "invoice"},
    {"artwork", "artwork"},
    {"dieline", "dieline"},
    {"die line", "dieline"},
    {"label", "label"},
    {"spec sheet", "spec sheet"},
    {"spec"
     "ification",
     "spec sheet"},  // the long form of a spec sheet's name
    {"certificate", "certificate"},
    {"coa", "certificate"},
    {"bill of lading", "bill of lading"},
    {"bl", "bill of lading"},
    {"proof", "proof"},
    {"mockup", "mockup"},
    {"pouch", "pouch"},
    {"carton", "carton"},
    {"sleeve", "sleeve"},
    {"quote", "quote"},
    {"quotation", "quote"},
    {"contract", "contract"},
    {"statement", "statement"},
    {"receipt", "receipt"},
    {"purchase order", "purchase order"},
}};

}  // namespace

std::optional<int> container_check_digit(std::string_view s) {
  if (s.size() != 10) return std::nullopt;
  long sum = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = s[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'A' && c <= 'Z') {
      // A is 10, then one more per letter, skipping the multiples of 11.
      v = 10 + (c - 'A');
      v += (v >= 11) + (v >= 21) + (v >= 31);
    } else {
      return std::nullopt;
    }
    sum += static_cast<long>(v) << i;
  }
  const int r = static_cast<int>(sum % 11);
  return r == 10 ? 0 : r;
}

namespace {

// The text with underscores as blanks, lower-cased. Unicode lower-casing of ASCII is ASCII lower-casing;
// only other texts need the full mapping.
std::string words_lowered(std::string_view text) {
  std::string t(text);
  std::replace(t.begin(), t.end(), '_', ' ');
  if (!std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return unicode_lower(t);
  return ascii_lower(t);
}

template <typename F>
void for_each_word(std::string_view t, F&& fn) {
  const auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i < t.size();) {
    if (!word(t[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < t.size() && word(t[j])) ++j;
    fn(t.substr(i, j - i));
    i = j;
  }
}

// The kind table's keywords split into their words, and the rows by the last word of their keyword.
struct KindIndex {
  struct Row {
    std::array<std::string_view, 3> words;  // in order, the last at words[count - 1]
    std::size_t count = 0;
  };
  std::array<Row, kKindTable.size()> rows;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_last_word;
  // Bit c - 'a' of entry n: some last word has n letters and begins with c. Most words of a text fail
  // this test and are never hashed.
  std::array<std::uint32_t, 16> first_letters{};
  KindIndex() {
    for (std::size_t r = 0; r < kKindTable.size(); ++r) {
      for_each_word(kKindTable[r].keyword, [&](std::string_view w) { rows[r].words.at(rows[r].count++) = w; });
      const std::string_view last = rows[r].words[rows[r].count - 1];
      by_last_word[last].push_back(r);
      first_letters.at(last.size()) |= 1u << (last[0] - 'a');
    }
  }
  bool may_end_a_keyword(std::string_view w) const {
    return w.size() < first_letters.size() && w[0] >= 'a' && (first_letters[w.size()] >> (w[0] - 'a') & 1u) != 0;
  }
};

const KindIndex& kind_index() {
  static const KindIndex index;
  return index;
}

}  // namespace

void for_each_text_word(std::string_view text, const std::function<void(std::string_view)>& fn) {
  for_each_word(words_lowered(text), fn);
}

std::vector<std::string> text_words(std::string_view text) {
  std::vector<std::string> out;
  for_each_text_word(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

// The first row of the table whose keyword occurs as whole words, in one pass over the words: each word
// ends the keywords whose last word it is, and the two words before it tell which of them are complete.
std::optional<std::string> document_kind_of(std::string_view text) {
  const KindIndex& index = kind_index();
  const std::string lowered = words_lowered(text);
  std::size_t best = kKindTable.size();
  std::array<std::string_view, 2> before;  // the word two back and the word just before
  std::size_t seen = 0;
  for_each_word(lowered, [&](std::string_view w) {
    if (best == 0) return;
    if (auto it = index.may_end_a_keyword(w) ? index.by_last_word.find(w) : index.by_last_word.end();
        it != index.by_last_word.end()) {
      for (std::size_t r : it->second) {
        if (r >= best) break;
        const KindIndex::Row& row = index.rows[r];
        if (row.count - 1 > seen) continue;
        bool whole = true;
        for (std::size_t k = 0; k + 1 < row.count; ++k)
          whole = whole && row.words[k] == before[2 - (row.count - 1) + k];
        if (whole) best = r;
      }
    }
    before = {before[1], w};
    ++seen;
  });
  if (best == kKindTable.size()) return std::nullopt;
  return std::string(kKindTable[best].kind);
}

std::vector<Reference> extract_references(std::string_view text) {
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '_', ' ');
  const Patterns& p = patterns();
  Found out;
  // A run whose engine gave up counts as no match (the give-up itself is logged once by the engine), so
  // each run adds its references only when it ended normally.
  static constexpr std::array<std::string_view, 3> kNames = {"po_number", "az_reference", "invoice_number"};
  for (std::size_t i = 0; i < 3; ++i) {
    Found run = out;
    if (regex_for_each(p.codes[i], copy, [&](const RegexMatch& m) {
          add(run, m.group(1), m.group(0), kNames[i]);
          return true;
        }) != RegexRun::limit)
      out = std::move(run);
  }
  const std::string up = upper(copy);
  Found run = out;
  const RegexRun containers = regex_for_each(p.codes[3], up, [&](const RegexMatch& m) {
    const std::optional<std::string> serial = ascii_digits(m.group(2));
    const std::optional<std::string> check = ascii_digits(m.group(3));
    if (!serial || !check || serial->size() != 6 || check->size() != 1) return true;
    const std::string owner(m.group(1));
    const std::optional<int> digit = container_check_digit(owner + *serial);
    if (!digit || *digit != (*check)[0] - '0') return true;
    const std::string joined = owner + *serial + *check;
    add(run, joined, joined, "container_number");
    return true;
  });
  if (containers != RegexRun::limit) out = std::move(run);
  return std::move(out.list);
}

}  // namespace vory::core
