#pragma once
// Autostart: turned on once by default at the first start, never changed by the program on its own
// afterwards; `autostart.defaulted` records that the default was applied or the user chose.

#include <string>
#include <string_view>
#include <vector>

#include "core_state.h"

namespace vory::desktop {

struct App;

inline constexpr std::string_view kAutostartArgument = "--autostart";
inline constexpr std::string_view kAutostartDefaultedKey = "autostart.defaulted";
inline constexpr std::string_view kAutostartTarget = "vory_desktop_lib::autostart";

// True when any argument, the program path included, is exactly "--autostart".
bool launched_by_autostart(const std::vector<std::string>& args);

// Applies the default once; failures are logged and retried at the next start.
void autostart_default_on(App& app, Core& core);

}  // namespace vory::desktop
