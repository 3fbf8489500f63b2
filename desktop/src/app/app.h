#pragma once
// The application handle of the desktop side: the shell, the async runtime, the clock and the
// platform's facilities, handed to the setup step, the shutdown and every routine they start. It lives
// for the whole run; tasks keep a pointer to it.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shutdown.h"
#include "app/startup_windows.h"
#include "core_state.h"
#include "daylog/builder.h"
#include "layers.h"
#include "vory/base/clock.h"
#include "vory/base/runtime.h"
#include "vory/shell/shell.h"

namespace vory::core {
class DeepLinks;
}

namespace vory::desktop {

// The system's start-at-sign-in list, as the desktop offers it.
class AutostartFacility {
 public:
  virtual ~AutostartFacility() = default;
  virtual shell::Outcome enable() = 0;
  virtual shell::Outcome disable() = 0;
  // The current state, or the reason it cannot be read.
  virtual std::optional<bool> is_enabled(std::string& error) = 0;
};

// What the running system gives the program; a facility left empty is one this platform lacks.
struct AppPlatform {
  std::vector<std::string> args;  // the process arguments, the program path first
  std::filesystem::path executable;
  // The application data and configuration folders; each may throw when it cannot be found.
  std::function<std::filesystem::path()> data_dir;
  std::function<std::filesystem::path()> config_dir;
  // The Core's layers over the given shell (the system's own, or a test's).
  std::function<CoreLayers()> core_layers;
  // The input library's clipboard, keyboard and foreground-window layers; empty: none are installed.
  std::function<input::InputLayers()> input_layers;
  // Registers the deep-link scheme with the system; the error's text, or none on success.
  std::function<std::optional<std::string>()> register_schemes;
  std::shared_ptr<AutostartFacility> autostart;
  // What the day-log builder looks at; empty: the builder does not run.
  std::function<core::DaylogBuilderLayers()> daylog_layers;
  // The loopback hand-over listener on its fixed port; its up-flag is process-wide.
  bool handoff_listener = true;
};

struct App {
  App(shell::Shell& s, AsyncRuntime& a, Clock& c, AppPlatform p, std::string v)
      : shell(s), async(a), clock(c), platform(std::move(p)), version(std::move(v)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  shell::Shell& shell;
  AsyncRuntime& async;
  Clock& clock;
  AppPlatform platform;
  ShutdownHooks shutdown;
  std::string version;  // the application version text
  // Set by the setup step.
  std::shared_ptr<core::DeepLinks> deep_links;
  StartupWindowState windows;
  // The exit handler has run.
  std::atomic<bool> exit_handled{false};
};

}  // namespace vory::desktop
