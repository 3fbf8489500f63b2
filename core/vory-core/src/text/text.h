// Small text helpers the store, preferences and policy share: UTF-16 conversion, Unicode-aware
// trimming and a quoted, escaped rendering of a text for log lines (ASCII case folding is the toolkit's).
#pragma once

#include <string>
#include <string_view>

#include <vory/base/ascii.h>

namespace vory::core {

// UTF-16 (little-endian code units) to UTF-8; unpaired surrogates become U+FFFD. `valid` (if given) is
// set to false when one was found.
std::string utf16_to_utf8(std::u16string_view units, bool* valid = nullptr);

// Removes Unicode white space (the White_Space property) at both ends of a UTF-8 text. One definition
// serves the whole core: the backend client's (net/api.cpp), which this library links.
std::string_view trim_unicode(std::string_view text);

// The text in double quotes with quotes, backslashes and control characters escaped (\", \\, \n, \r,
// \t, \u{..}), as log lines show a value.
std::string quote_text(std::string_view text);

}  // namespace vory::core
