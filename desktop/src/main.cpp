// The program's entry. `vory --headless` runs the headless shell, driven by JSON lines on standard input
// and answering on standard output (see vory/shell/line_protocol.h); on a desktop `vory` runs the GTK
// shell with the embedded front end.

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/autostart.h"
#include "app/daylog_service.h"
#include "app/deep_links.h"
#include "app/setup.h"
#include "app/shutdown.h"
#include "app/xdg_links.h"
#include "app_context.h"
#include "assets.h"
#include "core_state.h"
#include "net/http_client.h"
#include "runtime/runtime.h"
#include "snapshots/snapshots.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "dispatch/command_dispatch.h"
#include "dispatch/command_table.h"
#include "updater/install.h"
#include "updater/updater_app.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/panic.h"
#include "vory/base/runtime.h"
#include "vory/platform/identity.h"
#include "vory/platform/known_folders.h"
#include "vory/shell/headless.h"
#include "vory/shell/instance_lock.h"
#include "vory/shell/gtk_shell.h"
#include "vory/shell/line_driver.h"
#include "vory/shell/single_instance.h"
#include "vory/shell/xdg_entries.h"

namespace {

constexpr std::string_view kTarget = "vory_desktop_lib";

// Room for a burst of lines in the output pipe: an answer's text events each repeat the answer so far,
// megabytes for a long one, and with the default 64 KiB the program waits on every read of the other
// side. Output that is not a pipe, or a size over the system's limit, keeps what it has.
void widen_output_pipe() { ::fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20); }

// Tesseract's OpenMP runtime reads OMP_THREAD_LIMIT once, while it loads, before main: without a limit
// one window's OCR spreads over three cores for no faster a result. Functions of the executable's
// .preinit_array run before any shared library's initialisers, so the limit is in place in time; a
// limit the environment already sets is kept.
void limit_ocr_threads(int, char**, char**) { setenv("OMP_THREAD_LIMIT", "1", 0); }
__attribute__((section(".preinit_array"), used)) void (*const kLimitOcrThreads)(int, char**,
                                                                                char**) = limit_ocr_threads;

constexpr const char* kUsage =
    "usage: vory [--headless | --drive | --autostart | deredodadoz:<link>]\n"
    "  --headless   run without a desktop: one JSON request per line on standard input,\n"
    "               answers and events as JSON lines on standard output\n"
    "  --drive      the same lines over the desktop, with real windows and pages\n"
    "  --autostart  the start at sign-in\n";

// The log file lives in the data folder's logs/. Standard output stays off in headless mode: it
// carries the line protocol and nothing else.
void start_logging(bool to_stdout) {
  vory::log::LogSettings settings;
  settings.product_name = std::string(vory::desktop::kProductNameText);
  settings.to_stdout = to_stdout;
  try {
    auto folders = vory::platform::make_known_folders();
    settings.log_dir = vory::platform::app_data_dir(*folders) / "logs";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vory: no log file: %s\n", e.what());
  }
  try {
    vory::log::init(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vory: no log file: %s\n", e.what());
    settings.log_dir.clear();
    vory::log::init(settings);
  }
}

std::filesystem::path executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

// A version that an update brought and that did not finish its last start gives way to the one before.
void roll_back_if_needed(int argc, char** argv) {
  if (std::optional<std::filesystem::path> previous = vory::desktop::updater::install_tree_startup(executable_path())) {
    vory::log::flush();
    vory::desktop::exec_program(*previous, std::vector<std::string>(argv, argv + argc));
  }
}

// An installed update asked to be started in place of this process.
void relaunch_if_installed(int argc, char** argv) {
  if (std::optional<std::filesystem::path> target = vory::desktop::updater_relaunch_target()) {
    vory::log::info(kTarget, "starting the installed version {}", target->string());
    vory::log::flush();
    vory::desktop::exec_program(*target, std::vector<std::string>(argv, argv + argc));
  }
}

// What both shells share of the running system.
vory::desktop::AppPlatform system_platform(vory::shell::Shell& shell, int argc, char** argv) {
  vory::desktop::AppPlatform platform;
  platform.args.assign(argv, argv + argc);
  platform.executable = executable_path();
  platform.data_dir = [] { return vory::platform::app_data_dir(*vory::platform::make_known_folders()); };
  platform.config_dir = [] { return vory::platform::app_config_dir(*vory::platform::make_known_folders()); };
  platform.core_layers = [&shell] { return vory::desktop::system_layers(shell); };
  platform.input_layers = [] { return vory::input::x11_input_layers(); };
  platform.daylog_layers = [] { return vory::desktop::system_daylog_layers(); };
  return platform;
}

// One instance per data folder, whatever the mode: a start that finds the folder's lock taken ends here,
// before it opens the store, ends sessions as cut off or writes control.json, all of which belong to the
// instance that holds the folder. False: this start ends (said on standard error and in the log).
constexpr int kFolderInUseExit = 1;
bool take_data_folder(std::optional<vory::shell::InstanceLock>& lock) {
  std::filesystem::path dir;
  try {
    dir = vory::platform::app_data_dir(*vory::platform::make_known_folders());
  } catch (const std::exception&) {
    return true;  // the setup step says what is wrong with the folders
  }
  lock.emplace(dir);
  try {
    if (lock->acquire()) return true;
  } catch (const std::exception& e) {
    // Nothing holds the folder; the store's own opening says what is wrong with it.
    vory::log::warn(kTarget, "data folder lock: {}", e.what());
    lock.reset();
    return true;
  }
  lock.reset();
  vory::log::warn(kTarget, "Vory is already running with this data folder ({}); this start ends", dir.string());
  std::fprintf(stderr, "vory: Vory is already running with this data folder (%s); this start ends.\n", dir.c_str());
  return false;
}

// The exit waits on no server: every request still open when the exit handler is past the recording (an
// answer that streams on, an upload the far side holds) is stopped, and later ones fail at once.
void end_open_requests() {
  if (const std::size_t stopped = vory::core::http_abort_all_transfers(); stopped > 0)
    vory::log::info(kTarget, "stopped {} open requests at the exit", stopped);
}

// The setup step's failure ends the start, logged and told on standard error.
constexpr int kBuildFailedExit = 101;
void report_build_failure(const std::exception& e) {
  vory::log::error(kTarget, "error while building Vory: {}", e.what());
  std::fprintf(stderr, "vory: error while building Vory: %s\n", e.what());
}

// After the last task: both connections to the database close, which takes its write-ahead log into the
// file and removes it. Each gives way to an empty in-memory database, so a statement of a worker still
// running fails instead of writing.
void close_stores(vory::shell::Shell& shell) {
  std::shared_ptr<vory::desktop::Core> core = shell.try_state<vory::desktop::Core>();
  if (!core) return;
  using vory::core::sql::Database;
  vory::core::Runtime& runtime = core->runtime();
  try {
    if (const auto& snapshots = runtime.snapshots())
      snapshots->with_store([](Database& db) { db = Database::open(":memory:"); });
    auto lock = runtime.store().lock();
    lock.db() = Database::open(":memory:");
  } catch (const std::exception& e) {
    vory::log::warn(kTarget, "closing the database: {}", e.what());
  }
}

// A worker left running at the exit may still use static objects: their destructors do not run then.
void end_now_if_abandoned(int exit_code) {
  if (!vory::desktop::workers_abandoned()) return;
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

int run_headless(int argc, char** argv) {
  // A reader that goes away must not kill the program mid-shutdown; the writer notices instead.
  std::signal(SIGPIPE, SIG_IGN);
  start_logging(false);
  vory::log::info(kTarget, "Vory {} starting headless", vory::desktop::kVersionText);
  std::optional<vory::shell::InstanceLock> folder_lock;
  if (!take_data_folder(folder_lock)) {
    vory::log::shutdown();
    return kFolderInUseExit;
  }
  roll_back_if_needed(argc, argv);

  int exit_code;
  {
    widen_output_pipe();
    auto out = std::make_shared<vory::shell::LineWriter>(STDOUT_FILENO);
    vory::AsyncRuntime runtime;
    // The windows the shell creates itself, as records; the front end is not served headless.
    vory::desktop::AppContext context;
    context.config = vory::desktop::app_config();
    vory::shell::HeadlessShell shell(vory::desktop::shell_config(context));
    // Headless registers nothing with a desktop: no link scheme, no start at sign-in.
    vory::desktop::App app{shell, runtime, vory::SystemClock::instance(), system_platform(shell, argc, argv),
                           std::string(vory::desktop::kVersionText)};
    shell.manage(std::shared_ptr<vory::desktop::App>(&app, [](vory::desktop::App*) {}));
    app.shutdown.end_requests = end_open_requests;
    vory::desktop::Dispatcher dispatcher(shell, runtime.executor(), vory::desktop::command_table());
    // Headless is the test driver: it may check a command's arguments without running it.
    dispatcher.enable_args_check();
    shell.set_invoke_handler([&dispatcher](vory::shell::Invocation& inv) { return dispatcher.command_dispatch(inv); });
    shell.set_run_event_handler([&app](const vory::shell::RunEvent& e) { vory::desktop::on_run_event_exit(app, e); });
    try {
      vory::desktop::app_setup(app);
    } catch (const std::exception& e) {
      report_build_failure(e);
      runtime.shutdown();
      vory::log::shutdown();
      return kBuildFailedExit;
    }

    vory::shell::LineDriver driver(shell, STDIN_FILENO, out);
    driver.start();
    exit_code = shell.run();
    // In order: no more input, then the tasks (a task still running finishes, a queued one is dropped
    // and its reply answers an error), then the shell.
    driver.stop();
    runtime.shutdown();
    close_stores(shell);
    out->flush();  // the answers of tasks that ended during the shutdown
  }
  vory::log::info(kTarget, "exiting with code {}", exit_code);
  relaunch_if_installed(argc, argv);
  vory::log::shutdown();
  end_now_if_abandoned(exit_code);
  return exit_code;
}

// The start at sign-in as an XDG autostart entry.
class XdgAutostartFacility final : public vory::desktop::AutostartFacility {
 public:
  XdgAutostartFacility(vory::shell::DesktopIdentity id, std::filesystem::path config_home)
      : entry_(std::move(id), std::move(config_home), std::string(vory::desktop::kAutostartArgument)) {}
  vory::shell::Outcome enable() override { return entry_.enable(); }
  vory::shell::Outcome disable() override { return entry_.disable(); }
  std::optional<bool> is_enabled(std::string&) override { return entry_.is_enabled(); }

 private:
  vory::shell::XdgAutostart entry_;
};

// The desktop: the GTK shell with the embedded front end, on the main thread. Driven (`--drive`), the
// line protocol of `--headless` runs over it and the start is not handed to a running instance.
int run_desktop(int argc, char** argv, bool drive) {
  // A capture layer or reader that goes away must not kill the program; the writer notices instead.
  std::signal(SIGPIPE, SIG_IGN);
  start_logging(!drive);
  vory::shell::SecondInstance self{std::vector<std::string>(argv, argv + argc), {}};
  std::error_code cwd_error;
  self.cwd = std::filesystem::current_path(cwd_error).string();
  std::optional<vory::shell::SingleInstance> instance;
  if (!drive)
    instance.emplace(vory::shell::SingleInstance::default_socket_path(vory::platform::kApplicationIdentifier));
  if (instance) try {
      if (!instance->acquire(self)) {
        vory::log::info(kTarget, "Vory is already running; handed this start over to it");
        vory::log::shutdown();
        return 0;
      }
    } catch (const std::exception& e) {
      // The hand-over is lost, not the start: the data folder's lock still keeps a second instance off.
      vory::log::warn(kTarget, "single instance: {}", e.what());
      instance.reset();
    }
  // A headless instance holds no hand-over socket: the folder's lock is what finds it.
  std::optional<vory::shell::InstanceLock> folder_lock;
  if (!take_data_folder(folder_lock)) {
    vory::log::shutdown();
    return kFolderInUseExit;
  }
  vory::log::info(kTarget, "Vory {} starting", vory::desktop::kVersionText);
  roll_back_if_needed(argc, argv);
  const vory::desktop::AppContext context =
      vory::desktop::build_app_context_on_large_stack(vory::desktop::AssetBundle::embedded());
  if (context.assets->empty()) vory::log::warn(kTarget, "this build carries no front end; the windows stay empty");

  auto folders = vory::platform::make_known_folders();
  vory::shell::GtkShellOptions options;
  options.resources = [&context](std::string_view url, std::string_view origin) {
    vory::desktop::AssetResponse r =
        vory::desktop::serve_asset(*context.assets, url, origin, context.config.content_security_policy);
    return vory::shell::ResourceReply{r.status, std::move(r.content_type), std::move(r.body), std::move(r.headers)};
  };
  options.builtin_allowed = [&context](std::string_view window, std::string_view command) {
    return context.permissions.allows(window, command);
  };
  if (context.default_window_icon) {
    const auto& icon = *context.default_window_icon;
    options.default_icon = vory::shell::IconImage{icon.width, icon.height, icon.rgba};
  }
  options.shell_version = std::string(vory::desktop::kVersionText);
  // The program places the strip, the cards and the panel itself; every other window is kept.
  options.window_state_file = vory::platform::app_config_dir(*folders) / "window-state.json";
  options.window_state_excluded = {"strip", "cards", "panel"};
  if (const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR"); runtime_dir && *runtime_dir)
    options.runtime_folder = runtime_dir;
  else
    options.runtime_folder = vory::platform::app_data_dir(*folders) / "run";

  int exit_code;
  bool restart;
  {
    vory::AsyncRuntime runtime;
    auto shell = vory::shell::make_gtk_shell(vory::desktop::shell_config(context), std::move(options));
    vory::desktop::AppPlatform platform = system_platform(*shell, argc, argv);
    const std::filesystem::path entry_program = vory::desktop::updater::install_entry_program(platform.executable);
    platform.register_schemes = [&context, entry_program] {
      return vory::desktop::xdg_register_link_schemes(context.config, entry_program);
    };
    platform.autostart = std::make_shared<XdgAutostartFacility>(
        vory::shell::DesktopIdentity{context.config.identifier, context.config.product_name, entry_program},
        folders->config_home());
    vory::desktop::App app{*shell, runtime, vory::SystemClock::instance(), std::move(platform),
                           std::string(vory::desktop::kVersionText)};
    shell->manage(std::shared_ptr<vory::desktop::App>(&app, [](vory::desktop::App*) {}));
    app.shutdown.end_requests = end_open_requests;
    vory::desktop::Dispatcher dispatcher(*shell, runtime.executor(), vory::desktop::command_table());
    shell->set_invoke_handler([&dispatcher](vory::shell::Invocation& inv) { return dispatcher.command_dispatch(inv); });
    shell->set_run_event_handler([&app](const vory::shell::RunEvent& e) { vory::desktop::on_run_event_exit(app, e); });
    try {
      vory::desktop::app_setup(app);
    } catch (const std::exception& e) {
      report_build_failure(e);
      if (instance) instance->stop();
      runtime.shutdown();
      vory::log::shutdown();
      return kBuildFailedExit;
    }
    if (instance) {
      instance->listen([&shell, &app](vory::shell::SecondInstance second) {
        shell->post([&app, second = std::move(second)] {
          vory::log::info(kTarget, "second instance started with {} arguments", second.args.size());
          vory::desktop::on_second_instance(app, second.args);
        });
      });
    }
    std::optional<vory::shell::LineDriver> driver;
    if (drive) {
      widen_output_pipe();
      driver.emplace(*shell, STDIN_FILENO, std::make_shared<vory::shell::LineWriter>(STDOUT_FILENO));
      driver->start();
    }
    exit_code = shell->run();
    if (driver) driver->stop();
    if (instance) instance->stop();
    runtime.shutdown();
    close_stores(*shell);
    restart = shell->restart_requested();
  }
  instance.reset();  // a restarted program must find the socket free
  vory::log::info(kTarget, "exiting with code {}", exit_code);
  relaunch_if_installed(argc, argv);
  vory::log::shutdown();
  if (restart) vory::shell::restart_current_process();
  end_now_if_abandoned(exit_code);
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  vory::install_panic_hook();
  bool headless = false;
  bool drive = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--headless") {
      headless = true;
    } else if (a == "--drive") {
      drive = true;
    } else if (a == "--autostart") {
      // a start at sign-in; nothing differs yet
    } else if (vory::shell::is_program_link(a, vory::desktop::kDeepLinkScheme)) {
      // a link of the program's scheme, opened by the desktop
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "vory: unknown argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (!headless) {
    if (!vory::shell::gtk_display_available()) {
      std::fputs("vory: no display to show windows on; run `vory --headless` to use the line-driven shell\n", stderr);
      return 1;
    }
    return run_desktop(argc, argv, drive);
  }
  return run_headless(argc, argv);
}
