// The panel and cards windows beside the strip, their showing and hiding, the hover tracking of the
// cards window, and the strip menu.

#include "commands/ask_commands.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "windows/strip_panels.h"
#include <vory/base/ascii.h>

namespace vory::desktop::windows {
namespace {

constexpr std::string_view kStrip = "strip";
constexpr std::string_view kPanel = "panel";
constexpr std::string_view kCards = "cards";
constexpr std::string_view kMenu = "strip-menu";
constexpr std::string_view kTarget = "vory_desktop_lib::strip";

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

Rect rect_of(shell::PhysicalPosition p, shell::PhysicalSize s) {
  return {static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(s.width),
          static_cast<double>(s.height)};
}

bool holds(const shell::Display& d, double x, double y) {
  return x >= d.position.x && y >= d.position.y && x < static_cast<double>(d.position.x) + d.size.width &&
         y < static_cast<double>(d.position.y) + d.size.height;
}

std::optional<shell::Display> display_at(const shell::Shell& shell, shell::PhysicalPoint p) {
  for (const shell::Display& d : shell.displays())
    if (holds(d, p.x, p.y)) return d;
  return std::nullopt;
}

void show_and_focus(shell::Shell& shell, std::string_view label) {
  shell::WindowChange show;
  show.visible = true;
  show.focused = true;
  show.raise = true;
  (void)shell.change_window(label, show);
}

// The window less its transparent margin, as drawn by its page.
void set_visible_inset(shell::Shell& shell, std::string_view label, double inset, double radius) {
  shell::WindowChange change;
  change.visible_area = shell::VisibleArea{{}, inset, radius};
  (void)shell.change_window(label, change);
}

// The strip's capsule stays in sight over the panel's margin (and over the panel itself where a small
// work area leaves it no room beside the strip).
void raise_strip(shell::Shell& shell) {
  shell::WindowChange raise;
  raise.raise = true;
  (void)shell.change_window(kStrip, raise);
}

void set_visible(shell::Shell& shell, std::string_view label, bool visible) {
  shell::WindowChange change;
  change.visible = visible;
  (void)shell.change_window(label, change);
}

std::pair<double, double> card_size(bool expanded) {
  return expanded ? std::pair{900.0, 680.0} : std::pair{440.0, 580.0};
}

struct HoverPoll {
  bool exists = false;
  bool visible = false;
  std::optional<shell::PhysicalPoint> pointer;
  std::optional<shell::PhysicalPosition> position;
  std::optional<shell::PhysicalSize> size;
  std::optional<double> scale;
};

void hover_loop(std::stop_token stop, shell::Shell* shell, Clock* clock) {
  MainQuery query(*shell, *clock, stop);
  bool last = false;
  WatchPace pace(*shell);
  // Stop first, then the clock: see the strip's hot-zone loop.
  while (pace.next(*clock, kHoverPeriod, stop)) panels_hover_poll(*shell, query, last);
}

}  // namespace

shell::WindowProps cards_window_props() {
  shell::WindowProps p = floating("cards", "cards.html", "Vory", {kCardsWidth, 160});
  p.focused = false;
  p.ex_style |= kCardsStyleAdd;
  return p;
}

shell::WindowProps panel_window_props(bool expanded) {
  return floating("panel", "panel.html", "Ask Vory", expanded ? shell::Size{948, 728} : shell::Size{488, 628});
}

bool panel_mode_expanded(const std::optional<std::string>& stored) {
  if (!stored) return false;
  std::string_view v = ascii_trim(*stored);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return v == "expanded";
}

bool panels_is_panel_visible(const shell::Shell& shell) { return shell.is_visible(kPanel).value_or(false); }

bool panels_is_expanded(shell::Shell& shell) { return state_of(shell)->expanded.get(); }

shell::Outcome panels_setup(shell::Shell& shell, Core* core, Clock& clock) {
  auto state = state_of(shell);
  if (!shell.window(kCards)) {
    if (auto made = shell.create_window(cards_window_props()); !made) return made;
    set_visible_inset(shell, kCards, kCardsInset, kCardsRadius);
  }
  panels_place_panel(shell, 160);

  std::optional<std::string> mode;
  if (core) {
    try {
      mode = core::store_get_kv(core->store(), kPanelModeKey);
    } catch (const std::exception&) {
      log::warn_caught(kTarget, "reading the panel mode");
    }
  }
  state->expanded.swap(panel_mode_expanded(mode));
  if (!shell.window(kPanel)) {
    if (auto made = shell.create_window(panel_window_props(state->expanded.get())); !made) return made;
    set_visible_inset(shell, kPanel, kPanelGutter, kPanelRadius);
  }

  // Made ahead and hidden: made on its first opening, it was shown before its page had drawn.
  if (auto made = strip_menu_create(shell); !made) log::warn(kTarget, "[strip] menu window: {}", made.error());

  shell.listen_window(kStrip, [&shell](shell::WindowEvent& e) {
    if (e.kind == shell::WindowEvent::Kind::Moved) panels_follow_strip(shell);
  });

  if (state->loops_allowed.load() && !state->hover_started.exchange(true)) {
    loops_of(shell)->start("vory-cards-hover",
                           [s = &shell, c = &clock](std::stop_token stop) { hover_loop(std::move(stop), s, c); });
  }
  return shell::Outcome::success();
}

std::optional<StripButtonArea> panels_strip_button_area(const shell::Shell& shell) {
  if (!shell.is_visible(kStrip).value_or(false)) return std::nullopt;
  const std::vector<shell::Display> displays = shell.displays();
  auto sw = shell.scale_factor(kStrip);
  auto pos = shell.outer_position(kStrip);
  if (!sw || !pos) return std::nullopt;
  const double s = sane_scale(*sw);
  const Rect button{pos->x + s * kButtonOffsetX, pos->y + s * kButtonOffsetY, kButtonSize * s, kButtonSize * s};
  const double cx = button.x + 14 * s, cy = button.y + 14 * s;
  std::optional<shell::Display> chosen;
  for (const shell::Display& d : displays)
    if (holds(d, cx, cy)) {
      chosen = d;
      break;
    }
  if (!chosen) chosen = shell.window_display(kStrip);
  if (!chosen) chosen = shell.primary_display();
  if (!chosen) return std::nullopt;
  return StripButtonArea{button, rect_of(chosen->work_position, chosen->work_size), chosen->scale};
}

shell::Json panel_layout_record(shell::Shell& shell) {
  auto state = state_of(shell);
  const auto card = state->last_card.with(
      [&](const std::optional<std::pair<double, double>>& c) { return c ? *c : card_size(state->expanded.get()); });
  shell::Json out = shell::Json::object();
  out["mode"] = state->expanded.get() ? "expanded" : "compact";
  out["card"] = shell::Json::array({card.first, card.second});
  out["gutter"] = kPanelGutter;
  out["side"] = placement_value(state->panel_placement.get());
  return out;
}

void panels_layout(shell::Shell& shell, bool keep_placement) {
  auto state = state_of(shell);
  const auto [cw, ch] = card_size(state->expanded.get());
  const Placement previous = keep_placement ? state->panel_placement.get() : Placement::None;
  const bool align_right = !state->side.get().side_right;
  Rect card;
  Placement placement;
  double s;
  if (auto area = panels_strip_button_area(shell)) {
    const PanelGeometry g =
        panel_clear_of_button(panel_geometry(area->button, area->work, cw, ch, previous, align_right, area->scale),
                              area->button, area->work, area->scale);
    card = {g.x, g.y, g.w, g.h};
    placement = g.placement;
    s = sane_scale(area->scale);
  } else {
    std::optional<shell::Display> d;
    if (auto pointer = shell.pointer_position()) d = display_at(shell, *pointer);
    if (!d) d = shell.primary_display();
    if (!d) return;
    s = sane_scale(d->scale);
    card = panel_centre(rect_of(d->work_position, d->work_size), cw, ch, d->scale);
    placement = Placement::Centre;
  }
  const Placement old_placement = state->panel_placement.swap(placement);
  const std::pair<double, double> now{card.w / s, card.h / s};
  const auto old_card = state->last_card.swap(now);
  const bool changed = !old_card || *old_card != now || old_placement != placement;
  const WindowBox box = panel_window_box(card, s);
  const auto old_box = state->last_geometry.swap(box);
  if (!(old_box == box && panels_is_panel_visible(shell))) {
    shell::WindowChange place;
    place.physical_position =
        shell::PhysicalPosition{saturate_i32(static_cast<double>(box.x)), saturate_i32(static_cast<double>(box.y))};
    place.physical_size =
        shell::PhysicalSize{window_extent(static_cast<double>(box.w)), window_extent(static_cast<double>(box.h))};
    (void)shell.change_window(kPanel, place);
  }
  if (changed || !keep_placement) shell.emit_to(kPanel, "panel:layout", panel_layout_record(shell));
}

void panels_relayout(shell::Shell& shell) {
  if (shell.window(kPanel)) panels_layout(shell, true);
}

void panels_place_panel(shell::Shell& shell, double height) {
  auto state = state_of(shell);
  std::optional<StripButtonArea> area;
  if (!panels_is_panel_visible(shell)) area = panels_strip_button_area(shell);
  if (area) {
    const PanelGeometry g =
        panel_geometry(area->button, area->work, kCardsWidth - 2 * kCardsInset, std::max(height - 2 * kCardsInset, 1.0),
                       state->cards_placement.get(), !state->side.get().side_right, area->scale);
    state->cards_placement.swap(g.placement);
    const shell::PhysicalPoint at = cards_beside(g, area->scale);
    shell::WindowChange move;
    move.physical_position = shell::PhysicalPosition{static_cast<std::int32_t>(at.x), static_cast<std::int32_t>(at.y)};
    (void)shell.change_window(kCards, move);
    return;
  }
  state->cards_placement.swap(Placement::None);
  auto primary = shell.primary_display();
  if (!primary) return;
  const LPoint at = cards_corner(rect_of(primary->work_position, primary->work_size), primary->scale, height);
  shell::WindowChange move;
  move.position = shell::Point{at.x, at.y};
  (void)shell.change_window(kCards, move);
}

namespace {
void place_cards_at_their_height(shell::Shell& shell) {
  auto inner = shell.inner_size(kCards);
  if (!inner) return;
  const double s = sane_scale(shell.scale_factor(kCards).value_or(1.0));
  panels_place_panel(shell, inner->height / s);
}
}  // namespace

void panels_place_cards(shell::Shell& shell) {
  if (!shell.is_visible(kCards).value_or(false)) return;
  place_cards_at_their_height(shell);
}

void panels_show_cards(shell::Shell& shell, bool visible) {
  // Hidden, the window stayed where it stood when the panel opened; while the panel is open it comes up
  // in the corner. Beside the strip its place is already right.
  if (visible && shell.window(kCards) && panels_is_panel_visible(shell)) place_cards_at_their_height(shell);
  set_visible(shell, kCards, visible);
}

void panels_follow_strip(shell::Shell& shell) {
  if (panels_is_panel_visible(shell)) {
    auto state = state_of(shell);
    if (state->relayout_pending.exchange(true)) return;  // one re-layout is already on its way
    (void)shell.post([&shell, state] {
      state->relayout_pending.store(false);
      panels_relayout(shell);
    });
    return;
  }
  (void)shell.post([&shell] { panels_place_cards(shell); });
}

void panels_hover_poll(shell::Shell& shell, MainQuery& query, bool& last) {
  auto answer = query.run<HoverPoll>([&shell] {
    HoverPoll a;
    a.exists = shell.window(kCards).has_value();
    if (!a.exists) return a;
    a.visible = shell.is_visible(kCards).value_or(false);
    if (!a.visible) return a;
    a.pointer = shell.pointer_position();
    a.position = shell.outer_position(kCards);
    a.size = shell.outer_size(kCards);
    a.scale = shell.scale_factor(kCards);
    return a;
  });
  if (!answer) {
    state_of(shell)->skipped_polls.fetch_add(1);
    return;
  }
  if (!answer->exists) return;
  bool inside = false;
  if (answer->visible && answer->pointer && answer->position && answer->size && answer->scale) {
    const double i = kCardsInset * sane_scale(*answer->scale);
    const double left = answer->position->x, top = answer->position->y;
    const double width = answer->size->width, height = answer->size->height;
    const shell::PhysicalPoint p = *answer->pointer;
    inside = p.x >= left + i && p.x < left + width - i && p.y >= top + i && p.y < top + height - i;
  }
  if (inside == last) return;
  last = inside;
  shell.emit_to(kCards, "hover", inside);
}

void panels_show_view(shell::Shell& shell, const shell::Json& view) {
  if (!shell.window(kPanel)) return;
  if (!panels_is_panel_visible(shell)) {
    panels_layout(shell, false);
    // Runs after this task, with the panel shown: the cards window goes to the corner.
    (void)shell.post([&shell] { panels_place_cards(shell); });
  }
  state_of(shell)->pending_view.swap(view);
  shell.emit_to(kPanel, "panel:view", view);
  show_and_focus(shell, kPanel);
  raise_strip(shell);
}

void panel_state_reset(shell::Shell& shell) {
  auto state = state_of(shell);
  state->panel_placement.swap(Placement::None);
  state->last_geometry.swap(std::nullopt);
  (void)shell.post([&shell] { panels_place_cards(shell); });
  if (shell.window(kPanel)) set_visible(shell, kPanel, false);
}

void panels_restore(shell::Shell& shell) {
  if (!shell.window(kPanel) || panels_is_panel_visible(shell)) return;
  panels_layout(shell, false);
  show_and_focus(shell, kPanel);
  raise_strip(shell);
}

void panels_hide_on_main(shell::Shell& shell) {
  (void)shell.post([&shell] { panel_state_reset(shell); });
}

shell::Json menu_state_value(const MenuState& state) {
  shell::Json out = shell::Json::object();
  out["canStart"] = state.can_start;
  out["recording"] = state.recording ? shell::Json(*state.recording) : shell::Json(nullptr);
  return out;
}

shell::Outcome strip_menu_create(shell::Shell& shell) {
  if (shell.window(kMenu)) return shell::Outcome::success();
  shell::WindowProps props = floating("strip-menu", "menu.html", "Vory menu", {kMenuWidth, kMenuHeight});
  // A tool window as the cards window is: a window manager keeps those above the program's ordinary
  // windows, and the menu must open above the card too.
  props.ex_style |= shell::ex_style::kToolWindow;
  if (auto made = shell.create_window(props); !made) return made;
  attach_drop_recorder(shell, kMenu);
  set_visible_inset(shell, kMenu, kMenuInset, kMenuRadius);
  return shell::Outcome::success();
}

void strip_menu_show(shell::Shell& shell, bool can_start, std::optional<std::string> recording) {
  if (auto made = strip_menu_create(shell); !made) {
    log::warn(kTarget, "[strip] menu window: {}", made.error());
    return;
  }
  std::optional<shell::PhysicalPoint> pointer = shell.pointer_position();
  std::optional<shell::Display> display;
  if (pointer) display = display_at(shell, *pointer);
  if (!display) {
    display = shell.primary_display();
    pointer = shell::PhysicalPoint{0, 0};
  }
  if (display) {
    const LPoint at = menu_position(*pointer, rect_of(display->work_position, display->work_size), display->scale);
    shell::WindowChange move;
    move.position = shell::Point{at.x, at.y};
    (void)shell.change_window(kMenu, move);
  }
  auto state = state_of(shell);
  const MenuState now{can_start, std::move(recording)};
  state->menu.swap(now);
  state->menu_open.store(true);
  shell.emit_to(kMenu, "strip-menu:open", menu_state_value(now));
  show_and_focus(shell, kMenu);
}

void strip_menu_dismiss(shell::Shell& shell, std::optional<std::string> action) {
  const bool was_open = state_of(shell)->menu_open.exchange(false);
  if (was_open && shell.window(kMenu)) set_visible(shell, kMenu, false);
  if (action) shell.emit_to(kStrip, "strip:menu", *action);
}

}  // namespace vory::desktop::windows
