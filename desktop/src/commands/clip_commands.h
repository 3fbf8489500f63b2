#pragma once
// The clipboard history view's commands: pinning, deleting, clearing and copying clips, their pictures
// and their link titles.

#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

void add_clip_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
