#pragma once
// The tray icon and its menu: the panel's views, the web app's meeting list, the strip, sign-out, the
// update check, the version (greyed out) and quit.

#include <string>
#include <string_view>
#include <vector>

#include "vory/shell/shell.h"

namespace vory::desktop {

struct App;

inline constexpr std::string_view kTrayId = "vory-tray";
inline constexpr std::string_view kTrayTooltip = "Vory";

// The menu in display order, separators included.
std::vector<shell::TrayItem> tray_menu_items(std::string_view version);

// Main thread; must not block it: waits go to detached tasks.
void tray_menu_on_event(App& app, const std::string& id);
// The primary click on the icon toggles the assistant panel.
void tray_icon_on_event(App& app);

// Builds the menu and the icon and hands them to the shell; the shell's failure is returned.
shell::Outcome tray_menu_build(App& app);

}  // namespace vory::desktop
