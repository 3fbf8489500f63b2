#pragma once
// The window in front of the user and the process that owns it.
//
// Implementations: platform/fake (scriptable) and platform/linux (X11: _NET_ACTIVE_WINDOW or the input
// focus, the X-Resource extension or _NET_WM_PID for the process, /proc for its image).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vory::platform {

struct ForegroundWindow {
  std::uint32_t pid = 0;            // 0: unknown
  std::optional<std::string> path;  // the process image's full path, when it could be read
  std::optional<std::string> title;
  bool operator==(const ForegroundWindow&) const = default;
};

// Thread-safe.
class Foreground {
 public:
  virtual ~Foreground() = default;
  // Nothing when no window has the focus. The title only when asked for.
  virtual std::optional<ForegroundWindow> foreground(bool with_title) = 0;
};

// platform/linux: connects to `display` (nullopt: $DISPLAY) at the first call; without a display there is
// no foreground window.
std::shared_ptr<Foreground> make_x11_foreground(std::optional<std::string> display = std::nullopt);

}  // namespace vory::platform
