#pragma once
// The day log's and the screen log's start with the application: the change notices become
// `daylog:changed` and the screen-log statuses `screenlog:status`, leftovers of an interrupted run go, and
// the builder and the screen-log supervisor start with their stop channels in the shutdown's slots.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "daylog/builder.h"
#include "dispatch/command_dispatch.h"
#include "runtime/runtime.h"
#include "screenlog/state.h"
#include "vory/base/channel.h"
#include "vory/base/runtime.h"
#include "vory/shell/shell.h"

namespace vory::desktop {

struct App;

// Until the channel closes: each change becomes `daylog:changed` {"date": day or null}.
Task<void> forward_daylog_changed(BroadcastReceiver<core::DaylogChange> changes, shell::Shell* shell);

// Until the channel closes: each status becomes `screenlog:status` with the status's JSON form.
Task<void> forward_screenlog_status(BroadcastReceiver<core::ScreenLogStatus> statuses, shell::Shell* shell);

// This system supplies no capture layer: none, unless VORY_CAPTURE_LAYER (read once, here) names an
// executable file, which tests use.
std::function<std::optional<std::filesystem::path>()> screenlog_capture_locator();

// What the builder looks at on this system: the frontmost window through the input layers (none under
// Wayland, which shows an ordinary client nothing of other programs), the X screen saver's idle time and
// the session's lock state, window capture over X11, libturbojpeg and Tesseract.
core::DaylogBuilderLayers system_daylog_layers();

// Once, from the setup step. Without `app.platform.daylog_layers` the builder does not run.
void daylog_service_start(App& app, const std::shared_ptr<core::Runtime>& runtime);

}  // namespace vory::desktop
