#pragma once
// Standard Base64 (RFC 4648 alphabet, padded), the one form every file, peer and command here uses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::base64 {

std::string encode(std::string_view bytes);

// Appends the encoding to out; lets callers build a data URL without a second copy.
void encode_append(std::string& out, std::string_view bytes);

// Strict: the length is a multiple of four, '=' only as the last one or two characters, nothing outside the
// alphabet (no white space, no URL-safe letters). An empty text decodes to no bytes. Callers that accept
// looser input trim or cut it themselves, so no one decodes a different thing than they checked.
std::optional<std::string> decode(std::string_view text);
std::optional<std::vector<std::uint8_t>> decode_bytes(std::string_view text);

}  // namespace vory::base64
