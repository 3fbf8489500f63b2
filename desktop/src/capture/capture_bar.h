#pragma once
// The capture bar (window "capture") and the selection window's side of a screenshot: the bar's
// commands, its placement, the global shortcut that toggles it, and the two slots through which the
// screenshot command and the selection page meet.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/shortcut_commands.h"
#include "core_state.h"
#include "dispatch/command_dispatch.h"
#include "vory/base/channel.h"
#include "vory/shell/shell.h"

namespace vory::desktop {

inline constexpr std::string_view kCaptureBarLogTarget = "vory_desktop_lib::capture_bar";
inline constexpr std::string_view kCaptureWindow = "capture";
inline constexpr std::string_view kCaptureSelectWindow = "capture-select";
inline constexpr std::string_view kCapturePurpose = kCaptureShortcutPurpose;
inline constexpr std::string_view kCaptureShownEvent = "capture:shown";

// The bar's window and the part of it the page draws on (the rest is an even margin).
inline constexpr double kCaptureBarWidth = 448;
inline constexpr double kCaptureBarHeight = 198;
inline constexpr double kCaptureBarContentWidth = 400;
inline constexpr double kCaptureBarMargin = 24;

// The area chosen in the selection page, in its CSS pixels, with the page's viewport at that moment.
struct Selection {
  double x = 0, y = 0, w = 0, h = 0, vw = 0, vh = 0;
  bool operator==(const Selection&) const = default;
};

// An object with the six keys, or an array of exactly six numbers in that order. Throws ArgError with
// the dispatcher's argument text for `command`'s key "selection".
Selection selection_from_json(const Json& value, std::string_view command);

// The picture shown behind the selection (a data URL); empty outside a screenshot.
void selector_frame_set(std::optional<std::string> frame);
std::optional<std::string> selector_frame_get();

// Arms the slot with a new sender, dropping an older one (which ends that wait without a selection).
OneshotReceiver<std::optional<Selection>> pending_selection_arm();
// Takes the sender out and drops it.
void pending_selection_clear();
// Takes the sender out and sends; false when nobody was waiting.
bool pending_selection_send(std::optional<Selection> selection);

// The bar's logical top-left on a monitor: centred horizontally, its visible top at 22 % of the height.
shell::Point capture_bar_position(const shell::Display& monitor);

// Main thread. Showing a visible bar does nothing (no placement, no event, no focus).
void show_capture_bar(shell::Shell& shell);
void hide_capture_bar(shell::Shell& shell);
void toggle_capture_bar(shell::Shell& shell);

// Emits the event without payload to the window "capture"; false for an invalid event name.
bool emit_to_capture_window(shell::Shell& shell, std::string_view event);

// (Re-)binds the capture shortcut and logs the outcome. Any thread; on the main thread the binding runs
// inline.
void set_capture_shortcut(ShortcutHost& host, std::string_view text);
// Follows the preferences and rebinds when `capture_shortcut` changes; ends with the runtime's settings.
Task<void> watch_capture_shortcut(std::shared_ptr<ShortcutHost> host, WatchReceiver<core::Prefs> prefs,
                                  std::string last, asio::any_io_executor blocking);
// The start-up step: binds the stored shortcut and starts the follower.
void capture_bar_start(const std::shared_ptr<ShortcutHost>& host, Core& core);

void add_capture_bar_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
