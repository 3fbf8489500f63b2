#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include "quick/zones.h"
#include "vory/testing/temp_dir.h"

namespace vory::quick {
namespace {

using namespace std::chrono_literals;

WallTime at(int y, unsigned m, unsigned d, int h, int min) {
  return date::sys_days{date::year{y} / m / d} + std::chrono::hours(h) + std::chrono::minutes(min);
}

TEST(Zones, PlacesResolveThroughAliasesAndNames) {
  struct Case {
    const char* typed;
    const char* zone;  // nullptr: none
  };
  for (const Case& c : {Case{"ist", "Asia/Kolkata"}, Case{" New  Delhi ", "Asia/Kolkata"},
                        Case{"hanoi", "Asia/Bangkok"}, Case{"utc", "UTC"}, Case{"asia/tokyo", "Asia/Tokyo"},
                        Case{"new_york", "America/New_York"}, Case{"Los-Angeles", "America/Los_Angeles"},
                        Case{"tokyo", "Asia/Tokyo"}, Case{"narnia", nullptr}, Case{"", nullptr}}) {
    const date::time_zone* z = resolve_zone(c.typed);
    if (c.zone == nullptr) {
      EXPECT_EQ(z, nullptr) << c.typed;
    } else {
      ASSERT_NE(z, nullptr) << c.typed;
      EXPECT_EQ(z->name(), date::locate_zone(c.zone)->name()) << c.typed;
    }
  }
  EXPECT_EQ(zone_place_key("  Los_Angeles-x  y "), "los angeles x y");
}

TEST(Zones, LabelsAndOffsets) {
  EXPECT_EQ(zone_label(resolve_zone("ist"), "ist"), "Kolkata");
  EXPECT_EQ(zone_label(resolve_zone("india"), "india"), "India");
  EXPECT_EQ(zone_label(resolve_zone("asia/tokyo"), "asia/tokyo"), "Tokyo");
  EXPECT_EQ(zone_label(resolve_zone("new_york"), "new_york"), "New_york");
  EXPECT_EQ(zone_label(resolve_zone("utc"), "utc"), "UTC");
  EXPECT_EQ(zone_label(resolve_zone("la"), "la"), "Los Angeles");
  EXPECT_EQ(capitalise_words("nEW yORK NYC"), "New York NYC");
  EXPECT_EQ(offset_text(0s), "UTC+0");
  EXPECT_EQ(offset_text(9h), "UTC+9");
  EXPECT_EQ(offset_text(5h + 30min), "UTC+5:30");
  EXPECT_EQ(offset_text(-(3h + 30min)), "UTC-3:30");
}

TEST(Zones, TimeInAPlace) {
  const WallTime now = at(2025, 3, 4, 6, 5);
  auto tokyo = time_in_place("tokyo", now);
  ASSERT_TRUE(tokyo.has_value());
  EXPECT_EQ(tokyo->result, "3:05 PM");
  EXPECT_EQ(tokyo->note, "Tokyo · Tue 4 Mar · UTC+9");
  EXPECT_EQ(time_in_place("utc", now)->note, "UTC · Tue 4 Mar · UTC+0");
  EXPECT_EQ(time_in_place("st johns", now)->note.substr(0, 8), "St Johns");
  EXPECT_EQ(time_in_place("narnia", now), std::nullopt);
}

TEST(Zones, ClockConversions) {
  const WallTime now = at(2025, 3, 4, 12, 0);
  auto conv = [&](const char* h, std::optional<std::string_view> m, std::optional<std::string_view> ap,
                  std::optional<std::string_view> from,
                  const char* to) { return convert_clock_time(h, m, ap, from, to, now); };
  const auto pst = conv("5", std::nullopt, "pm", "pst", "ist");
  ASSERT_EQ(pst.kind, ClockConversion::Kind::Answer);
  EXPECT_EQ(pst.answer.result, "6:30 AM");
  EXPECT_EQ(pst.answer.note, "5:00 PM in Los Angeles · Kolkata · Wed 5 Mar");
  const auto utc = conv("17", "00", std::nullopt, "utc", "tokyo");
  EXPECT_EQ(utc.answer.result, "2:00 AM");
  EXPECT_EQ(utc.answer.note, "5:00 PM in UTC · Tokyo · Wed 5 Mar");
  EXPECT_EQ(conv("9", "30", "am", "london", "london").answer.note, "9:30 AM in London · London");

  vory::testing::ScopedEnv env;
  env.set("TZ", "Asia/Tokyo");
  const auto mine = conv("12", std::nullopt, "am", std::nullopt, "tokyo");
  EXPECT_EQ(mine.answer.note, "12:00 AM in your time · Tokyo");

  EXPECT_EQ(conv("5", std::nullopt, std::nullopt, std::nullopt, "tokyo").kind, ClockConversion::Kind::HandBack);
  EXPECT_EQ(conv("25", "00", std::nullopt, std::nullopt, "tokyo").kind, ClockConversion::Kind::HandBack);
  EXPECT_EQ(conv("9", "75", "pm", std::nullopt, "ist").kind, ClockConversion::Kind::HandBack);
  EXPECT_EQ(conv("9", "15", "pm", "narnia", "ist").kind, ClockConversion::Kind::NoAnswer);
}

TEST(Zones, ClockChangesMoveForwardInAGapAndTakeTheEarlierInAnOverlap) {
  // New York, 2025-03-09: 2:30 AM does not exist (clocks jump 2:00 -> 3:00).
  const auto gap = convert_clock_time("2", "30", "am", "nyc", "utc", at(2025, 3, 9, 15, 0));
  EXPECT_EQ(gap.answer.result, "7:30 AM");
  EXPECT_EQ(gap.answer.note, "3:30 AM in New York · UTC");
  // 2025-11-02: 1:30 AM happens twice; the first (EDT, UTC-4) wins.
  const auto overlap = convert_clock_time("1", "30", "am", "nyc", "utc", at(2025, 11, 2, 15, 0));
  EXPECT_EQ(overlap.answer.result, "5:30 AM");
}

TEST(Zones, SystemZoneFromTzOrLocaltime) {
  vory::testing::ScopedEnv env;
  env.set("TZ", "Europe/Lisbon");
  EXPECT_EQ(system_zone_name(), "Europe/Lisbon");
  env.set("TZ", ":Asia/Tokyo");
  EXPECT_EQ(system_zone_name(), "Asia/Tokyo");
  env.set("TZ", "Not/AZone");
  const auto fallback = system_zone_name();
  EXPECT_NE(fallback, "Not/AZone");
}

}  // namespace
}  // namespace vory::quick
