#pragma once
// A picture of the side panel window for a bug report: its own pixels (not the screen), as Base64 PNG,
// or the reason there is none.

#include <cstdint>
#include <string_view>
#include <vector>

#include "dispatch/command_dispatch.h"
#include "vory/platform/capture.h"

namespace vory::desktop {

inline constexpr std::string_view kBugShotLogTarget = "vory_desktop_lib::bug_shot";
inline constexpr int kBugShotMaxWidth = 1400;
inline constexpr std::uint64_t kBugShotMostBytes = 2'000'000;

// The answer for a frame: "ok" with the PNG, "too_large" with its size, "unavailable" when the frame's
// buffer is short or cannot be encoded.
Json bug_shot_answer(const platform::Frame& frame);

void add_bug_shot_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
