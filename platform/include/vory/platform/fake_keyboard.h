#pragma once
// A keyboard for tests: the test presses and releases keys, which the running hook sees on its own
// thread; the physical key state follows the presses (or is set apart from them, as when key-ups are
// lost); the layout is a table; injected keys are recorded and reach the hook as marked events.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vory/base/thread_annotations.h"
#include "vory/platform/keyboard.h"

namespace vory::platform::fake {

class FakeKeyboard final : public KeyStateReader, public KeyboardLayout, public KeyInjector {
 public:
  FakeKeyboard();
  ~FakeKeyboard() override;

  // A hook over this keyboard; only one runs at a time.
  std::unique_ptr<KeyboardHook> make_hook(std::vector<SwallowableKey> swallowable);

  bool is_down(std::uint16_t vk) override;
  std::uint16_t modifier_mask() override;
  bool all_keys_up() override;
  std::optional<std::uint16_t> key_for_char(char32_t ch) override;
  std::size_t send(std::span<const InjectedKey> keys) override;

  // ---- the test's side ----
  // A key event reaches the running hook; waits (real time, at most 5 s) until the hook decided and
  // answers whether it swallowed the event (false without a running hook). The physical state follows.
  bool press(std::uint16_t vk, bool injected = false);
  bool release(std::uint16_t vk, bool injected = false);
  // Changes the physical state without any event (a key-up the hook never sees).
  void set_physically_down(std::uint16_t vk, bool down);
  // The layout: characters and their keys (a US layout's letters and digits at first).
  void set_layout(std::map<char32_t, std::uint16_t> layout);
  // The next send() accepts only this many events (once).
  void accept_only(std::size_t n);
  // Everything injected so far.
  std::vector<InjectedKey> injected() const;
  // Ends a running hook's run() as a lost window system would, with this reason.
  void lose_connection(std::string reason);
  // Whether a hook is running, and the keys it may swallow.
  bool hook_running() const;
  std::vector<SwallowableKey> hook_swallowable() const;

 private:
  class Hook;
  friend class Hook;
  struct Pending {
    KeyEvent event;
    std::optional<bool> swallowed;
  };
  bool deliver(KeyEvent event) VORY_EXCLUDES(mu_);

  mutable Mutex mu_;  // also guards the `swallowed` of every Pending in the queue
  std::condition_variable changed_;
  std::set<std::uint16_t> down_ VORY_GUARDED_BY(mu_);
  std::map<char32_t, std::uint16_t> layout_ VORY_GUARDED_BY(mu_);
  std::optional<std::size_t> accept_only_ VORY_GUARDED_BY(mu_);
  std::vector<InjectedKey> injected_ VORY_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Pending>> queue_ VORY_GUARDED_BY(mu_);
  Hook* hook_ VORY_GUARDED_BY(mu_) = nullptr;
  bool hook_stop_ VORY_GUARDED_BY(mu_) = false;
  std::optional<std::string> lost_ VORY_GUARDED_BY(mu_);
  std::vector<SwallowableKey> swallowable_ VORY_GUARDED_BY(mu_);
};

}  // namespace vory::platform::fake
