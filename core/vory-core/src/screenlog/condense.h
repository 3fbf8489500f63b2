// Condensing: each batch takes the entries not yet condensed (at most 80), writes one narrative block for
// them to the narrative file of its day and moves `condensed_until_ms` past them. The narrative is the
// capture layer's on-device answer when it has one that holds up against the window's own text, and the
// extractive summary otherwise.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "screenlog/state.h"
#include "vory/base/clock.h"

namespace vory::core {

inline constexpr std::size_t kCondenseWindow = 80;
inline constexpr int kCondenseBatches = 6;

// One pass of at most six batches. The reply wait is measured on `clock`. Never throws.
void screenlog_condense(const std::filesystem::path& data_dir, ScreenLogShared& shared, std::int64_t now_ms,
                        Clock& clock = SystemClock::instance());

// A new random version-4 UUID, lower case with hyphens.
std::string screenlog_request_id();

}  // namespace vory::core
