#include "app/panel_entry.h"

#include <utility>

#include "app/app.h"

namespace vory::desktop {

Json panel_params_normalised(Json value) {
  if (value.is_string()) return value;
  if (value.is_object()) {
    auto it = value.find("view");
    if (it != value.end() && it->is_string()) return value;
  }
  return Json("ask");
}

void panels_show_view(shell::Shell& shell, const Json& view) {
  shell.emit_to("panel", kPanelViewEvent, view);
  shell::WindowChange show;
  show.visible = true;
  show.focused = true;
  (void)shell.change_window("panel", show);
}

bool panels_is_panel_visible(const shell::Shell& shell) {
  auto props = shell.window("panel");
  return props && props->visible;
}

void panel_state_reset(shell::Shell& shell) {
  shell::WindowChange hide;
  hide.visible = false;
  (void)shell.change_window("panel", hide);
}

void panel_set_params(App& app, Json value) {
  Json view = panel_params_normalised(std::move(value));
  shell::Shell* shell = &app.shell;
  // A post that fails (the loop has ended) shows nothing, and says nothing.
  (void)shell->post([shell, view = std::move(view)] { panels_show_view(*shell, view); });
}

void panel_show_view(App& app, std::string name) { panel_set_params(app, Json(std::move(name))); }

void panel_open_notes(App& app, std::optional<std::string> meeting_id) {
  (void)panel_show_notes(app.shell, std::move(meeting_id));
}

bool panel_show_notes(shell::Shell& shell, std::optional<std::string> meeting_id) {
  Json view("notes");
  if (meeting_id) {
    view = Json::object();
    view["view"] = "notes";
    view["id"] = std::move(*meeting_id);
  }
  shell::Shell* s = &shell;
  return s->post([s, view = std::move(view)] { panels_show_view(*s, view); });
}

void panel_toggle_ask(App& app) {
  shell::Shell* shell = &app.shell;
  (void)shell->post([shell] {
    if (panels_is_panel_visible(*shell)) {
      panel_state_reset(*shell);
    } else {
      panels_show_view(*shell, Json("ask"));
    }
  });
}

Task<void> welcome_timer(App* app) {
  co_await app->clock.async_sleep_for(kWelcomeDelay);
  panel_show_view(*app, "welcome");
}

void welcome_timer_start(App& app) { app.async.spawn_detached(welcome_timer(&app)); }

}  // namespace vory::desktop
