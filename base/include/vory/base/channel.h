#pragma once
// Channels usable from coroutines (co_await) and from plain threads (blocking calls, with a timeout on
// an injectable clock).
//
//   unbounded_channel<T>()      many senders, many receivers, send never waits
//   bounded_channel<T>(n)       at most n queued; try_send fails when full, send() waits for room
//   broadcast_channel<T>(n)     every receiver sees every value; the newest n are kept; a receiver that
//                               falls behind skips to the oldest kept value and is told how many it missed;
//                               send never waits
//   watch_channel<T>(init)      the latest value with a version; receivers wait for a newer version
//   oneshot<T>()                one value, once
//
// Closing: a channel ends for its receivers once every sender is gone (or close() was called) and what
// was queued has been received; sending fails once every receiver is gone (or after close()).
// Async waits can be cancelled (an abort of the task): they end with operation_aborted, and a value is
// never lost to a cancelled receive.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <atomic>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vory/base/clock.h"
#include "vory/base/detail/wait.h"
#include "vory/base/thread_annotations.h"

namespace vory {

enum class SendStatus { sent, full, closed };

namespace detail {

template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}

  bool send_closed() const VORY_REQUIRES(mutex) { return closed || receivers == 0; }
  bool ended() const VORY_REQUIRES(mutex) { return (closed || senders == 0) && queue.empty(); }

  Mutex mutex;
  const std::size_t capacity;
  std::deque<T> queue VORY_GUARDED_BY(mutex);
  std::size_t senders VORY_GUARDED_BY(mutex) = 1;
  std::size_t receivers VORY_GUARDED_BY(mutex) = 1;
  bool closed VORY_GUARDED_BY(mutex) = false;
  WaitList recv_waiters VORY_GUARDED_BY(mutex);
  WaitList send_waiters VORY_GUARDED_BY(mutex);  // bounded channels
};

template <typename T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  SenderBase(const SenderBase& o) : s_(o.s_) {
    MutexLock lock(s_->mutex);
    ++s_->senders;
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~SenderBase() { release(); }

  // Ends the channel for everyone: receivers get what is queued, then the end.
  void close() {
    MutexLock lock(s_->mutex);
    s_->closed = true;
    s_->recv_waiters.wake_all();
    s_->send_waiters.wake_all();
  }
  bool is_closed() const {
    MutexLock lock(s_->mutex);
    return s_->send_closed();
  }

 protected:
  SendStatus try_push(T& v) VORY_REQUIRES(s_->mutex) {
    if (s_->send_closed()) return SendStatus::closed;
    if (s_->queue.size() >= s_->capacity) return SendStatus::full;
    s_->queue.push_back(std::move(v));
    s_->recv_waiters.wake_one();
    return SendStatus::sent;
  }

  std::shared_ptr<QueueState<T>> s_;

 private:
  void release() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    if (--s_->senders == 0) s_->recv_waiters.wake_all();
  }
};

}  // namespace detail

// The receiving end of unbounded and bounded channels. Copies are further receivers of the same queue
// (each value goes to one of them).
template <typename T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  Receiver(const Receiver& o) : s_(o.s_) {
    MutexLock lock(s_->mutex);
    ++s_->receivers;
  }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Receiver() { release(); }

  // The next value, or std::nullopt once the channel has ended.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;  // keeps the state alive while suspended; the closures below only point at it
    detail::QueueState<T>* st = s.get();
    auto r = co_await detail::await_ready<std::optional<T>>(
        st->mutex, &st->recv_waiters,
        [st](bool) {
          st->mutex.assert_held();
          return attempt(*st);
        },
        [st](bool woken) {
          st->mutex.assert_held();
          if (woken) st->recv_waiters.wake_one();  // pass the wake-up on
        });
    co_return r;
  }

  // A queued value, without waiting.
  std::optional<T> try_recv() {
    MutexLock lock(s_->mutex);
    auto r = attempt(*s_);
    return r ? std::move(*r) : std::nullopt;
  }

  // Blocks the calling thread; std::nullopt once the channel has ended.
  std::optional<T> recv_blocking() {
    auto r = detail::block_ready<std::optional<T>>(s_->mutex, &s_->recv_waiters, SystemClock::instance(), std::nullopt,
                                                   [this](bool) {
                                                     s_->mutex.assert_held();
                                                     return attempt(*s_);
                                                   });
    return std::move(*r);
  }
  // As recv_blocking, waiting at most `timeout` on `clock`; std::nullopt on timeout too (is_ended() tells).
  std::optional<T> recv_blocking_for(Duration timeout, Clock& clock = SystemClock::instance()) {
    auto r = detail::block_ready<std::optional<T>>(s_->mutex, &s_->recv_waiters, clock, clock.mono_now() + timeout,
                                                   [this](bool) {
                                                     s_->mutex.assert_held();
                                                     return attempt(*s_);
                                                   });
    return r ? std::move(*r) : std::nullopt;
  }

  // Refuses further sends; what is queued can still be received.
  void close() {
    MutexLock lock(s_->mutex);
    s_->closed = true;
    s_->send_waiters.wake_all();
    s_->recv_waiters.wake_all();
  }
  // Nothing is queued and nothing more will come.
  bool is_ended() const {
    MutexLock lock(s_->mutex);
    return s_->ended();
  }
  std::size_t size() const {
    MutexLock lock(s_->mutex);
    return s_->queue.size();
  }

 private:
  // A value, the end (an empty optional inside), or nothing yet (std::nullopt).
  static std::optional<std::optional<T>> attempt(detail::QueueState<T>& s) VORY_REQUIRES(s.mutex) {
    using Result = std::optional<std::optional<T>>;
    if (!s.queue.empty()) {
      Result v(std::in_place, std::in_place, std::move(s.queue.front()));
      s.queue.pop_front();
      s.send_waiters.wake_one();
      return v;
    }
    if (s.ended()) return Result(std::in_place);
    return std::nullopt;
  }

  void release() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    if (--s_->receivers == 0) {
      s_->queue.clear();  // nobody will read them
      s_->send_waiters.wake_all();
    }
  }

  std::shared_ptr<detail::QueueState<T>> s_;
};

// The sending end of an unbounded channel; copies are further senders.
template <typename T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;
  // False (the value is dropped) when the channel is closed or every receiver is gone.
  bool send(T value) {
    MutexLock lock(this->s_->mutex);
    return this->try_push(value) == SendStatus::sent;
  }
};

// The sending end of a bounded channel; copies are further senders.
template <typename T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Never waits; on full or closed the value is dropped.
  SendStatus try_send(T value) {
    MutexLock lock(this->s_->mutex);
    return this->try_push(value);
  }

  // Waits for room; false when the channel closed first.
  asio::awaitable<bool> send(T value) {
    auto s = this->s_;
    detail::QueueState<T>* st = s.get();
    T* v = &value;
    const bool sent = co_await detail::await_ready<bool>(
        st->mutex, &st->send_waiters,
        [st, v](bool) -> std::optional<bool> {
          st->mutex.assert_held();
          return attempt(*st, *v);
        },
        [st](bool woken) {
          st->mutex.assert_held();
          if (woken) st->send_waiters.wake_one();
        });
    co_return sent;
  }

  bool send_blocking(T value) {
    return *detail::block_ready<bool>(this->s_->mutex, &this->s_->send_waiters, SystemClock::instance(), std::nullopt,
                                      [&](bool) {
                                        this->s_->mutex.assert_held();
                                        return attempt(*this->s_, value);
                                      });
  }

 private:
  static std::optional<bool> attempt(detail::QueueState<T>& s, T& value) VORY_REQUIRES(s.mutex) {
    if (s.send_closed()) return false;
    if (s.queue.size() >= s.capacity) return std::nullopt;
    s.queue.push_back(std::move(value));
    s.recv_waiters.wake_one();
    return true;
  }
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(s), Receiver<T>(s)};
}

// capacity >= 1
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(s), Receiver<T>(s)};
}

// ---- broadcast ------------------------------------------------------------------------------------------

template <typename T>
struct BroadcastResult {
  enum class Status { value, lagged, closed };
  Status status = Status::closed;
  std::optional<T> value;    // with Status::value
  std::uint64_t missed = 0;  // with Status::lagged: values skipped; the next recv gives the oldest kept one

  bool has_value() const { return status == Status::value; }
  bool lagged() const { return status == Status::lagged; }
  bool closed() const { return status == Status::closed; }
};

namespace detail {

template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : ring(cap) {}

  Mutex mutex;
  std::vector<std::optional<T>> ring VORY_GUARDED_BY(mutex);  // value of seq s at s % size
  std::uint64_t head VORY_GUARDED_BY(mutex) = 0;              // oldest kept seq
  std::uint64_t tail VORY_GUARDED_BY(mutex) = 0;              // next seq
  std::size_t senders VORY_GUARDED_BY(mutex) = 1;
  std::size_t receivers VORY_GUARDED_BY(mutex) = 0;
  WaitList waiters VORY_GUARDED_BY(mutex);
};

}  // namespace detail

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s, std::uint64_t next) : s_(std::move(s)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // A new receiver that sees values sent from now on.
  BroadcastReceiver resubscribe() const {
    MutexLock lock(s_->mutex);
    ++s_->receivers;
    return BroadcastReceiver(s_, s_->tail);
  }

  asio::awaitable<BroadcastResult<T>> recv() {
    auto s = s_;
    auto r = co_await detail::await_ready<BroadcastResult<T>>(
        s->mutex, &s->waiters,
        [this](bool) {
          s_->mutex.assert_held();
          return attempt();
        },
        [](bool) {});
    co_return r;
  }
  std::optional<BroadcastResult<T>> try_recv() {
    MutexLock lock(s_->mutex);
    return attempt_nonblocking();
  }
  BroadcastResult<T> recv_blocking() {
    return *detail::block_ready<BroadcastResult<T>>(s_->mutex, &s_->waiters, SystemClock::instance(), std::nullopt,
                                                    [this](bool) {
                                                      s_->mutex.assert_held();
                                                      return attempt();
                                                    });
  }
  // std::nullopt on timeout.
  std::optional<BroadcastResult<T>> recv_blocking_for(Duration timeout, Clock& clock = SystemClock::instance()) {
    return detail::block_ready<BroadcastResult<T>>(s_->mutex, &s_->waiters, clock, clock.mono_now() + timeout,
                                                   [this](bool) {
                                                     s_->mutex.assert_held();
                                                     return attempt();
                                                   });
  }

 private:
  std::optional<BroadcastResult<T>> attempt() VORY_REQUIRES(s_->mutex) { return attempt_nonblocking(); }
  // A lag report, a value, the end, or nothing yet (std::nullopt).
  std::optional<BroadcastResult<T>> attempt_nonblocking() VORY_REQUIRES(s_->mutex) {
    BroadcastResult<T> r;
    if (next_ < s_->head) {
      r.status = BroadcastResult<T>::Status::lagged;
      r.missed = s_->head - next_;
      next_ = s_->head;
      return r;
    }
    if (next_ < s_->tail) {
      r.status = BroadcastResult<T>::Status::value;
      r.value = s_->ring[next_ % s_->ring.size()];
      ++next_;
      return r;
    }
    if (s_->senders == 0) return r;  // closed
    return std::nullopt;
  }

  void release() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    --s_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_;  // no lock: one consumer at a time uses a receiver
};

template <typename T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    MutexLock lock(s_->mutex);
    ++s_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    if (--s_->senders == 0) s_->waiters.wake_all();
  }

  // Keeps the value for every current receiver, overwriting the oldest when full; never waits.
  // Returns the number of receivers; with none the value is dropped.
  std::size_t send(T value) {
    detail::BroadcastState<T>& s = *s_;
    MutexLock lock(s.mutex);
    if (s.receivers == 0) return 0;
    s.ring[s.tail % s.ring.size()] = std::move(value);
    ++s.tail;
    if (s.tail - s.head > s.ring.size()) s.head = s.tail - s.ring.size();
    s.waiters.wake_all();
    return s.receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    MutexLock lock(s_->mutex);
    ++s_->receivers;
    return BroadcastReceiver<T>(s_, s_->tail);
  }
  std::size_t receiver_count() const {
    MutexLock lock(s_->mutex);
    return s_->receivers;
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

// capacity >= 1. The sender comes without a receiver: subscribe() makes them.
template <typename T>
BroadcastSender<T> broadcast_channel(std::size_t capacity) {
  return BroadcastSender<T>(std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity));
}

// ---- watch ----------------------------------------------------------------------------------------------

namespace detail {

template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}

  SharedMutex value_mutex;
  T value VORY_GUARDED_BY(value_mutex);
  std::atomic<std::uint64_t> version{0};  // an atomic, read without the lock; written under value_mutex
  Mutex wait_mutex;
  bool closed VORY_GUARDED_BY(wait_mutex) = false;
  WaitList waiters VORY_GUARDED_BY(wait_mutex);
};

}  // namespace detail

template <typename T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : s_(std::move(s)), seen_(seen) {}

  // A copy of the current value.
  T borrow() const {
    ReaderLock lock(s_->value_mutex);
    return s_->value;
  }
  // A copy of the current value, which also counts as seen.
  T borrow_and_update() {
    ReaderLock lock(s_->value_mutex);
    seen_ = s_->version.load();
    return s_->value;
  }
  bool has_changed() const { return s_->version.load() != seen_; }
  std::uint64_t seen_version() const { return seen_; }

  // Waits for a version newer than the last seen one and marks it seen: true; false when the sender is
  // gone and nothing new is left.
  asio::awaitable<bool> changed() {
    auto s = s_;
    const bool changed = co_await detail::await_ready<bool>(
        s->wait_mutex, &s->waiters,
        [this](bool) {
          s_->wait_mutex.assert_held();
          return attempt();
        },
        [](bool) {});
    co_return changed;
  }
  bool changed_blocking() {
    return *detail::block_ready<bool>(s_->wait_mutex, &s_->waiters, SystemClock::instance(), std::nullopt,
                                      [this](bool) {
                                        s_->wait_mutex.assert_held();
                                        return attempt();
                                      });
  }
  // std::nullopt on timeout.
  std::optional<bool> changed_blocking_for(Duration timeout, Clock& clock = SystemClock::instance()) {
    return detail::block_ready<bool>(s_->wait_mutex, &s_->waiters, clock, clock.mono_now() + timeout, [this](bool) {
      s_->wait_mutex.assert_held();
      return attempt();
    });
  }

 private:
  std::optional<bool> attempt() VORY_REQUIRES(s_->wait_mutex) {
    const std::uint64_t v = s_->version.load();
    if (v != seen_) {
      seen_ = v;
      return true;
    }
    if (s_->closed) return false;
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_;
};

// The one writer of a watch. Watchers are woken after the value's lock has been released.
template <typename T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  void send(T value) {
    send_modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the lock, then wakes watchers.
  template <typename F>
  void send_modify(F&& f) {
    {
      WriterLock lock(s_->value_mutex);
      std::forward<F>(f)(s_->value);
      s_->version.fetch_add(1);
    }
    wake();
  }
  // As send_modify, but only a change for which f returns true makes a new version; returns f's answer.
  template <typename F>
  bool send_if_modified(F&& f) {
    {
      WriterLock lock(s_->value_mutex);
      if (!std::forward<F>(f)(s_->value)) return false;
      s_->version.fetch_add(1);
    }
    wake();
    return true;
  }

  T borrow() const {
    ReaderLock lock(s_->value_mutex);
    return s_->value;
  }
  std::uint64_t version() const { return s_->version.load(); }
  // A receiver for which the current version counts as seen.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_, s_->version.load()); }

 private:
  void wake() {
    MutexLock lock(s_->wait_mutex);
    s_->waiters.wake_all();
  }
  void close() {
    if (!s_) return;
    MutexLock lock(s_->wait_mutex);
    s_->closed = true;
    s_->waiters.wake_all();
  }

  std::shared_ptr<detail::WatchState<T>> s_;
};

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  auto s = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(s), WatchReceiver<T>(s, 0)};
}

// ---- oneshot --------------------------------------------------------------------------------------------

namespace detail {

template <typename T>
struct OneshotState {
  Mutex mutex;
  std::optional<T> value VORY_GUARDED_BY(mutex);
  bool sender_gone VORY_GUARDED_BY(mutex) = false;
  bool receiver_gone VORY_GUARDED_BY(mutex) = false;
  WaitList waiters VORY_GUARDED_BY(mutex);
};

}  // namespace detail

template <typename T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers the value; false (value dropped) when the receiver is gone or a value was sent already.
  bool send(T value) {
    if (!s_) return false;
    MutexLock lock(s_->mutex);
    if (s_->receiver_gone || s_->sender_gone) return false;
    s_->value.emplace(std::move(value));
    s_->sender_gone = true;
    s_->waiters.wake_all();
    return true;
  }
  // The receiver is gone.
  bool is_closed() const {
    MutexLock lock(s_->mutex);
    return s_->receiver_gone;
  }

 private:
  void release() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    s_->sender_gone = true;
    s_->waiters.wake_all();
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or std::nullopt when the sender went away without sending.
  asio::awaitable<std::optional<T>> recv() {
    auto s = s_;
    detail::OneshotState<T>* st = s.get();
    auto r = co_await detail::await_ready<std::optional<T>>(
        st->mutex, &st->waiters,
        [st](bool) {
          st->mutex.assert_held();
          return attempt(*st);
        },
        [](bool) {});
    co_return r;
  }
  std::optional<T> try_recv() {
    MutexLock lock(s_->mutex);
    auto r = attempt(*s_);
    return r ? std::move(*r) : std::nullopt;
  }
  std::optional<T> recv_blocking() {
    return std::move(*detail::block_ready<std::optional<T>>(s_->mutex, &s_->waiters, SystemClock::instance(),
                                                            std::nullopt, [this](bool) {
                                                              s_->mutex.assert_held();
                                                              return attempt(*s_);
                                                            }));
  }
  // std::nullopt on timeout too (is_closed() tells).
  std::optional<T> recv_blocking_for(Duration timeout, Clock& clock = SystemClock::instance()) {
    auto r =
        detail::block_ready<std::optional<T>>(s_->mutex, &s_->waiters, clock, clock.mono_now() + timeout, [this](bool) {
          s_->mutex.assert_held();
          return attempt(*s_);
        });
    return r ? std::move(*r) : std::nullopt;
  }
  // The sender went away and no value is waiting.
  bool is_closed() const {
    MutexLock lock(s_->mutex);
    return s_->sender_gone && !s_->value;
  }

 private:
  static std::optional<std::optional<T>> attempt(detail::OneshotState<T>& s) VORY_REQUIRES(s.mutex) {
    using Result = std::optional<std::optional<T>>;
    if (s.value) {
      Result v(std::in_place, std::in_place, std::move(*s.value));
      s.value.reset();
      return v;
    }
    if (s.sender_gone) return Result(std::in_place);
    return std::nullopt;
  }
  void release() {
    if (!s_) return;
    MutexLock lock(s_->mutex);
    s_->receiver_gone = true;
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace vory
