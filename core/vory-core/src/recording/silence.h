#pragma once
// The silence watchdog's block and its timeout: a recording that hears nobody for the timeout asks
// whether to go on, and stops after the grace period.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "settings/prefs.h"

namespace vory::core {

inline constexpr std::int64_t kDefaultSilenceTimeoutMs = 1'200'000;
inline constexpr std::int64_t kSilenceGraceMs = 300'000;
// VORY_SILENCE_MINUTES as milliseconds: the whole text must be a decimal number of minutes, not
// negative, finite and small enough to count in milliseconds; nothing otherwise.
std::optional<std::int64_t> silence_minutes_override_ms(std::string_view text);
// The stored silence_minutes (1200 s without stored prefs), replaced by a valid override.
std::int64_t silence_timeout_ms(const std::optional<Prefs>& stored, const std::optional<std::string>& env_text);

// The silence watchdog's block. Codes: 0 off, 1 watching, 2 paused, 3 asking whether to go on.
struct SilenceBlock {
  int code = 0;
  std::optional<std::int64_t> deadline_ms;
  std::int64_t timeout_ms = kDefaultSilenceTimeoutMs;
  std::int64_t grace_ms = kSilenceGraceMs;
  std::int64_t last_voice_ms = 0;  // start of the current silent stretch
};

}  // namespace vory::core
