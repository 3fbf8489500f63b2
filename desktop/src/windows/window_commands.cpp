#include "windows/window_commands.h"

#include "app/panel_entry.h"
#include "commands/search_commands.h"
#include "store/store.h"
#include "vory/base/log.h"
#include "windows/strip_panels.h"

namespace vory::desktop {
namespace {

using windows::state_of;

constexpr std::string_view kLogTarget = "vory_desktop_lib::strip";

[[noreturn]] void element_error(std::string_view command, std::string_view key, std::string reason) {
  throw ArgError(invalid_args_text(key, command, reason));
}

// A number of an element, as the front end sends it (integer or real).
double element_number(std::string_view command, std::string_view key, const Json& v) {
  if (!v.is_number()) element_error(command, key, invalid_type_reason(v, "f64"));
  return v.get<double>();
}

// Reads every element, so an element of the wrong kind anywhere fails the command; keeps the usable
// ones up to the cap as it goes.
std::vector<windows::Region> read_regions(std::string_view command, const Json& value) {
  std::vector<windows::Region> out;
  if (value.is_null()) return out;
  constexpr std::string_view key = "regions";
  if (!value.is_array()) element_error(command, key, invalid_type_reason(value, "a sequence"));
  for (const Json& e : value) {
    windows::Region r;
    if (e.is_object()) {
      for (const char* field : {"x", "y", "w", "h"})
        if (!e.contains(field)) element_error(command, key, std::string("missing field `") + field + "`");
      r = {element_number(command, key, e["x"]), element_number(command, key, e["y"]),
           element_number(command, key, e["w"]), element_number(command, key, e["h"])};
    } else if (e.is_array()) {
      if (e.size() != 4)
        element_error(command, key,
                      "invalid length " + std::to_string(e.size()) + ", expected struct Region with 4 elements");
      r = {element_number(command, key, e[0]), element_number(command, key, e[1]), element_number(command, key, e[2]),
           element_number(command, key, e[3])};
    } else {
      element_error(command, key, invalid_type_reason(e, "struct Region"));
    }
    if (out.size() < windows::kMaxRegions) {
      auto kept = windows::regions_filtered({r});
      out.insert(out.end(), kept.begin(), kept.end());
    }
  }
  return out;
}

std::vector<windows::HotRegion> read_buttons(std::string_view command, const Json& value) {
  std::vector<windows::HotRegion> out;
  if (value.is_null()) return out;
  constexpr std::string_view key = "buttons";
  if (!value.is_array()) element_error(command, key, invalid_type_reason(value, "a sequence"));
  auto id_of = [&](const Json& v) {
    if (!v.is_string()) element_error(command, key, invalid_type_reason(v, "a string"));
    return v.get<std::string>();
  };
  for (const Json& e : value) {
    windows::HotRegion r;
    if (e.is_object()) {
      for (const char* field : {"id", "x", "y", "w", "h"})
        if (!e.contains(field)) element_error(command, key, std::string("missing field `") + field + "`");
      r = {id_of(e["id"]), element_number(command, key, e["x"]), element_number(command, key, e["y"]),
           element_number(command, key, e["w"]), element_number(command, key, e["h"])};
    } else if (e.is_array()) {
      if (e.size() != 5)
        element_error(command, key,
                      "invalid length " + std::to_string(e.size()) + ", expected struct HotRegion with 5 elements");
      r = {id_of(e[0]), element_number(command, key, e[1]), element_number(command, key, e[2]),
           element_number(command, key, e[3]), element_number(command, key, e[4])};
    } else {
      element_error(command, key, invalid_type_reason(e, "struct HotRegion"));
    }
    if (out.size() < windows::kMaxRegions) {
      auto kept = windows::hot_regions_filtered({std::move(r)});
      out.insert(out.end(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    }
  }
  return out;
}

Json set_strip_regions(const CommandCall& call, Json regions, Json buttons) {
  windows::RegionLists lists{read_regions(call.command, regions), read_buttons(call.command, buttons)};
  auto state = state_of(call.shell);
  state->regions.swap(std::move(lists));
  windows::strip_apply_visible_area(call.shell);
  if (auto p = state->last_pointer.get()) windows::strip_watch_hot_zone(call.shell, *p);
  Json out = Json::object();
  out["native_drag"] = false;
  out["layout"] = windows::strip_layout_value(state->side.get());
  return out;
}

void strip_set_editing(const CommandCall&, bool) {}

void cards_height(const CommandCall& call, double height) {
  const double h = windows::cards_height_clamped(height);
  if (!call.shell.window("cards")) return;
  shell::WindowChange size;
  size.size = shell::Size{windows::kCardsWidth, h};
  (void)call.shell.change_window("cards", size);
  windows::panels_place_panel(call.shell, h);
}

void cards_visible(const CommandCall& call, bool visible) {
  shell::Shell* shell = &call.shell;
  (void)shell->post([shell, visible] { windows::panels_show_cards(*shell, visible); });
}

void panel_show(const CommandCall& call, std::string view, std::optional<Json> params) {
  if (params && params->is_object()) {
    (*params)["view"] = std::move(view);
    panel_set_params(call.shell, std::move(*params));
  } else {
    panel_show_view(call.shell, std::move(view));
  }
}

void panel_hide(const CommandCall& call, std::optional<bool> from_blur) {
  if (from_blur.value_or(false) && (folder_dialog_open().load() || windows::capture_bar_is_visible(call.shell))) return;
  windows::panels_hide_on_main(call.shell);
}

Json panel_pending(const CommandCall& call) {
  auto view = state_of(call.shell)->pending_view.swap(std::nullopt);
  return view ? *view : Json(nullptr);
}

shell::Response panel_set_size(const CommandCall& call, std::string mode) {
  if (mode != "expanded" && mode != "compact") return shell::Response::err("Unknown size.");
  const bool expanded = mode == "expanded";
  auto state = state_of(call.shell);
  const bool was = state->expanded.swap(expanded);
  if (auto core = call.shell.try_state<Core>()) {
    try {
      core::store_put_kv(core->store(), windows::kPanelModeKey, mode);
    } catch (const std::exception&) {
      // The mode still holds for this run.
      log::warn_caught(kLogTarget, "storing the panel mode {}", mode);
    }
  }
  if (was != expanded && windows::panels_is_panel_visible(call.shell)) {
    shell::Shell* shell = &call.shell;
    (void)shell->post([shell] { windows::panels_relayout(*shell); });
  }
  return shell::Response::ok(Json(mode));
}

Json panel_size(const CommandCall& call) { return state_of(call.shell)->expanded.get() ? "expanded" : "compact"; }

Json panel_geometry(const CommandCall& call) { return windows::panel_layout_record(call.shell); }

void panel_drag(const CommandCall& call, std::string phase, std::optional<double> dx, std::optional<double> dy) {
  shell::Shell* shell = &call.shell;
  (void)shell->post([shell, phase = std::move(phase), dx, dy] { windows::strip_drag_step(*shell, phase, dx, dy); });
}

void open_notes(const CommandCall& call, std::optional<std::string> meeting_id) {
  panel_open_notes(call.shell, std::move(meeting_id));
}

void strip_menu(const CommandCall& call, std::optional<bool> can_start, std::optional<std::string> recording) {
  if (recording && *recording != "paused" && *recording != "recording") recording.reset();
  shell::Shell* shell = &call.shell;
  (void)shell->post([shell, can = can_start.value_or(true), recording = std::move(recording)] {
    windows::strip_menu_show(*shell, can, recording);
  });
}

void strip_menu_close(const CommandCall& call, std::optional<std::string> action) {
  static const std::array<std::string_view, 4> kActions{"start_note", "edit_layout", "pause_recording",
                                                        "resume_recording"};
  if (action && std::find(kActions.begin(), kActions.end(), *action) == kActions.end()) action.reset();
  shell::Shell* shell = &call.shell;
  (void)shell->post([shell, action = std::move(action)] { windows::strip_menu_dismiss(*shell, action); });
}

Json strip_menu_state(const CommandCall& call) {
  auto state = state_of(call.shell);
  if (!state->menu_open.load()) return nullptr;
  return windows::menu_state_value(state->menu.get());
}

}  // namespace

void add_window_commands(std::vector<Command>& rows) {
  rows.push_back(
      command("set_strip_regions", Runs::Inline, set_strip_regions, arg::json("regions"), arg::json("buttons")));
  rows.push_back(command("strip_set_editing", Runs::Inline, strip_set_editing, arg::boolean("on")));
  rows.push_back(command("cards_height", Runs::Inline, cards_height, arg::number("height")));
  rows.push_back(command("cards_visible", Runs::Inline, cards_visible, arg::boolean("visible")));
  rows.push_back(
      command("panel_show", Runs::Inline, panel_show, arg::text("view"), arg::optional(arg::json("params"))));
  rows.push_back(command("panel_hide", Runs::Inline, panel_hide, arg::optional(arg::boolean("fromBlur"))));
  rows.push_back(command("panel_pending", Runs::Inline, panel_pending));
  rows.push_back(command("panel_set_size", Runs::Inline, panel_set_size, arg::text("mode")));
  rows.push_back(command("panel_size", Runs::Inline, panel_size));
  rows.push_back(command("panel_geometry", Runs::Inline, panel_geometry));
  rows.push_back(command("panel_drag", Runs::Inline, panel_drag, arg::text("phase"), arg::optional(arg::number("dx")),
                         arg::optional(arg::number("dy"))));
  rows.push_back(command("open_notes", Runs::Inline, open_notes, arg::optional(arg::text("meetingId"))));
  rows.push_back(command("strip_menu", Runs::Inline, strip_menu, arg::optional(arg::boolean("canStart")),
                         arg::optional(arg::text("recording"))));
  rows.push_back(command("strip_menu_close", Runs::Inline, strip_menu_close, arg::optional(arg::text("action"))));
  rows.push_back(command("strip_menu_state", Runs::Inline, strip_menu_state));
}

}  // namespace vory::desktop
