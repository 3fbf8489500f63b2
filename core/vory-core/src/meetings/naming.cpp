#include "naming.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "meetings/links.h"
#include "text/text.h"

namespace vory::core {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ", HH:MM" at the end: the shape of a fallback title with a platform.
bool ends_with_comma_time(std::string_view t) {
  if (t.size() < 7) return false;
  const std::string_view s = t.substr(t.size() - 7);
  return s[0] == ',' && s[1] == ' ' && is_digit(s[2]) && is_digit(s[3]) && s[4] == ':' && is_digit(s[5]) &&
         is_digit(s[6]);
}

}  // namespace

std::optional<std::string> naming_filter_unknown(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode(*text);
  if (t.empty() || ascii_iequals(t, "unknown")) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> naming_clean_title(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_unicode(*text);
  if (t.empty() || t == kNoTitle || ascii_iequals(t, "unknown meeting")) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> naming_continued_title(const std::optional<std::string>& text) {
  std::optional<std::string> c = naming_clean_title(text);
  if (!c) return std::nullopt;
  std::string_view base = *c;
  if (base.ends_with(kContinuedSuffix)) {
    base.remove_suffix(kContinuedSuffix.size());
    // The start is trimmed already, so this trims the end only.
    base = trim_unicode(base);
  }
  return std::string(base) + std::string(kContinuedSuffix);
}

std::string format_local_hhmm(std::int64_t epoch_ms) {
  std::int64_t seconds = epoch_ms / 1000;
  if (epoch_ms % 1000 < 0) --seconds;  // the floor: a time before 1970 falls in the earlier second
  // The calendar of the standard library spans the years -32767 to 32767; beyond, a day has no date.
  using namespace std::chrono;
  constexpr std::int64_t kFirstDay = sys_days{year::min() / January / 1}.time_since_epoch().count();
  constexpr std::int64_t kLastDay = sys_days{year::max() / December / 31}.time_since_epoch().count();
  std::int64_t day = seconds / 86'400;
  if (seconds % 86'400 < 0) --day;
  if (day < kFirstDay || day > kLastDay) return {};
  const auto t = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

std::string naming_default_title(const std::optional<std::string>& platform, std::string_view hhmm) {
  const std::optional<std::string> p = naming_filter_unknown(platform);
  if (p && !hhmm.empty()) return fmt::format("{}, {}", meeting_platform_display_name(*p), hhmm);
  if (p) return meeting_platform_display_name(*p);
  if (!hhmm.empty()) return fmt::format("Meeting at {}", hhmm);
  return "Meeting";
}

bool naming_is_generic_title(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  const std::size_t n = t.size();
  if (n > 10) {
    if (n == 16 && t.starts_with("Meeting at ") && is_digit(t[11]) && is_digit(t[12]) && t[13] == ':' &&
        is_digit(t[14]) && is_digit(t[15]))
      return true;
  } else if (n < 8) {
    return false;
  }
  return ends_with_comma_time(t);
}

std::optional<std::string> naming_pick_title(const std::optional<std::string>& backend_title) {
  std::optional<std::string> c = naming_clean_title(backend_title);
  if (!c) return std::nullopt;
  const std::string lower = ascii_lower(*c);
  if (lower == "untitled" || lower == "untitled meeting") return std::nullopt;
  if (naming_is_generic_title(*c)) return std::nullopt;
  return c;
}

}  // namespace vory::core
