#include "app/status_loop.h"

#include <set>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/runtime_status.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kTarget = "vory_desktop_lib";

bool visible(const shell::Shell& shell, const std::string& label) {
  auto props = shell.window(label);
  return props && props->visible;
}

}  // namespace

void push_status_snapshot(shell::Shell& shell, std::string_view label, const core::RuntimeStatus& status) {
  try {
    shell.emit_to(label, kSnapshotEvent, shell::Json(core::runtime_status_json(status)));
  } catch (...) {
    // The window gets the record of the next change.
    log::warn_caught(kTarget, "[status] sending {} to {}", kSnapshotEvent, label);
  }
}

Task<void> status_loop(shell::Shell* shell, WatchReceiver<core::RuntimeStatus> watcher) {
  using namespace boost::asio::experimental::awaitable_operators;
  // A waiting window is looked at again when a window is shown, not on a timer: at rest nothing wakes
  // the loop. The count only says that something was shown since the loop last looked.
  auto [shown_tx, shown] = watch_channel<std::uint64_t>(0);
  auto shown_sender = std::make_shared<WatchSender<std::uint64_t>>(std::move(shown_tx));
  shell->listen_shown([shown_sender](const std::string&) { shown_sender->send_modify([](std::uint64_t& n) { ++n; }); });
  std::set<std::string> pending;
  // The version last sent. A change that the watcher took while a window's showing won the race shows as
  // a newer seen version and is sent as a change.
  std::uint64_t handled = watcher.seen_version();
  for (;;) {
    bool changed = false;
    if (pending.empty()) {
      const bool alive = co_await watcher.changed();
      if (!alive) co_return;
      changed = true;
    } else {
      // On a strand of its own: the loop runs on the whole pool, and the branch that loses the race must not
      // complete on another thread while the winner cancels it.
      auto race = on_own_strand(watcher.changed() || shown.changed());
      auto woke = co_await std::move(race);
      if (woke.index() == 0) {
        if (!std::get<0>(woke)) co_return;
        changed = true;
      } else {
        changed = watcher.seen_version() != handled;
      }
    }
    // Shown from here on is seen by the next wait, also while the windows are being looked at.
    (void)shown.borrow_and_update();

    if (changed) {
      // Changes since the last pass collapse into this one copy.
      const core::RuntimeStatus status = watcher.borrow_and_update();
      handled = watcher.seen_version();
      for (const std::string& label : shell->window_labels()) {
        if (label == "strip" || visible(*shell, label)) {
          pending.erase(label);
          push_status_snapshot(*shell, label, status);
        } else {
          pending.insert(label);
        }
      }
    } else {
      const core::RuntimeStatus status = watcher.borrow();
      for (auto it = pending.begin(); it != pending.end();) {
        if (!shell->window(*it)) {
          it = pending.erase(it);
        } else if (visible(*shell, *it)) {
          push_status_snapshot(*shell, *it, status);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
}

}  // namespace vory::desktop
