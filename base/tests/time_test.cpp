#include "vory/base/time.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "vory/base/clock.h"
#include "vory/base/error.h"

namespace vory {
namespace {

TEST(Time, NowComesFromTheClock) {
  ManualClock clock(1'709'283'600'000);
  EXPECT_EQ(time_now_ms(clock), 1'709'283'600'000);
  clock.advance(std::chrono::milliseconds(1500));
  EXPECT_EQ(time_now_ms(clock), 1'709'283'601'500);
  clock.set_wall_ms(-5000);
  EXPECT_EQ(time_now_ms(clock), 0);  // before 1970
  EXPECT_GT(time_now_ms(), 1'700'000'000'000);
}

TEST(Time, DayKeysInNamedZones) {
  struct Case {
    const char* name;
    std::int64_t ms;
    const char* zone;
    const char* day;
  };
  // 2024-03-01T23:30:00Z
  constexpr std::int64_t kLateUtc = 1'709'335'800'000;
  const Case kCases[] = {
      {"utc", kLateUtc, "UTC", "2024-03-01"},
      {"east_is_next_day", kLateUtc, "Europe/Berlin", "2024-03-02"},
      {"west_same_day", kLateUtc, "America/New_York", "2024-03-01"},
      {"epoch", 0, "UTC", "1970-01-01"},
      {"before_epoch_in_west", 0, "America/Los_Angeles", "1969-12-31"},
      // 2024-03-31T00:30:00Z: Berlin has just moved to summer time (02:30 local).
      {"dst_switch", 1'711'845'000'000, "Europe/Berlin", "2024-03-31"},
      {"far_future", 253'402'300'799'000, "UTC", "9999-12-31"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(local_day_key(c.ms, c.zone), c.day);
  }
  EXPECT_THROW((void)local_day_key(0, "Mars/Olympus"), Error);
}

TEST(Time, DayKeyUsesTheProcessZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  EXPECT_EQ(local_day_key(1'709'335'800'000), "2024-03-02");  // 08:30 in Tokyo
  ManualClock clock(1'709'335'800'000);
  EXPECT_EQ(local_day_key_now(clock), "2024-03-02");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vory
