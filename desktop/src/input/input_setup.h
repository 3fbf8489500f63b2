#pragma once
// The desktop side of text input: the one dictation controller, the managed input state, the input
// task that keeps the keyboard hook in line with the preferences, the hook's events turned into
// dictation actions, and the hands-free watchdog that asks before it stops a silent hands-free
// dictation.
//
// Locks, each taken on its own: hook_mutex_ (the running hook and the key it was started for; held for
// a whole stop and start), clip_mutex_ (the running clipboard listener; likewise), watch_mutex_ (the
// hands-free watch record).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clip_listener.h"
#include "commands/shortcut_commands.h"
#include "dictation/controller.h"
#include "engine.h"
#include "hotkey.h"
#include "paste.h"
#include "runtime/runtime.h"
#include "vory/base/thread.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/keyboard.h"

namespace vory::desktop {

struct App;

inline constexpr std::uint64_t kHandsFreeSilenceDefaultMs = 120'000;
inline constexpr std::uint64_t kHandsFreeAskMs = 60'000;
inline constexpr std::chrono::milliseconds kHandsFreeTick{250};
inline constexpr float kHandsFreeSpeechLevel = 0.02f;
inline constexpr std::string_view kHandsFreeCardId = "handsfree-ask";
inline constexpr std::chrono::seconds kHookRetry{5};
inline constexpr std::chrono::seconds kHookRestart{3600};

struct HandsFreeWatch {
  enum class Stage : std::uint8_t { Inactive = 0, Listening = 1, Asked = 2 };
  Stage stage = Stage::Inactive;
  std::uint64_t ask_deadline_ms = 0;
  std::uint64_t silence_ms = kHandsFreeSilenceDefaultMs;
  std::uint64_t ask_ms = kHandsFreeAskMs;
  std::uint64_t last_heard_ms = 0;
};

// The keyboard facilities the hook is started with; without a hook factory it cannot start.
struct InputKeyboard {
  input::HookFactory make_hook;
  std::shared_ptr<platform::KeyStateReader> keys;
  std::shared_ptr<platform::KeyboardLayout> layout;
};

class InputState final : public DictationControl {
 public:
  InputState(std::shared_ptr<core::DictationController> controller, InputKeyboard keyboard, std::uint64_t silence_ms,
             std::shared_ptr<input::PasteState> paste_state = nullptr);
  ~InputState() override;

  const std::shared_ptr<core::DictationController>& controller() const { return controller_; }
  std::atomic<bool>& handsfree_active() { return *handsfree_active_; }
  const InputKeyboard& keyboard() const { return keyboard_; }
  // The paste state of the dictation's inserter; none in tests that paste nothing.
  const std::shared_ptr<input::PasteState>& paste_state() const { return paste_state_; }

  template <typename F>
  auto with_watch(F&& f) {
    MutexLock lock(watch_mutex_);
    return std::forward<F>(f)(watch_);
  }

  // The hook slot: whether a hook runs, and the key it was started for.
  bool hook_running() const;
  // Applies the preferences to the hook; see input_apply_prefs.
  struct HookApply {
    bool deferred = false;  // a capture is in flight: the restart waits
    bool failed = false;    // dictation is on but the hook could not start
  };
  HookApply apply_hook(const core::Prefs& prefs);
  void stop_hook();

  // The clipboard listener slot: started with `sink` while `on`, stopped otherwise. A start failure is
  // logged; the next application tries again.
  void apply_clipboard(bool on, const input::ClipHandler& sink);
  bool clipboard_running() const;
  void stop_clipboard();
  // Notes whether the stored preferences could be read at the latest application; true when they have
  // just become unreadable, so that a damaged document is reported once rather than at every retry.
  bool note_prefs_unreadable(bool unreadable);

  // Pastes `text` on a thread of its own, so the hook's thread goes on at once; the state joins it when
  // it goes. Without a thread the paste is dropped.
  void paste_in_background(std::string text);

  // DictationControl (the toggle command and the hands-free shortcut).
  bool session_running() override;
  void end_session() override;
  void start_handsfree() override;

 private:
  const std::shared_ptr<core::DictationController> controller_;
  const std::shared_ptr<std::atomic<bool>> handsfree_active_ = std::make_shared<std::atomic<bool>>(false);
  const InputKeyboard keyboard_;
  const std::shared_ptr<input::PasteState> paste_state_;

  mutable Mutex hook_mutex_;
  std::optional<input::RunningHotkeys> hook_ VORY_GUARDED_BY(hook_mutex_);
  std::string hook_key_ VORY_GUARDED_BY(hook_mutex_);                     // the dictation_key it was started for
  std::optional<std::string> hook_failure_ VORY_GUARDED_BY(hook_mutex_);  // the last start failure logged

  mutable Mutex clip_mutex_;
  std::optional<input::RunningClipboardListener> clip_ VORY_GUARDED_BY(clip_mutex_);
  std::optional<std::string> clip_failure_ VORY_GUARDED_BY(clip_mutex_);  // the last start failure logged
  std::atomic<bool> prefs_unreadable_{false};

  Mutex watch_mutex_;
  HandsFreeWatch watch_ VORY_GUARDED_BY(watch_mutex_);

  // The background pastes; each ends with its paste, which is bounded by the paste's own waits.
  ThreadGroup pastes_;
};

// VORY_HANDSFREE_SILENCE_MINUTES as milliseconds: a finite, non-negative decimal number (blanks around it
// allowed) times 60000, saturating; the default otherwise.
std::uint64_t handsfree_silence_ms(std::optional<std::string_view> value);

// The hook's configuration for a `dictation_key` value; throws vory::Error when a binding has no key.
input::HotkeyConfig hotkey_config_for(std::string_view dictation_key, platform::KeyboardLayout& layout);

// The preferences applied: the accessibility flag, the hook, the status. Answers how long the input task
// waits before it applies them again.
std::chrono::seconds input_apply_prefs(core::Runtime& runtime, InputState& state);

// At the program's end: a pending clipboard restore runs at once, then what the program owns goes to a
// running clipboard manager.
void input_exit_hand_over(InputState& state);

// Runs one event of the hook's worker.
void input_dictation_event(InputState& state, input::HotkeyCode code, std::uint8_t data);

// One tick of the hands-free watchdog at wall time `now_ms`.
void handsfree_tick(core::Runtime& runtime, InputState& state, std::uint64_t now_ms);
Task<void> handsfree_ask_loop(std::shared_ptr<core::Runtime> runtime, std::shared_ptr<InputState> state);

// Until the preferences channel closes.
Task<void> input_task_run(std::shared_ptr<core::Runtime> runtime, std::shared_ptr<InputState> state);

// What input_setup is given besides the runtime and the engine.
struct InputSetupOptions {
  InputKeyboard keyboard;
  std::function<core::ManagedPolicy()> policy;
  std::shared_ptr<platform::AudioHost> audio_host;  // the recorder's when none
};

// Builds the controller and the input state, manages it (also as the DictationControl), installs the
// clipboard writer, sets the clips folder, and starts the watchdog and the input task.
std::shared_ptr<InputState> input_setup(shell::Shell& shell, std::shared_ptr<core::Runtime> runtime,
                                        std::shared_ptr<stt::EngineHandle> engine, InputSetupOptions options);

// The keyboard of the installed input layers: the X11 hook on $DISPLAY.
InputKeyboard input_keyboard_x11();

}  // namespace vory::desktop
