#pragma once
// How long the user has not touched keyboard or mouse.
//
// Implementations: platform/fake (the test sets the answer) and platform/linux (the X screen-saver
// extension over XCB; without a display the query fails).

#include <chrono>
#include <memory>
#include <optional>

namespace vory::platform {

class IdleMonitor {
 public:
  virtual ~IdleMonitor() = default;
  // The time since the last input; nothing when it cannot be learnt.
  virtual std::optional<std::chrono::milliseconds> idle_time() = 0;
};

// Connects to $DISPLAY on first use and again after the connection broke.
std::unique_ptr<IdleMonitor> make_idle_monitor();

}  // namespace vory::platform
