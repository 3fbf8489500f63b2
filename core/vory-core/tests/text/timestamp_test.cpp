#include "text/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace vory::core {
namespace {

TEST(Timestamp, Cases) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::int64_t> strict;
    std::optional<std::int64_t> lenient;
  };
  const std::int64_t noon = 1709294400000;  // 2024-03-01T12:00:00Z
  const Case cases[] = {
      {"utc", "2024-03-01T12:00:00Z", noon, noon},
      {"offset", "2024-03-01T14:00:00+02:00", noon, noon},
      {"negative_offset", "2024-03-01T07:30:00-04:30", noon, noon},
      {"fraction_cut", "2024-03-01T12:00:00.1239", noon + 123, noon + 123},
      {"fraction_with_zone", "2024-03-01T12:00:00.5Z", noon + 500, noon + 500},
      {"naive", "2024-03-01T12:00:00", noon, noon},
      {"space_naive", "2024-03-01 12:00:00", std::nullopt, noon},
      {"space_fraction", "2024-03-01 12:00:00.25", std::nullopt, noon + 250},
      {"leap_day", "2024-02-29T00:00:00Z", 1709164800000, 1709164800000},
      {"no_leap_day", "2023-02-29T00:00:00Z", std::nullopt, std::nullopt},
      {"day_32", "2024-01-32T00:00:00Z", std::nullopt, std::nullopt},
      {"hour_24", "2024-01-01T24:00:00Z", std::nullopt, std::nullopt},
      {"before_1970", "1969-12-31T23:59:59Z", -1000, -1000},
      {"epoch", "1970-01-01T00:00:00Z", 0, 0},
      {"date_only", "2024-03-01", std::nullopt, std::nullopt},
      {"trailing_text", "2024-03-01T12:00:00Z junk", std::nullopt, std::nullopt},
      {"empty_fraction", "2024-03-01T12:00:00.", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
      {"lower_t_and_z", "2024-03-01t12:00:00z", noon, noon},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_timestamp(c.text), c.strict);
    EXPECT_EQ(parse_timestamp_lenient(c.text), c.lenient);
  }
}

}  // namespace
}  // namespace vory::core
