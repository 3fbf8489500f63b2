#pragma once
// The Unicode pieces the quick answers need, through ICU: full lower-casing and the letter and
// alphabetic classes.

#include <string>
#include <string_view>

namespace vory::quick {

// Full Unicode lower-casing (root locale); invalid UTF-8 comes back with U+FFFD in its place.
std::string lower_unicode(std::string_view text);
// The first character upper-cased, the rest lower-cased (root locale).
std::string capitalise_word(std::string_view word);
// General category L (a letter of any script).
bool is_letter(char32_t c);
// A decimal digit of any script (category Nd).
bool is_digit(char32_t c);
// An upper-case letter (category Lu).
bool is_upper_letter(char32_t c);
// The Alphabetic property (letters, and marks and numbers that behave as letters).
bool is_alphabetic(char32_t c);

}  // namespace vory::quick
