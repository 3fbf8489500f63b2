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

namespace vory::desktop {

struct App;

inline constexpr std::chrono::milliseconds kWelcomeDelay{1200};
inline constexpr std::string_view kPanelViewEvent = "panel:view";

// A text is kept; an object whose `view` is a text is kept whole; anything else becomes "ask".
Json panel_params_normalised(Json value);

// Main thread: hands the view to the panel's page (`panel:view`) and shows the panel. Placing it
// beside the strip belongs to the strip-and-panels code; without it the panel keeps its own place.
void panels_show_view(shell::Shell& shell, const Json& view);
// Main thread: whether the panel window exists and is shown.
bool panels_is_panel_visible(const shell::Shell& shell);
// Main thread: hides the panel; a failure to hide is ignored.
void panel_state_reset(shell::Shell& shell);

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
