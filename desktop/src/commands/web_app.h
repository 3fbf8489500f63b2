#pragma once

// Commands that tie the program to the web app and to the backend.

#include <optional>
#include <string>
#include <vector>

#include "core_state.h"
#include "dispatch/command_dispatch.h"
#include "net/api.h"

namespace vory::desktop {

// The allow-list and the failure sentences, as the backend command bodies take them.
core::BackendCommandRules backend_command_rules();

// The front end's own request to the backend, through the allow-list, with the signed-in account.
asio::awaitable<shell::Response> api_request(const CommandCall& call, Core& core, std::string method, std::string base,
                                             std::string path, std::optional<Json> body);
// Starts the connection of an integration; answers the address to open.
asio::awaitable<shell::Response> connect_app(const CommandCall& call, Core& core, std::string app,
                                             std::optional<std::string> toolkit);
// Opens a page of the web app in the default browser.
shell::Response open_web(const CommandCall& call, Core& core, std::string path);
// {"loopback": whether the hand-over listener has held its port}
Json handoff_status(const CommandCall& call);

void add_web_app_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
