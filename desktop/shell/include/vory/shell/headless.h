#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vory/shell/shell.h"

namespace vory::shell {

// A shell without a display: windows are records, invocations come from invoke() rather than from
// pages, and emitted events go to the listeners. Used by tests and by `vory --headless`.
class HeadlessShell : public Shell {
 public:
  using Opener = std::function<Outcome(std::string_view url)>;

  // The constructing thread becomes the main thread. The configured windows exist from here on.
  explicit HeadlessShell(ShellConfig config);
  ~HeadlessShell() override;

  // What open_url does; without one, there is no desktop to open addresses with and it fails.
  void set_opener(Opener opener);

  // --- the scriptable window system ---
  // Without displays (the start of every headless run) the window layer answers as a shell with no
  // display behind it: no displays, no pointer. Any thread.
  void set_displays(std::vector<Display> displays, std::size_t primary = 0);
  void set_pointer(std::optional<PhysicalPoint> pointer);
  // A window's scale as the window system would report it, whatever its display says; none: the
  // display's again.
  void set_scale(std::string_view label, std::optional<double> scale);
  // Delivers an event to the window's listeners as the window system would (main thread). A close
  // request that no listener prevents closes the window; true when the window is still open after.
  bool fire_window_event(std::string_view label, WindowEvent event);

  // Runs the work queued for the main thread so far, without waiting; returns how much ran. Lets a
  // test step the loop instead of running it. Main thread only.
  std::size_t run_pending();

  // --- Shell ---
  bool post(std::function<void()> task) override;
  int run() override;
  void quit(int exit_code) override;
  bool on_main_thread() const override;

  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view window, std::string_view event, const Json& payload) override;
  void emit_to(std::string_view window, std::string_view event, Json&& payload) override;

  Outcome create_window(const WindowProps& props) override;
  std::optional<WindowProps> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Outcome change_window(std::string_view label, const WindowChange& change) override;
  Outcome close_window(std::string_view label) override;

  std::vector<Display> displays() const override;
  std::optional<Display> primary_display() const override;
  std::optional<Display> window_display(std::string_view label) const override;
  std::optional<PhysicalPoint> pointer_position() const override;
  std::optional<double> scale_factor(std::string_view label) const override;
  std::optional<PhysicalPosition> outer_position(std::string_view label) const override;
  std::optional<PhysicalSize> outer_size(std::string_view label) const override;
  std::optional<PhysicalSize> inner_size(std::string_view label) const override;
  std::optional<bool> is_visible(std::string_view label) const override;
  std::optional<bool> is_minimized(std::string_view label) const override;
  bool listen_window(std::string_view label, WindowListener listener) override;

  Outcome open_url(std::string_view url) override;

  bool has_desktop() const override { return false; }
  Outcome set_tray(TrayMenu menu) override;
  void show_dialog(DialogRequest request, DialogDone done) override;
  Outcome save_window_state() override;

  // The error texts of the headless shell.
  static constexpr const char* kOffMainThread = "window operations must run on the main thread";
  static constexpr const char* kNoDesktop = "There is no desktop to open this with.";

 private:
  std::vector<WindowProps>::iterator find_window(std::string_view label) VORY_REQUIRES(windows_mutex_);
  std::vector<WindowProps>::const_iterator find_window(std::string_view label) const VORY_REQUIRES(windows_mutex_);
  bool has_window(std::string_view label) const VORY_EXCLUDES(windows_mutex_);
  bool pop_task(std::function<void()>& task, bool wait) VORY_EXCLUDES(queue_mutex_);

  const std::thread::id main_thread_;

  Mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_ VORY_GUARDED_BY(queue_mutex_);
  std::optional<int> exit_code_ VORY_GUARDED_BY(queue_mutex_);
  bool ended_ VORY_GUARDED_BY(queue_mutex_) = false;

  // Where a window stands in the model, physical.
  struct Placed {
    PhysicalPosition position;
    PhysicalSize inner;
    bool minimized = false;
    std::optional<double> scale;  // set_scale's
  };
  double scale_locked(const std::string& label) const VORY_REQUIRES(windows_mutex_);
  std::optional<Display> display_of_locked(const std::string& label) const VORY_REQUIRES(windows_mutex_);
  void deliver_window_event(const std::string& label, WindowEvent& event) VORY_EXCLUDES(window_listeners_mutex_);

  mutable Mutex windows_mutex_;
  std::vector<WindowProps> windows_ VORY_GUARDED_BY(windows_mutex_);  // oldest first
  std::map<std::string, Placed, std::less<>> placed_ VORY_GUARDED_BY(windows_mutex_);
  std::vector<Display> displays_ VORY_GUARDED_BY(windows_mutex_);
  std::size_t primary_ VORY_GUARDED_BY(windows_mutex_) = 0;
  std::optional<PhysicalPoint> pointer_ VORY_GUARDED_BY(windows_mutex_);

  Mutex window_listeners_mutex_;
  std::map<std::string, std::vector<std::shared_ptr<WindowListener>>, std::less<>> window_listeners_
      VORY_GUARDED_BY(window_listeners_mutex_);

  Mutex opener_mutex_;
  Opener opener_ VORY_GUARDED_BY(opener_mutex_);
};

}  // namespace vory::shell
