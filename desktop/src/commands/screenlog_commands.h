#pragma once

// The screen log's status commands: the status as it is now, and pausing the screen log for this run.

#include <vector>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

void add_screenlog_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
