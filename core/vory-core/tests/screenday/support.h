// What the screen-day tests share: records built in a line, and a fixed time zone.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "screenday/screenday.h"

namespace vory::core::screenday_test {

// 2026-03-10T09:00:00Z, a Tuesday.
inline constexpr std::int64_t kNine = 1'773'133'200'000;
inline constexpr std::int64_t kMin = 60'000;

inline void use_zone(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

inline Entry entry(std::int64_t start, std::int64_t end, std::string app, std::string title, double dwell_s,
                   std::optional<std::string> url = std::nullopt, std::string bundle = {}) {
  Entry e;
  e.start_ms = start;
  e.end_ms = end;
  e.app = std::move(app);
  e.bundle = std::move(bundle);
  e.title = std::move(title);
  e.url = std::move(url);
  e.dwell_s = dwell_s;
  return e;
}

inline FocusBlock block(std::string app, std::string title, std::optional<std::string> domain, std::int64_t from,
                        std::int64_t to, std::int64_t dwell) {
  FocusBlock b;
  b.app = std::move(app);
  b.title = std::move(title);
  b.domain = std::move(domain);
  b.from_ms = from;
  b.to_ms = to;
  b.dwell_ms = dwell;
  return b;
}

}  // namespace vory::core::screenday_test
