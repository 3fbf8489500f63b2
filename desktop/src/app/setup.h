#pragma once
// The setup step: opens the Runtime from the application data folder, puts `Core` into the shell's
// managed state and starts, in a fixed order, the desktop side's long-lived work. An error ends the
// start before the event loop runs.

#include <memory>

#include "core_state.h"

namespace vory::desktop {

struct App;

// Main thread, once, before the shell's loop runs. Throws the first fatal error unchanged.
void app_setup(App& app);

}  // namespace vory::desktop
