#include "app/daylog_service.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "app/app.h"
#include "daylog/views.h"
#include "screenlog/screenlog.h"
#include "screenlog/supervisor.h"
#include "text/text.h"
#include "frontmost.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "vory/platform/capture.h"
#include "vory/platform/idle.h"
#include "vory/platform/ocr.h"
#include "vory/platform/presence.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kDaylogThread = "daylog";
constexpr std::string_view kScreenlogThread = "screenlog";
constexpr std::size_t kScreenlogDaysKept = 30;

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && std::string_view(type) == "wayland";
}

void start_daylog_builder(App& app, const std::shared_ptr<core::Runtime>& runtime,
                          Receiver<core::WorkerReply> stop_rx) {
  if (!app.platform.daylog_layers) {
    log::info(core::kDaylogTarget, "daylog: no window source on this platform; the builder does not run");
    return;
  }
  const std::filesystem::path data_dir = runtime->data_dir();
  core::DaylogBuilderLayers layers = app.platform.daylog_layers();
  layers.settings = [runtime] { return core::daylog_screen_settings(runtime->prefs()); };
  // While the capture layer watches the screen, the builder takes no window capture of its own.
  layers.capture_layer_running = [] { return core::capture_layer_live().load(); };
  const std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
  Clock* clock = runtime->services().clock;
  try {
    app.shutdown.daylog->hold(spawn_named(std::string(kDaylogThread), [=, rx = std::move(stop_rx)]() mutable {
      core::DaylogBuilder builder(data_dir, layers, own_pid);
      core::daylog_builder_run(builder, rx, *clock);
    }));
  } catch (const std::exception& e) {
    log::warn(core::kDaylogTarget, "daylog: watcher did not start: {}", e.what());
  }
}

void screenlog_service_start(App& app, const std::shared_ptr<core::Runtime>& runtime) {
  // 5. The status forwarder.
  app.async.spawn_detached(forward_screenlog_status(core::screenlog_status_channel().subscribe(), &app.shell));
  // 6. The supervisor's stop channel goes into the shutdown's slot.
  auto [stop_tx, stop_rx] = unbounded_channel<core::WorkerReply>();
  app.shutdown.screenlog->fill(std::move(stop_tx));
  // 7. The shared state.
  std::shared_ptr<core::ScreenLogShared> shared = core::screenlog_shared_init();
  const std::filesystem::path data_dir = runtime->data_dir();
  Clock* clock = runtime->services().clock;
  // 8. The 30 newest day files stay.
  const std::vector<std::string> days = core::list_jsonl_files(data_dir / core::kScreenlogFolder);
  for (std::size_t i = kScreenlogDaysKept; i < days.size(); ++i) {
    std::error_code ec;
    std::filesystem::remove(data_dir / core::kScreenlogFolder / (days[i] + ".jsonl"), ec);
  }
  // 9. Condensing goes on after the newest block of today and yesterday.
  const std::int64_t now = clock->now_ms();
  std::int64_t until = 0;
  for (const std::string& day : {core::daylog_local_day(now), core::daylog_local_day(now - 86'400'000)}) {
    for (const core::Block& b : core::screenlog_read_narrative(data_dir, day)) until = std::max(until, b.to_ms);
  }
  {
    MutexLock lock(shared->condensed_mutex);
    shared->condensed_until_ms = until;
  }
  // 10. The supervisor.
  core::SupervisorConfig config{.stop = std::move(stop_rx)};
  config.data_folder = data_dir;
  config.settings = [runtime] { return core::daylog_screen_settings(runtime->prefs()); };
  config.permission_probe = [] { return std::vector<std::string>{}; };
  config.locator = screenlog_capture_locator();
  config.shared = std::move(shared);
  config.clock = clock;
  try {
    app.shutdown.screenlog->hold(spawn_named(std::string(kScreenlogThread), [c = std::move(config)]() mutable {
      core::screenlog_supervisor(std::move(c));
    }));
  } catch (const std::exception&) {
    // The screen log then does not run; nothing is logged for it.
  }
}

}  // namespace

Task<void> forward_daylog_changed(BroadcastReceiver<core::DaylogChange> changes, shell::Shell* shell) {
  for (;;) {
    BroadcastResult<core::DaylogChange> next = co_await changes.recv();
    if (next.closed()) co_return;
    if (!next.has_value()) continue;  // fell behind: the lost notices are gone
    Json payload = Json::object();
    payload["date"] = *next.value ? Json(**next.value) : Json(nullptr);
    shell->emit("daylog:changed", payload);
  }
}

core::DaylogBuilderLayers system_daylog_layers() {
  core::DaylogBuilderLayers l;
  const bool wayland = wayland_session();
  l.frontmost = [wayland]() -> std::optional<core::FrontmostWindow> {
    if (wayland) return std::nullopt;
    std::optional<input::FrontmostApp> app = input::frontmost_app(true);
    if (!app) return std::nullopt;
    return core::FrontmostWindow{app->app_id, app->name, app->title, app->pid};
  };
  std::shared_ptr<platform::IdleMonitor> idle = platform::make_idle_monitor();
  l.presence = [idle] {
    core::DaylogBuilderLayers::Presence p;
    if (auto t = idle->idle_time()) p.idle_ms = t->count();
    p.locked = platform::session_lock_state().value_or(false);
    return p;
  };
  l.capture = wayland ? nullptr : platform::make_x11_window_capture();
  l.jpeg = [](const platform::Frame& f, int width, int quality) { return platform::frame_to_jpeg(f, width, quality); };
  std::shared_ptr<platform::TextReader> reader = platform::make_tesseract_reader();
  l.ocr = [reader](const std::filesystem::path& p) { return reader->read_image_file(p); };
  return l;
}

Task<void> forward_screenlog_status(BroadcastReceiver<core::ScreenLogStatus> statuses, shell::Shell* shell) {
  for (;;) {
    BroadcastResult<core::ScreenLogStatus> next = co_await statuses.recv();
    if (next.closed()) co_return;
    if (!next.has_value()) continue;  // fell behind: the oldest kept one comes next
    shell->emit("screenlog:status", core::screenlog_status_json(*next.value));
  }
}

std::function<std::optional<std::filesystem::path>()> screenlog_capture_locator() {
  // This system supplies no capture layer; a test names one.
  std::optional<std::filesystem::path> program;
  if (const char* env = std::getenv("VORY_CAPTURE_LAYER")) {
    const std::string path(core::trim_unicode(env));
    if (!path.empty() && ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path)) {
      program = path;
      log::info(core::kScreenlogTarget, "screenlog: capture layer from VORY_CAPTURE_LAYER: {}", path);
    }
  }
  return [program] { return program; };
}

void daylog_service_start(App& app, const std::shared_ptr<core::Runtime>& runtime) {
  // 1. The change notices, forwarded for the life of the process.
  app.async.spawn_detached(forward_daylog_changed(core::daylog_change_channel().subscribe(), &app.shell));
  // 2. The builder's stop channel goes into the shutdown's slot.
  auto [stop_tx, stop_rx] = unbounded_channel<core::WorkerReply>();
  app.shutdown.daylog->fill(std::move(stop_tx));
  // 3. What an interrupted run left behind.
  const std::filesystem::path data_dir = runtime->data_dir();
  core::daylog_clean_leftovers(data_dir);
  // 4. The builder.
  start_daylog_builder(app, runtime, std::move(stop_rx));
  // 5 to 10. The screen log.
  screenlog_service_start(app, runtime);
}

}  // namespace vory::desktop
