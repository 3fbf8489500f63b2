#include "app/startup_windows.h"

#include <cmath>

#include "app/app.h"
#include "store.h"

namespace vory::desktop {
namespace {

// The attributes the program's own floating windows share.
shell::WindowProps floating(std::string label, std::string page, std::string title, shell::Size size) {
  shell::WindowProps p;
  p.label = std::move(label);
  p.page = std::move(page);
  p.title = std::move(title);
  p.size = size;
  p.visible = false;
  p.resizable = false;
  p.decorations = false;
  p.transparent = true;
  p.always_on_top = true;
  p.skip_taskbar = true;
  p.visible_on_all_workspaces = true;
  p.focused = true;  // the shell's default
  return p;
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<StripPos> strip_pos_parse(std::string_view text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto x = doc.find("x"), bottom = doc.find("bottom");
  if (x == doc.end() || bottom == doc.end() || !x->is_number() || !bottom->is_number()) return std::nullopt;
  StripPos pos{x->get<double>(), bottom->get<double>()};
  if (!std::isfinite(pos.x) || !std::isfinite(pos.bottom)) return std::nullopt;
  return pos;
}

shell::Point strip_window_position(const StripPos& pos) { return {pos.x - 316, pos.bottom - 86}; }

bool panel_mode_expanded(const std::optional<std::string>& stored) { return stored && trim(*stored) == "expanded"; }

void StartupWindowState::set_panel_expanded(bool expanded) {
  std::lock_guard lock(mutex_);
  panel_expanded_ = expanded;
}

bool StartupWindowState::panel_expanded() const {
  std::lock_guard lock(mutex_);
  return panel_expanded_;
}

void StartupWindowState::set_strip_side(StripSide side) {
  std::lock_guard lock(mutex_);
  strip_side_ = side;
}

StripSide StartupWindowState::strip_side() const {
  std::lock_guard lock(mutex_);
  return strip_side_;
}

shell::WindowProps cards_window_props() {
  shell::WindowProps p = floating("cards", "cards.html", "Vory", {432, 160});
  p.focused = false;
  return p;
}

shell::WindowProps panel_window_props(bool expanded) {
  return floating("panel", "panel.html", "Ask Vory", expanded ? shell::Size{948, 728} : shell::Size{488, 628});
}

shell::WindowProps capture_window_props() { return floating("capture", "capture.html", "Vory capture", {448, 198}); }

shell::Outcome start_up_windows(App& app, Core& core) {
  shell::Shell& shell = app.shell;
  if (!shell.window("strip")) throw std::logic_error("strip window");

  shell::WindowChange size;
  size.size = shell::Size{660, 200};
  if (auto sized = shell.change_window("strip", size); !sized) return sized;

  // The saved point (`strip.pos`, strip_pos_parse) is used only once a screen can be checked for it:
  // a strip kept off every screen would be hidden for good, so until the strip code can clamp it to
  // the monitors the shell's place is kept.

  // Without the strip's button rectangle and the monitor list the side is that of an empty list.
  app.windows.set_strip_side(StripSide{true, false});

  shell::WindowChange show;
  show.skip_taskbar = false;  // the strip has a taskbar button although its configuration hides it
  show.visible = true;
  if (auto shown = shell.change_window("strip", show); !shown) return shown;

  if (!shell.has_desktop()) return shell::Outcome::success();

  if (auto made = shell.create_window(cards_window_props()); !made) return made;

  app.windows.set_panel_expanded(panel_mode_expanded(core::store_get_kv(core.store(), "ui.panel_mode")));
  if (auto made = shell.create_window(panel_window_props(app.windows.panel_expanded())); !made) return made;
  return shell::Outcome::success();
}

shell::Outcome capture_window_create(App& app) {
  if (!app.shell.has_desktop()) return shell::Outcome::success();
  return app.shell.create_window(capture_window_props());
}

}  // namespace vory::desktop
