#pragma once
// The windows that live for the whole run: the strip (made by the shell from the configuration,
// hidden), the cards and panel windows beside it, and the hidden capture window.

#include "core_state.h"
#include "vory/shell/shell.h"
#include "windows/strip_panels.h"

namespace vory::desktop {

struct App;

using windows::cards_window_props;
using windows::panel_mode_expanded;
using windows::panel_window_props;
using windows::strip_pos_parse;

shell::WindowProps capture_window_props();

// The strip's start-up, then the cards and panel windows (records on a shell without a desktop), on
// the main thread.
shell::Outcome start_up_windows(App& app, Core& core);
// Makes the hidden capture window (desktop only).
shell::Outcome capture_window_create(App& app);

}  // namespace vory::desktop
