// The views' reader of entry lines. Building a DOM for every line and then copying the fields out of it
// costs more than the views themselves on a heavy day, most of it for excerpts no view shows. This
// reader walks the text once, decodes only the fields the views keep and only checks the rest. Which
// lines it accepts must not differ from the strict reader (nlohmann's grammar with the duplicate-key
// rule and the field rules), so every rule below mirrors one there: a byte-order mark at the start is
// skipped, a float that is not finite is an error, an integer that fits no 64-bit type is a float, a
// key repeated in the top-level object fails the line and inside an item the last one wins.
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "screenlog/screenlog.h"

namespace vory::core {
namespace {

// Bytes that end a plain run inside a string: the quote, the backslash and the control characters.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

struct Number {
  enum Kind { Unsigned, Integer, Float } kind = Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;

  std::optional<std::int64_t> as_i64() const {
    if (kind == Unsigned && u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
    if (kind == Integer) return i;
    return std::nullopt;
  }
  std::optional<std::uint64_t> as_u64() const {
    if (kind == Unsigned) return u;
    if (kind == Integer && i >= 0) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  double as_double() const {
    if (kind == Unsigned) return static_cast<double>(u);
    if (kind == Integer) return static_cast<double>(i);
    return d;
  }
};

// The C locale's strtod: the point is "." whatever the process's locale says.
double c_strtod(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Entry> entry() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    ws();
    if (!eat('{')) return std::nullopt;
    Entry e;
    unsigned seen = 0;
    std::vector<std::string> other_keys;
    std::string key;
    ws();
    if (!eat('}')) {
      for (;;) {
        ws();
        if (!string(&key)) return std::nullopt;
        ws();
        if (!eat(':')) return std::nullopt;
        ws();
        const int field = top_field(key);
        if (field < 0) {
          for (const std::string& k : other_keys) {
            if (k == key) return std::nullopt;
          }
          other_keys.push_back(key);
          if (!skip_value()) return std::nullopt;
        } else {
          if (seen & (1u << field)) return std::nullopt;
          seen |= 1u << field;
          if (!top_value(field, e)) return std::nullopt;
        }
        ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return std::nullopt;
      }
    }
    ws();
    if (p_ != end_) return std::nullopt;
    if (!(seen & (1u << kStart)) || !(seen & (1u << kEnd))) return std::nullopt;
    return e;
  }

 private:
  enum Field { kStart, kEnd, kApp, kBundle, kTitle, kUrl, kDwell, kLinger, kChanges, kSource, kExcerpt, kItems };

  static int top_field(std::string_view k) {
    static constexpr std::string_view names[] = {"start_ms", "end_ms",   "app",     "bundle", "title",   "url",
                                                 "dwell_s",  "linger_s", "changes", "source", "excerpt", "items"};
    for (int i = 0; i < static_cast<int>(std::size(names)); ++i) {
      if (names[i] == k) return i;
    }
    return -1;
  }

  bool top_value(int field, Entry& e) {
    switch (field) {
      case kStart:
      case kEnd: {
        Number n;
        if (!number(n)) return false;
        const std::optional<std::int64_t> v = n.as_i64();
        if (!v) return false;
        (field == kStart ? e.start_ms : e.end_ms) = *v;
        return true;
      }
      case kApp:
        return string(&e.app);
      case kBundle:
        return string(&e.bundle);
      case kTitle:
        return string(&e.title);
      case kSource:
      case kExcerpt:
        return string(nullptr);
      case kUrl:
        if (literal("null")) return true;
        e.url.emplace();
        return string(&*e.url);
      case kDwell:
      case kLinger: {
        Number n;
        if (!number(n)) return false;
        if (field == kDwell) e.dwell_s = n.as_double();
        return true;
      }
      case kChanges: {
        Number n;
        if (!number(n)) return false;
        const std::optional<std::uint64_t> v = n.as_u64();
        return v && *v <= std::numeric_limits<std::uint32_t>::max();
      }
      case kItems:
        if (peek() != '[') return skip_value();  // anything but an array holds no items
        return items(e.items);
      default:
        return false;
    }
  }

  // The array's elements that read as an item; the others are checked as JSON and dropped.
  bool items(std::vector<Item>& out) {
    ++p_;
    ws();
    if (eat(']')) return true;
    for (;;) {
      ws();
      if (peek() == '{') {
        std::optional<Item> item;
        if (!item_object(item)) return false;
        if (item) out.push_back(std::move(*item));
      } else if (!skip_value()) {
        return false;
      }
      ws();
      if (eat(',')) continue;
      return eat(']');
    }
  }

  // What the last occurrence of a text member was.
  enum class Slot { Absent, Text, Null, Other };

  bool item_object(std::optional<Item>& out) {
    ++p_;
    Item item;
    Slot kind = Slot::Absent, from = Slot::Absent, subject = Slot::Absent, thread = Slot::Absent,
         snippet = Slot::Absent, url = Slot::Absent, at = Slot::Absent;
    std::string thread_text;
    std::string key;
    ws();
    if (!eat('}')) {
      for (;;) {
        ws();
        if (!string(&key)) return false;
        ws();
        if (!eat(':')) return false;
        ws();
        bool ok = true;
        if (key == "kind")
          ok = member_text(kind, item.kind);
        else if (key == "from")
          ok = member_text(from, item.from);
        else if (key == "subject")
          ok = member_text(subject, item.subject);
        else if (key == "subject_or_thread")
          ok = member_text(thread, thread_text);
        else if (key == "snippet")
          ok = member_text(snippet, item.snippet);
        else if (key == "url")
          ok = member_optional(url, item.url);
        else if (key == "at")
          ok = member_optional(at, item.at);
        else
          ok = skip_value();
        if (!ok) return false;
        ws();
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    const auto text_ok = [](Slot s) { return s == Slot::Absent || s == Slot::Text; };
    const auto optional_ok = [](Slot s) { return s != Slot::Other; };
    if (kind != Slot::Text || (subject != Slot::Absent && thread != Slot::Absent)) return true;
    if (thread != Slot::Absent) {
      if (thread != Slot::Text) return true;
      item.subject = std::move(thread_text);
    } else if (!text_ok(subject)) {
      return true;
    }
    if (!text_ok(from) || !text_ok(snippet) || !optional_ok(url) || !optional_ok(at)) return true;
    if (url != Slot::Text) item.url.reset();
    if (at != Slot::Text) item.at.reset();
    out = std::move(item);
    return true;
  }

  // A member whose value must be a text: the text is kept, anything else only checked.
  bool member_text(Slot& slot, std::string& text) {
    if (peek() == '"') {
      slot = Slot::Text;
      return string(&text);
    }
    slot = peek() == 'n' && literal("null") ? Slot::Null : Slot::Other;
    return slot == Slot::Null || skip_value();
  }

  bool member_optional(Slot& slot, std::optional<std::string>& text) {
    if (peek() == '"') {
      slot = Slot::Text;
      text.emplace();
      return string(&*text);
    }
    slot = peek() == 'n' && literal("null") ? Slot::Null : Slot::Other;
    return slot == Slot::Null || skip_value();
  }

  // ---- the grammar ----

  char peek() const { return p_ < end_ ? *p_ : '\0'; }

  bool eat(char c) {
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u".
  bool code_unit(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(p_[k]);
      if (h < 0) return false;
      out = out << 4 | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // A string at the cursor, decoded into `out` when it is given. The line is valid UTF-8 already.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    if (out) out->clear();
    for (;;) {
      const char* run = p_;
      while (p_ < end_ && !kStringStop[static_cast<unsigned char>(*p_)]) ++p_;
      if (out) out->append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;  // a control character must be escaped
      const char esc = *p_++;
      char plain = 0;
      switch (esc) {
        case '"':
        case '\\':
        case '/':
          plain = esc;
          break;
        case 'b':
          plain = '\b';
          break;
        case 'f':
          plain = '\f';
          break;
        case 'n':
          plain = '\n';
          break;
        case 'r':
          plain = '\r';
          break;
        case 't':
          plain = '\t';
          break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!code_unit(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!eat('\\') || !eat('u') || !code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) put_utf8(*out, cp);
          continue;
        }
        default:
          return false;
      }
      if (out) *out += plain;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Number& n) {
    const char* start = p_;
    const bool minus = eat('-');
    if (eat('0')) {
    } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool is_float = false;
    if (eat('.')) {
      is_float = true;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (!is_float) {
      // The magnitude, unless it overflows 64 bits; the limit for a negative one is 2^63.
      std::uint64_t mag = 0;
      bool fits = true;
      for (const char* q = start + (minus ? 1 : 0); q < p_; ++q) {
        const auto d = static_cast<std::uint64_t>(*q - '0');
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          fits = false;
          break;
        }
        mag = mag * 10 + d;
      }
      if (fits && !minus) {
        n.kind = Number::Unsigned;
        n.u = mag;
        return true;
      }
      if (fits && mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        n.kind = Number::Integer;
        n.i = mag == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                  ? std::numeric_limits<std::int64_t>::min()
                  : -static_cast<std::int64_t>(mag);
        return true;
      }
    }
    n.kind = Number::Float;
    n.d = c_strtod(std::string(start, p_));
    return std::isfinite(n.d);
  }

  // Checks one value of any kind. Containers are walked with a stack of their own, so a deep nest
  // costs heap, not the thread's stack.
  bool skip_value() {
    std::string open;  // '{' or '[' per level
    for (;;) {
      ws();
      if (p_ == end_) return false;
      const char c = *p_;
      bool closed_scalar = true;
      if (c == '{' || c == '[') {
        ++p_;
        ws();
        if (eat(c == '{' ? '}' : ']')) {
          // an empty container is a finished value
        } else {
          open += c;
          if (c == '{' && !member_key()) return false;
          closed_scalar = false;
        }
      } else if (c == '"') {
        if (!string(nullptr)) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!literal("true") && !literal("false") && !literal("null")) return false;
      } else {
        Number n;
        if (!number(n)) return false;
      }
      if (!closed_scalar) continue;
      // After a value: close containers until one wants another value.
      for (;;) {
        if (open.empty()) return true;
        ws();
        const char close = open.back() == '{' ? '}' : ']';
        if (eat(close)) {
          open.pop_back();
          continue;
        }
        if (!eat(',')) return false;
        if (open.back() == '{' && !member_key()) return false;
        break;
      }
    }
  }

  bool member_key() {
    ws();
    if (!string(nullptr)) return false;
    ws();
    return eat(':');
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<Entry> screenlog_view_entry_from_json(std::string_view line) { return Scanner(line).entry(); }

Entry screenlog_view_fields(Entry e) {
  e.excerpt.clear();
  e.source.clear();
  e.linger_s = 0;
  e.changes = 0;
  return e;
}

}  // namespace vory::core
