#pragma once
// The front end's commands of the strip, the panel, the cards window and the strip menu.

#include <vector>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

void add_window_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
