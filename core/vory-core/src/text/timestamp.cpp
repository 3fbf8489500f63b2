#include "timestamp.h"

namespace vory::core {

// H. Hinnant's days_from_civil.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool lit(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  // Reads between min and max decimal digits.
  bool digits(int min, int max, unsigned& value) {
    value = 0;
    int n = 0;
    while (n < max && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      value = value * 10 + static_cast<unsigned>(s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    return n >= min;
  }
  // A fraction after the dot: at least one digit, all consumed; gives whole milliseconds (cut).
  bool fraction_ms(unsigned& ms) {
    ms = 0;
    int n = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (n < 3) ms = ms * 10 + static_cast<unsigned>(s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    for (int i = n; i < 3; ++i) ms *= 10;
    return n > 0;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

struct Fields {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
};

std::optional<std::int64_t> to_ms(const Fields& f, std::int64_t offset_minutes) {
  if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > days_in_month(f.year, f.month)) return std::nullopt;
  // A leap second (60) is read as the last millisecond run-on of second 59, as time libraries store it.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  const std::int64_t days = days_from_civil(f.year, f.month, f.day);
  const std::int64_t secs = days * 86400 + f.hour * 3600 + f.minute * 60 + (f.second == 60 ? 59 : f.second);
  const std::int64_t ms = secs * 1000 + f.ms + (f.second == 60 ? 1000 : 0);
  return ms - offset_minutes * 60000;
}

bool date_time(Cursor& c, Fields& f, int field_min, char separator_a, char separator_b) {
  if (!c.digits(4, 4, f.year) || !c.lit('-') || !c.digits(field_min, 2, f.month) || !c.lit('-') ||
      !c.digits(field_min, 2, f.day)) {
    return false;
  }
  if (!c.lit(separator_a) && !c.lit(separator_b)) return false;
  if (!c.digits(field_min, 2, f.hour) || !c.lit(':') || !c.digits(field_min, 2, f.minute) || !c.lit(':') ||
      !c.digits(field_min, 2, f.second)) {
    return false;
  }
  if (c.lit('.') && !c.fraction_ms(f.ms)) return false;
  return true;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!date_time(c, f, 2, 'T', 't')) return std::nullopt;
  std::int64_t offset = 0;
  if (c.lit('Z') || c.lit('z')) {
    offset = 0;
  } else {
    const char sign = c.peek();
    if (!c.lit('+') && !c.lit('-')) return std::nullopt;
    unsigned oh = 0, om = 0;
    if (!c.digits(2, 2, oh) || !c.lit(':') || !c.digits(2, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = static_cast<std::int64_t>(oh) * 60 + om;
    if (sign == '-') offset = -offset;
  }
  if (!c.done()) return std::nullopt;
  return to_ms(f, offset);
}

// "%Y-%m-%d<sep>%H:%M:%S%.f": the fraction is optional, the numeric fields take one or two digits.
std::optional<std::int64_t> parse_naive(std::string_view text, char separator) {
  Cursor c(text);
  Fields f;
  if (!date_time(c, f, 1, separator, separator) || !c.done()) return std::nullopt;
  return to_ms(f, 0);
}

}  // namespace

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  if (auto ms = parse_rfc3339(text)) return ms;
  return parse_naive(text, 'T');
}

std::optional<std::int64_t> parse_timestamp_lenient(std::string_view text) {
  if (auto ms = parse_rfc3339(text)) return ms;
  if (auto ms = parse_naive(text, 'T')) return ms;
  return parse_naive(text, ' ');
}

}  // namespace vory::core
