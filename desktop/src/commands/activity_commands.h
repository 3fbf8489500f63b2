#pragma once

// The activity and task views' commands: the feed and its entries' answers, the open task evidence, the
// task suggestions' answers, and the report of a sent mail for the task matching.

#include <vector>

#include "dispatch/command_dispatch.h"

namespace vory::desktop {

void add_activity_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
