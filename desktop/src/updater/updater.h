#pragma once
// The update check, its background loop, the download and staging of a release, its installation, and
// the bodies of the four update commands and the tray's check. Everything works on one UpdaterState;
// none of it fails toward its caller except an installation asked for by a command.

#include <memory>
#include <optional>
#include <string>

#include "updater/state.h"
#include "vory/base/runtime.h"

namespace vory::desktop::updater {

// The lines of the start-up and the status it begins with ("disabled" when the policy says so). Returns
// whether the background loop should run.
bool updater_log_start(UpdaterState& state);

// One check; `interactive` turns a failure into "error" rather than "idle". Never throws.
Task<UpdateStatus> updater_check(std::shared_ptr<UpdaterState> state, bool interactive);

// 20 s after the start and then every 300 s, a check unless a package is staged. Never returns.
Task<void> updater_background_loop(std::shared_ptr<UpdaterState> state);

// Downloads, verifies (key A, then key B), runs the signer check and stages. Gives "ready" or "error".
Task<UpdateStatus> updater_download_and_stage(std::shared_ptr<UpdaterState> state, FoundUpdate update,
                                              ReleaseChannel channel);

// Installs the staged package: true when installed (or an installation is already under way), false when
// nothing is staged or a recording runs (the status is then marked deferred). The error text otherwise.
struct InstallOutcome {
  bool installed = false;
  std::optional<std::string> error;
};
InstallOutcome updater_install_staged(UpdaterState& state, bool relaunch);

// ---- command bodies: the answer, or the error sentence ----

struct CommandAnswer {
  std::optional<UpdateStatus> status;
  std::optional<std::string> error;
};

Task<CommandAnswer> install_update(std::shared_ptr<UpdaterState> state, bool confirm);
Task<CommandAnswer> set_update_channel(std::shared_ptr<UpdaterState> state, std::string channel);
// An interactive check that installs at once, with relaunch, when it ends "ready".
Task<void> updater_tray_check(std::shared_ptr<UpdaterState> state);

}  // namespace vory::desktop::updater
