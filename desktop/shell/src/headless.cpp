#include "vory/shell/headless.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "shell_log.h"

namespace vory::shell {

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
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  // Dropped work releases what it holds (replies answer their own error) outside the lock.
}

void HeadlessShell::invoke(std::string window, std::string command, Payload payload, ReplySink sink) {
  Reply reply(command, std::move(sink));
  auto task = [this, window = std::move(window), command = std::move(command), payload = std::move(payload),
               reply]() mutable {
    if (!this->window(window)) {
      reply.err("There is no window labelled " + window + ".");
      return;
    }
    Invocation invocation{std::move(command), std::move(payload), std::move(window), reply};
    deliver(invocation);
  };
  if (!post(std::move(task))) reply.err("The shell has shut down.");
}

void HeadlessShell::listen(EventListener listener) {
  std::lock_guard lock(events_mutex_);
  listeners_.push_back(std::move(listener));
}

void HeadlessShell::set_opener(Opener opener) {
  std::lock_guard lock(opener_mutex_);
  opener_ = std::move(opener);
}

bool HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    if (ended_) return false;
    queue_.push_back(std::move(task));
  }
  queue_cv_.notify_one();
  return true;
}

bool HeadlessShell::pop_task(std::function<void()>& task, bool wait) {
  std::unique_lock lock(queue_mutex_);
  if (wait) queue_cv_.wait(lock, [this] { return !queue_.empty() || exit_code_.has_value(); });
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
    std::lock_guard lock(queue_mutex_);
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
    std::lock_guard lock(queue_mutex_);
    code = *exit_code_;
  }
  deliver_run_event(RunEvent{RunEvent::Kind::ExitRequested, code});
  {
    std::lock_guard lock(queue_mutex_);
    ended_ = true;
    dropped.swap(queue_);
  }
  dropped.clear();
  deliver_run_event(RunEvent{RunEvent::Kind::Exit, code});
  return code;
}

void HeadlessShell::quit(int exit_code) {
  {
    std::lock_guard lock(queue_mutex_);
    if (!exit_code_) exit_code_ = exit_code;
  }
  queue_cv_.notify_all();
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

void HeadlessShell::deliver_to(const std::vector<std::string>& windows, std::string_view event, const Json& payload) {
  std::lock_guard lock(events_mutex_);
  for (const std::string& label : windows) {
    EmittedEvent delivery{std::string(event), label, payload};
    for (const EventListener& listener : listeners_) listener(delivery);
  }
}

void HeadlessShell::emit(std::string_view event, const Json& payload) { deliver_to(window_labels(), event, payload); }

void HeadlessShell::emit_to(std::string_view window, std::string_view event, const Json& payload) {
  if (!this->window(window)) return;
  deliver_to({std::string(window)}, event, payload);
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
  std::lock_guard lock(windows_mutex_);
  if (find_window(props.label) != windows_.end())
    return Outcome::failure("a window labelled " + props.label + " already exists");
  if (props.focused)
    for (WindowProps& w : windows_) w.focused = false;
  windows_.push_back(props);
  return Outcome::success();
}

std::optional<WindowProps> HeadlessShell::window(std::string_view label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = find_window(label);
  if (it == windows_.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  labels.reserve(windows_.size());
  for (const WindowProps& w : windows_) labels.push_back(w.label);
  return labels;
}

Outcome HeadlessShell::change_window(std::string_view label, const WindowChange& change) {
  if (!on_main_thread()) return Outcome::failure(kOffMainThread);
  std::lock_guard lock(windows_mutex_);
  auto it = find_window(label);
  if (it == windows_.end()) return Outcome::failure("there is no window labelled " + std::string(label));
  WindowProps& w = *it;
  if (change.title) w.title = *change.title;
  if (change.size) w.size = *change.size;
  if (change.position) w.position = *change.position;
  if (change.visible) w.visible = *change.visible;
  if (change.always_on_top) w.always_on_top = *change.always_on_top;
  if (change.skip_taskbar) w.skip_taskbar = *change.skip_taskbar;
  if (change.ignore_cursor_events) w.ignore_cursor_events = *change.ignore_cursor_events;
  if (change.focused) {
    if (*change.focused)
      for (WindowProps& other : windows_) other.focused = false;
    w.focused = *change.focused;
  }
  return Outcome::success();
}

Outcome HeadlessShell::close_window(std::string_view label) {
  if (!on_main_thread()) return Outcome::failure(kOffMainThread);
  std::lock_guard lock(windows_mutex_);
  auto it = find_window(label);
  if (it == windows_.end()) return Outcome::failure("there is no window labelled " + std::string(label));
  windows_.erase(it);
  return Outcome::success();
}

Outcome HeadlessShell::open_url(std::string_view url) {
  Opener opener;
  {
    std::lock_guard lock(opener_mutex_);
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
