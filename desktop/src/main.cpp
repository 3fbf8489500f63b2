// The program's entry. `vory --headless` runs the headless shell, driven by JSON lines on standard input
// and answering on standard output (see vory/shell/line_protocol.h); on a desktop `vory` runs the GTK
// shell with the embedded front end.

#include <unistd.h>

#include <csignal>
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

#include "app_context.h"
#include "assets.h"
#include "commands/forwarders.h"
#include "core_state.h"
#include "lib/command_dispatch.h"
#include "lib/command_table.h"
#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/panic.h"
#include "vory/base/runtime.h"
#include "vory/platform/identity.h"
#include "vory/platform/known_folders.h"
#include "vory/shell/headless.h"
#include "vory/shell/gtk_shell.h"
#include "vory/shell/line_driver.h"
#include "vory/shell/single_instance.h"
#include "vory/shell/xdg_entries.h"

namespace {

constexpr std::string_view kTarget = "vory_desktop_lib";

constexpr const char* kUsage =
    "usage: vory [--headless | --autostart | deredodadoz:<link>]\n"
    "  --headless   run without a desktop: one JSON request per line on standard input,\n"
    "               answers and events as JSON lines on standard output\n"
    "  --autostart  the start at sign-in\n";

// "MAJOR.MINOR.PATCH[-pre][+build]" of the package information.
std::string version_text(const vory::desktop::SemVer& version) {
    std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                       std::to_string(version.patch);
    if (!version.pre_release.empty()) text += "-" + version.pre_release;
    if (!version.build.empty()) text += "+" + version.build;
    return text;
}

// Opens the Core (the runtime over the app data folder) and hands it to the shell. A failure ends the
// start: the program cannot do anything useful without its store. Logged and told on standard error.
bool open_core(vory::shell::Shell& shell, vory::AsyncRuntime& runtime) {
    try {
        auto folders = vory::platform::make_known_folders();
        const std::filesystem::path data_dir = vory::platform::app_data_dir(*folders);
        auto core = vory::desktop::Core::open(runtime, data_dir, version_text(vory::desktop::package_info().version),
                                              vory::desktop::system_layers(shell));
        // The core's notices reach the pages from here on; a notice sent before has nobody to go to.
        runtime.spawn_detached(
            vory::desktop::forward_runtime_events(core->runtime().events().subscribe(), &shell, nullptr));
        shell.manage(std::move(core));
        return true;
    } catch (const std::exception& e) {
        vory::log::error(kTarget, "cannot start the core: {}", e.what());
        std::fprintf(stderr, "vory: %s\n", e.what());
        return false;
    }
}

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

int run_headless() {
    // A reader that goes away must not kill the program mid-shutdown; the writer notices instead.
    std::signal(SIGPIPE, SIG_IGN);
    start_logging(false);
    vory::log::info(kTarget, "Vory {} starting headless", vory::desktop::kVersionText);

    int exit_code;
    {
        auto out = std::make_shared<vory::shell::LineWriter>(STDOUT_FILENO);
        vory::AsyncRuntime runtime;
        // The windows the shell creates itself, as records; the front end is not served headless.
        vory::desktop::AppContext context;
        context.config = vory::desktop::app_config();
        vory::shell::HeadlessShell shell(vory::desktop::shell_config(context));
        if (!open_core(shell, runtime)) {
            runtime.shutdown();
            vory::log::shutdown();
            return 1;
        }
        vory::desktop::Dispatcher dispatcher(shell, runtime.executor(), vory::desktop::command_table());
        shell.set_invoke_handler([&dispatcher](vory::shell::Invocation& inv) { return dispatcher.command_dispatch(inv); });

        vory::shell::LineDriver driver(shell, STDIN_FILENO, out);
        driver.start();
        exit_code = shell.run();
        // In order: no more input, then the tasks (a task still running finishes, a queued one is dropped
        // and its reply answers an error), then the shell.
        driver.stop();
        runtime.shutdown();
    }
    vory::log::info(kTarget, "exiting with code {}", exit_code);
    vory::log::shutdown();
    return exit_code;
}

// What the running instance hears of a later start. Links are logged without what may carry a token.
void on_second_instance(const vory::shell::SecondInstance& second) {
    vory::log::info(kTarget, "second instance started with {} arguments", second.args.size());
    for (const std::string& arg : second.args)
        if (vory::shell::is_program_link(arg, vory::desktop::kDeepLinkScheme))
            vory::log::info(kTarget, "deep link arrived: {}", vory::shell::link_for_log(arg));
}

// The desktop registers the program as the handler of its scheme for this user.
void register_deep_link_scheme(const vory::desktop::AppContext& context) {
    try {
        auto folders = vory::platform::make_known_folders();
        std::error_code ec;
        const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) throw std::runtime_error("cannot find the program file: " + ec.message());
        const vory::shell::DesktopIdentity id{context.config.identifier, context.config.product_name, exe};
        for (const auto& scheme : context.config.plugins["deep-link"]["desktop"]["schemes"]) {
            auto registered = vory::shell::register_scheme_handler(id, scheme.get<std::string>(), folders->data_home(),
                                                                   folders->config_home());
            if (!registered) vory::log::warn(kTarget, "cannot register the link scheme: {}", registered.error());
        }
    } catch (const std::exception& e) {
        vory::log::warn(kTarget, "cannot register the link scheme: {}", e.what());
    }
}

// The desktop: the GTK shell with the embedded front end, on the main thread.
int run_desktop(int argc, char** argv) {
    start_logging(true);
    vory::shell::SecondInstance self{std::vector<std::string>(argv, argv + argc), {}};
    std::error_code cwd_error;
    self.cwd = std::filesystem::current_path(cwd_error).string();
    std::optional<vory::shell::SingleInstance> instance;
    instance.emplace(vory::shell::SingleInstance::default_socket_path(vory::platform::kApplicationIdentifier));
    try {
        if (!instance->acquire(self)) {
            vory::log::info(kTarget, "Vory is already running; handed this start over to it");
            vory::log::shutdown();
            return 0;
        }
    } catch (const std::exception& e) {
        // Better two instances than none.
        vory::log::warn(kTarget, "single instance: {}", e.what());
        instance.reset();
    }
    vory::log::info(kTarget, "Vory {} starting", vory::desktop::kVersionText);
    const vory::desktop::AppContext context =
        vory::desktop::build_app_context_on_large_stack(vory::desktop::AssetBundle::embedded());
    if (context.assets->empty())
        vory::log::warn(kTarget, "this build carries no front end; the windows stay empty");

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
    register_deep_link_scheme(context);

    int exit_code;
    bool restart;
    {
        vory::AsyncRuntime runtime;
        auto shell = vory::shell::make_gtk_shell(vory::desktop::shell_config(context), std::move(options));
        if (!open_core(*shell, runtime)) {
            if (instance) instance->stop();
            runtime.shutdown();
            vory::log::shutdown();
            return 1;
        }
        vory::desktop::Dispatcher dispatcher(*shell, runtime.executor(), vory::desktop::command_table());
        shell->set_invoke_handler([&dispatcher](vory::shell::Invocation& inv) { return dispatcher.command_dispatch(inv); });
        if (instance) {
            instance->listen([&shell](vory::shell::SecondInstance second) {
                shell->post([second = std::move(second)] { on_second_instance(second); });
            });
        }
        // Until the setup step places the start-up windows, the strip is shown where the window system
        // puts it, in the taskbar like the placed strip.
        shell->post([&shell] {
            vory::shell::WindowChange show;
            show.visible = true;
            show.skip_taskbar = false;
            if (auto shown = shell->change_window("strip", show); !shown)
                vory::log::error(kTarget, "cannot show the strip: {}", shown.error());
        });
        exit_code = shell->run();
        if (instance) instance->stop();
        runtime.shutdown();
        restart = shell->restart_requested();
    }
    instance.reset();  // a restarted program must find the socket free
    vory::log::info(kTarget, "exiting with code {}", exit_code);
    vory::log::shutdown();
    if (restart) vory::shell::restart_current_process();
    return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
    vory::install_panic_hook();
    bool headless = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--headless") {
            headless = true;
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
            std::fputs("vory: no display to show windows on; run `vory --headless` to use the line-driven shell\n",
                       stderr);
            return 1;
        }
        return run_desktop(argc, argv);
    }
    return run_headless();
}
