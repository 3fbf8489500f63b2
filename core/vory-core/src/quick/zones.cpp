#include "quick/zones.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "quick/unicode.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::quick {
namespace {

constexpr std::string_view kZonesLogTarget = "vory_quick::zones";

using std::chrono::seconds;

struct Alias {
  std::string_view zone;
  std::string_view word;
};

constexpr std::array<Alias, 45> kAliases = {{
    {"Asia/Kolkata", "ist"},
    {"Asia/Kolkata", "india"},
    {"Asia/Kolkata", "mumbai"},
    {"Asia/Kolkata", "delhi"},
    {"Asia/Kolkata", "new delhi"},
    {"Asia/Kolkata", "bangalore"},
    {"Asia/Kolkata", "bengaluru"},
    {"Asia/Kolkata", "pune"},
    {"Asia/Kolkata", "chennai"},
    {"Asia/Kolkata", "hyderabad"},
    {"America/Los_Angeles", "pst"},
    {"America/Los_Angeles", "pdt"},
    {"America/Los_Angeles", "pt"},
    {"America/Los_Angeles", "sf"},
    {"America/Los_Angeles", "sfo"},
    {"America/Los_Angeles", "la"},
    {"America/Los_Angeles", "san francisco"},
    {"America/New_York", "est"},
    {"America/New_York", "edt"},
    {"America/New_York", "et"},
    {"America/New_York", "nyc"},
    {"America/New_York", "ny"},
    {"America/Chicago", "cst"},
    {"America/Chicago", "cdt"},
    {"America/Denver", "mst"},
    {"America/Denver", "mdt"},
    {"UTC", "gmt"},
    {"UTC", "utc"},
    {"Europe/London", "bst"},
    {"Europe/London", "uk"},
    {"Europe/London", "ldn"},
    {"Europe/Paris", "cet"},
    {"Europe/Paris", "cest"},
    {"Asia/Tokyo", "jst"},
    {"Asia/Tokyo", "japan"},
    {"Asia/Singapore", "sgt"},
    {"Asia/Hong_Kong", "hkt"},
    {"Australia/Sydney", "aest"},
    {"Australia/Sydney", "aedt"},
    {"Asia/Dubai", "gst"},
    {"Asia/Dubai", "uae"},
    {"Pacific/Auckland", "nz"},
    {"Asia/Ho_Chi_Minh", "vietnam"},
    {"Asia/Ho_Chi_Minh", "saigon"},
    {"Asia/Bangkok", "hanoi"},
}};

constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

const date::time_zone* locate(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The zone names with their keys, worked out once: the walk runs on every time question.
struct ZoneKeys {
  struct Entry {
    std::string name;
    std::string key;
    std::string last;  // the key's part after its last "/"
  };
  std::vector<Entry> entries;
  ZoneKeys() {
    try {
      for (const date::time_zone& z : date::get_tzdb().zones) {
        Entry e{std::string(z.name()), zone_place_key(z.name()), {}};
        const std::size_t slash = e.key.rfind('/');
        e.last = slash == std::string::npos ? e.key : e.key.substr(slash + 1);
        entries.push_back(std::move(e));
      }
    } catch (const std::exception&) {
      // No database: no place resolves through it.
      log::warn_caught(kZonesLogTarget, "reading the time-zone database");
    }
  }
};

const ZoneKeys& zone_keys() {
  static const ZoneKeys keys;
  return keys;
}

std::string after_last_slash_spaced(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  std::string out(slash == std::string_view::npos ? name : name.substr(slash + 1));
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

struct LocalParts {
  date::local_days day;
  int hour;
  int minute;
};

LocalParts local_parts(const date::time_zone* zone, date::sys_seconds instant) {
  const auto local = zone->to_local(instant);
  const auto day = date::floor<date::days>(local);
  const date::hh_mm_ss<seconds> tod{local - day};
  return {day, static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count())};
}

std::string clock_text(int hour, int minute) {
  const int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", h12, minute, hour < 12 ? "AM" : "PM");
}

std::string date_text(date::local_days day) {
  const date::year_month_day ymd{day};
  const date::weekday wd{day};
  return fmt::format("{} {} {}", kWeekdays[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1]);
}

// A wall time in a clock-change gap moves forward by the gap; in an overlap the earlier instant wins.
// Both come from the offset in force before the change.
date::sys_seconds instant_of(const date::time_zone* zone, date::local_seconds local) {
  const date::local_info info = zone->get_info(local);
  return date::sys_seconds{local.time_since_epoch() - info.first.offset};
}

std::optional<unsigned> parse_unsigned(std::string_view text) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> system_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (!name.empty() && name.find("..") == std::string_view::npos && locate(name) != nullptr) return std::string(name);
  }
  char buf[4096];
  const ssize_t n = ::readlink("/etc/localtime", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  const std::string target(buf, static_cast<std::size_t>(n));
  const std::size_t at = target.find("zoneinfo/");
  if (at == std::string::npos) return std::nullopt;
  std::string name = target.substr(at + 9);
  if (name.rfind("posix/", 0) == 0) name.erase(0, 6);
  if (name.rfind("right/", 0) == 0) name.erase(0, 6);
  if (locate(name) == nullptr) return std::nullopt;
  return name;
}

std::string zone_place_key(std::string_view text) {
  std::string lowered = lower_unicode(core::trim_unicode(text));
  for (char& c : lowered)
    if (c == '_' || c == '-') c = ' ';
  std::string out;
  std::size_t pos = 0;
  bool pending_space = false;
  while (pos < lowered.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = utf8::decode_at(lowered, pos);
    if (!c) ++pos;
    if (c && utf8::is_white_space(*c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(lowered, at, pos - at);
  }
  return out;
}

const date::time_zone* resolve_zone(std::string_view text) {
  const std::string key = zone_place_key(text);
  if (key.empty()) return nullptr;
  for (const Alias& a : kAliases)
    if (a.word == key) return locate(a.zone);
  const std::string* chosen = nullptr;
  const std::string* candidate = nullptr;
  for (const ZoneKeys::Entry& e : zone_keys().entries) {
    if (e.key == key) {
      chosen = &e.name;
      break;
    }
    if (e.last == key) candidate = &e.name;
  }
  if (chosen == nullptr) chosen = candidate;
  return chosen == nullptr ? nullptr : locate(*chosen);
}

std::string capitalise_words(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    bool short_upper = word.size() < 4;
    for (std::size_t p = 0; short_upper && p < word.size();) {
      const std::optional<char32_t> c = utf8::decode_at(word, p);
      short_upper = c && is_upper_letter(*c);
    }
    if (!out.empty()) out.push_back(' ');
    out.append(short_upper ? word : capitalise_word(word));
    word.clear();
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = utf8::decode_at(text, pos);
    if (!c) ++pos;
    if (c && utf8::is_white_space(*c)) {
      flush();
      continue;
    }
    word.append(text, at, pos - at);
  }
  flush();
  return out;
}

std::string zone_label(const date::time_zone* zone, std::string_view typed) {
  if (typed.size() > 4 && typed.find('/') == std::string_view::npos) return capitalise_words(typed);
  if (zone != nullptr) {
    std::string_view name = zone->name();
    if (name == "Etc/UTC" || name == "Etc/UCT" || name == "Etc/Universal" || name == "Etc/Zulu") name = "UTC";
    return after_last_slash_spaced(name);
  }
  return capitalise_words(typed);
}

std::string offset_text(seconds offset) {
  const long long total = offset.count();
  const char* sign = total >= 0 ? "+" : "-";
  const long long minutes = (total < 0 ? -total : total) / 60;
  if (minutes % 60 == 0) return fmt::format("UTC{}{}", sign, minutes / 60);
  return fmt::format("UTC{}{}:{:02}", sign, minutes / 60, minutes % 60);
}

std::optional<TimeAnswer> time_in_place(std::string_view place, WallTime now) {
  const std::string_view typed = core::trim_unicode(place);
  const date::time_zone* zone = resolve_zone(typed);
  if (zone == nullptr) return std::nullopt;
  const auto instant = date::floor<seconds>(now);
  const date::sys_info info = zone->get_info(instant);
  const LocalParts local = local_parts(zone, instant);
  return TimeAnswer{clock_text(local.hour, local.minute), fmt::format("{} \u00B7 {} \u00B7 {}", zone_label(zone, typed),
                                                                      date_text(local.day), offset_text(info.offset))};
}

ClockConversion convert_clock_time(std::string_view h, std::optional<std::string_view> m,
                                   std::optional<std::string_view> ap, std::optional<std::string_view> from,
                                   std::string_view to, WallTime now) {
  ClockConversion out;
  if (!ap && !m) {
    out.kind = ClockConversion::Kind::HandBack;
    return out;
  }
  const std::optional<unsigned> hour_in = parse_unsigned(h);
  const std::optional<unsigned> minute_in = m ? parse_unsigned(*m) : std::optional<unsigned>(0);
  if (!hour_in || !minute_in) {
    out.kind = ClockConversion::Kind::HandBack;
    return out;
  }
  unsigned hour = *hour_in;
  if (ap == "pm" && hour < 12) hour += 12;
  if (ap == "am" && hour == 12) hour = 0;
  if (*minute_in >= 60 || hour >= 24) {
    out.kind = ClockConversion::Kind::HandBack;
    return out;
  }

  const std::string_view from_text = from ? core::trim_unicode(*from) : std::string_view{};
  const date::time_zone* source = nullptr;
  std::string source_label;
  if (from_text.empty()) {
    if (auto name = system_zone_name()) source = locate(*name);
    if (source == nullptr) source = locate("UTC");
    source_label = "your time";
  } else {
    source = resolve_zone(from_text);
    if (source == nullptr) return out;
    source_label = zone_label(source, from_text);
  }
  if (source == nullptr) return out;
  const std::string_view to_text = core::trim_unicode(to);
  const date::time_zone* target = resolve_zone(to_text);
  if (target == nullptr) return out;
  const std::string target_label = zone_label(target, to_text);

  const auto instant_now = date::floor<seconds>(now);
  const LocalParts source_today = local_parts(source, instant_now);
  const date::local_seconds wall = source_today.day + std::chrono::hours(hour) + std::chrono::minutes(*minute_in);
  const date::sys_seconds moment = instant_of(source, wall);
  const LocalParts at_source = local_parts(source, moment);
  const LocalParts at_target = local_parts(target, moment);

  const std::string day_part = at_target.day != at_source.day ? " \u00B7 " + date_text(at_target.day) : "";
  out.kind = ClockConversion::Kind::Answer;
  out.answer.result = clock_text(at_target.hour, at_target.minute);
  out.answer.note = fmt::format("{} in {} \u00B7 {}{}", clock_text(at_source.hour, at_source.minute), source_label,
                                target_label, day_part);
  return out;
}

}  // namespace vory::quick
