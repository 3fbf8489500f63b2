// Meeting naming: the small text rules that decide which title a meeting gets. They throw away titles
// that say nothing, build a fallback from the platform and the local start time, mark a continued
// recording, and decide whether the backend's later title replaces the local one. Pure; never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vory::core {

inline constexpr std::string_view kContinuedSuffix = " (continued)";
inline constexpr std::string_view kNoTitle = "(no title)";

// Trimmed (Unicode white space); empty or "unknown" (ASCII case-folded) gives nothing.
std::optional<std::string> naming_filter_unknown(const std::optional<std::string>& text);
// Trimmed; empty, exactly "(no title)" and "unknown meeting" (ASCII case-folded) give nothing.
std::optional<std::string> naming_clean_title(const std::optional<std::string>& text);
// Cleaned, one trailing " (continued)" removed, then exactly one appended.
std::optional<std::string> naming_continued_title(const std::optional<std::string>& text);
// The local time of day "HH:MM" of a Unix-ms time (the floor second, so before 1970 too); empty when
// the date cannot be represented.
std::string format_local_hhmm(std::int64_t epoch_ms);
// Display name + ", " + time; the name alone without a time; "Meeting at " + time without a platform;
// else "Meeting".
std::string naming_default_title(const std::optional<std::string>& platform, std::string_view hhmm);
// Says no more than a time and perhaps a platform: "Meeting at HH:MM", or ends with ", HH:MM".
bool naming_is_generic_title(std::string_view text);
// The backend's title, cleaned, when it is worth taking over the local one.
std::optional<std::string> naming_pick_title(const std::optional<std::string>& backend_title);

}  // namespace vory::core
