#include "app/setup.h"

#include <utility>

#include "app/app.h"
#include "app/autostart.h"
#include "app/daylog_service.h"
#include "app/deep_links.h"
#include "app/panel_entry.h"
#include "app/speech_engine.h"
#include "app/startup_windows.h"
#include "app/memory.h"
#include "app/status_loop.h"
#include "app/tray.h"
#include "app/whats_new.h"
#include "ask/run.h"
#include "capture/capture_bar.h"
#include "commands/ask_commands.h"
#include "commands/web_recording.h"
#include "calc/engine.h"
#include "commands/forwarders.h"
#include "commands/shortcut_commands.h"
#include "activity/checks.h"
#include "input/input_setup.h"
#include "runtime/control_runtime.h"
#include "net/handoff.h"
#include "settings/policy.h"
#include "store/store.h"
#include "task_activity/suggest.h"
#include "updater/install.h"
#include "updater/updater_app.h"
#include "vory/base/log.h"
#include "vory/platform/presence.h"
#include "vory/platform/global_shortcuts.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kTarget = "vory_desktop_lib";

void throw_if_failed(const shell::Outcome& outcome) {
  if (!outcome) throw std::runtime_error(outcome.error());
}

}  // namespace

// The steps of a full desktop run that this build has no subsystem for are named where they would
// run; nothing stands in for them.
void app_setup(App& app) {
  shell::Shell& shell = app.shell;
  heap_thresholds_setup();

  // 1-3. The data folder, the version, and the runtime over them (the main thread waits).
  const std::filesystem::path data_dir = app.platform.data_dir();
  std::shared_ptr<Core> core = Core::open(app.async, data_dir, app.version, app.platform.core_layers());
  std::shared_ptr<core::Runtime> runtime = core->runtime_handle();

  // 4. Core is managed from here on (a Core managed before wins).
  shell.manage(core);
  shell.manage(std::make_shared<core::AskJobs>());
  core = shell.try_state<Core>();
  runtime = core->runtime_handle();

  // The recording the shutdown stops, and the local control server over the same runtime.
  app.shutdown.stop_recording = [runtime] { return runtime->recorder().stop_recording(core::StopReason::quit); };
  app.shutdown.snapshot_reading = [runtime] { runtime->end_snapshot_reading(); };
  core::start_control_server(runtime);

  // The calculator's definitions load once, off the main thread, before the first question needs them.
  asio::post(app.async.blocking_executor(), [] { calc::calc_engine_load(); });

  // 5. The status loop.
  app.async.spawn_detached(status_loop(&shell, runtime->status_watcher()));

  // 6. The runtime's front-end events.
  App* a = &app;
  app.async.spawn_detached(forward_runtime_events(runtime->events().subscribe(), &shell,
                                                  [a](Json view) { panel_set_params(*a, std::move(view)); }));
  // 7. Slide changes, when the snapshot side opened.
  if (runtime->snapshots())
    app.async.spawn_detached(forward_slides_changed(runtime->snapshots()->subscribe_slides(), &shell));

  // 8-9. Deep links and the loopback hand-over listener.
  auto host = std::make_shared<DesktopHandoffHost>(app, runtime);
  deep_links_setup(app, host);
  if (app.platform.handoff_listener)
    app.async.spawn_detached(core::handoff_listen(runtime->endpoints().web_url, app.version, host, app.clock));

  // 10. Managed policy and the configuration folder.
  const core::ManagedPolicy policy = core::policy_load(core->policy_sources());
  const std::filesystem::path config_dir = app.platform.config_dir();
  (void)config_dir;  // updater.json lives in the data folder

  // 11. The updater.
  updater_start(app, policy, data_dir);

  // 12. Start-up windows.
  throw_if_failed(start_up_windows(app, *core));

  // 13. The presence probe the silence watchdog asks before it stops a recording.
  runtime->set_presence_hook(platform::make_linux_presence());
  // 14. The local speech engine (it installs the runtime's on-device live transcription).
  // The catalogue's pins may come from a file named in the environment, which is how test runs point
  // the program at generated models on a stand-in hub; a refused file stops the start-up.
  SttStartOptions stt_options;
  stt_options.catalog = stt::ModelCatalog::from_environment();
  std::shared_ptr<stt::EngineHandle> engine = stt_engine_start(runtime, data_dir, std::move(stt_options));
  app.shutdown.engine_shutdown = [engine] { stt::engine_shutdown(*engine); };
  // 15. The input library's layers (each reaches the X display when first used; copy_text writes through
  // them), then input and dictation over them: the keyboard hook on the X display whenever one opens.
  if (app.platform.input_layers) input::input_layers_install(app.platform.input_layers());
  {
    InputSetupOptions input_options;
    if (app.platform.input_layers) input_options.keyboard = input_keyboard_x11();
    // The input tasks hold this until the runtime itself is destroyed, after the shell: owning the core
    // here would tear it down inside that destruction. Once the core is gone nothing dictates any more,
    // and no policy is what a controller without one reads.
    input_options.policy = [weak = std::weak_ptr<Core>(core)] {
      std::shared_ptr<Core> c = weak.lock();
      return c ? core::policy_load(c->policy_sources()) : core::ManagedPolicy{};
    };
    std::shared_ptr<InputState> input = input_setup(shell, runtime, engine, std::move(input_options));
    app.shutdown.clipboard_hand_over = [input] { input_exit_hand_over(*input); };
  }
  // 16. The global shortcuts; only a desktop has a keyboard to bind them on.
  std::shared_ptr<ShortcutHost> capture_shortcuts;
  if (shell.has_desktop()) {
    auto shortcuts = ShortcutHost::create(
        shell, std::shared_ptr<platform::GlobalShortcuts>(platform::make_x11_global_shortcuts()), app.async.executor());
    shortcuts->set_ask_toggle([&shell] {
      if (panels_is_panel_visible(shell))
        panel_state_reset(shell);
      else
        panels_show_view(shell, Json("ask"));
    });
    shortcuts_register(shortcuts, *core);
    capture_shortcuts = shortcuts;
  }

  // 17. The hidden capture window.
  throw_if_failed(capture_window_create(app));
  // 18. The capture bar's shortcut and its follower (only a desktop has a keyboard to bind it on).
  if (capture_shortcuts) capture_bar_start(capture_shortcuts, *core);
  app.shutdown.capture_video_shutdown = [&shell] { capture_video_shutdown(shell); };
  // Every window notes the files dropped on it, for the assistant's attachments.
  for (const std::string& label : shell.window_labels()) attach_drop_recorder(shell, label);
  // 19. The task-evidence and activity forwarders.
  app.async.spawn_detached(forward_task_evidence(core::task_evidence_channel().subscribe(), &shell));
  app.async.spawn_detached(forward_activity_changed(core::activity_changed_channel().subscribe(), &shell));
  // 20. The day log and the screen log.
  daylog_service_start(app, runtime);
  // 21. The activity checks.
  app.async.spawn_detached([](std::shared_ptr<core::Runtime> rt) -> Task<void> {
    core::activity_checks_spawn(std::move(rt));
    co_return;
  }(runtime));

  // 22. The what's-new timer.
  whats_new_timer_start(app, runtime);

  // 23. The tray (only a desktop has one).
  if (shell.has_desktop()) throw_if_failed(tray_menu_build(app));

  // 24. The autostart default.
  autostart_default_on(app, *core);

  // 25. The welcome view on a first start that is not a start at sign-in.
  if (!core::store_repair_onboarded(core->store()) && !launched_by_autostart(app.platform.args))
    welcome_timer_start(app);

  // This version started: an update that brought it is no longer rolled back.
  updater::install_tree_setup_done(app.platform.executable);
  log::info(kTarget, "set up; data folder {}", data_dir.string());
}

}  // namespace vory::desktop
