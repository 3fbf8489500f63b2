#pragma once
// The current time in Unix milliseconds and local day keys.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vory {

class Clock;

// Unix milliseconds of a wall-clock instant; 0 for instants before 1970.
std::int64_t to_unix_ms(std::chrono::system_clock::time_point t);

// The current time in Unix milliseconds (0 before 1970), from the given clock or the system clock.
std::int64_t time_now_ms();
std::int64_t time_now_ms(const Clock& clock);

// The local calendar day of an instant as "%Y-%m-%d" ("2024-03-01"), in the process's local time zone.
std::string local_day_key(std::int64_t unix_ms);
// The same in a named IANA time zone ("Europe/Berlin", "UTC"); an unknown name throws vory::Error.
std::string local_day_key(std::int64_t unix_ms, std::string_view time_zone);
// Today's local day key by the clock's wall time.
std::string local_day_key_now(const Clock& clock);

}  // namespace vory
