#pragma once

// The commands that start, stop, pause and resume a recording, and take up an earlier session.

#include <optional>
#include <string>
#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

// Answers the new session's id, or the start's sentence as the error.
asio::awaitable<shell::Response> start_recording(const CommandCall& call, Core& core, std::optional<std::string> title);
// Answers null once the stop has finished (also when nothing was recording).
asio::awaitable<shell::Response> stop_recording(const CommandCall& call, Core& core);
Json pause_recording(const CommandCall& call, Core& core);
Json resume_recording(const CommandCall& call, Core& core);
// Starts a recording that takes up session `id`: {"session_id", "resumed"}, or the start's sentence.
asio::awaitable<shell::Response> recording_resume(const CommandCall& call, Core& core, std::string id,
                                                  std::optional<std::string> title);

void add_recording_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
