#pragma once
// Notify and AsyncMutex: synchronisation for coroutines that plain threads can use too.

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vory/base/clock.h"
#include "vory/base/detail/wait.h"
#include "vory/base/thread_annotations.h"

namespace vory {

// A one-permit wake-up. notify_one() wakes one waiter, or, when nobody waits, stores a single permit
// that the next wait takes at once (further notify_one calls do not add permits).
// notify_waiters() wakes every current waiter and stores no permit.
class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() {
    MutexLock lock(s_->mutex);
    if (!s_->waiters.wake_one()) s_->permit = true;
  }
  void notify_waiters() {
    MutexLock lock(s_->mutex);
    s_->waiters.wake_all();
  }

  asio::awaitable<void> notified() {
    auto s = s_;  // keeps the state alive while suspended; the closures below only point at it
    State* st = s.get();
    co_await detail::await_ready<bool>(
        st->mutex, &st->waiters,
        [st](bool woken) {
          st->mutex.assert_held();
          return attempt(*st, woken);
        },
        [st](bool woken) {
          st->mutex.assert_held();
          if (woken && !st->waiters.wake_one()) st->permit = true;  // hand the wake-up on
        });
  }
  void wait_blocking() {
    detail::block_ready<bool>(s_->mutex, &s_->waiters, SystemClock::instance(), std::nullopt, [this](bool woken) {
      s_->mutex.assert_held();
      return attempt(*s_, woken);
    });
  }
  // False on timeout.
  bool wait_blocking_for(Duration timeout, Clock& clock = SystemClock::instance()) {
    return detail::block_ready<bool>(s_->mutex, &s_->waiters, clock, clock.mono_now() + timeout,
                                     [this](bool woken) {
                                       s_->mutex.assert_held();
                                       return attempt(*s_, woken);
                                     })
        .has_value();
  }

 private:
  struct State {
    Mutex mutex;
    bool permit VORY_GUARDED_BY(mutex) = false;
    detail::WaitList waiters VORY_GUARDED_BY(mutex);
  };
  static std::optional<bool> attempt(State& s, bool woken) VORY_REQUIRES(s.mutex) {
    if (woken) return true;
    if (s.permit) {
      s.permit = false;
      return true;
    }
    return std::nullopt;
  }

  std::shared_ptr<State> s_;
};

class AsyncMutex;

// Ownership of an AsyncMutex; unlocks when destroyed.
class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : s_(std::move(o.s_)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { unlock(); }

  bool owns_lock() const { return s_ != nullptr; }
  void unlock();

 private:
  friend class AsyncMutex;
  struct State {
    Mutex mutex;
    bool locked VORY_GUARDED_BY(mutex) = false;       // stays true while ownership passes to a waiter
    detail::WaitList waiters VORY_GUARDED_BY(mutex);  // FIFO
  };
  explicit AsyncLockGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
  // Hands ownership to the oldest waiter, or unlocks.
  static void release(State& s) VORY_REQUIRES(s.mutex) {
    if (!s.waiters.wake_one()) s.locked = false;
  }

  std::shared_ptr<State> s_;
};

// A fair (FIFO) mutex for coroutines: co_await lock() suspends instead of blocking the thread. Unlocking
// hands ownership straight to the oldest waiter, so try_lock() never jumps the queue.
class AsyncMutex {
 public:
  AsyncMutex() : s_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<AsyncLockGuard> lock() {
    auto s = s_;  // keeps the state alive while suspended; the closures below only point at it
    std::shared_ptr<State>* owner = &s;
    AsyncLockGuard guard = co_await detail::await_ready<AsyncLockGuard>(
        s->mutex, &s->waiters,
        [owner](bool woken) -> std::optional<AsyncLockGuard> {
          State& st = **owner;
          st.mutex.assert_held();
          if (woken || !st.locked) {
            st.locked = true;
            return AsyncLockGuard(*owner);
          }
          return std::nullopt;
        },
        [st = s.get()](bool woken) {
          st->mutex.assert_held();
          if (woken) AsyncLockGuard::release(*st);  // handed ownership but gone: pass it on
        });
    co_return guard;
  }
  // Ownership when the mutex is free and nobody waits; std::nullopt otherwise.
  std::optional<AsyncLockGuard> try_lock() {
    MutexLock lock(s_->mutex);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return AsyncLockGuard(s_);
  }
  AsyncLockGuard lock_blocking() {
    return std::move(*detail::block_ready<AsyncLockGuard>(s_->mutex, &s_->waiters, SystemClock::instance(),
                                                          std::nullopt,
                                                          [this](bool woken) -> std::optional<AsyncLockGuard> {
                                                            s_->mutex.assert_held();
                                                            if (woken || !s_->locked) {
                                                              s_->locked = true;
                                                              return AsyncLockGuard(s_);
                                                            }
                                                            return std::nullopt;
                                                          }));
  }
  bool is_locked() const {
    MutexLock lock(s_->mutex);
    return s_->locked;
  }

 private:
  using State = AsyncLockGuard::State;
  std::shared_ptr<State> s_;
};

inline void AsyncLockGuard::unlock() {
  if (!s_) return;
  std::shared_ptr<State> s = std::move(s_);
  MutexLock lock(s->mutex);
  release(*s);
}

}  // namespace vory
