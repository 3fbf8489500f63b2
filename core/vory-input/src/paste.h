#pragma once
// Paste into the frontmost application by borrowing the clipboard: the text goes on the clipboard,
// hidden from clipboard managers, Ctrl+V (Ctrl+Shift+V for terminals) is synthesized as the program's
// own keys, and a moment later the thread `vory-input-restore` puts back what the clipboard held
// before. Log target `vory_input::win::paste`.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "frontmost.h"
#include "vory/base/clock.h"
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

// Shared by every paste and restore thread of one owner; fields guarded by `mutex`.
struct PasteState {
  explicit PasteState(Clock& c = SystemClock::instance()) : clock(c) {}
  Clock& clock;
  std::mutex mutex;
  bool pending = false;
  std::uint32_t own_seq = 0;
  SavedClipboard saved;
  std::uint64_t generation = 0;
};

// Whether Ctrl+Shift+V is sent to an application of this name.
bool paste_wants_shift(ShiftMode mode, std::string_view app_name);
// mstsc, msrdc, xfreerdp, remmina.
bool paste_is_remote_desktop(std::string_view app_name);

// Blocking. Throws vory::Error: "refusing to paste an empty transcript", "the clipboard changed while
// the transcript was being prepared", a clipboard failure, or the system's error when the restore
// thread cannot start.
PasteOutcome paste_text(const std::shared_ptr<PasteState>& state, std::string_view text, const PasteOptions& options);

// Body of `vory-input-restore`.
void paste_restore_clipboard(std::uint64_t generation, const std::shared_ptr<PasteState>& state, Duration delay);

}  // namespace vory::input
