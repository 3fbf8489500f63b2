#pragma once

// The assistant's commands: questions and approvals (which answer through `ask:event` to the panel),
// cancelling, the ready notice, the screen context and the most used apps, mail with attachments, and
// the attachment intake, upload and forgetting; and the drop recorder every window registers.

#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

void add_ask_commands(std::vector<Command>& rows);

// Notes the paths of every file drop on the window for `attach_dropped`.
void attach_drop_recorder(shell::Shell& shell, std::string_view window);

}  // namespace vory::desktop
