#pragma once
// The quick-answer commands: `calc` (one typed question to an answer record or null), `calc_paste` (a
// result into the application the user came from), `favicon` (a site's icon as a data URL or null), and
// `local_apps` / `local_app_icon`, which this system does not serve.

#include <cstddef>
#include <string>
#include <vector>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

inline constexpr std::size_t kCalcPasteMaxBytes = 2000;
inline constexpr std::chrono::milliseconds kCalcPasteFocusWait{160};

void add_quick_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
