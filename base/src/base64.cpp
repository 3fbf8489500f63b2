#include "vory/base/base64.h"

#include <array>

namespace vory::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}();

// Writes the decoded bytes to out (room for text.size() / 4 * 3) and returns how many, or nullopt.
std::optional<std::size_t> decode_into(std::string_view text, unsigned char* out) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      int v = kValues[c];
      if (v < 0) {
        if (!(last && c == '=' && k >= 4 - pad)) return std::nullopt;
        v = 0;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
    }
    out[n++] = static_cast<unsigned char>(bits >> 16);
    if (!(last && pad == 2)) out[n++] = static_cast<unsigned char>(bits >> 8);
    if (!(last && pad >= 1)) out[n++] = static_cast<unsigned char>(bits);
  }
  return n;
}

template <typename Out>
std::optional<Out> decode_as(std::string_view text) {
  Out out(text.size() / 4 * 3, {});
  const std::optional<std::size_t> n = decode_into(text, reinterpret_cast<unsigned char*>(out.data()));
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

}  // namespace

void encode_append(std::string& out, std::string_view bytes) {
  const std::size_t head = out.size();
  out.resize(head + (bytes.size() + 2) / 3 * 4);
  char* p = out.data() + head;
  const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
  }
  if (i < bytes.size()) {
    const bool two = i + 1 < bytes.size();
    const std::uint32_t v = (at(i) << 16) | (two ? at(i + 1) << 8 : 0);
    *p++ = kAlphabet[(v >> 18) & 63];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = two ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
}

std::string encode(std::string_view bytes) {
  std::string out;
  encode_append(out, bytes);
  return out;
}

std::optional<std::string> decode(std::string_view text) { return decode_as<std::string>(text); }

std::optional<std::vector<std::uint8_t>> decode_bytes(std::string_view text) {
  return decode_as<std::vector<std::uint8_t>>(text);
}

}  // namespace vory::base64
