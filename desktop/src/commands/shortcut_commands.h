#pragma once

// The two system-wide shortcuts of the user's settings, and the hands-free dictation toggle.
//
// The ask shortcut (`ask_shortcut`) opens and closes the panel on its ask view; when it cannot be bound
// the program falls back to "CommandOrControl+;" and tells the front end through the runtime's status.
// The hands-free shortcut (`handsfree_shortcut`) switches hands-free dictation on and off, as the
// `dictation_toggle` command does.
//
// Set-up, once the Runtime is open (on the main thread):
//
//   auto host = ShortcutHost::create(shell, std::shared_ptr(platform::make_x11_global_shortcuts()),
//                                    async.executor());
//   host->set_ask_toggle([&] { /* close the panel when shown, else show it on "ask" */ });
//   shortcuts_register(host, core);

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "commands/sentences.h"
#include "core_state.h"
#include "dispatch/command_dispatch.h"
#include "vory/base/channel.h"
#include "vory/base/runtime.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/global_shortcuts.h"

namespace vory::desktop {

inline constexpr std::string_view kAskPurpose = "ask";
inline constexpr std::string_view kHandsfreePurpose = "handsfree";
inline constexpr std::string_view kCaptureShortcutPurpose = "capture";
inline constexpr std::string_view kFallbackAskShortcut = "CommandOrControl+;";
// The result of a binding whose hop to the main thread was dropped.
inline constexpr std::string_view kClosedChannel = "receiving on a closed channel";

inline constexpr std::string_view kDictationNotReady = "Dictation isn't ready yet.";
inline constexpr std::string_view kDictationOff = "Dictation is off. Turn it on in Settings.";

// The dictation controller of the input subsystem as the toggle uses it. The input subsystem registers
// its controller with the shell as managed state of this type; until it does, dictation is not ready.
class DictationControl {
 public:
  virtual ~DictationControl() = default;
  virtual bool session_running() = 0;
  // Ends the running session as a key release does: the session is taken, the release instant noted
  // and its processing started.
  virtual void end_session() = 0;
  // Starts a hands-free session on the route the settings choose and records in the controller's
  // status whether one now runs. Refusals (signed out, no model, speech off) are the controller's to
  // show.
  virtual void start_handsfree() = 0;
};

// "listening" or "stopped" as success; a refusal sentence otherwise.
struct ToggleAnswer {
  bool ok;
  std::string text;
};
ToggleAnswer dictation_require_enabled(shell::Shell& shell);

// The shortcut bindings of the program: which text is bound for each purpose, and the press handlers.
class ShortcutHost : public std::enable_shared_from_this<ShortcutHost> {
 public:
  // `service` registers the accelerators; hands-free presses run their toggle on `tasks`.
  static std::shared_ptr<ShortcutHost> create(shell::Shell& shell, std::shared_ptr<platform::GlobalShortcuts> service,
                                              asio::any_io_executor tasks);

  // What a press of the ask shortcut does, run on the main thread. The shell's set-up installs the
  // panel's toggle here; without one a press is logged and does nothing else.
  void set_ask_toggle(std::function<void()> toggle);
  // What a press of the capture shortcut does, run on the main thread.
  void set_capture_toggle(std::function<void()> toggle);
  shell::Shell& shell() const { return shell_; }

  // Binds `purpose` to the accelerator `text` (trimmed; empty binds nothing). Nothing: bound (or
  // nothing to bind); otherwise the parse or registration error. Registration runs on the main
  // thread, this caller waiting for it, and the registry stays locked throughout.
  std::optional<std::string> bind(std::string_view purpose, std::string_view text);
  // The text bound for the purpose now.
  std::optional<std::string> bound(std::string_view purpose) const;

  // Binds the ask shortcut, trying the fallback when it can't, and records the outcome in the status.
  void register_ask_shortcut(core::Runtime& runtime, std::string_view text);
  void register_handsfree_shortcut(std::string_view text);

  ShortcutHost(shell::Shell& shell, std::shared_ptr<platform::GlobalShortcuts> service, asio::any_io_executor tasks);

 private:
  platform::ShortcutHandler press_handler(std::string_view purpose);
  void on_ask_pressed();
  std::optional<std::string> on_main_thread(std::function<std::optional<std::string>()> work);

  shell::Shell& shell_;
  const std::shared_ptr<platform::GlobalShortcuts> service_;
  const asio::any_io_executor tasks_;

  Mutex registry_mutex_;  // held for a whole binding, the wait for the main thread included
  // Taken briefly, inside registry_mutex_ when writing, so that a reader never waits for a binding.
  mutable Mutex entries_mutex_;
  std::map<std::string, std::string, std::less<>> registry_ VORY_GUARDED_BY(entries_mutex_);  // purpose -> bound text

  Mutex toggle_mutex_;
  std::function<void()> ask_toggle_ VORY_GUARDED_BY(toggle_mutex_);
  std::function<void()> capture_toggle_ VORY_GUARDED_BY(toggle_mutex_);
};

// Binds both shortcuts from the stored settings and starts the task that binds them again whenever the
// settings change. Once, from the set-up step, after the Runtime is open.
void shortcuts_register(const std::shared_ptr<ShortcutHost>& host, Core& core);

// The task that follows the settings: rebinds a purpose whose text changed. Ends when the runtime's
// settings are gone. Bindings run on `blocking` (they wait for the main thread).
Task<void> shortcut_prefs_watch(std::shared_ptr<ShortcutHost> host, std::weak_ptr<core::Runtime> runtime,
                                WatchReceiver<core::Prefs> prefs, std::string ask, std::string handsfree,
                                asio::any_io_executor blocking);

void add_shortcut_commands(std::vector<Command>& rows);

}  // namespace vory::desktop
