#pragma once
// The windows that live for the whole run: the strip (made by the shell from the configuration,
// hidden), and the cards, panel and capture windows, which the program makes hidden.

#include <mutex>
#include <optional>
#include <string_view>

#include "core_state.h"
#include "vory/shell/shell.h"

namespace vory::desktop {

struct App;

// The strip's saved point (x, bottom) in logical pixels, from `strip.pos`; none unless both are finite
// numbers.
struct StripPos {
  double x = 0;
  double bottom = 0;
};
std::optional<StripPos> strip_pos_parse(std::string_view text);
// The window's own position for a saved point.
shell::Point strip_window_position(const StripPos& pos);

// `ui.panel_mode`: exactly "expanded" after trimming white space; anything else is compact.
bool panel_mode_expanded(const std::optional<std::string>& stored);

// Which half of its screen the strip sits in; read by the strip-and-panels code.
struct StripSide {
  bool left = true;
  bool top = false;
};

// What the start-up windows leave for the strip-and-panels code; the App holds it.
class StartupWindowState {
 public:
  void set_panel_expanded(bool expanded);
  bool panel_expanded() const;
  void set_strip_side(StripSide side);
  StripSide strip_side() const;

 private:
  mutable std::mutex mutex_;
  bool panel_expanded_ = false;  // guarded by mutex_
  StripSide strip_side_;         // guarded by mutex_
};

shell::WindowProps cards_window_props();
shell::WindowProps panel_window_props(bool expanded);
shell::WindowProps capture_window_props();

// The strip, cards and panel steps, on the main thread. Without a desktop only the strip is set up:
// there is nothing to show the others on.
shell::Outcome start_up_windows(App& app, Core& core);
// Makes the hidden capture window (desktop only).
shell::Outcome capture_window_create(App& app);

}  // namespace vory::desktop
