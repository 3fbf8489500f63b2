// The small naming rules the recording road uses for meeting titles and platforms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vory::core {

inline constexpr std::string_view kContinuedSuffix = " (continued)";

// Trimmed; empty or "unknown" (any letter case) gives nothing.
std::optional<std::string> naming_filter_unknown(const std::optional<std::string>& text);
// Trimmed; empty, "(no title)" and "unknown meeting" (any letter case) give nothing.
std::optional<std::string> naming_clean_title(const std::optional<std::string>& text);
// Cleaned, one trailing " (continued)" removed, then exactly one appended.
std::optional<std::string> naming_mark_continued(const std::optional<std::string>& text);
// "Zoom", "Meet", "Teams" or "Webex" for the meeting hosts of those services.
std::optional<std::string> meeting_platform_from_url(std::string_view link);
// "Teams" → "Microsoft Teams", "Meet" → "Google Meet", anything else trimmed.
std::string meeting_platform_display_name(std::string_view platform);
// Display name + ", " + time; the name alone without a time; "Meeting at " + time without a platform;
// else "Meeting".
std::string naming_default_title(const std::optional<std::string>& platform, std::string_view hhmm);
// Local time of the epoch milliseconds as "HH:MM".
std::string format_local_hhmm(std::int64_t epoch_ms);

}  // namespace vory::core
