#include "quick/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "vory/base/ascii.h"

namespace vory::quick {

std::string lower_unicode(std::string_view text) {
  // ASCII text lower-cases byte by byte, the same as the full mapping, without a trip through UTF-16.
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return ascii_lower(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::string capitalise_word(std::string_view word) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  if (s.isEmpty()) return {};
  const int32_t first_end = s.moveIndex32(0, 1);
  icu::UnicodeString head(s, 0, first_end);
  icu::UnicodeString tail(s, first_end);
  head.toUpper(icu::Locale::getRoot());
  tail.toLower(icu::Locale::getRoot());
  std::string out;
  (head + tail).toUTF8String(out);
  return out;
}

bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) != 0; }

bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)) != 0; }

bool is_upper_letter(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER; }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; }

}  // namespace vory::quick
