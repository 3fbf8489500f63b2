#pragma once

// The road by which the core's notices reach the web views: one task per broadcast channel turns each
// message into a named front-end event.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "dispatch/command_dispatch.h"
#include "activity/items.h"
#include "runtime/runtime.h"
#include "vory/base/channel.h"
#include "vory/base/runtime.h"

namespace vory::desktop {

inline constexpr std::string_view kStripWindow = "strip";
inline constexpr std::string_view kPanelWindow = "panel";

// Opens the panel on a view ({"view": …, …}); posted to the user-interface thread, not waited for.
using ShowPanel = std::function<void(Json view)>;

// Which level values go on to the pages. The level comes about 30 times a second, through silence as
// well; a meter shows a value for 500 ms and steps at most 10 times a second, easing towards the level and
// jittering on its own, and each delivery costs the shell, the web process and the page a round of work.
// So a value goes on when it differs visibly from the last one sent (by kVisible or more: less moves no
// bar by half a pixel) and at least kGap has passed since, every other step of a meter (silence at once,
// so the bars fall without delay), and a value that stays about the same only as a reminder every
// kKeepAlive while it is not silence: silence sends nothing at all.
class LevelPacer {
 public:
  using Time = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kGap{200};
  static constexpr std::chrono::milliseconds kKeepAlive{400};
  static constexpr double kVisible = 0.01;
  // True when `value` (a number from 0 to 1, or null) is to be sent at `now`; then it counts as sent.
  bool due(const Json& value, Time now);

 private:
  std::optional<Json> last_;
  Time last_at_{};
};

// The payload of a runtime event, as emitted.
Json runtime_event_payload(const core::RuntimeEvent& event);
std::string_view runtime_event_name(const core::RuntimeEvent& event);

// Until the receiver's channel closes: every runtime event becomes its front-end event (the level goes
// to the strip, then to the panel, paced by LevelPacer, each only while its page listens for it; the
// others to every window). After a finished recording the panel is
// opened on that meeting's notes through `show_panel` (when there is one). Messages lost to a lag are not
// sent again.
Task<void> forward_runtime_events(BroadcastReceiver<core::RuntimeEvent> events, shell::Shell* shell,
                                  ShowPanel show_panel);

// Until the channel closes: each task id with new evidence becomes `task:evidence` {"task_id": id}.
Task<void> forward_task_evidence(BroadcastReceiver<std::string> ids, shell::Shell* shell);
// Until the channel closes: each change of the activity items becomes `activity:changed`, without payload.
Task<void> forward_activity_changed(BroadcastReceiver<core::ActivityChanged> changes, shell::Shell* shell);
// Until the channel closes: every session id becomes `slides:changed` {"session_id": id} to every window.
Task<void> forward_slides_changed(BroadcastReceiver<std::string> slides, shell::Shell* shell);

}  // namespace vory::desktop
