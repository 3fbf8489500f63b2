#pragma once

// The screen log's commands: the status as it is now, pausing the screen log for this run, and the views
// of the screen day (a day, a month, a trail, a narrative and the items seen lately).

#include <vector>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

void add_screenlog_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
