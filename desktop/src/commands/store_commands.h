#pragma once

// Commands over the local store, the settings view and the permission state.

#include <string>
#include <vector>

#include "core_state.h"
#include "store/history.h"
#include "dispatch/command_dispatch.h"

namespace vory::desktop {

inline constexpr std::int64_t kClipListLimit = 200;

Json kv_get(const CommandCall& call, Core& core, std::string key);
// Answers null, or the store's refusal sentence; a stored value is announced as kv:changed {"key"} to
// every window.
shell::Response kv_set(const CommandCall& call, Core& core, std::string key, std::string value);
Json prefs_get(const CommandCall& call, Core& core);
// Stores the whole record and answers the settings view; an unreadable record is an argument error.
shell::Response prefs_set(const CommandCall& call, Core& core, Json prefs);
shell::Response sign_in(const CommandCall& call, Core& core);
asio::awaitable<shell::Response> sign_out(const CommandCall& call, Core& core);
// The runtime's status.
Json snapshot(const CommandCall& call, Core& core);
Json permissions_status(const CommandCall& call, Core& core);
Json request_microphone(const CommandCall& call);
Json request_accessibility(const CommandCall& call);
shell::Response open_privacy_settings(const CommandCall& call, std::string pane);
Json clips(const CommandCall& call, Core& core);

// One clip as the front end lists it.
Json clip_row_json(const core::ClipRow& row);

void add_store_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
