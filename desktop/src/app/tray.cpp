#include "app/tray.h"

#include "app/app.h"
#include "app/panel_entry.h"
#include "app/shutdown.h"
#include "runtime/runtime.h"
#include "updater/updater_app.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

shell::TrayItem item(std::string id, std::string label, bool enabled = true) {
  return shell::TrayItem{std::move(id), std::move(label), enabled, false};
}

shell::TrayItem separator() { return shell::TrayItem{"", "", true, true}; }

void toggle_strip(shell::Shell& shell) {
  auto strip = shell.window("strip");
  if (!strip) return;
  shell::WindowChange change;
  change.visible = !strip->visible;
  change.focused = false;
  (void)shell.change_window("strip", change);
}

}  // namespace

std::vector<shell::TrayItem> tray_menu_items(std::string_view version) {
  return {
      item("ask", "Ask Vory"),
      item("notes", "Meeting notes"),
      item("history", "Search and clipboard"),
      item("settings", "Settings"),
      item("meetings", "Open meetings"),
      item("strip", "Show or hide the strip"),
      separator(),
      item("sign_out", "Sign out"),
      item("check_updates", "Check for updates"),
      item("version", "Vory " + std::string(version), false),
      separator(),
      item("quit", "Quit Vory"),
  };
}

void tray_menu_on_event(App& app, const std::string& id) {
  std::shared_ptr<Core> core = app.shell.try_state<Core>();
  if (!core) return;
  if (id == "ask") {
    panel_show_view(app, "ask");
  } else if (id == "notes") {
    panel_open_notes(app, std::nullopt);
  } else if (id == "history") {
    panel_show_view(app, "search");
  } else if (id == "settings") {
    panel_show_view(app, "settings");
  } else if (id == "meetings") {
    // Joined as they stand: an address ending in "/" gives a double slash.
    (void)app.shell.open_url(core->runtime().endpoints().web_url + "/meetings");
  } else if (id == "strip") {
    toggle_strip(app.shell);
  } else if (id == "sign_out") {
    app.async.spawn_detached([](std::shared_ptr<core::Runtime> runtime) -> Task<void> {
      auto out = core::runtime_sign_out(std::move(runtime));
      co_await std::move(out);
    }(core->runtime_handle()));
  } else if (id == "check_updates") {
    updater_tray_check_start(app);
  } else if (id == "quit") {
    quit_request(app);
  }
  // "version" and unknown ids: nothing.
}

void tray_icon_on_event(App& app) { panel_toggle_ask(app); }

shell::Outcome tray_menu_build(App& app) {
  shell::TrayMenu menu;
  menu.id = std::string(kTrayId);
  menu.tooltip = std::string(kTrayTooltip);
  menu.items = tray_menu_items(app.version);
  menu.with_icon = true;
  App* a = &app;
  menu.on_item = [a](const std::string& id) { tray_menu_on_event(*a, id); };
  menu.on_activate = [a] { tray_icon_on_event(*a); };
  return app.shell.set_tray(std::move(menu));
}

}  // namespace vory::desktop
