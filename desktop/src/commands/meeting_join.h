#pragma once

// The commands that join a meeting: the link of an upcoming calendar meeting, or one a notification
// carries, opened with the system's default handler.

#include <string>
#include <string_view>
#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

inline constexpr std::string_view kCantOpenMeetingLink = "Can't open this meeting link";

shell::Response join_upcoming(const CommandCall& call, Core& core, std::string key);
shell::Response notification_join(const CommandCall& call, std::string url);

void add_meeting_join_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
