#pragma once
// Paste into the frontmost application by borrowing the clipboard: the text goes on the clipboard,
// hidden from clipboard managers, Ctrl+V (Ctrl+Shift+V for terminals, Shift+Insert with the text as
// PRIMARY for those that paste nothing else) is synthesized as the program's
// own keys, and a moment later the thread `vory-input-restore` puts back what the clipboard held
// before. Log target `vory_input::win::paste`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "frontmost.h"
#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/clipboard.h"

namespace vory::input {

inline constexpr std::string_view kPasteTarget = "vory_input::win::paste";

inline constexpr std::chrono::milliseconds kModifierPoll{10};
inline constexpr std::chrono::milliseconds kRemoteDesktopPause{400};
inline constexpr std::chrono::milliseconds kRestoreDelay{500};
inline constexpr std::chrono::milliseconds kRemoteDesktopRestoreDelay{3000};
// What a paste saves of the clipboard before borrowing it: every target up to this much in all; above
// it only the text, since holding more in memory for half a second is not worth an image's return.
inline constexpr std::size_t kSaveAllLimit = 40u << 20;

enum class ShiftMode : std::uint8_t { Never = 0, Always = 1, Terminals = 2 };

struct PasteOptions {
  std::optional<FrontmostApp> target;
  Duration modifier_wait = std::chrono::milliseconds(1500);
  bool restore_clipboard = true;
  ShiftMode shift_mode = ShiftMode::Terminals;
};

struct SavedText {
  std::string text;
};
struct SavedNoFormats {};
struct SavedNotSaved {};
// Every target the clipboard offered, to be served back as it was.
struct SavedItems {
  std::vector<platform::ClipboardItem> items;
};
using SavedClipboard = std::variant<SavedNotSaved, SavedText, SavedNoFormats, SavedItems>;

enum class PasteFallbackReason : std::uint8_t {
  AccessibilityNotGranted,
  ModifiersHeld,
  PostFailed,
  NotLanded,
  TargetIsVory
};

struct PasteOutcome {
  enum class Kind : std::uint8_t { LeftOnClipboard, Pasted, Sent };
  Kind kind = Kind::Sent;
  std::optional<PasteFallbackReason> reason;  // with LeftOnClipboard
  bool operator==(const PasteOutcome&) const = default;
  static PasteOutcome left(PasteFallbackReason r) { return {Kind::LeftOnClipboard, r}; }
  static PasteOutcome sent() { return {Kind::Sent, std::nullopt}; }
};

// Shared by every paste and restore thread of one owner. It owns its restore
// threads: going away (or paste_flush_restores) runs a pending restore at once and joins them, so the
// user's clipboard is back before the program exits.
struct PasteState {
  explicit PasteState(Clock& c = SystemClock::instance()) : clock(c) {}
  PasteState(const PasteState&) = delete;
  PasteState& operator=(const PasteState&) = delete;
  ~PasteState();

  Clock& clock;
  Mutex mutex;
  bool pending VORY_GUARDED_BY(mutex) = false;
  std::uint32_t own_seq VORY_GUARDED_BY(mutex) = 0;
  SavedClipboard saved VORY_GUARDED_BY(mutex);
  std::uint64_t generation VORY_GUARDED_BY(mutex) = 0;
  // The transcript was offered as PRIMARY too (a terminal that pastes it); the restore gives it up.
  bool primary_pending VORY_GUARDED_BY(mutex) = false;
  std::uint32_t primary_seq VORY_GUARDED_BY(mutex) = 0;

  struct Restore {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex restores_mutex;
  // Last, so the threads are joined while everything they use is still there.
  std::vector<Restore> restores VORY_GUARDED_BY(restores_mutex);
};

// Whether Ctrl+Shift+V is sent to an application of this name.
bool paste_wants_shift(ShiftMode mode, std::string_view app_name);
// mstsc, msrdc, xfreerdp, remmina.
bool paste_is_remote_desktop(std::string_view app_name);
// Terminals whose own keys paste no CLIPBOARD by default (xterm, urxvt): the transcript is offered as
// PRIMARY too and pasted with Shift+Insert.
bool paste_uses_primary(std::string_view app_name);

// Blocking. Throws vory::Error: "refusing to paste an empty transcript", "the clipboard changed while
// the transcript was being prepared", a clipboard failure, or the system's error when the restore
// thread cannot start, or "nothing was pasted: ..." when there is no clipboard at all (no display).
PasteOutcome paste_text(const std::shared_ptr<PasteState>& state, std::string_view text, const PasteOptions& options);

// Body of `vory-input-restore`: waits `delay` (less when `stop` is requested) and restores the
// clipboard unless a later paste took over.
void paste_restore_clipboard(std::uint64_t generation, PasteState& state, Duration delay, std::stop_token stop = {});

// Runs a pending restore now and joins every restore thread (at exit, before the clipboard is handed
// to a clipboard manager).
void paste_flush_restores(PasteState& state);

}  // namespace vory::input
