#pragma once
// The shell's entry points into the side panel (the window labelled `panel`): show it on a view, show
// it with a view and parameters, open the meeting notes, toggle the assistant view, and show the
// welcome view shortly after a first start. Each may be called from any thread: the window work is
// posted to the main thread and not waited for.

#include <chrono>
#include <optional>
#include <string>

#include "dispatch/command_args.h"
#include "vory/base/runtime.h"
#include "vory/shell/shell.h"
#include "windows/strip_panels.h"

namespace vory::desktop {

struct App;

inline constexpr std::chrono::milliseconds kWelcomeDelay{1200};
inline constexpr std::string_view kPanelViewEvent = "panel:view";

// A text is kept; an object whose `view` is a text is kept whole, its keys sorted; anything else
// becomes "ask".
Json panel_params_normalised(Json value);

// The panel's own routines (laid out beside the strip, shown, hidden), main thread.
using windows::panel_state_reset;
using windows::panels_is_panel_visible;
using windows::panels_show_view;

// Any thread: post the showing and do not wait for it.
void panel_set_params(shell::Shell& shell, Json value);
void panel_show_view(shell::Shell& shell, std::string name);
void panel_open_notes(shell::Shell& shell, std::optional<std::string> meeting_id);

void panel_show_view(App& app, std::string name);
void panel_set_params(App& app, Json value);
void panel_open_notes(App& app, std::optional<std::string> meeting_id);
// Any thread: the panel on the notes view of the meeting (the notes list without one); false when the
// main thread no longer takes work.
bool panel_show_notes(shell::Shell& shell, std::optional<std::string> meeting_id);
void panel_toggle_ask(App& app);

// Waits 1.2 s on the app's clock, then shows the welcome view.
Task<void> welcome_timer(App* app);
void welcome_timer_start(App& app);

}  // namespace vory::desktop
