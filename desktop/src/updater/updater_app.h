#pragma once
// The updater inside the program: its settings (the build's, and a test run's overrides for a loopback
// feed), its start in the setup step, the four front-end commands, the tray's check, the exit handler's
// installation and the relaunch into the installed version.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/command_dispatch.h"
#include "settings/policy.h"
#include "updater/state.h"

namespace vory::desktop {

struct App;

// The build's settings with the overrides of the environment: VORY_UPDATE_FEED_URL replaces the feed
// base; VORY_UPDATE_CA_FILE, VORY_UPDATE_KEY_A and VORY_UPDATE_KEY_B count only when that feed is on
// the loopback interface. Each override is logged.
updater::UpdaterSettings updater_settings(const std::string& running_version);

// Setup step 11: builds UpdaterState, logs the channel lines, manages it and, unless the policy disables
// updates, starts the background loop.
void updater_start(App& app, const core::ManagedPolicy& policy, const std::filesystem::path& data_dir);

std::shared_ptr<updater::UpdaterState> managed_updater(const shell::Shell& shell);

void add_update_commands(std::vector<Command>& rows);

// The tray's "Check for updates": runs as a task, returns at once.
void updater_tray_check_start(App& app);

// What a relaunch after an installation asked the program to execute once the shell has ended.
std::optional<std::filesystem::path> updater_relaunch_target();

// Replaces this process with `program`, passing the arguments this one was started with (without a
// start at sign-in's marker). Returns only when the execution failed (logged).
void exec_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace vory::desktop
