#pragma once
// Small UTF-8 helpers shared by the toolkit.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vory::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view text);

// Decodes one code point at text[pos]; returns it and advances pos, or std::nullopt (pos unchanged) when
// the bytes there are not a valid UTF-8 sequence.
std::optional<char32_t> decode_at(std::string_view text, std::size_t& pos);

// Decodes the code point that ends at text[end - 1]; returns it and moves end back to its first byte, or
// std::nullopt (end unchanged) when the bytes there are not a valid sequence.
std::optional<char32_t> decode_before(std::string_view text, std::size_t& end);

// The longest prefix of at most max_bytes bytes that does not cut a character in two.
std::string_view truncate(std::string_view text, std::size_t max_bytes);

// Every invalid sequence replaced by U+FFFD.
std::string make_valid(std::string_view text);

// The code points of the text, each invalid byte sequence one U+FFFD.
std::u32string decode_lossy(std::string_view text);

// Appends the UTF-8 encoding of one code point.
void append(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace vory::utf8
