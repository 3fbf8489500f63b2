#include "daylog/daylog.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vory::core {
namespace {

std::optional<unsigned> unsigned_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 6) return std::nullopt;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool parse_day(std::string_view day, int& y, int& m, int& d) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') return false;
  }
  y = std::stoi(std::string(day.substr(0, 4)));
  m = std::stoi(std::string(day.substr(5, 2)));
  d = std::stoi(std::string(day.substr(8, 2)));
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

DayLogKind kind_of(std::string_view label) {
  if (label == "Meeting") return DayLogKind::meeting;
  if (label == "Dictation") return DayLogKind::dictation;
  return DayLogKind::screen;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::string> detail_of(std::string_view remainder) {
  remainder = trim(remainder);
  if (remainder.size() >= 3 && remainder.front() == '(' && remainder.back() == ')')
    return std::string(remainder.substr(1, remainder.size() - 2));
  return std::nullopt;
}

}  // namespace

bool is_day_key(std::string_view text) {
  int y, m, d;
  return parse_day(text, y, m, d);
}

std::optional<std::int64_t> daylog_parse_hhmm(std::string_view day, std::string_view hhmm) {
  const std::size_t colon = hhmm.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<unsigned> h = unsigned_number(hhmm.substr(0, colon));
  const std::optional<unsigned> mi = unsigned_number(hhmm.substr(colon + 1));
  int y, m, d;
  if (!h || !mi || *h > 23 || *mi > 59 || !parse_day(day, y, m, d)) return std::nullopt;
  std::optional<std::time_t> best;
  for (int dst : {1, 0}) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = static_cast<int>(*h);
    tm.tm_min = static_cast<int>(*mi);
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    // Only a reading that names this very local time counts; none means the time does not exist.
    if (back.tm_year != y - 1900 || back.tm_mon != m - 1 || back.tm_mday != d || back.tm_hour != static_cast<int>(*h) ||
        back.tm_min != static_cast<int>(*mi))
      continue;
    if (!best || t < *best) best = t;
  }
  if (!best) return std::nullopt;
  return static_cast<std::int64_t>(*best) * 1000;
}

std::optional<DayLogEntry> daylog_parse_line(std::string_view day, std::string_view line) {
  if (line.substr(0, 2) != "- ") return std::nullopt;
  line.remove_prefix(2);
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view token = line.substr(0, blank);
  std::string_view start_text = token, end_text = token;
  if (const std::size_t dash = token.find("\u2013"); dash != std::string_view::npos) {
    start_text = token.substr(0, dash);
    end_text = token.substr(dash + 3);
  }
  const std::optional<std::int64_t> start = daylog_parse_hhmm(day, start_text);
  const std::optional<std::int64_t> end = daylog_parse_hhmm(day, end_text);
  if (!start || !end) return std::nullopt;
  std::string_view rest = line.substr(blank + 1);
  if (!rest.empty() && rest.front() == '(') {
    const std::size_t close = rest.find(") ");
    if (close != std::string_view::npos) {
      const std::string_view inner = rest.substr(1, close - 1);
      const auto ends = [&](std::string_view s) {
        return inner.size() >= s.size() && inner.substr(inner.size() - s.size()) == s;
      };
      if (ends("min") || ends(" h")) rest = rest.substr(close + 2);
    }
  }
  DayLogEntry e;
  e.date = std::string(day);
  e.start_ms = *start;
  e.end_ms = *end;
  if (const std::size_t sep = rest.find("\u2014 \"");
      sep != std::string_view::npos && sep > 0 && rest[sep - 1] == ' ') {
    e.label = std::string(rest.substr(0, sep - 1));
    std::size_t pos = sep + std::string_view("\u2014 ").size();  // at the opening quote
    for (;;) {
      const std::size_t close = rest.find('"', pos + 1);
      if (close == std::string_view::npos) return std::nullopt;
      e.titles.emplace_back(rest.substr(pos + 1, close - pos - 1));
      if (rest.substr(close + 1, 3) == ", \"") {
        pos = close + 3;
        continue;
      }
      e.detail = detail_of(rest.substr(close + 1));
      break;
    }
  } else if (!rest.empty() && rest.back() == ')' && rest.find(" (") != std::string_view::npos) {
    const std::size_t open = rest.rfind(" (");
    e.label = std::string(rest.substr(0, open));
    e.detail = detail_of(rest.substr(open + 1));
  } else {
    e.label = std::string(rest);
  }
  e.kind = kind_of(e.label);
  if (!e.titles.empty()) e.title = e.titles.front();
  return e;
}

std::vector<DayLogEntry> daylog_read_day(const std::filesystem::path& data_dir, std::string_view day) {
  if (!is_day_key(day)) return {};
  std::ifstream in(data_dir / kDaylogFolder / (std::string(day) + ".md"), std::ios::binary);
  if (!in) return {};
  std::vector<DayLogEntry> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto e = daylog_parse_line(day, line)) entries.push_back(std::move(*e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DayLogEntry& a, const DayLogEntry& b) { return a.start_ms < b.start_ms; });
  return entries;
}

std::vector<std::pair<std::string, std::uint64_t>> daylog_list_days(const std::filesystem::path& data_dir) {
  std::vector<std::pair<std::string, std::uint64_t>> days;
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / kDaylogFolder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != 13 || name.substr(10) != ".md" || !is_day_key(name.substr(0, 10))) continue;
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    days.emplace_back(name.substr(0, 10), static_cast<std::uint64_t>(it->file_size(sec)));
  }
  std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return days;
}

}  // namespace vory::core
