#pragma once

// The command behind every card button: `card_action` carries the press out in the runtime and opens
// what it answers.

#include <string>
#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

inline constexpr std::string_view kPanelUnavailable = "The panel isn't available right now.";

// The meeting a notes card is about: the id after "notes-ready::" or "recording-finished::".
std::optional<std::string> card_notes_meeting_id(std::string_view card_id);

// Null on success; the press's sentence, or the opener's, as the error. `open` on a notes card shows the
// panel's notes view of that meeting instead of any address.
asio::awaitable<shell::Response> card_action_task(const CommandCall& call, Core& core, std::string id,
                                                  std::string action);

void add_card_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
