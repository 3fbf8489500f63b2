#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vory/shell/shell.h"

namespace vory::shell {

// One delivery of an event to one window's page.
struct EmittedEvent {
  std::string event;
  std::string window;
  Json payload;
};

// A shell without a display: windows are records, invocations come from invoke() rather than from
// pages, and emitted events go to the listeners. Used by tests and by `vory --headless`.
class HeadlessShell final : public Shell {
 public:
  using EventListener = std::function<void(const EmittedEvent&)>;
  using Opener = std::function<Outcome(std::string_view url)>;

  // The constructing thread becomes the main thread. The configured windows exist from here on.
  explicit HeadlessShell(ShellConfig config);
  ~HeadlessShell() override;

  // --- the pages' side ---
  // Sends a command as if the page of `window` had invoked it; any thread. The invocation is handed
  // to the program on the main thread; its answer goes to `sink`. A command from a window that does
  // not exist is refused.
  void invoke(std::string window, std::string command, Payload payload, ReplySink sink);
  // Sees every event delivery, on the emitting thread, in the order of delivery. A listener must not
  // emit (deliveries are serialised under one lock).
  void listen(EventListener listener);
  // What open_url does; without one, there is no desktop to open addresses with and it fails.
  void set_opener(Opener opener);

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

  Outcome create_window(const WindowProps& props) override;
  std::optional<WindowProps> window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Outcome change_window(std::string_view label, const WindowChange& change) override;
  Outcome close_window(std::string_view label) override;

  Outcome open_url(std::string_view url) override;

  bool has_desktop() const override { return false; }
  Outcome set_tray(TrayMenu menu) override;
  void show_dialog(DialogRequest request, DialogDone done) override;
  Outcome save_window_state() override;

  // The error texts of the headless shell.
  static constexpr const char* kOffMainThread = "window operations must run on the main thread";
  static constexpr const char* kNoDesktop = "There is no desktop to open this with.";

 private:
  std::vector<WindowProps>::iterator find_window(std::string_view label);
  std::vector<WindowProps>::const_iterator find_window(std::string_view label) const;
  bool pop_task(std::function<void()>& task, bool wait);
  void deliver_to(const std::vector<std::string>& windows, std::string_view event, const Json& payload);

  const std::thread::id main_thread_;

  std::mutex queue_mutex_;  // guards queue_, exit_code_, ended_
  std::condition_variable queue_cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  bool ended_ = false;

  mutable std::mutex windows_mutex_;  // guards windows_ (written on the main thread, read anywhere)
  std::vector<WindowProps> windows_;  // oldest first

  std::mutex events_mutex_;  // guards listeners_; held across a delivery so deliveries keep one order
  std::vector<EventListener> listeners_;

  std::mutex opener_mutex_;  // guards opener_
  Opener opener_;
};

}  // namespace vory::shell
