// Code point classes (Unicode 15.1.0 general categories), UTF-8 decoding and encoding, and GPT-2's
// byte-to-unicode mapping. Malformed input raises InvalidArgument with a "transcribe::unicode:" text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::unicode {

constexpr uint16_t kUndefined = 0x0001;
constexpr uint16_t kNumber = 0x0002;
constexpr uint16_t kLetter = 0x0004;
constexpr uint16_t kSeparator = 0x0008;
constexpr uint16_t kMark = 0x0010;
constexpr uint16_t kPunctuation = 0x0020;
constexpr uint16_t kSymbol = 0x0040;
constexpr uint16_t kControl = 0x0080;
constexpr uint16_t kWhitespace = 0x0100;

struct RangeRow {
  uint32_t start;
  uint16_t flags;
};

// The generated range table: one row where the class changes, closed by {0x110000, 0}.
const RangeRow* range_table(size_t& rows);

uint16_t codepoint_flags(uint32_t cp);
int utf8_char_length(unsigned char first);
uint32_t utf8_decode_one(const std::string& text, size_t& pos);
std::vector<uint32_t> utf8_to_codepoints(const std::string& text);
std::string codepoint_to_utf8(uint32_t cp);
const std::string& byte_to_unicode(uint8_t byte);
int unicode_to_byte(const std::string& text);

}  // namespace transcribe::unicode
