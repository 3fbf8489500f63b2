#include "vory/shell/line_protocol.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "vory/base/base64.h"
#include "vory/base/error.h"
#include "vory/base/json_helpers.h"
#include "vory/base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vory::shell {
namespace {

// Compact, and never throws on text that is not valid UTF-8 (a handler may pass bytes through).
std::string dump(const Json& value) { return vory::json::dump_compact(value); }

// Where the run of plain bytes from `i` ends: the first quote, backslash, control or non-ASCII byte,
// or `size`. An answer's text events each repeat the whole answer so far, so this scan meets every
// byte of them; sixteen bytes go at a time where the processor has the instructions for it.
std::size_t plain_run_end(const char* data, std::size_t i, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    // Compared as signed bytes, non-ASCII bytes are negative, so "below a space" takes them with the
    // control characters.
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#else
  // Eight bytes at a time while none of them is a quote, a backslash, a control or a non-ASCII byte.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (i + 8 <= size) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    const std::uint64_t special = ((w - kOnes * 0x20) | (quote - kOnes) | (slash - kOnes) | w) & kHigh;
    // Without the high bit in any byte, each subtraction sets a byte's high bit exactly when that
    // byte is below 0x20 or equal to the character; the high bits of w themselves stop the run.
    if (special != 0) break;
    i += 8;
  }
#endif
  while (i < size) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return i;
    ++i;
  }
  return size;
}

// A text as the compact dump writes it. Valid UTF-8 goes over as it is, in runs; only quotes,
// backslashes and control characters are escaped. Text that is not valid UTF-8 is left to the library,
// which replaces the bad bytes.
void append_text(std::string& out, const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The characters with a short escape, each followed by its letter.
  static constexpr std::string_view kShortEscapes{"\"\"\\\\\bb\ff\nn\rr\tt", 14};
  const std::size_t start = out.size();
  out.push_back('"');
  const char* data = text.data();
  std::size_t run = 0;
  std::size_t i = 0;
  for (;;) {
    i = plain_run_end(data, i, text.size());
    if (i >= text.size()) break;
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x80) {
      if (!utf8::decode_at(text, i)) {
        out.resize(start);
        out += dump(Json(text));
        return;
      }
      continue;
    }
    out.append(data + run, i - run);
    out.push_back('\\');
    const char* escape = nullptr;
    for (std::size_t k = 0; k < kShortEscapes.size(); k += 2) {
      if (static_cast<unsigned char>(kShortEscapes[k]) == c) escape = &kShortEscapes[k + 1];
    }
    if (escape) {
      out.push_back(*escape);
    } else {
      out += "u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    run = ++i;
  }
  out.append(data + run, text.size() - run);
  out.push_back('"');
}

// The compact dump of `value` appended to `out`, byte for byte what dump() gives. The library's writer
// handles a text a byte at a time; an answer's events each carry the whole answer so far, and written
// that way they cost more than reading the stream.
void append_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char digits[24];
      const auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
      out.append(digits, end);
      return;
    }
    case Json::value_t::string:
      append_text(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_compact(out, item);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        append_text(out, it.key());
        out.push_back(':');
        append_compact(out, it.value());
      }
      out.push_back('}');
      return;
    }
    default:  // fractions, binary: the library's own forms
      out += dump(value);
  }
}

// A value text of the request line long enough to be taken out before the line is parsed.
constexpr std::size_t kLongText = 64u << 10;

struct LongText {
  std::size_t ordinal;  // among the line's value texts, in order
  std::size_t begin;    // its characters in the line, between the quotes
  std::size_t end;
};

// The line with its long value texts emptied, and where each was; none when it has none or the line
// cannot be read that far. Only texts of printable ASCII without escapes are taken, as they mean
// exactly their characters. The parser's reader holds a text twice while reading it, and its raw
// characters once more, so a pasted file's 35 MB of Base64 would be four times over in memory.
std::optional<std::string> without_long_texts(std::string_view line, std::vector<LongText>& found) {
  std::string skeleton;
  std::size_t copied = 0;
  std::size_t ordinal = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '"') {
      ++i;
      continue;
    }
    const std::size_t begin = i + 1;
    std::size_t j = begin;
    bool plain = true;
    while (j < line.size() && line[j] != '"') {
      const auto c = static_cast<unsigned char>(line[j]);
      if (c == '\\') {
        plain = false;
        j += 2;
        continue;
      }
      if (c < 0x20 || c >= 0x7F) plain = false;
      ++j;
    }
    if (j >= line.size()) return std::nullopt;  // no closing quote: the parser says what is wrong
    const std::size_t end = j;
    std::size_t next = end + 1;
    while (next < line.size() && (line[next] == ' ' || line[next] == '\t' || line[next] == '\n' || line[next] == '\r'))
      ++next;
    const bool key = next < line.size() && line[next] == ':';
    if (!key) {
      if (plain && end - begin >= kLongText) {
        skeleton.append(line.substr(copied, begin - copied));
        copied = end;
        found.push_back(LongText{ordinal, begin, end});
      }
      ++ordinal;
    }
    i = end + 1;
  }
  if (found.empty()) return std::nullopt;
  skeleton.append(line.substr(copied));
  return skeleton;
}

// Puts the long texts back: the document keeps the line's order (an ordered object, no key twice), so
// its value texts come in the order the line had them.
void put_back(Json& value, std::string_view line, const std::vector<LongText>& found, std::size_t& ordinal,
              std::size_t& next) {
  if (next == found.size()) return;
  if (value.is_string()) {
    if (found[next].ordinal == ordinal) {
      value = std::string(line.substr(found[next].begin, found[next].end - found[next].begin));
      ++next;
    }
    ++ordinal;
  } else if (value.is_structured()) {
    for (Json& item : value) put_back(item, line, found, ordinal, next);
  }
}

Json parse_line(std::string_view line) {
  std::vector<LongText> found;
  if (line.size() >= kLongText) {
    if (std::optional<std::string> skeleton = without_long_texts(line, found)) {
      Json doc;
      try {
        doc = vory::json::parse_strict_ordered(*skeleton);
      } catch (const vory::Error&) {
        // Refused as the whole line, so the answer names the line's own fault and place.
        return vory::json::parse_strict_ordered(line);
      }
      std::size_t ordinal = 0;
      std::size_t next = 0;
      put_back(doc, line, found, ordinal, next);
      return doc;
    }
  }
  return vory::json::parse_strict_ordered(line);
}

LineRejection reject(Json id, std::string_view why) {
  return LineRejection{std::move(id), "invalid request: " + std::string(why)};
}

}  // namespace

std::variant<LineRequest, LineRejection> parse_request_line(std::string_view line) {
  Json doc;
  try {
    // Strict: a request that names a key twice is ambiguous, so it is refused rather than guessed.
    doc = parse_line(line);
  } catch (const vory::Error& e) {
    return reject(nullptr, e.what());
  }
  if (!doc.is_object()) return reject(nullptr, "expected a JSON object");

  LineRequest request;
  if (auto it = doc.find("id"); it != doc.end()) request.id = *it;

  auto cmd = doc.find("cmd");
  if (cmd == doc.end()) return reject(request.id, "missing \"cmd\"");
  if (!cmd->is_string()) return reject(request.id, "\"cmd\" must be a string");
  request.command = cmd->get<std::string>();

  request.window = std::string(kDefaultWindow);
  if (auto it = doc.find("window"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return reject(request.id, "\"window\" must be a string");
    request.window = it->get<std::string>();
  }

  if (auto it = doc.find("body_base64"); it != doc.end()) {
    if (doc.contains("args")) return reject(request.id, "\"args\" and \"body_base64\" together");
    if (!it->is_string()) return reject(request.id, "\"body_base64\" must be a string");
    request.body = base64::decode_bytes(it->get_ref<const std::string&>());
    if (!request.body) return reject(request.id, "\"body_base64\" is not Base64");
  }

  if (auto it = doc.find("args"); it != doc.end()) {
    request.args = std::move(*it);
  } else {
    request.args = Json::object();
  }
  return request;
}

std::string reply_line(const Json& id, const Response& response) {
  std::string line = "{\"id\":";
  line += dump(id);
  line += response.is_ok() ? ",\"ok\":" : ",\"err\":";
  line += dump(response.value());
  line += '}';
  return line;
}

namespace {

// About the length of `value`'s compact form when nothing in it needs escaping (numbers counted as
// eight bytes). Reserved at once, a text event's line is written without being copied as it grows.
std::size_t plain_size(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const Json& item : value) n += plain_size(item) + 1;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      for (auto it = value.begin(); it != value.end(); ++it) n += it.key().size() + 4 + plain_size(it.value());
      return n;
    }
    default:
      return 8;
  }
}

}  // namespace

std::string event_line(const EmittedEvent& event) {
  std::string line;
  line.reserve(event.event.size() + event.window.size() + 32 + plain_size(event.payload));
  line += "{\"event\":";
  append_text(line, event.event);
  line += ",\"window\":";
  append_text(line, event.window);
  line += ",\"payload\":";
  append_compact(line, event.payload);
  line += '}';
  return line;
}

}  // namespace vory::shell
