#pragma once
// A shortcut service for tests: registrations are records, "another program" can be made to hold a
// shortcut, and presses are delivered by the test on its own thread.

#include <condition_variable>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/global_shortcuts.h"

namespace vory::platform::fake {

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  void register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override;
  void unregister_shortcut(const Accelerator& accelerator) override;

  // ---- the test's side ----
  // Another program holds (or lets go of) this shortcut: registering it fails as taken.
  void hold_elsewhere(const Accelerator& accelerator, bool held = true);
  // Every later registration fails with this text (nothing: they work again), as without a display.
  void fail_with(std::optional<std::string> text);
  // Calls the registered handler as the service's event thread would; false when none is registered.
  bool press(const Accelerator& accelerator);
  bool release(const Accelerator& accelerator);
  // Canonical texts of what is registered now, sorted.
  std::vector<std::string> registered() const;
  // How many registrations and unregistrations were asked for, successful or not.
  int register_calls() const;
  int unregister_calls() const;
  // Waits in real time until register_calls() reaches n; for registrations made by other threads.
  bool wait_for_register_calls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  bool deliver(const Accelerator& accelerator, ShortcutEvent event);

  mutable Mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, ShortcutHandler> handlers_ VORY_GUARDED_BY(mu_);  // by canonical text
  std::set<std::string> held_elsewhere_ VORY_GUARDED_BY(mu_);
  std::optional<std::string> failure_ VORY_GUARDED_BY(mu_);
  int register_calls_ VORY_GUARDED_BY(mu_) = 0;
  int unregister_calls_ VORY_GUARDED_BY(mu_) = 0;
};

}  // namespace vory::platform::fake
