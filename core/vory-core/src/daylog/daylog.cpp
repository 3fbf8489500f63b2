#include "daylog/daylog.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <limits>
#include <system_error>
#include <unordered_map>
#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daylog/privacy.h"
#include "settings/prefs.h"
#include "store/store.h"
#include "text/text.h"
#include "text/timestamp.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace fs = std::filesystem;
namespace {

// Any count of digits (leading zeros included); a value too large for the type fails like any hour over 23.
std::optional<unsigned> unsigned_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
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

std::optional<std::string> detail_of(std::string_view remainder) {
  remainder = trim_unicode(remainder);
  if (remainder.size() >= 3 && remainder.front() == '(' && remainder.back() == ')')
    return std::string(remainder.substr(1, remainder.size() - 2));
  return std::nullopt;
}

// The time zone the C library answers for: $TZ as set, or with $TZ unset the system's zone file, which a
// move to another zone replaces while the program runs. The reentrant conversions never look at either
// again once read, so a change calls tzset() before the caches start afresh. The file is looked at no
// more than every 100 ms: a look per conversion would cost more than the conversions themselves.
struct ZoneKey {
  bool tz_set = false;
  std::string tz;
  bool file_seen = false;
  std::int64_t file_seen_ms = 0;  // monotonic
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};

constexpr std::int64_t kZoneFileLookMs = 100;

std::int64_t system_monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

std::atomic<std::int64_t (*)()> g_zone_look_clock{&system_monotonic_ms};

std::int64_t monotonic_ms() { return g_zone_look_clock.load(std::memory_order_relaxed)(); }

// Whether `key` still names the zone in force; when it does not, it becomes the zone now in force.
bool same_zone(ZoneKey& key) {
  if (const char* tz = std::getenv("TZ")) {
    if (key.tz_set && key.tz == tz) return true;
    key = ZoneKey{};
    key.tz_set = true;
    key.tz = tz;
    tzset();
    return false;
  }
  const std::int64_t now = monotonic_ms();
  if (!key.tz_set && key.file_seen && now - key.file_seen_ms < kZoneFileLookMs) return true;
  ZoneKey file;
  file.file_seen = true;
  file.file_seen_ms = now;
  if (struct stat st{}; ::stat("/etc/localtime", &st) == 0) {
    file.dev = st.st_dev;
    file.ino = st.st_ino;
    file.size = st.st_size;
    file.mtime = st.st_mtim;
  }
  const bool same = !key.tz_set && key.file_seen && key.dev == file.dev && key.ino == file.ino &&
                    key.size == file.size && key.mtime.tv_sec == file.mtime.tv_sec &&
                    key.mtime.tv_nsec == file.mtime.tv_nsec;
  key = file;
  if (same) return true;
  tzset();
  return false;
}

// The local UTC offset (seconds) over one hour, remembered per thread: the C library's conversions take
// a lock and re-read the zone on every call, which dominates reading many days. An hour whose two ends
// disagree (a transition inside it) is never remembered; no zone changes its offset twice in an hour.
struct OffsetCache {
  ZoneKey zone;
  std::int64_t bucket = std::numeric_limits<std::int64_t>::min();
  long offset = 0;
};

std::optional<long> offset_at(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm.tm_gmtoff;
}

std::optional<std::tm> utc_tm(std::int64_t secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

// The whole seconds of an instant (floor division for instants before 1970), or nothing when it lies
// outside the years 1 to 9999, beyond which "%Y" no longer has four digits or the C library's range ends.
constexpr std::int64_t kCalendarMin = -62'135'596'800;  // 0001-01-01
constexpr std::int64_t kCalendarMax = 253'402'300'799;  // 9999-12-31 23:59:59

std::optional<std::int64_t> calendar_seconds(std::int64_t ms) {
  std::int64_t secs = ms / 1000;
  if (ms % 1000 < 0) --secs;
  if (secs < kCalendarMin || secs > kCalendarMax) return std::nullopt;
  return secs;
}

// The local UTC offset at `secs` from the per-thread cache; nothing when its hour holds a transition.
std::optional<long> cached_offset(std::int64_t secs) {
  thread_local OffsetCache cache;
  const std::int64_t bucket = secs >= 0 ? secs / 3600 : (secs - 3599) / 3600;
  if (!same_zone(cache.zone)) cache.bucket = std::numeric_limits<std::int64_t>::min();
  if (cache.bucket != bucket) {
    const std::optional<long> a = offset_at(bucket * 3600);
    const std::optional<long> b = offset_at(bucket * 3600 + 3599);
    if (!a || !b || *a != *b) return std::nullopt;
    cache.bucket = bucket;
    cache.offset = *a;
  }
  return cache.offset;
}

// The local broken-down time of an instant.
std::optional<std::tm> local_tm(std::int64_t ms) {
  const std::optional<std::int64_t> secs = calendar_seconds(ms);
  if (!secs) return std::nullopt;
  if (const std::optional<long> offset = cached_offset(*secs)) return utc_tm(*secs + *offset);
  const std::time_t t = static_cast<std::time_t>(*secs);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return tm;
}

// The instant of a local date and time: the earlier one when it occurs twice, nothing when it does not
// occur (clocks turned forward over it).
std::optional<std::int64_t> local_instant(int y, int m, int d, int hour, int minute) {
  std::optional<std::time_t> best;
  for (int dst : {1, 0}) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    // Only a reading that names this very local time counts; none means the time does not exist.
    if (back.tm_year != y - 1900 || back.tm_mon != m - 1 || back.tm_mday != d || back.tm_hour != hour ||
        back.tm_min != minute)
      continue;
    if (!best || t < *best) best = t;
  }
  if (!best) return std::nullopt;
  return static_cast<std::int64_t>(*best) * 1000;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

std::string strip_parens(std::string text) {
  std::erase_if(text, [](char c) { return c == '(' || c == ')'; });
  return text;
}

std::string duration_text(std::int64_t span_ms) {
  const std::int64_t m = span_ms / 60'000;
  if (span_ms <= 3'599'999) return fmt::format("{} min", m);
  if (m % 60 == 0) return fmt::format("{} h", m / 60);
  return fmt::format("{} h {} min", m / 60, m % 60);
}

std::string file_error(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return fmt::format("{} {}: {}", what, path.string(), ec.message());
}

// Reads a whole file. Nothing when it does not exist; throws with the system's text when it exists and
// cannot be read.
std::optional<std::string> read_existing(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    if (!fs::exists(path, ec) && !ec) return std::nullopt;
    throw Error(fmt::format("read {}: {}", path.string(), std::strerror(err != 0 ? err : EIO)));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) throw Error(fmt::format("read {}: {}", path.string(), std::strerror(EIO)));
  return std::move(buf).str();
}

// Writes `text` to `tmp` and renames it over `target`; throws with the failure's text.
void write_replace(const fs::path& tmp, const fs::path& target, std::string_view text) {
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw Error(fmt::format("write {}: {}", tmp.string(), std::strerror(errno != 0 ? errno : EIO)));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw Error(fmt::format("write {}: {}", tmp.string(), std::strerror(errno != 0 ? errno : EIO)));
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) throw Error(file_error("rename", tmp, ec));
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower_trimmed(std::string_view s) { return daylog_normalise(s); }

// The character at `pos` (U+FFFD for a byte that starts no valid sequence), moving past it.
char32_t next_char(std::string_view text, std::size_t& pos) {
  if (std::optional<char32_t> c = utf8::decode_at(text, pos)) return *c;
  ++pos;
  return 0xFFFD;
}

}  // namespace

// ---- text ----

std::string text_clean_line(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size());
  std::size_t chars = 0;
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t ch = next_char(text, pos);
    if (ch == 0x201C || ch == 0x201D || ch == U'"') ch = U'\'';
    if (ch < 0x20 || (ch >= 0x7F && ch <= 0x9F)) ch = U' ';
    if (utf8::is_white_space(ch)) {
      pending_blank = chars > 0;
      continue;
    }
    if (pending_blank) {
      out.push_back(' ');
      ++chars;
      pending_blank = false;
    }
    utf8::append(out, ch);
    ++chars;
  }
  if (chars <= limit) return out;
  // Keep limit - 1 characters, then the ellipsis.
  std::size_t keep = limit == 0 ? 0 : limit - 1;
  std::size_t bytes = 0;
  for (std::size_t n = 0; n < keep && bytes < out.size(); ++n) {
    std::size_t p = bytes;
    utf8::decode_at(out, p);
    bytes = p;
  }
  out.resize(bytes);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += "\u2026";
  return out;
}

// ---- days and times ----

bool is_day_key(std::string_view text) {
  int y, m, d;
  return parse_day(text, y, m, d);
}

std::string daylog_local_day(std::int64_t ms) {
  const std::optional<std::tm> tm = local_tm(ms);
  return tm ? format_tm(*tm, "%Y-%m-%d") : std::string();
}

std::optional<std::int64_t> daylog_local_day_number(std::int64_t ms) {
  const std::optional<std::int64_t> secs = calendar_seconds(ms);
  if (!secs) return std::nullopt;
  if (const std::optional<long> offset = cached_offset(*secs)) {
    const std::int64_t local = *secs + *offset;
    return local >= 0 ? local / 86400 : (local - 86399) / 86400;
  }
  const std::optional<std::tm> tm = local_tm(ms);
  if (!tm) return std::nullopt;
  return days_from_civil(tm->tm_year + 1900, static_cast<unsigned>(tm->tm_mon + 1), static_cast<unsigned>(tm->tm_mday));
}

void daylog_set_zone_look_clock(std::int64_t (*now_ms)()) {
  g_zone_look_clock.store(now_ms != nullptr ? now_ms : &system_monotonic_ms, std::memory_order_relaxed);
}

std::optional<long> daylog_utc_offset_at(std::int64_t secs) {
  if (secs >= kCalendarMin && secs <= kCalendarMax) {
    if (const std::optional<long> offset = cached_offset(secs)) return offset;
  }
  return offset_at(secs);
}

std::string daylog_local_hhmm(std::int64_t ms) {
  const std::optional<std::tm> tm = local_tm(ms);
  return tm ? format_tm(*tm, "%H:%M") : std::string("00:00");
}

std::optional<fs::path> daylog_day_path(const fs::path& data_dir, std::string_view day, std::string* error) {
  if (!is_day_key(day)) {
    if (error) *error = fmt::format("not a date: {}", day);
    return std::nullopt;
  }
  return data_dir / kDaylogFolder / (std::string(day) + ".md");
}

namespace {

// The local UTC offset of a day when it holds from a day before it to two days after (so over every
// instant any local time of that day can name, whatever the zone's offset); nothing for the days around a
// clock change. Looked at every six hours: no zone changes its offset twice in that time.
std::optional<long> steady_day_offset(int y, int m, int d) {
  thread_local ZoneKey zone;
  thread_local std::unordered_map<std::int64_t, std::optional<long>> days;
  if (!same_zone(zone) || days.size() > 8192) days.clear();
  const std::int64_t n = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  if (auto it = days.find(n); it != days.end()) return it->second;
  const std::int64_t from = n * 86'400 - 86'400;
  const std::optional<long> first = offset_at(from);
  bool steady = first.has_value();
  for (int step = 1; steady && step <= 12; ++step) steady = offset_at(from + step * 21'600) == first;
  const std::optional<long> result = steady ? first : std::nullopt;
  days.emplace(n, result);
  return result;
}

}  // namespace

std::optional<std::int64_t> daylog_parse_hhmm(std::string_view day, std::string_view hhmm) {
  const std::size_t colon = hhmm.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::optional<unsigned> h = unsigned_number(hhmm.substr(0, colon));
  const std::optional<unsigned> mi = unsigned_number(hhmm.substr(colon + 1));
  int y, m, d;
  if (!h || !mi || *h > 23 || *mi > 59 || !parse_day(day, y, m, d)) return std::nullopt;
  // On a day without a clock change every local time exists once: it is the day's UTC midnight, the time,
  // less the offset.
  if (const std::optional<long> offset = steady_day_offset(y, m, d)) {
    const std::int64_t local = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86'400 +
                               static_cast<std::int64_t>(*h) * 3600 + static_cast<std::int64_t>(*mi) * 60;
    return (local - *offset) * 1000;
  }
  // mktime takes the C library's zone lock and re-reads the zone each time; a day file names the same
  // few hundred times over and over.
  thread_local std::unordered_map<std::string, std::optional<std::int64_t>> cache;
  thread_local ZoneKey cache_zone;
  if (!same_zone(cache_zone) || cache.size() > 8192) cache.clear();
  std::string key = fmt::format("{}T{}:{}", day, *h, *mi);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::optional<std::int64_t> result = local_instant(y, m, d, static_cast<int>(*h), static_cast<int>(*mi));
  cache.emplace(std::move(key), result);
  return result;
}

std::optional<std::int64_t> daylog_local_midnight(std::string_view day) { return daylog_parse_hhmm(day, "00:00"); }

// ---- lines ----

std::string daylog_format_entry(std::int64_t start_ms, std::int64_t end_ms, std::string_view label,
                                const std::vector<std::string>& titles, const std::optional<std::string>& detail) {
  const std::string a = daylog_local_hhmm(start_ms);
  const std::string b = daylog_local_hhmm(end_ms);
  std::string line;
  if (a != b && end_ms > start_ms)
    line = fmt::format("- {}\u2013{} ({}) ", a, b, duration_text(end_ms - start_ms));
  else
    line = fmt::format("- {} ", a);
  line += strip_parens(text_clean_line(label, 40));
  std::vector<std::string> kept;
  std::vector<std::string> kept_keys;
  for (const std::string& t : titles) {
    if (kept.size() >= 3) break;
    std::string c = text_clean_line(t, 80);
    if (c.empty()) continue;
    std::string key = lower_trimmed(c);
    if (std::find(kept_keys.begin(), kept_keys.end(), key) != kept_keys.end()) continue;
    kept_keys.push_back(std::move(key));
    kept.push_back(std::move(c));
  }
  if (!kept.empty()) {
    line += " \u2014 ";
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i) line += ", ";
      line += '"';
      line += kept[i];
      line += '"';
    }
  }
  if (detail) {
    const std::string d = strip_parens(text_clean_line(*detail, 120));
    if (!d.empty()) line += fmt::format(" ({})", d);
  }
  return line;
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
  if (const std::size_t sep = rest.find(" \u2014 \""); sep != std::string_view::npos) {
    e.label = std::string(rest.substr(0, sep));
    std::size_t pos = sep + std::string_view(" \u2014 ").size();  // at the opening quote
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

std::vector<std::string> daylog_split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (pos < text.size()) {
        std::string_view l = text.substr(pos);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        lines.emplace_back(l);
      }
      break;
    }
    std::string_view l = text.substr(pos, nl - pos);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    lines.emplace_back(l);
    pos = nl + 1;
  }
  return lines;
}

std::vector<DayLogEntry> daylog_read_day(const fs::path& data_dir, std::string_view day) {
  const std::optional<fs::path> path = daylog_day_path(data_dir, day);
  if (!path) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  const std::string text = std::move(buf).str();
  if (!utf8::is_valid(text)) return {};
  std::vector<DayLogEntry> entries;
  for (const std::string& line : daylog_split_lines(text)) {
    if (auto e = daylog_parse_line(day, line)) entries.push_back(std::move(*e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DayLogEntry& a, const DayLogEntry& b) { return a.start_ms < b.start_ms; });
  return entries;
}

std::optional<std::vector<std::pair<std::string, std::uint64_t>>> daylog_list_days_checked(const fs::path& data_dir,
                                                                                           std::string& error) {
  std::vector<std::pair<std::string, std::uint64_t>> days;
  const fs::path folder = data_dir / kDaylogFolder;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    std::error_code ex;
    if (!fs::exists(folder, ex) && !ex) return days;
    error = ec.message();
    return std::nullopt;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8::make_valid(it->path().filename().string());
    if (name.size() != 13 || name.substr(10) != ".md" || !is_day_key(name.substr(0, 10))) continue;
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    const std::uintmax_t size = it->file_size(sec);
    if (sec) continue;
    days.emplace_back(name.substr(0, 10), static_cast<std::uint64_t>(size));
  }
  // A listing that stopped part-way is no full list: a clear over it would leave days behind.
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return days;
}

std::vector<std::pair<std::string, std::uint64_t>> daylog_list_days(const fs::path& data_dir) {
  std::string error;
  return daylog_list_days_checked(data_dir, error).value_or(std::vector<std::pair<std::string, std::uint64_t>>{});
}

// ---- marks and changes ----

DaylogMarks& daylog_marks() {
  static DaylogMarks marks;
  return marks;
}

std::string daylog_day_mark_key(const fs::path& data_dir, std::string_view day) {
  return fmt::format("day:{}:{}", data_dir.string(), day);
}

std::string daylog_clear_mark_key(const fs::path& data_dir) { return fmt::format("clear:{}", data_dir.string()); }

BroadcastSender<DaylogChange>& daylog_change_channel() {
  static BroadcastSender<DaylogChange> channel = broadcast_channel<DaylogChange>(32);
  return channel;
}

void daylog_notify_changed(std::string_view day) { (void)daylog_change_channel().send(std::string(day)); }

// ---- the rewrite ----

DaylogWrite daylog_write_line(const fs::path& data_dir, std::int64_t start_ms, std::string_view line,
                              const std::function<bool(const DayLogEntry&)>& drop, std::optional<std::int64_t> now_ms) {
  const std::string day = daylog_local_day(start_ms);
  std::string error;
  const std::optional<fs::path> path = daylog_day_path(data_dir, day, &error);
  if (!path) throw Error(error);
  {
    DaylogMarks& m = daylog_marks();
    MutexLock lock(m.mutex);
    for (const std::string& key : {daylog_day_mark_key(data_dir, day), daylog_clear_mark_key(data_dir)}) {
      if (auto it = m.marks.find(key); it != m.marks.end() && it->second > start_ms) return DaylogWrite::skipped;
    }
    const fs::path folder = data_dir / kDaylogFolder;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(file_error("create", folder, ec));

    std::optional<std::string> text = read_existing(*path);
    if (text && !utf8::is_valid(*text)) {
      // Bytes that are not UTF-8 cannot be rewritten without losing them: they are kept aside, never
      // listed, and the day starts again.
      const fs::path aside = path->string() + fmt::format(".unreadable-{}", now_ms.value_or(wall_ms()));
      fs::rename(*path, aside, ec);
      if (ec) throw Error(file_error("rename", *path, ec));
      log::warn(kDaylogTarget, "daylog: {} is not UTF-8; kept as {}", path->string(), aside.filename().string());
      text.reset();
    }
    std::vector<std::string> lines = daylog_split_lines(text ? *text : fmt::format("# {}\n\n", day));
    if (drop) {
      std::erase_if(lines, [&](const std::string& l) {
        const std::optional<DayLogEntry> e = daylog_parse_line(day, l);
        return e && drop(*e);
      });
    }
    // By start time: after the last entry that does not start later than the new line.
    std::optional<std::size_t> last_entry;
    std::optional<std::size_t> insert_at;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::optional<DayLogEntry> e = daylog_parse_line(day, lines[i]);
      if (!e) continue;
      if (e->start_ms > start_ms) {
        insert_at = last_entry ? *last_entry + 1 : i;
        break;
      }
      last_entry = i;
    }
    if (!insert_at && last_entry) insert_at = *last_entry + 1;
    if (insert_at) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*insert_at), std::string(line));
    } else {
      while (!lines.empty() && trim_unicode(lines.back()).empty()) lines.pop_back();
      lines.emplace_back();
      lines.emplace_back(line);
    }
    std::string out;
    for (const std::string& l : lines) {
      out += l;
      out += '\n';
    }
    fs::path tmp = *path;
    tmp.replace_extension("md.tmp");
    write_replace(tmp, *path, out);
  }
  daylog_notify_changed(day);
  return DaylogWrite::written;
}

bool daylog_screen_activity_enabled(Store& store) {
  try {
    const nlohmann::ordered_json j = prefs_to_json_value(load_prefs_or_default(store));
    if (auto it = j.find("screen_activity"); it != j.end() && it->is_boolean()) return it->get<bool>();
  } catch (const std::exception&) {
    // Unreadable settings keep the day log on, as the defaults do.
    log::warn_caught(kDaylogTarget, "reading the screen activity setting");
  }
  return true;
}

// ---- meetings ----

std::optional<std::string> daylog_meeting_detail(const std::vector<std::string>& participants,
                                                 const std::vector<std::string>& decisions) {
  std::vector<std::string> names;
  for (const std::string& p : participants) {
    std::string c = text_clean_line(p, 30);
    if (!c.empty()) names.push_back(std::move(c));
  }
  std::vector<std::string> parts;
  if (!names.empty() && names.size() <= 4) {
    parts.push_back(fmt::format("with {}", fmt::join(names, ", ")));
  } else if (names.size() >= 5) {
    parts.push_back(
        fmt::format("with {} and {} more", fmt::join(names.begin(), names.begin() + 3, ", "), names.size() - 3));
  }
  std::vector<std::string> kept;
  for (const std::string& d : decisions) {
    if (kept.size() >= 3) break;
    std::string c = text_clean_line(d, 60);
    if (!c.empty()) kept.push_back(std::move(c));
  }
  if (!kept.empty()) parts.push_back(fmt::format("decided: {}", fmt::join(kept, "; ")));
  if (parts.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(parts, "; "));
}

void daylog_write_meeting(const fs::path& data_dir, Store& store, std::string_view title, std::int64_t start_ms,
                          std::int64_t end_ms, const std::vector<std::string>& participants,
                          const std::vector<std::string>& decisions) {
  if (!daylog_screen_activity_enabled(store)) return;
  const std::string day = daylog_local_day(start_ms);
  const std::string t = text_clean_line(title, 80);
  const std::string key = lower_trimmed(t);
  const std::optional<std::string> detail = daylog_meeting_detail(participants, decisions);
  const auto same_meeting = [&](const DayLogEntry& e) {
    const std::int64_t gap = e.start_ms > start_ms ? e.start_ms - start_ms : start_ms - e.start_ms;
    return e.kind == DayLogKind::meeting && lower_trimmed(e.title) == key && gap <= 180'000;
  };
  std::int64_t start2 = start_ms, end2 = end_ms;
  std::optional<std::string> detail2 = detail;
  for (const DayLogEntry& e : daylog_read_day(data_dir, day)) {
    if (!same_meeting(e)) continue;
    start2 = std::min(start_ms, e.start_ms);
    end2 = std::max(end_ms, e.end_ms);
    if (!detail2) detail2 = e.detail;
    break;
  }
  const std::string line = daylog_format_entry(start2, end2, "Meeting", {t}, detail2);
  try {
    daylog_write_line(data_dir, start2, line, same_meeting);
  } catch (const std::exception& e) {
    log::warn(kDaylogTarget, "daylog: meeting line: {}", e.what());
  }
}

// ---- dictations ----

void daylog_write_dictation(const fs::path& data_dir, Store& store, std::int64_t at_ms, std::string_view text,
                            std::optional<std::string_view> app_name, std::uint32_t own_pid) {
  if (trim_unicode(text).empty() || !daylog_screen_activity_enabled(store)) return;
  std::optional<std::string> detail;
  if (app_name && !trim_unicode(*app_name).empty()) {
    const std::vector<std::string> excluded = daylog_screen_settings(load_prefs_or_default(store)).second;
    FrontmostWindow w;
    w.app_name = std::string(*app_name);
    const ExclusionVerdict v = daylog_excluded_apps(w, excluded, own_pid);
    if (v.excluded() && v.reason != "self") return;
    detail = fmt::format("in {}", text_clean_line(*app_name, 30));
  }
  const std::string line = daylog_format_entry(at_ms, at_ms, "Dictation", {text_clean_line(text, 60)}, detail);
  try {
    daylog_write_line(data_dir, at_ms, line);
  } catch (const std::exception& e) {
    log::warn(kDaylogTarget, "daylog: dictation line: {}", e.what());
  }
}

// ---- the tally ----

namespace {

// Makes the tally's read, change and replace one step in this process: what it guards is the file, so
// no member carries an annotation.
Mutex& dictated_mutex() {
  static Mutex m;
  return m;
}

std::optional<std::map<std::string, std::uint32_t>> parse_counts(std::string_view text) {
  if (!utf8::is_valid(text)) return std::nullopt;
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  std::map<std::string, std::uint32_t> counts;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > 0xFFFF'FFFFull) return std::nullopt;
    counts[k] = static_cast<std::uint32_t>(v.get<std::uint64_t>());
  }
  return counts;
}

}  // namespace

std::uint32_t dictated_words(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::uint32_t n = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < size) {
    if constexpr (std::endian::native == std::endian::little) {
      // Eight ASCII bytes at a time, most of any dictation: bit 7 of each byte of `space` marks white
      // space (U+0020, U+0009 to U+000D), and a word starts at each other byte that follows one.
      constexpr std::uint64_t k01 = 0x0101'0101'0101'0101ull;
      constexpr std::uint64_t k7f = k01 * 0x7F;
      constexpr std::uint64_t k80 = k01 * 0x80;
      const std::size_t take = std::min<std::size_t>(8, size - pos);
      std::uint64_t x = k01 * 0x20;  // past the end, blanks: they start no word
      if (take == 8)
        std::memcpy(&x, bytes + pos, 8);  // a fixed size: one load, not a call
      else
        std::memcpy(&x, bytes + pos, take);
      if ((x & k80) == 0) {
        const std::uint64_t t = x ^ (k01 * 0x20);
        const std::uint64_t blank = ~(((t & k7f) + k7f) | t) & k80;  // exactly the bytes equal to 0x20
        // No byte below 0x80 carries into the next in these sums.
        const std::uint64_t control = (x + k01 * (0x80 - 0x09)) & ~(x + k01 * (0x80 - 0x0E)) & k80;
        const std::uint64_t space = blank | control;
        const std::uint64_t starts = ~space & ((space << 8) | (in_word ? 0 : 0x80)) & k80;
        n += static_cast<std::uint32_t>(((starts >> 7) * k01) >> 56);  // the sum of the eight 0/1 bytes
        in_word = (space >> 63) == 0;
        pos += take;
        continue;
      }
    }
    bool ws;
    if (bytes[pos] < 0x80) {
      ws = bytes[pos] == ' ' || (bytes[pos] >= 0x09 && bytes[pos] <= 0x0D);
      ++pos;
    } else {
      ws = utf8::is_white_space(next_char(text, pos));
    }
    n += static_cast<std::uint32_t>(!ws && !in_word);
    in_word = !ws;
  }
  return n;
}

std::map<std::string, std::uint32_t> daylog_dictated_counts(const fs::path& data_dir) {
  std::ifstream in(data_dir / kDaylogFolder / kDictatedFile, std::ios::binary);
  if (!in) return {};
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return {};
  return parse_counts(buf.str()).value_or(std::map<std::string, std::uint32_t>{});
}

void daylog_dictated_add(const fs::path& data_dir, std::int64_t at_ms, std::string_view text) {
  const std::uint32_t words = dictated_words(text);
  if (words == 0) return;
  const fs::path folder = data_dir / kDaylogFolder;
  const fs::path file = folder / kDictatedFile;
  MutexLock lock(dictated_mutex());
  std::map<std::string, std::uint32_t> counts;
  try {
    if (std::optional<std::string> existing = read_existing(file)) counts = parse_counts(*existing).value_or(counts);
  } catch (const std::exception& e) {
    // Replacing a tally that could not be read would lose the other days' counts.
    log::warn(kDaylogTarget, "daylog: dictated words not counted: {}", e.what());
    return;
  }
  const std::string day = daylog_local_day(at_ms);
  std::uint64_t sum = static_cast<std::uint64_t>(counts[day]) + words;
  counts[day] = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, 0xFFFF'FFFFull));
  while (counts.size() > kDictatedDays) counts.erase(counts.begin());
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : counts) {
    if (!first) out += ',';
    first = false;
    out += nlohmann::json(k).dump();
    out += ':';
    out += std::to_string(v);
  }
  out += '}';
  try {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw Error(file_error("create", folder, ec));
    write_replace(folder / ".dictated.json.tmp", file, out);
  } catch (const std::exception& e) {
    log::warn(kDaylogTarget, "daylog: dictated words: {}", e.what());
  }
}

void daylog_dictated_remove(const fs::path& data_dir) {
  MutexLock lock(dictated_mutex());
  std::error_code ec;
  fs::remove(data_dir / kDaylogFolder / kDictatedFile, ec);
}

}  // namespace vory::core
