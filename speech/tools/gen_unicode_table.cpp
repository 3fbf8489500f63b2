// Generates the code point class table from the General_Category data of the Unicode Character
// Database as shipped by the @unicode npm package (one ranges.mjs file per category, holding the
// ranges in the package's base64 delta encoding).
//
//   gen_unicode_table <General_Category folder> <output .inc file>
//
// Every code point 0..0x10FFFF must belong to exactly one of the 30 leaf categories; anything else is
// an error, so a damaged or different data set cannot produce a silently wrong table.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Category {
  const char* folder;
  uint16_t flag;
};

constexpr uint16_t kUndefined = 0x0001, kNumber = 0x0002, kLetter = 0x0004, kSeparator = 0x0008, kMark = 0x0010,
                   kPunctuation = 0x0020, kSymbol = 0x0040, kControl = 0x0080;

constexpr Category kCategories[] = {
    {"Uppercase_Letter", kLetter},
    {"Lowercase_Letter", kLetter},
    {"Titlecase_Letter", kLetter},
    {"Modifier_Letter", kLetter},
    {"Other_Letter", kLetter},
    {"Nonspacing_Mark", kMark},
    {"Spacing_Mark", kMark},
    {"Enclosing_Mark", kMark},
    {"Decimal_Number", kNumber},
    {"Letter_Number", kNumber},
    {"Other_Number", kNumber},
    {"Connector_Punctuation", kPunctuation},
    {"Dash_Punctuation", kPunctuation},
    {"Open_Punctuation", kPunctuation},
    {"Close_Punctuation", kPunctuation},
    {"Initial_Punctuation", kPunctuation},
    {"Final_Punctuation", kPunctuation},
    {"Other_Punctuation", kPunctuation},
    {"Math_Symbol", kSymbol},
    {"Currency_Symbol", kSymbol},
    {"Modifier_Symbol", kSymbol},
    {"Other_Symbol", kSymbol},
    {"Space_Separator", kSeparator},
    {"Line_Separator", kSeparator},
    {"Paragraph_Separator", kSeparator},
    {"Control", kControl},
    {"Format", kControl},
    {"Surrogate", kControl},
    {"Private_Use", kControl},
    {"Unassigned", kUndefined},
};

int b64(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

bool decode_deltas(const std::string& in, std::vector<uint32_t>& out) {
  size_t i = 0;
  auto next = [&](int& v) {
    if (i >= in.size()) return false;
    v = b64(in[i++]);
    return v >= 0;
  };
  while (i < in.size()) {
    int x, a, b, c;
    if (!next(x)) return false;
    uint32_t v = static_cast<uint32_t>(x);
    switch (x & 56) {
      case 32:
      case 40:
        if (!next(a)) return false;
        v = (static_cast<uint32_t>(x & 15) << 6) | static_cast<uint32_t>(a);
        break;
      case 48:
        if (!next(a) || !next(b)) return false;
        v = (static_cast<uint32_t>(x & 7) << 12) | (static_cast<uint32_t>(a) << 6) | static_cast<uint32_t>(b);
        break;
      case 56:
        if (!next(a) || !next(b) || !next(c)) return false;
        v = (static_cast<uint32_t>(x & 7) << 18) | (static_cast<uint32_t>(a) << 12) | (static_cast<uint32_t>(b) << 6) |
            static_cast<uint32_t>(c);
        break;
      default:
        break;
    }
    out.push_back(v);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <General_Category folder> <output>\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  std::vector<uint16_t> flags(0x110000, 0);
  for (const Category& cat : kCategories) {
    const std::string path = root + "/" + cat.folder + "/ranges.mjs";
    std::ifstream f(path);
    if (!f) {
      std::fprintf(stderr, "gen_unicode_table: cannot read %s\n", path.c_str());
      return 1;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string text = ss.str();
    const std::string open = "decodeRanges('";
    const size_t b = text.find(open);
    const size_t e = b == std::string::npos ? b : text.find("')", b + open.size());
    if (b == std::string::npos || e == std::string::npos) {
      std::fprintf(stderr, "gen_unicode_table: no range data in %s\n", path.c_str());
      return 1;
    }
    std::vector<uint32_t> deltas;
    if (!decode_deltas(text.substr(b + open.size(), e - b - open.size()), deltas) || deltas.size() % 2 != 0) {
      std::fprintf(stderr, "gen_unicode_table: malformed range data in %s\n", path.c_str());
      return 1;
    }
    int64_t end = -1;
    for (size_t i = 1; i < deltas.size(); i += 2) {
      const int64_t begin = end + 1 + deltas[i - 1];
      const int64_t length = 1 + static_cast<int64_t>(deltas[i]);
      end = begin + length;
      if (end > 0x110000) {
        std::fprintf(stderr, "gen_unicode_table: range past U+10FFFF in %s\n", path.c_str());
        return 1;
      }
      for (int64_t cp = begin; cp < end; ++cp) {
        if (flags[static_cast<size_t>(cp)] != 0) {
          std::fprintf(stderr, "gen_unicode_table: U+%04llX in two categories\n", static_cast<long long>(cp));
          return 1;
        }
        flags[static_cast<size_t>(cp)] = cat.flag;
      }
    }
  }
  for (size_t cp = 0; cp < flags.size(); ++cp) {
    if (flags[cp] == 0) {
      std::fprintf(stderr, "gen_unicode_table: U+%04zX has no category\n", cp);
      return 1;
    }
  }
  std::string out = "// Generated by gen_unicode_table from the Unicode 15.1.0 General_Category data. Do not edit.\n";
  size_t rows = 0;
  char line[64];
  for (size_t cp = 0; cp < flags.size(); ++cp) {
    if (cp == 0 || flags[cp] != flags[cp - 1]) {
      std::snprintf(line, sizeof line, "{0x%06zX, 0x%04X},\n", cp, static_cast<unsigned>(flags[cp]));
      out += line;
      ++rows;
    }
  }
  out += "{0x110000, 0x0000},\n";
  ++rows;
  std::ofstream o(argv[2], std::ios::binary);
  o << out;
  if (!o) {
    std::fprintf(stderr, "gen_unicode_table: cannot write %s\n", argv[2]);
    return 1;
  }
  std::printf("gen_unicode_table: %zu rows\n", rows);
  return 0;
}
