#include "app/panel_entry.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace vory::desktop {

Json panel_params_normalised(Json value) {
  if (value.is_string()) return value;
  if (value.is_object()) {
    auto it = value.find("view");
    // Sorted keys, nested ones too: the map form orders them.
    if (it != value.end() && it->is_string()) return Json::parse(nlohmann::json::parse(value.dump()).dump());
  }
  return Json("ask");
}

void panel_set_params(shell::Shell& shell, Json value) {
  Json view = panel_params_normalised(std::move(value));
  // A post that fails (the loop has ended) shows nothing, and says nothing.
  (void)shell.post([&shell, view = std::move(view)] { panels_show_view(shell, view); });
}

void panel_show_view(shell::Shell& shell, std::string name) { panel_set_params(shell, Json(std::move(name))); }

bool panel_show_notes(shell::Shell& shell, std::optional<std::string> meeting_id) {
  Json view("notes");
  if (meeting_id) {
    view = Json::object();
    view["id"] = std::move(*meeting_id);
    view["view"] = "notes";
  }
  Json normalised = panel_params_normalised(std::move(view));
  return shell.post([&shell, view = std::move(normalised)] { panels_show_view(shell, view); });
}

void panel_open_notes(shell::Shell& shell, std::optional<std::string> meeting_id) {
  (void)panel_show_notes(shell, std::move(meeting_id));
}

void panel_set_params(App& app, Json value) { panel_set_params(app.shell, std::move(value)); }

void panel_show_view(App& app, std::string name) { panel_show_view(app.shell, std::move(name)); }

void panel_open_notes(App& app, std::optional<std::string> meeting_id) {
  panel_open_notes(app.shell, std::move(meeting_id));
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
