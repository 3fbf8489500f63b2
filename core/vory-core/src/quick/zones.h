#pragma once
// Time answers: the current time in a place and the conversion of a clock time between places, over
// date/tz and the system tzdata. Places resolve through a small alias table, then the zone names.

#include <optional>
#include <string>
#include <string_view>

#include "vory/base/clock.h"

namespace date {
class time_zone;
}

namespace vory::quick {

struct TimeAnswer {
  std::string result;
  std::string note;
};

// The system zone's name: $TZ when it names a zone of the database, else the zone /etc/localtime links
// to; nothing when neither names one.
std::optional<std::string> system_zone_name();

std::string zone_place_key(std::string_view text);
const date::time_zone* resolve_zone(std::string_view text);
std::string zone_label(const date::time_zone* zone, std::string_view typed);
std::string capitalise_words(std::string_view text);
// "UTC+9", "UTC+5:30", "UTC-3:30", "UTC+0".
std::string offset_text(std::chrono::seconds offset);

// The `z` capture of the time pattern; nothing when it names no zone.
std::optional<TimeAnswer> time_in_place(std::string_view place, WallTime now);

struct ClockConversion {
  enum class Kind { Answer, NoAnswer, HandBack } kind = Kind::NoAnswer;
  TimeAnswer answer;
};
ClockConversion convert_clock_time(std::string_view h, std::optional<std::string_view> m,
                                   std::optional<std::string_view> ap, std::optional<std::string_view> from,
                                   std::string_view to, WallTime now);

}  // namespace vory::quick
