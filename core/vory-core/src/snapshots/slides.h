// The slides of a meeting for the front end: every kept frame as a thumbnail (made once, kept beside the
// frame) with its time and the narrative passage written about that moment, and the narrative itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "snapshots/snapshots.h"

namespace vory::core {

inline constexpr std::string_view kSlidesTarget = "vory_core::snapshots::slides";
inline constexpr int kThumbWidth = 720;
inline constexpr int kThumbQuality = 72;
inline constexpr std::int64_t kSectionReachMs = 120'000;

struct NarrativeSection {
  std::string title;
  std::int64_t at_ms = 0;
  std::vector<std::string> lines;
};

// The timed headings of the markdown with their body lines.
std::vector<NarrativeSection> narrative_sections(const std::string& markdown);
// The heading's time in ms, saturating; nothing when it names none.
std::optional<std::int64_t> heading_time_ms(std::string_view line);
// For each frame time (ascending), the text of the section assigned to it, or empty.
std::vector<std::string> assign_sections(const std::vector<std::int64_t>& frame_times,
                                         const std::vector<NarrativeSection>& sections);
// The thumbnail's data URL, made and cached when missing; nothing when the frame cannot be read.
std::optional<std::string> slides_thumbnail(const std::filesystem::path& frame_path);

// The reply of `meeting_slides`: {"slides":[…], "narrative": text or null}. No Snapshots: empty.
nlohmann::ordered_json meeting_slides(Snapshots* s, const std::string& session_id);

}  // namespace vory::core
