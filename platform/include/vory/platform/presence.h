#pragma once
// Whether someone is at the computer: when the user last pressed a key or moved the mouse, and whether
// the session is locked.
//
// Implementations: a scripted fake (fake_presence.h) and Linux (make_linux_presence): the idle time of
// the X server's screen saver extension, and the lock state from logind's LockedHint, else the
// desktop's org.freedesktop.ScreenSaver, over D-Bus. A question that gets no answer within a second
// counts as locked.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vory::platform {

struct Presence {
  std::optional<std::uint64_t> last_input_ms;  // Unix ms of the last input event
  bool locked = false;
  bool operator==(const Presence&) const = default;
};

class PresenceProbe {
 public:
  virtual ~PresenceProbe() = default;
  // Never fails. `now_ms` is the current Unix time; an idle time that cannot be read counts as 0.
  virtual Presence probe(std::uint64_t now_ms) = 0;
};

inline constexpr std::chrono::milliseconds kPresenceAnswerTimeout{1000};

std::shared_ptr<PresenceProbe> make_linux_presence();

// Linux: whether the session is locked, by logind's LockedHint, else the desktop's screen saver;
// nothing when neither service is there to tell.
std::optional<bool> session_lock_state();

}  // namespace vory::platform
