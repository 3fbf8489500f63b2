#include "daylog/references.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <functional>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>

#include "daylog/daylog.h"
#include "pattern.h"
#include "search/search.h"
#include "text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace {

#define VORY_B VORY_RE_B

constexpr const char* kPo =
    "(?i)" VORY_B
    "(?:P\\.?\\s?O\\.?|purchase\\s+order)\\s*(?:#|no\\.?|num(?:ber)?\\.?)?\\s*[:#\\-]?\\s*([A-Z]{0,6}-?"
    "\\d{3,}[A-Z0-9\\-]*)";
constexpr const char* kAz = "(?i)" VORY_B "AZ\\s*#?\\s*-?\\s*(\\d{3,})" VORY_B;
constexpr const char* kInvoice =
    "(?i)" VORY_B "(?:inv(?:oice)?)\\s*(?:#|no\\.?|num(?:ber)?\\.?)?\\s*[:#\\-]?\\s*([A-Z0-9][A-Z0-9\\-/]{2,})";
constexpr const char* kContainer = VORY_B "([A-Z]{3}[UJZ])\\s?(\\d{6})\\s?(\\d)" VORY_B;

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

void add(std::vector<Reference>& out, std::string_view found, std::string_view raw, std::string_view kind) {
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
  for (const Reference& r : out) {
    if (r.kind == kind && r.value == value) return;
  }
  out.push_back({std::move(value), std::string(trim_unicode(raw)), std::string(kind)});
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
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return t;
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

}  // namespace

std::vector<std::string> text_words(std::string_view text) {
  std::vector<std::string> out;
  for_each_word(words_lowered(text), [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::optional<std::string> document_kind_of(std::string_view text) {
  std::string words = " ";
  for_each_word(words_lowered(text), [&](std::string_view w) {
    if (words.size() > 1) words += ' ';
    words += w;
  });
  words += ' ';
  for (const KindRow& row : kKindTable) {
    std::string key = " ";
    key += row.keyword;
    key += ' ';
    if (std::search(words.begin(), words.end(), std::boyer_moore_horspool_searcher(key.begin(), key.end())) !=
        words.end())
      return std::string(row.kind);
  }
  return std::nullopt;
}

std::vector<Reference> extract_references(std::string_view text) {
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '_', ' ');
  const Patterns& p = patterns();
  std::vector<Reference> out;
  static constexpr std::array<std::string_view, 3> kNames = {"po_number", "az_reference", "invoice_number"};
  for (std::size_t i = 0; i < 3; ++i) {
    regex_for_each(p.codes[i], copy, [&](const RegexMatch& m) {
      add(out, m.group(1), m.group(0), kNames[i]);
      return true;
    });
  }
  const std::string up = upper(copy);
  regex_for_each(p.codes[3], up, [&](const RegexMatch& m) {
    const std::optional<std::string> serial = ascii_digits(m.group(2));
    const std::optional<std::string> check = ascii_digits(m.group(3));
    if (!serial || !check || serial->size() != 6 || check->size() != 1) return true;
    const std::string owner(m.group(1));
    const std::optional<int> digit = container_check_digit(owner + *serial);
    if (!digit || *digit != (*check)[0] - '0') return true;
    const std::string joined = owner + *serial + *check;
    add(out, joined, joined, "container_number");
    return true;
  });
  return out;
}

}  // namespace vory::core
