#include "app/autostart.h"

#include "app/app.h"
#include "store/store.h"
#include "vory/base/log.h"

namespace vory::desktop {

bool launched_by_autostart(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg == kAutostartArgument) return true;
  return false;
}

void autostart_default_on(App& app, Core& core) {
  if (!app.platform.autostart) return;
  const std::string path = app.platform.executable.string();
  try {
    if (core::store_get_kv(core.store(), kAutostartDefaultedKey)) return;
  } catch (const std::exception&) {
    // Unknown whether the default was applied before (and perhaps turned off by the user since).
    log::warn_caught(kAutostartTarget, "[autostart] reading {}", kAutostartDefaultedKey);
    return;
  }
  // A translocated copy or a program run straight from a mounted disk image is not registered.
  if (path.find("/AppTranslocation/") != std::string::npos || path.starts_with("/Volumes/")) return;
  shell::Outcome enabled = app.platform.autostart->enable();
  if (!enabled) {
    log::warn(kAutostartTarget, "[autostart] default enable failed: {}", enabled.error());
    return;
  }
  log::info(kAutostartTarget, "[autostart] enabled by default");
  try {
    core::store_put_kv(core.store(), kAutostartDefaultedKey, "1");
  } catch (...) {
    // The next start applies the default again, which changes nothing.
    log::warn_caught(kAutostartTarget, "[autostart] storing {}", kAutostartDefaultedKey);
  }
}

}  // namespace vory::desktop
