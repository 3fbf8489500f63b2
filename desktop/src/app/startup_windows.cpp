#include "app/startup_windows.h"

#include "app/app.h"

namespace vory::desktop {

shell::WindowProps capture_window_props() {
  shell::WindowProps p = panel_window_props(false);
  p.label = "capture";
  p.page = "capture.html";
  p.title = "Vory capture";
  p.size = {448, 198};
  return p;
}

shell::Outcome start_up_windows(App& app, Core& core) {
  app.shutdown.window_loops = [shell = &app.shell] { windows::strip_panels_stop_loops(*shell); };
  if (auto strip = windows::strip_setup(app.shell, &core, app.clock, app.async); !strip) return strip;
  return windows::panels_setup(app.shell, &core, app.clock);
}

// Headless too: the screen recording's stop is sent to this window's page.
shell::Outcome capture_window_create(App& app) { return app.shell.create_window(capture_window_props()); }

}  // namespace vory::desktop
