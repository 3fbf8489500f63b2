#include "capture/capture_bar.h"

#include <cmath>
#include <mutex>
#include <utility>

#include "settings/prefs.h"
#include "store/store.h"
#include "text/text.h"
#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"
#include "windows/strip_panels.h"

namespace vory::desktop {
namespace {

constexpr const char* kSelectionKeys[] = {"x", "y", "w", "h", "vw", "vh"};

Mutex g_frame_mutex;
std::optional<std::string> g_frame VORY_GUARDED_BY(g_frame_mutex);

Mutex g_pending_mutex;
std::optional<OneshotSender<std::optional<Selection>>> g_pending VORY_GUARDED_BY(g_pending_mutex);

[[noreturn]] void refuse(std::string_view command, const std::string& reason) {
  throw ArgError(invalid_args_text("selection", command, reason));
}

double number_of(const Json& v, std::string_view command) {
  if (!v.is_number()) refuse(command, invalid_type_reason(v, "f64"));
  return v.get<double>();
}

// Event names as the shell's event system takes them.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The monitor under the pointer, else the primary one.
std::optional<shell::Display> bar_monitor(const shell::Shell& shell) {
  if (std::optional<shell::PhysicalPoint> p = shell.pointer_position()) {
    for (const shell::Display& d : shell.displays()) {
      if (p->x >= d.position.x && p->x < d.position.x + static_cast<double>(d.size.width) && p->y >= d.position.y &&
          p->y < d.position.y + static_cast<double>(d.size.height))
        return d;
    }
  }
  return shell.primary_display();
}

}  // namespace

Selection selection_from_json(const Json& value, std::string_view command) {
  Selection s;
  double* fields[] = {&s.x, &s.y, &s.w, &s.h, &s.vw, &s.vh};
  if (value.is_array()) {
    if (value.size() != 6) refuse(command, "invalid length " + std::to_string(value.size()) + ", expected 6 numbers");
    for (std::size_t i = 0; i < 6; ++i) *fields[i] = number_of(value[i], command);
    return s;
  }
  if (!value.is_object()) refuse(command, invalid_type_reason(value, "struct Selection"));
  for (std::size_t i = 0; i < 6; ++i) {
    auto it = value.find(kSelectionKeys[i]);
    if (it == value.end()) refuse(command, std::string("missing field `") + kSelectionKeys[i] + "`");
    *fields[i] = number_of(*it, command);
  }
  return s;
}

void selector_frame_set(std::optional<std::string> frame) {
  MutexLock lock(g_frame_mutex);
  g_frame = std::move(frame);
}

std::optional<std::string> selector_frame_get() {
  MutexLock lock(g_frame_mutex);
  return g_frame;
}

OneshotReceiver<std::optional<Selection>> pending_selection_arm() {
  auto [tx, rx] = oneshot<std::optional<Selection>>();
  std::optional<OneshotSender<std::optional<Selection>>> older;
  {
    MutexLock lock(g_pending_mutex);
    older.swap(g_pending);
    g_pending.emplace(std::move(tx));
  }
  return std::move(rx);  // `older` goes here, outside the lock
}

void pending_selection_clear() {
  std::optional<OneshotSender<std::optional<Selection>>> taken;
  MutexLock lock(g_pending_mutex);
  taken.swap(g_pending);
}

bool pending_selection_send(std::optional<Selection> selection) {
  std::optional<OneshotSender<std::optional<Selection>>> taken;
  {
    MutexLock lock(g_pending_mutex);
    taken.swap(g_pending);
  }
  if (!taken) return false;
  taken->send(std::move(selection));
  return true;
}

shell::Point capture_bar_position(const shell::Display& m) {
  const double s = m.scale > 0 && std::isfinite(m.scale) ? m.scale : 1.0;
  const double x = m.position.x / s + (m.size.width / s - kCaptureBarContentWidth) * 0.5 - kCaptureBarMargin;
  const double y = m.position.y / s + (m.size.height / s) * 0.22 - kCaptureBarMargin;
  return {x, y};
}

void show_capture_bar(shell::Shell& shell) {
  if (!shell.window(kCaptureWindow)) return;
  if (shell.is_visible(kCaptureWindow).value_or(false)) return;
  if (std::optional<shell::Display> monitor = bar_monitor(shell)) {
    shell::WindowChange place;
    place.position = capture_bar_position(*monitor);
    (void)shell.change_window(kCaptureWindow, place);
    shell::WindowChange size;
    size.size = shell::Size{kCaptureBarWidth, kCaptureBarHeight};
    (void)shell.change_window(kCaptureWindow, size);
  }
  emit_to_capture_window(shell, kCaptureShownEvent);
  shell::WindowChange show;
  show.visible = true;
  (void)shell.change_window(kCaptureWindow, show);
  shell::WindowChange focus;
  focus.focused = true;
  (void)shell.change_window(kCaptureWindow, focus);
}

void hide_capture_bar(shell::Shell& shell) {
  if (!shell.window(kCaptureWindow)) return;
  shell::WindowChange hide;
  hide.visible = false;
  (void)shell.change_window(kCaptureWindow, hide);
}

void toggle_capture_bar(shell::Shell& shell) {
  if (windows::capture_bar_is_visible(shell))
    hide_capture_bar(shell);
  else
    show_capture_bar(shell);
}

bool emit_to_capture_window(shell::Shell& shell, std::string_view event) {
  if (!valid_event_name(event)) return false;
  shell.emit_to(kCaptureWindow, event, nullptr);
  return true;
}

void set_capture_shortcut(ShortcutHost& host, std::string_view text) {
  const std::string_view trimmed = core::trim_unicode(text);
  if (std::optional<std::string> failure = host.bind(kCapturePurpose, trimmed)) {
    log::warn(kCaptureBarLogTarget, "[capture] shortcut {} not registered: {}", text, *failure);
    return;
  }
  if (!trimmed.empty()) log::info(kCaptureBarLogTarget, "[capture] shortcut {} registered", text);
}

Task<void> watch_capture_shortcut(std::shared_ptr<ShortcutHost> host, WatchReceiver<core::Prefs> prefs,
                                  std::string last, asio::any_io_executor blocking) {
  for (;;) {
    const bool changed = co_await prefs.changed();
    if (!changed) co_return;
    std::string now = prefs.borrow().capture_shortcut;
    if (now == last) continue;
    last = now;
    // The binding waits for the main thread, so it runs on the blocking pool.
    auto rebind = [host, now] { set_capture_shortcut(*host, now); };
    auto job = vory::run_blocking(blocking, std::move(rebind));
    co_await std::move(job);
  }
}

void capture_bar_start(const std::shared_ptr<ShortcutHost>& host, Core& core) {
  const core::Prefs prefs = core::load_prefs_or_default(core.store());
  std::weak_ptr<ShortcutHost> weak = host;
  host->set_capture_toggle([weak] {
    if (auto h = weak.lock()) toggle_capture_bar(h->shell());
  });
  set_capture_shortcut(*host, prefs.capture_shortcut);
  const core::RuntimeServices& services = core.runtime().services();
  spawn_detached(services.executor, watch_capture_shortcut(host, core.runtime().prefs_watch(), prefs.capture_shortcut,
                                                           services.blocking_pool));
}

// ---- rows ---------------------------------------------------------------------------------------------

namespace {

Json capture_capabilities(const CommandCall&) {
  Json caps = Json::object();
  caps["screenshot"] = true;
  caps["video"] = true;
  caps["video_in_webview"] = true;
  return caps;
}

Json capture_bar_show(const CommandCall& call) {
  shell::Shell* shell = &call.shell;
  (void)shell->post([shell] { show_capture_bar(*shell); });
  return nullptr;
}

Json capture_bar_hide(const CommandCall& call) {
  shell::Shell* shell = &call.shell;
  (void)shell->post([shell] { hide_capture_bar(*shell); });
  return nullptr;
}

Json capture_select_frame(const CommandCall&) {
  std::optional<std::string> frame = selector_frame_get();
  if (!frame) return nullptr;
  return Json(std::move(*frame));
}

Json capture_select_ready(const CommandCall& call) {
  shell::Shell* shell = &call.shell;
  (void)shell->post([shell] {
    if (!shell->window(kCaptureSelectWindow)) return;
    shell::WindowChange show;
    show.visible = true;
    (void)shell->change_window(kCaptureSelectWindow, show);
    shell::WindowChange focus;
    focus.focused = true;
    (void)shell->change_window(kCaptureSelectWindow, focus);
  });
  return nullptr;
}

Json capture_select_done(const CommandCall& call, const Json& selection) {
  std::optional<Selection> chosen;
  // Read before the sender is taken: a malformed selection sends nothing. Null is no selection.
  if (!selection.is_null()) chosen = selection_from_json(selection, call.command);
  pending_selection_send(chosen);
  return nullptr;
}

}  // namespace

void add_capture_bar_commands(std::vector<Command>& rows) {
  rows.push_back(command("capture_capabilities", Runs::Inline, capture_capabilities));
  rows.push_back(command("capture_bar_show", Runs::Inline, capture_bar_show));
  rows.push_back(command("capture_bar_hide", Runs::Inline, capture_bar_hide));
  rows.push_back(command("capture_select_frame", Runs::Inline, capture_select_frame));
  rows.push_back(command("capture_select_ready", Runs::Inline, capture_select_ready));
  rows.push_back(command("capture_select_done", Runs::Inline, capture_select_done, arg::json("selection")));
}

}  // namespace vory::desktop
