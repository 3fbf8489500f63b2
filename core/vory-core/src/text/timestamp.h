// Reading the time texts the backend sends as Unix milliseconds (UTC). Sub-millisecond digits are cut,
// not rounded.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vory::core {

// RFC 3339 with its offset ("Z" or ±HH:MM), else "YYYY-MM-DDTHH:MM:SS[.fraction]" taken as UTC.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// As parse_timestamp, and also "YYYY-MM-DD HH:MM:SS[.fraction]" (a space between date and time), all
// forms without an offset taken as UTC.
std::optional<std::int64_t> parse_timestamp_lenient(std::string_view text);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1 to 12).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);

}  // namespace vory::core
