#include <chrono>

#include "vory/platform/fake_keyboard.h"

namespace vory::platform::fake {

class FakeKeyboard::Hook final : public KeyboardHook {
 public:
  // Key events queue up for the hook from its creation on, as they would for an installed hook.
  explicit Hook(FakeKeyboard& kb) : kb_(kb) { kb_.hook_ = this; }
  ~Hook() override {
    MutexLock lock(kb_.mu_);
    if (kb_.hook_ == this) kb_.hook_ = nullptr;
  }

  std::uint16_t modifier_mask() override { return kb_.modifier_mask(); }

  std::optional<std::string> run(const Decide& decide) override {
    MutexUniqueLock lock(kb_.mu_);
    for (;;) {
      kb_.changed_.wait(lock.native(), [&] {
        kb_.mu_.assert_held();
        return kb_.hook_stop_ || kb_.lost_ || !kb_.queue_.empty();
      });
      if (kb_.hook_stop_ || kb_.lost_) break;
      auto pending = kb_.queue_.front();
      kb_.queue_.pop_front();
      lock.unlock();
      const bool swallowed = decide(pending->event);
      lock.lock();
      pending->swallowed = swallowed;
      kb_.changed_.notify_all();
    }
    kb_.hook_ = nullptr;
    for (auto& p : kb_.queue_) p->swallowed = false;
    kb_.queue_.clear();
    kb_.changed_.notify_all();
    return kb_.lost_;
  }

  void stop() override {
    MutexLock lock(kb_.mu_);
    kb_.hook_stop_ = true;
    kb_.changed_.notify_all();
  }

 private:
  FakeKeyboard& kb_;
};

FakeKeyboard::FakeKeyboard() {
  for (char32_t c = 'a'; c <= 'z'; ++c) layout_[c] = static_cast<std::uint16_t>(c - 32);
  for (char32_t c = 'A'; c <= 'Z'; ++c) layout_[c] = static_cast<std::uint16_t>(c);
  for (char32_t c = '0'; c <= '9'; ++c) layout_[c] = static_cast<std::uint16_t>(c);
}

FakeKeyboard::~FakeKeyboard() = default;

std::unique_ptr<KeyboardHook> FakeKeyboard::make_hook(std::vector<SwallowableKey> swallowable) {
  MutexLock lock(mu_);
  swallowable_ = std::move(swallowable);
  hook_stop_ = false;
  lost_.reset();
  return std::make_unique<Hook>(*this);
}

bool FakeKeyboard::is_down(std::uint16_t vk) {
  MutexLock lock(mu_);
  if (vk == vk::kShift) return down_.count(vk::kLShift) || down_.count(vk::kRShift);
  if (vk == vk::kControl) return down_.count(vk::kLControl) || down_.count(vk::kRControl);
  if (vk == vk::kMenu) return down_.count(vk::kLMenu) || down_.count(vk::kRMenu);
  return down_.count(vk) != 0;
}

std::uint16_t FakeKeyboard::modifier_mask() {
  MutexLock lock(mu_);
  std::uint16_t mask = 0;
  for (std::uint16_t k : down_) mask |= modifier_bit(k);
  return mask;
}

bool FakeKeyboard::all_keys_up() {
  MutexLock lock(mu_);
  for (std::uint16_t k : down_)
    if (k >= 8 && k <= 254) return false;
  return true;
}

std::optional<std::uint16_t> FakeKeyboard::key_for_char(char32_t ch) {
  MutexLock lock(mu_);
  auto it = layout_.find(ch);
  if (it == layout_.end()) return std::nullopt;
  return it->second;
}

std::size_t FakeKeyboard::send(std::span<const InjectedKey> keys) {
  std::size_t limit = keys.size();
  {
    MutexLock lock(mu_);
    if (accept_only_) {
      limit = std::min(limit, *accept_only_);
      accept_only_.reset();
    }
  }
  for (std::size_t i = 0; i < limit; ++i) {
    {
      MutexLock lock(mu_);
      injected_.push_back(keys[i]);
    }
    deliver({keys[i].vk, keys[i].down, true, true});
  }
  return limit;
}

bool FakeKeyboard::press(std::uint16_t vk, bool injected) { return deliver({vk, true, injected, false}); }
bool FakeKeyboard::release(std::uint16_t vk, bool injected) { return deliver({vk, false, injected, false}); }

bool FakeKeyboard::deliver(KeyEvent event) {
  MutexUniqueLock lock(mu_);
  if (event.down)
    down_.insert(event.vk);
  else
    down_.erase(event.vk);
  if (hook_ == nullptr) return false;
  auto pending = std::make_shared<Pending>(Pending{event, std::nullopt});
  queue_.push_back(pending);
  changed_.notify_all();
  changed_.wait_for(lock.native(), std::chrono::seconds(5), [&] { return pending->swallowed.has_value(); });
  return pending->swallowed.value_or(false);
}

void FakeKeyboard::set_physically_down(std::uint16_t vk, bool down) {
  MutexLock lock(mu_);
  if (down)
    down_.insert(vk);
  else
    down_.erase(vk);
}

void FakeKeyboard::set_layout(std::map<char32_t, std::uint16_t> layout) {
  MutexLock lock(mu_);
  layout_ = std::move(layout);
}

void FakeKeyboard::accept_only(std::size_t n) {
  MutexLock lock(mu_);
  accept_only_ = n;
}

std::vector<InjectedKey> FakeKeyboard::injected() const {
  MutexLock lock(mu_);
  return injected_;
}

void FakeKeyboard::lose_connection(std::string reason) {
  MutexLock lock(mu_);
  lost_ = std::move(reason);
  changed_.notify_all();
}

bool FakeKeyboard::hook_running() const {
  MutexLock lock(mu_);
  return hook_ != nullptr;
}

std::vector<SwallowableKey> FakeKeyboard::hook_swallowable() const {
  MutexLock lock(mu_);
  return swallowable_;
}

}  // namespace vory::platform::fake
