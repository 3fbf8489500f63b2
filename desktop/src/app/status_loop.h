#pragma once
// Keeps every page's copy of the runtime status current: on each change the newest record goes as the
// event `snapshot` to every visible window and always to the strip; a hidden window is remembered and
// gets the then-current record once it is seen again (looked for each time the shell shows a window while
// any waits).

#include <string_view>

#include "runtime/runtime.h"
#include "vory/base/channel.h"
#include "vory/base/runtime.h"
#include "vory/shell/shell.h"

namespace vory::desktop {

inline constexpr std::string_view kSnapshotEvent = "snapshot";

// Emits `snapshot` with the record's JSON to the one window; a failed delivery is dropped.
void push_status_snapshot(shell::Shell& shell, std::string_view label, const core::RuntimeStatus& status);

// Runs until the status holder is gone. The record current when the watcher was made counts as seen.
Task<void> status_loop(shell::Shell* shell, WatchReceiver<core::RuntimeStatus> watcher);

}  // namespace vory::desktop
