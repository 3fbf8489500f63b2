#include "unicode.h"

#include <array>
#include <unordered_map>

#include "core.h"

namespace transcribe::unicode {
namespace {

constexpr RangeRow kRanges[] = {
#include "unicode_ranges.inc"
};

constexpr uint32_t kWhitespaceSet[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                       0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                       0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_whitespace(uint32_t cp) {
  for (uint32_t w : kWhitespaceSet) {
    if (w == cp) return true;
  }
  return false;
}

struct FlagTables {
  std::vector<uint16_t> bmp;
  FlagTables() : bmp(0x10000, 0) {
    const size_t n = sizeof kRanges / sizeof kRanges[0];
    for (size_t i = 0; i + 1 < n; ++i) {
      for (uint32_t cp = kRanges[i].start; cp < kRanges[i + 1].start && cp < 0x10000; ++cp) bmp[cp] = kRanges[i].flags;
    }
    for (uint32_t w : kWhitespaceSet) {
      if (w < 0x10000) bmp[w] |= kWhitespace;
    }
  }
};

const FlagTables& tables() {
  static const FlagTables t;
  return t;
}

struct ByteUnicodeMap {
  std::array<std::string, 256> text;
  std::array<uint32_t, 256> cp{};
  std::unordered_map<uint32_t, int> back;
  ByteUnicodeMap() {
    uint32_t next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool same = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      cp[static_cast<size_t>(b)] = same ? static_cast<uint32_t>(b) : next++;
      text[static_cast<size_t>(b)] = codepoint_to_utf8(cp[static_cast<size_t>(b)]);
      back.emplace(cp[static_cast<size_t>(b)], b);
    }
  }
};

const ByteUnicodeMap& byte_map() {
  static const ByteUnicodeMap m;
  return m;
}

}  // namespace

const RangeRow* range_table(size_t& rows) {
  rows = sizeof kRanges / sizeof kRanges[0];
  return kRanges;
}

uint16_t codepoint_flags(uint32_t cp) {
  if (cp < 0x10000) return tables().bmp[cp];
  const size_t n = sizeof kRanges / sizeof kRanges[0];
  size_t lo = 0;
  size_t hi = n;
  while (lo + 1 < hi) {
    const size_t mid = (lo + hi) / 2;
    if (cp < kRanges[mid].start)
      hi = mid;
    else
      lo = mid;
  }
  uint16_t f = kRanges[lo].flags;
  if (is_whitespace(cp)) f |= kWhitespace;
  return f;
}

int utf8_char_length(unsigned char first) {
  const int hi = first >> 4;
  if (hi <= 0xB) return 1;
  if (hi <= 0xD) return 2;
  if (hi == 0xE) return 3;
  return 4;
}

uint32_t utf8_decode_one(const std::string& text, size_t& pos) {
  const size_t n = text.size();
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  auto cont = [&](size_t i) { return i < n && (byte(i) & 0xC0) == 0x80; };
  const unsigned char a = byte(pos);
  if (a < 0x80) {
    pos += 1;
    return a;
  }
  if ((a & 0xE0) == 0xC0) {
    if (!cont(pos + 1)) throw InvalidArgument("transcribe::unicode: malformed UTF-8 (2-byte)");
    const uint32_t cp = (uint32_t(a & 0x1F) << 6) | (byte(pos + 1) & 0x3F);
    pos += 2;
    return cp;
  }
  if ((a & 0xF0) == 0xE0) {
    if (!cont(pos + 1) || !cont(pos + 2)) throw InvalidArgument("transcribe::unicode: malformed UTF-8 (3-byte)");
    const uint32_t cp = (uint32_t(a & 0x0F) << 12) | (uint32_t(byte(pos + 1) & 0x3F) << 6) | (byte(pos + 2) & 0x3F);
    pos += 3;
    return cp;
  }
  if ((a & 0xF8) == 0xF0) {
    if (!cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) {
      throw InvalidArgument("transcribe::unicode: malformed UTF-8 (4-byte)");
    }
    const uint32_t cp = (uint32_t(a & 0x07) << 18) | (uint32_t(byte(pos + 1) & 0x3F) << 12) |
                        (uint32_t(byte(pos + 2) & 0x3F) << 6) | (byte(pos + 3) & 0x3F);
    pos += 4;
    return cp;
  }
  throw InvalidArgument("transcribe::unicode: malformed UTF-8 lead byte");
}

std::vector<uint32_t> utf8_to_codepoints(const std::string& text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) out.push_back(utf8_decode_one(text, pos));
  return out;
}

std::string codepoint_to_utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    throw InvalidArgument("transcribe::unicode: codepoint out of range");
  }
  return s;
}

const std::string& byte_to_unicode(uint8_t byte) { return byte_map().text[byte]; }

int unicode_to_byte(const std::string& text) {
  if (text.empty()) return -1;
  size_t pos = 0;
  uint32_t cp;
  try {
    cp = utf8_decode_one(text, pos);
  } catch (const InvalidArgument&) {
    return -1;
  }
  if (pos != text.size()) return -1;
  const auto& back = byte_map().back;
  auto it = back.find(cp);
  return it == back.end() ? -1 : it->second;
}

}  // namespace transcribe::unicode
