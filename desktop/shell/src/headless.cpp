#include "vory/shell/headless.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "shell_log.h"

namespace vory::shell {
namespace {

std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}
std::uint32_t to_u32(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::uint32_t>(std::clamp(std::round(v), 0.0, 4294967295.0));
}
bool holds(const Display& d, double x, double y) {
  return x >= d.position.x && y >= d.position.y && x < static_cast<double>(d.position.x) + d.size.width &&
         y < static_cast<double>(d.position.y) + d.size.height;
}

}  // namespace

HeadlessShell::HeadlessShell(ShellConfig config)
    : Shell(std::move(config.app)), main_thread_(std::this_thread::get_id()) {
  for (const WindowProps& props : config.windows) {
    Outcome created = create_window(props);
    if (!created) throw std::invalid_argument("headless shell: " + created.error());
  }
}

HeadlessShell::~HeadlessShell() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(queue_mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  // Dropped work releases what it holds (replies answer their own error) outside the lock.
  dropped.clear();
  release_states();
}

void HeadlessShell::set_opener(Opener opener) {
  MutexLock lock(opener_mutex_);
  opener_ = std::move(opener);
}

bool HeadlessShell::post(std::function<void()> task) {
  {
    MutexLock lock(queue_mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
  return true;
}

bool HeadlessShell::pop_task(std::function<void()>& task, bool wait) {
  MutexUniqueLock lock(queue_mutex_);
  if (wait) {
    queue_cv_.wait(lock.native(), [this] {
      queue_mutex_.assert_held();
      return !queue_.empty() || exit_code_.has_value();
    });
  }
  if (exit_code_ || queue_.empty()) return false;
  task = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

std::size_t HeadlessShell::run_pending() {
  if (!on_main_thread()) throw std::logic_error("HeadlessShell::run_pending off the main thread");
  std::size_t ran = 0;
  std::function<void()> task;
  // Only what was queued before this call: work that queues more work cannot keep it going.
  std::size_t budget;
  {
    MutexLock lock(queue_mutex_);
    budget = queue_.size();
  }
  while (ran < budget && pop_task(task, false)) {
    task();
    task = nullptr;
    ++ran;
  }
  return ran;
}

int HeadlessShell::run() {
  if (!on_main_thread()) throw std::logic_error("HeadlessShell::run off the main thread");
  std::function<void()> task;
  while (pop_task(task, true)) {
    task();
    task = nullptr;  // release what the task holds before waiting for the next one
  }
  int code;
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(queue_mutex_);
    code = *exit_code_;
  }
  deliver_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
  {
    MutexLock lock(queue_mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
  deliver_run_event(RunEvent{RunEvent::Kind::Exit, code});
  return code;
}

void HeadlessShell::quit(int exit_code) {
  {
    MutexLock lock(queue_mutex_);
    if (!exit_code_) exit_code_ = exit_code;
  }
  queue_cv_.notify_all();
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessShell::emit(std::string_view event, const Json& payload) {
  report_events(window_labels(), event, payload);
}

void HeadlessShell::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  if (!has_window(window)) return;
  report_events({std::string(window)}, event, payload);
}

void HeadlessShell::emit_to(std::string_view window, std::string_view event, Json&& payload) {
  if (!has_window(window)) return;
  report_events({std::string(window)}, event, std::move(payload));
}

bool HeadlessShell::has_window(std::string_view label) const {
  MutexLock lock(windows_mutex_);
  return find_window(label) != windows_.end();
}

std::vector<WindowProps>::iterator HeadlessShell::find_window(std::string_view label) {
  return std::find_if(windows_.begin(), windows_.end(), [label](const WindowProps& w) { return w.label == label; });
}

std::vector<WindowProps>::const_iterator HeadlessShell::find_window(std::string_view label) const {
  return std::find_if(windows_.begin(), windows_.end(), [label](const WindowProps& w) { return w.label == label; });
}

Outcome HeadlessShell::create_window(const WindowProps& props) {
  if (!on_main_thread()) return Outcome::failure(kOffMainThread);
  if (props.label.empty()) return Outcome::failure("a window needs a label");
  {
    MutexLock lock(windows_mutex_);
    if (find_window(props.label) != windows_.end())
      return Outcome::failure("a window labelled " + props.label + " already exists");
    if (props.focused)
      for (WindowProps& w : windows_) w.focused = false;
    windows_.push_back(props);
    Placed placed;
    const double scale = scale_locked(props.label);
    placed.inner = {to_u32(props.size.width * scale), to_u32(props.size.height * scale)};
    if (props.position) placed.position = {to_i32(props.position->x * scale), to_i32(props.position->y * scale)};
    placed_[props.label] = placed;
  }
  if (props.visible) report_shown(props.label);
  return Outcome::success();
}

std::optional<WindowProps> HeadlessShell::window(std::string_view label) const {
  MutexLock lock(windows_mutex_);
  auto it = find_window(label);
  if (it == windows_.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  MutexLock lock(windows_mutex_);
  std::vector<std::string> labels;
  labels.reserve(windows_.size());
  for (const WindowProps& w : windows_) labels.push_back(w.label);
  return labels;
}

Outcome HeadlessShell::change_window(std::string_view label, const WindowChange& change) {
  if (!on_main_thread()) return Outcome::failure(kOffMainThread);
  std::vector<WindowEvent> happened;
  const std::string name(label);
  {
    MutexLock lock(windows_mutex_);
    auto it = find_window(label);
    if (it == windows_.end()) return Outcome::failure("there is no window labelled " + name);
    WindowProps& w = *it;
    Placed& placed = placed_[name];
    const double scale = scale_locked(name);
    const PhysicalPosition was_at = placed.position;
    const PhysicalSize was_sized = placed.inner;
    if (change.title) w.title = *change.title;
    if (change.size) placed.inner = {to_u32(change.size->width * scale), to_u32(change.size->height * scale)};
    if (change.position) placed.position = {to_i32(change.position->x * scale), to_i32(change.position->y * scale)};
    if (change.physical_size) placed.inner = *change.physical_size;
    if (change.physical_position) placed.position = *change.physical_position;
    const double s = std::isfinite(scale) && scale > 0 ? scale : 1.0;
    w.size = Size{placed.inner.width / s, placed.inner.height / s};
    if (change.position || change.physical_position) w.position = Point{placed.position.x / s, placed.position.y / s};
    if (change.ex_style) w.ex_style = *change.ex_style;
    if (change.minimized && *change.minimized != placed.minimized) {
      placed.minimized = *change.minimized;
      happened.push_back(WindowEvent{WindowEvent::Kind::Minimized});
    }
    if ((change.position || change.physical_position) && placed.position != was_at) {
      WindowEvent moved{WindowEvent::Kind::Moved};
      moved.position = placed.position;
      happened.push_back(moved);
    }
    if ((change.size || change.physical_size) && placed.inner != was_sized) {
      WindowEvent resized{WindowEvent::Kind::Resized};
      resized.size = placed.inner;
      happened.push_back(resized);
    }
    if (change.visible) w.visible = *change.visible;
    if (change.always_on_top) w.always_on_top = *change.always_on_top;
    if (change.skip_taskbar) w.skip_taskbar = *change.skip_taskbar;
    if (change.ignore_cursor_events) w.ignore_cursor_events = *change.ignore_cursor_events;
    if (change.focused) {
      if (*change.focused)
        for (WindowProps& other : windows_) other.focused = false;
      w.focused = *change.focused;
    }
  }
  // As a window system does: the change first, then its events, with no lock held.
  for (WindowEvent& event : happened) deliver_window_event(name, event);
  if (change.visible.value_or(false)) report_shown(name);
  return Outcome::success();
}

Outcome HeadlessShell::close_window(std::string_view label) {
  if (!on_main_thread()) return Outcome::failure(kOffMainThread);
  MutexLock lock(windows_mutex_);
  auto it = find_window(label);
  if (it == windows_.end()) return Outcome::failure("there is no window labelled " + std::string(label));
  windows_.erase(it);
  placed_.erase(std::string(label));
  return Outcome::success();
}

void HeadlessShell::set_displays(std::vector<Display> displays, std::size_t primary) {
  MutexLock lock(windows_mutex_);
  displays_ = std::move(displays);
  primary_ = primary;
}

void HeadlessShell::set_pointer(std::optional<PhysicalPoint> pointer) {
  MutexLock lock(windows_mutex_);
  pointer_ = pointer;
}

void HeadlessShell::set_scale(std::string_view label, std::optional<double> scale) {
  MutexLock lock(windows_mutex_);
  placed_[std::string(label)].scale = scale;
}

std::optional<Display> HeadlessShell::display_of_locked(const std::string& label) const {
  auto it = placed_.find(label);
  if (it != placed_.end()) {
    const Placed& p = it->second;
    const double cx = p.position.x + p.inner.width / 2.0, cy = p.position.y + p.inner.height / 2.0;
    for (const Display& d : displays_)
      if (holds(d, cx, cy)) return d;
  }
  if (primary_ < displays_.size()) return displays_[primary_];
  return std::nullopt;
}

double HeadlessShell::scale_locked(const std::string& label) const {
  auto it = placed_.find(label);
  if (it != placed_.end() && it->second.scale) return *it->second.scale;
  if (auto d = display_of_locked(label)) return d->scale;
  return 1.0;
}

std::vector<Display> HeadlessShell::displays() const {
  MutexLock lock(windows_mutex_);
  return displays_;
}

std::optional<Display> HeadlessShell::primary_display() const {
  MutexLock lock(windows_mutex_);
  if (primary_ < displays_.size()) return displays_[primary_];
  return std::nullopt;
}

std::optional<Display> HeadlessShell::window_display(std::string_view label) const {
  MutexLock lock(windows_mutex_);
  if (find_window(label) == windows_.end() || displays_.empty()) return std::nullopt;
  return display_of_locked(std::string(label));
}

std::optional<PhysicalPoint> HeadlessShell::pointer_position() const {
  MutexLock lock(windows_mutex_);
  return pointer_;
}

std::optional<double> HeadlessShell::scale_factor(std::string_view label) const {
  MutexLock lock(windows_mutex_);
  if (find_window(label) == windows_.end()) return std::nullopt;
  return scale_locked(std::string(label));
}

std::optional<PhysicalPosition> HeadlessShell::outer_position(std::string_view label) const {
  MutexLock lock(windows_mutex_);
  if (find_window(label) == windows_.end()) return std::nullopt;
  return placed_.find(label)->second.position;
}

std::optional<PhysicalSize> HeadlessShell::outer_size(std::string_view label) const { return inner_size(label); }

std::optional<PhysicalSize> HeadlessShell::inner_size(std::string_view label) const {
  MutexLock lock(windows_mutex_);
  if (find_window(label) == windows_.end()) return std::nullopt;
  return placed_.find(label)->second.inner;
}

std::optional<bool> HeadlessShell::is_visible(std::string_view label) const {
  MutexLock lock(windows_mutex_);
  auto it = find_window(label);
  if (it == windows_.end()) return std::nullopt;
  return it->visible;
}

std::optional<bool> HeadlessShell::is_minimized(std::string_view label) const {
  MutexLock lock(windows_mutex_);
  if (find_window(label) == windows_.end()) return std::nullopt;
  return placed_.find(label)->second.minimized;
}

bool HeadlessShell::listen_window(std::string_view label, WindowListener listener) {
  if (!window(label)) return false;
  MutexLock lock(window_listeners_mutex_);
  window_listeners_[std::string(label)].push_back(std::make_shared<WindowListener>(std::move(listener)));
  return true;
}

void HeadlessShell::deliver_window_event(const std::string& label, WindowEvent& event) {
  std::vector<std::shared_ptr<WindowListener>> listeners;
  {
    MutexLock lock(window_listeners_mutex_);
    auto it = window_listeners_.find(label);
    if (it != window_listeners_.end()) listeners = it->second;
  }
  for (const auto& listener : listeners) (*listener)(event);
}

bool HeadlessShell::fire_window_event(std::string_view label, WindowEvent event) {
  if (!on_main_thread()) throw std::logic_error("HeadlessShell::fire_window_event off the main thread");
  const std::string name(label);
  if (!window(name)) return false;
  deliver_window_event(name, event);
  if (event.kind == WindowEvent::Kind::CloseRequested && !event.prevent_close) {
    (void)close_window(name);
    return false;
  }
  return window(name).has_value();
}

Outcome HeadlessShell::open_url(std::string_view url) {
  Opener opener;
  {
    MutexLock lock(opener_mutex_);
    opener = opener_;
  }
  if (!opener) return Outcome::failure(kNoDesktop);
  return opener(url);
}

// Without a desktop there is nothing to show these on; each says so rather than pretending.
Outcome HeadlessShell::set_tray(TrayMenu) { return Outcome::failure(kNoDesktopTray); }

void HeadlessShell::show_dialog(DialogRequest, DialogDone done) {
  if (!done) return;
  // Answered on the main thread, as a desktop answers.
  auto answer = [done = std::move(done)] { done(DialogResult::failure(kNoDesktopDialog)); };
  if (on_main_thread()) {
    answer();
  } else {
    post(std::move(answer));
  }
}

Outcome HeadlessShell::save_window_state() { return Outcome::failure(kNoDesktopWindowState); }

}  // namespace vory::shell
