#include "silence.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace vory::core {

std::optional<std::int64_t> silence_minutes_override_ms(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  double minutes = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), minutes);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  const double seconds = minutes * 60.0;
  // Milliseconds are kept in a signed 64-bit count; anything beyond is no usable duration.
  if (!std::isfinite(seconds) || seconds < 0 || seconds * 1000.0 >= 9.2e18) return std::nullopt;
  const double whole = std::floor(seconds);
  const auto fraction_ms = static_cast<std::int64_t>(std::floor((seconds - whole) * 1000.0));
  return static_cast<std::int64_t>(whole) * 1000 + fraction_ms;
}

std::int64_t silence_timeout_ms(const std::optional<Prefs>& stored, const std::optional<std::string>& env_text) {
  std::int64_t ms = stored ? static_cast<std::int64_t>(stored->silence_minutes) * 60'000 : kDefaultSilenceTimeoutMs;
  if (env_text) {
    if (auto o = silence_minutes_override_ms(*env_text)) ms = *o;
  }
  return ms;
}

}  // namespace vory::core
