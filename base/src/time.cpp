#include "vory/base/time.h"

#include <ctime>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "vory/base/clock.h"
#include "vory/base/error.h"

namespace vory {

std::int64_t to_unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::int64_t time_now_ms() { return to_unix_ms(std::chrono::system_clock::now()); }

std::int64_t time_now_ms(const Clock& clock) { return clock.now_ms(); }

std::string local_day_key(std::int64_t unix_ms) {
  // Floor to whole seconds (towards the past, also for negative instants).
  std::int64_t secs = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --secs;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) {
    throw Error(fmt::format("local time of {} ms is out of range", unix_ms));
  }
  return fmt::format("{:04}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::string local_day_key(std::int64_t unix_ms, std::string_view time_zone) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(time_zone);
  } catch (const std::exception&) {
    throw Error(fmt::format("unknown time zone \"{}\"", time_zone));
  }
  const date::sys_time<std::chrono::milliseconds> instant{std::chrono::milliseconds(unix_ms)};
  const auto local = zone->to_local(instant);
  const date::year_month_day ymd{date::floor<date::days>(local)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string local_day_key_now(const Clock& clock) { return local_day_key(clock.now_ms()); }

}  // namespace vory
