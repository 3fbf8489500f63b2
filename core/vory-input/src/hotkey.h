#pragma once
// The keyboard hook and its worker. The hook thread (`vory-input-hook`) sees every key event, keeps the
// modifier mask and the held keys, runs the hold state machine over the compiled bindings and swallows
// the main keys of key bindings; it hands the resulting events in batches to the worker thread
// (`vory-input-worker`), which runs the timers (hold delay, longest hold), repairs the state when key-ups
// were lost and calls the desktop's sink. Log target `vory_input::hotkey`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bindings.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/keyboard.h"

namespace vory::input {

inline constexpr std::string_view kHotkeyTarget = "vory_input::hotkey";

// A second press within this of a release is a double tap.
inline constexpr std::chrono::milliseconds kTapWindow{300};
// The worker looks at the physical keys this often while keys are believed held.
inline constexpr std::chrono::milliseconds kWorkerPoll{50};
// A modifier-only hold whose keys are physically up this long ends without its key-up.
inline constexpr std::chrono::milliseconds kReleaseGrace{300};
// Keys believed held while nothing is physically down this long are forgotten.
inline constexpr std::chrono::milliseconds kNeutralGrace{100};

enum class HotkeyCode : std::uint8_t { Start = 0, Lock = 1, Stop = 2, Cancel = 3, Trigger = 4, Pending = 5 };
enum class CancelReason : std::uint8_t { TooShort = 0, Chord = 1, InputLost = 2, Stopped = 3 };

struct HotkeyEvent {
  HotkeyCode code = HotkeyCode::Start;
  std::uint8_t data = 0;
  bool operator==(const HotkeyEvent&) const = default;

  static HotkeyEvent start(std::uint8_t action) { return {HotkeyCode::Start, action}; }
  static HotkeyEvent cancel(CancelReason r) { return {HotkeyCode::Cancel, static_cast<std::uint8_t>(r)}; }
  static HotkeyEvent of(HotkeyCode c) { return {c, 0}; }
};

struct HotkeyConfig {
  std::vector<CompiledBinding> bindings;  // in priority order
  std::optional<CompiledBinding> trigger;
  Duration hold_delay{};
  Duration max_hold{};
  bool track_taps = false;
};

struct HoldPhase {
  enum class Kind : std::uint8_t { Idle, Armed, Held, Latched, AwaitRelease };
  Kind kind = Kind::Idle;
  std::size_t index = 0;         // Armed, Held, Latched
  std::optional<MonoTime> last;  // Idle: last release; Armed, Held: last tap
  MonoTime at{};                 // Armed: pressed at; Held: started at
};

// What the hook sends the worker.
struct HookMessage {
  enum class Type : std::uint8_t { Batch, Wake, Shutdown };
  Type type = Type::Wake;
  std::vector<HotkeyEvent> events;
};

// Shared by the hook and the worker.
struct HotkeyState {
  HotkeyState(HotkeyConfig config, Sender<HookMessage> sender) : config(std::move(config)), sender(std::move(sender)) {}

  const HotkeyConfig config;
  Mutex mutex;
  HoldPhase phase VORY_GUARDED_BY(mutex);
  std::uint16_t mask VORY_GUARDED_BY(mutex) = 0;
  std::set<std::uint16_t> held_keys VORY_GUARDED_BY(mutex);
  std::set<std::uint16_t> swallowed_keys VORY_GUARDED_BY(mutex);
  std::optional<MonoTime> release_seen_at VORY_GUARDED_BY(mutex);
  std::optional<MonoTime> neutral_since VORY_GUARDED_BY(mutex);
  Sender<HookMessage> sender;  // a channel, used from either thread without the lock
};

// The sink: an event code and its data byte, on the worker thread, in order, never under the state lock.
using HotkeySink = std::function<void(HotkeyCode, std::uint8_t)>;

// The hook procedure for one key event (the hook slot must hold `state`): updates the state, sends what
// came of it and answers whether the event is swallowed. `mask` is the global modifier mask after the
// event. Marked events never reach it.
bool hotkey_hook_event(HotkeyState& state, const platform::KeyEvent& event, std::uint16_t mask, MonoTime now);

// Makes the platform's hook for the keys it may swallow; throws platform::KeyboardError.
using HookFactory = std::function<std::unique_ptr<platform::KeyboardHook>(std::vector<platform::SwallowableKey>)>;

// What the hook thread reports once: its running hook, or the error text.
struct HookReport {
  std::shared_ptr<platform::KeyboardHook> hook;
  std::string error;
};

// The hook procedure with the process-wide hook slot: marked events and events without an installed
// state pass; modifier keys update the global mask.
bool hotkey_hook_proc(const platform::KeyEvent& event, MonoTime now);

// Body of `vory-input-hook`: takes the hook slot, makes the hook, reports, and runs the hook until it is
// stopped or the window system goes away (logged); then empties the slot.
void hotkey_install_hook(const std::function<void(HookReport)>& ready, std::shared_ptr<HotkeyState> state,
                         const HookFactory& make_hook, Clock& clock);

// Body of `vory-input-worker`; returns when a shutdown request arrives or the channel closes.
void hotkey_thread_run(Receiver<HookMessage> rx, std::shared_ptr<HotkeyState> state, const HotkeySink& sink,
                       platform::KeyStateReader& keys, Clock& clock);

// A running message thread: its thread and the means to end its loop.
struct MessageThread {
  std::jthread thread;
  std::shared_ptr<platform::KeyboardHook> hook;
};

struct RunningHotkeys {
  std::optional<MessageThread> hook_thread;
  std::optional<std::jthread> worker;
  std::shared_ptr<HotkeyState> state;
};

// Starts both threads and waits for the hook's report. Throws vory::Error with the report's text ("the
// Vory keyboard hook is already active", "could not install the keyboard hook: ..."), or "the hook
// thread exited before it was ready".
RunningHotkeys hotkeys_start(HotkeyConfig config, HotkeySink sink, const HookFactory& make_hook,
                             std::shared_ptr<platform::KeyStateReader> keys, Clock& clock = SystemClock::instance());

// Ends a message thread and waits for it; a second call does nothing.
void message_thread_stop(std::optional<MessageThread>& thread);
// Ends the hook thread, then the worker (a dictation under way gets Cancel(Stopped) first).
void hotkeys_stop(RunningHotkeys& running);

// Whether a hook is installed in this process.
bool hotkey_hook_active();

}  // namespace vory::input
