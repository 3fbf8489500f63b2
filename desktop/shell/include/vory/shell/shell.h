#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/shell/desktop.h"
#include "vory/shell/invocation.h"
#include "vory/shell/outcome.h"
#include "vory/shell/window.h"

namespace vory::shell {

// Who the program is, as the shell reports it to the operating system.
struct AppInfo {
  std::string name;        // product name, also the log file's name
  std::string identifier;  // reverse-domain application identifier
  std::string version;
};

struct ShellConfig {
  AppInfo app;
  // Windows the shell creates itself when it starts, before any command can arrive.
  std::vector<WindowProps> windows;
};

// Events of the shell's run loop, delivered to the run-event handler on the main thread.
struct RunEvent {
  enum class Kind {
    ExitRequested,  // an exit was asked for; the loop runs no more work
    Exit,           // the loop has ended; the last thing before run() returns
  };
  Kind kind;
  int exit_code;
};
using RunEventHandler = std::function<void(const RunEvent&)>;

// One delivery of an event to one window's page, as drivers and tests see it.
struct EmittedEvent {
  std::string event;
  std::string window;
  Json payload;
};
using EventListener = std::function<void(const EmittedEvent&)>;

// The web-view application shell as the program sees it. One implementation runs real windows with web
// views; the headless one keeps windows as records and is driven by tests and by the line driver.
//
// Threads: the thread that constructs the shell is its main thread (the user-interface thread). The
// shell delivers invocations there, one at a time, and runs posted work there. Window operations must
// be made on it; other threads post to it. Replies, events, post(), quit() and the managed state may be
// used from any thread.
class Shell {
 public:
  virtual ~Shell() = default;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const AppInfo& app_info() const { return app_; }

  // --- run loop ---
  // Queues work for the main thread, in order. False once the loop has ended: the work is dropped.
  virtual bool post(std::function<void()> task) = 0;
  // Runs the loop on the main thread until an exit is asked for; returns the exit code.
  virtual int run() = 0;
  // Asks the loop to end with this exit code; the first request's code wins.
  virtual void quit(int exit_code) = 0;
  virtual bool on_main_thread() const = 0;

  // --- commands and events ---
  // The single handler of the program's own commands; set before run().
  void set_invoke_handler(InvokeHandler handler);
  void set_run_event_handler(RunEventHandler handler);
  // Delivers an event to every window's page.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Delivers an event to one window's page; nothing happens when no window has that label.
  virtual void emit_to(std::string_view window, std::string_view event, const Json& payload) = 0;
  // The same with a payload the caller is done with: a shell may hand it on without copying it (an
  // assistant's text event carries the whole answer so far).
  virtual void emit_to(std::string_view window, std::string_view event, Json&& payload) {
    emit_to(window, event, static_cast<const Json&>(payload));
  }

  // --- the pages' side, for drivers and tests ---
  // Sends a command as if the page of `window` had invoked it; any thread. The invocation is handed
  // to the program on the main thread; its answer goes to `sink`. A command from a window that does
  // not exist is refused.
  void invoke(std::string window, std::string command, Payload payload, ReplySink sink);
  // Sees every event delivery, on the emitting thread, in the order of delivery. A listener must not
  // emit (deliveries are serialised under one lock).
  void listen(EventListener listener);

  // --- windows (main thread only) ---
  virtual Outcome create_window(const WindowProps& props) = 0;
  // The window's current properties; none when no window has that label.
  virtual std::optional<WindowProps> window(std::string_view label) const = 0;
  // Labels of the open windows, oldest first.
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Outcome change_window(std::string_view label, const WindowChange& change) = 0;
  virtual Outcome close_window(std::string_view label) = 0;

  // --- the window layer (main thread only; other threads post and wait) ---
  // Physical pixels throughout. A query answers none when the window system cannot tell: no such
  // window, no display behind the shell, or a window system that reports no global positions.
  // The displays in the window system's order; empty when they cannot be listed.
  virtual std::vector<Display> displays() const = 0;
  virtual std::optional<Display> primary_display() const = 0;
  // The display that holds most of the window.
  virtual std::optional<Display> window_display(std::string_view label) const = 0;
  virtual std::optional<PhysicalPoint> pointer_position() const = 0;
  virtual std::optional<double> scale_factor(std::string_view label) const = 0;
  // The frame's top-left and size (the window with its decorations), and the page's size.
  virtual std::optional<PhysicalPosition> outer_position(std::string_view label) const = 0;
  virtual std::optional<PhysicalSize> outer_size(std::string_view label) const = 0;
  virtual std::optional<PhysicalSize> inner_size(std::string_view label) const = 0;
  virtual std::optional<bool> is_visible(std::string_view label) const = 0;
  virtual std::optional<bool> is_minimized(std::string_view label) const = 0;
  // Adds a listener of the window's events; false when there is no such window.
  virtual bool listen_window(std::string_view label, WindowListener listener) = 0;

  // --- what pointer watchers wait for (any thread) ---
  // A count that goes up whenever the pointer moves, one of the program's windows is shown, hidden,
  // moved or resized, or the displays change. A shell that cannot see these keeps it at 0.
  virtual std::uint64_t changes() const { return 0; }
  // The number of those changes that were not the pointer's: the displays, or a window shown, hidden,
  // moved or resized (a count of its own, also counted by changes()).
  virtual std::uint64_t layout_changes() const { return 0; }
  // Waits until changes() differs from `seen` or `stop` is requested; false on a stop. A shell that
  // cannot see changes answers at once, so its watchers keep polling.
  virtual bool wait_change(std::uint64_t seen, std::stop_token stop) const {
    (void)seen;
    return !stop.stop_requested();
  }

  // --- which pages listen (any thread) ---
  // Whether the page of `window` has a listener of `event` now. A shell that does not see the pages'
  // listeners answers true, so an event that only some pages take still reaches them.
  bool listens(std::string_view window, std::string_view event) const;

  // --- windows shown (any thread) ---
  // Sees each window that the shell shows (made visible, or created visible), on the thread that showed
  // it, once its properties say so. A listener must not change windows.
  void listen_shown(std::function<void(const std::string& label)> listener);

  // --- opener ---
  // Opens an address with the system's default handler.
  virtual Outcome open_url(std::string_view url) = 0;
  // Shows the file selected in the file manager; this base opens its folder instead.
  virtual Outcome reveal_file(const std::string& path);

  // The window system's own id of the window (an X11 window id); none without one (main thread).
  virtual std::optional<std::uint64_t> native_window_id(std::string_view) const { return std::nullopt; }

  // --- desktop facilities (main thread) ---
  // Whether there is a desktop with a window system behind the shell.
  virtual bool has_desktop() const = 0;
  // Shows the program's tray icon with its menu, replacing an earlier one.
  virtual Outcome set_tray(TrayMenu menu) = 0;
  // Shows a system dialog without waiting; `done` gets the answer later on the main thread.
  virtual void show_dialog(DialogRequest request, DialogDone done) = 0;
  // Writes the kept sizes and positions of the tracked windows to the shell's state file now.
  virtual Outcome save_window_state() = 0;

  // --- managed state ---
  // Registers the program's shared object of type T, handed to commands by argument name. False, and
  // nothing changes, when a T is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> state);
  // The managed T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_state() const;

  // The text with which the shell rejects a command that no handler knows.
  static std::string not_found_text(std::string_view command);

 protected:
  explicit Shell(AppInfo app) : app_(std::move(app)) {}

  // Hands an invocation to the program's handler, or answers it with the not-found text. Main thread.
  void deliver(Invocation& invocation);
  void deliver_run_event(const RunEvent& event);
  // Tells the shown-listeners that this window is now visible; called with no lock of the shell held.
  void report_shown(const std::string& label);
  // A page's listener of `event` came (`added`) or went; from the first one on, listens() answers from
  // these. A new page in the window starts with none.
  void note_listener(std::string_view window, std::string_view event, bool added);
  void forget_listeners(std::string_view window);
  // Tells the listeners of every delivery of the event to these windows.
  // The payload goes to the last window's delivery without a copy.
  void report_events(const std::vector<std::string>& windows, std::string_view event, Json payload);
  // Lets go of the managed states while the whole shell still works, each outside the lock: a state
  // whose threads use the shell joins them on its way out, and those threads may still ask for it.
  // Concrete shells call it in their destructors, after their loop has ended (so a thread waiting on
  // posted work is told at once) and before they take anything else down.
  void release_states();

 private:
  AppInfo app_;
  InvokeHandler invoke_handler_;  // set before run(); read on the main thread
  RunEventHandler run_event_handler_;

  Mutex events_mutex_;  // held across a report so deliveries keep one order
  std::vector<EventListener> listeners_ VORY_GUARDED_BY(events_mutex_);

  mutable Mutex listening_mutex_;
  bool sees_listeners_ VORY_GUARDED_BY(listening_mutex_) = false;
  // Window label, then event name: the page's listeners of it.
  std::map<std::string, std::map<std::string, int, std::less<>>, std::less<>> listening_
      VORY_GUARDED_BY(listening_mutex_);

  Mutex shown_mutex_;
  std::vector<std::function<void(const std::string&)>> shown_listeners_ VORY_GUARDED_BY(shown_mutex_);

  mutable Mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_ VORY_GUARDED_BY(state_mutex_);
};

template <class T>
bool Shell::manage(std::shared_ptr<T> state) {
  MutexLock lock(state_mutex_);
  return states_.try_emplace(std::type_index(typeid(T)), std::move(state)).second;
}

template <class T>
std::shared_ptr<T> Shell::try_state() const {
  MutexLock lock(state_mutex_);
  auto it = states_.find(std::type_index(typeid(T)));
  if (it == states_.end()) return nullptr;
  return std::static_pointer_cast<T>(it->second);
}

}  // namespace vory::shell
