#include "app/daylog_service.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "app/app.h"
#include "daylog/views.h"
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

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return type != nullptr && std::string_view(type) == "wayland";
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
  if (!app.platform.daylog_layers) {
    log::info(core::kDaylogTarget, "daylog: no window source on this platform; the builder does not run");
    return;
  }
  core::DaylogBuilderLayers layers = app.platform.daylog_layers();
  layers.settings = [runtime] { return core::daylog_screen_settings(runtime->prefs()); };
  const std::uint32_t own_pid = static_cast<std::uint32_t>(::getpid());
  Clock* clock = runtime->services().clock;
  try {
    std::jthread t = spawn_named(std::string(kDaylogThread), [=, rx = std::move(stop_rx)]() mutable {
      core::DaylogBuilder builder(data_dir, layers, own_pid);
      core::daylog_builder_run(builder, rx, *clock);
    });
    t.detach();
  } catch (const std::exception& e) {
    log::warn(core::kDaylogTarget, "daylog: watcher did not start: {}", e.what());
  }
}

}  // namespace vory::desktop
