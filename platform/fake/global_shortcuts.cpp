#include "vory/platform/fake_global_shortcuts.h"

namespace vory::platform::fake {

void FakeGlobalShortcuts::register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
  const std::string text = accelerator.text();
  MutexLock lock(mu_);
  ++register_calls_;
  changed_.notify_all();
  if (failure_) throw ShortcutError(*failure_);
  if (handlers_.count(text)) throw ShortcutError(text + " is already registered");
  if (held_elsewhere_.count(text)) throw ShortcutError(text + " is taken by another program");
  handlers_.emplace(text, std::move(handler));
}

void FakeGlobalShortcuts::unregister_shortcut(const Accelerator& accelerator) {
  const std::string text = accelerator.text();
  MutexLock lock(mu_);
  ++unregister_calls_;
  if (handlers_.erase(text) == 0) throw ShortcutError(text + " is not registered");
}

void FakeGlobalShortcuts::hold_elsewhere(const Accelerator& accelerator, bool held) {
  MutexLock lock(mu_);
  if (held)
    held_elsewhere_.insert(accelerator.text());
  else
    held_elsewhere_.erase(accelerator.text());
}

void FakeGlobalShortcuts::fail_with(std::optional<std::string> text) {
  MutexLock lock(mu_);
  failure_ = std::move(text);
}

bool FakeGlobalShortcuts::deliver(const Accelerator& accelerator, ShortcutEvent event) {
  ShortcutHandler handler;
  {
    MutexLock lock(mu_);
    auto it = handlers_.find(accelerator.text());
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  handler(event);  // outside the lock, as the real service calls it
  return true;
}

bool FakeGlobalShortcuts::press(const Accelerator& accelerator) { return deliver(accelerator, ShortcutEvent::pressed); }
bool FakeGlobalShortcuts::release(const Accelerator& accelerator) {
  return deliver(accelerator, ShortcutEvent::released);
}

std::vector<std::string> FakeGlobalShortcuts::registered() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [text, handler] : handlers_) out.push_back(text);
  return out;
}

int FakeGlobalShortcuts::register_calls() const {
  MutexLock lock(mu_);
  return register_calls_;
}

int FakeGlobalShortcuts::unregister_calls() const {
  MutexLock lock(mu_);
  return unregister_calls_;
}

bool FakeGlobalShortcuts::wait_for_register_calls(int n, std::chrono::milliseconds timeout) const {
  MutexUniqueLock lock(mu_);
  return changed_.wait_for(lock.native(), timeout, [&] {
    mu_.assert_held();
    return register_calls_ >= n;
  });
}

}  // namespace vory::platform::fake
