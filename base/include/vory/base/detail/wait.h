#pragma once
// The waiting machinery behind the channels, Notify, AsyncMutex and task handles.
//
// A waiter is a WaitNode in the owner's WaitList, under the owner's mutex. A coroutine waits on an
// asio::steady_timer that never expires; a waker sets `woken` and cancels the timer. The completion
// handler is therefore always owned by the io_context, so stopping or destroying the io_context destroys
// it cleanly however long the owner lives. A thread waits on its Parker instead. Lists hold weak
// references: a waiter that is gone (its coroutine destroyed) is skipped.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"

namespace vory::detail {

struct WaitNode {
  WaitNode() = default;  // a blocking waiter; set `parker`
  explicit WaitNode(const asio::any_io_executor& ex) : timer(std::in_place, ex, MonoTime::max()) {}

  std::optional<asio::steady_timer> timer;  // async waiters
  Parker* parker = nullptr;                 // blocking waiters; valid while the node is listed
  // Under the owner's mutex. A comment, not an annotation: the node does not know which owner lists it.
  bool woken = false;
};

// Wakes one node; the owner's mutex is held.
inline void wake_node(WaitNode& n) {
  n.woken = true;
  if (n.timer) {
    n.timer->cancel();
  } else if (n.parker != nullptr) {
    n.parker->unpark();
  }
}

// FIFO of waiters; every member runs with the owner's mutex held (owners declare their list
// VORY_GUARDED_BY that mutex).
class WaitList {
 public:
  void push(const std::shared_ptr<WaitNode>& n) { nodes_.push_back(n); }

  // Wakes the oldest waiter still there; false when there is none.
  bool wake_one() {
    while (!nodes_.empty()) {
      std::shared_ptr<WaitNode> n = nodes_.front().lock();
      nodes_.pop_front();
      if (n && !n->woken) {
        wake_node(*n);
        return true;
      }
    }
    return false;
  }

  void wake_all() {
    while (wake_one()) {}
  }

  void remove(const WaitNode* target) {
    for (auto it = nodes_.begin(); it != nodes_.end();) {
      auto n = it->lock();
      if (!n || n.get() == target) {
        it = nodes_.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool empty() {
    while (!nodes_.empty() && nodes_.front().expired()) nodes_.pop_front();
    return nodes_.empty();
  }

 private:
  std::deque<std::weak_ptr<WaitNode>> nodes_;
};

// (Arguments are taken by reference and closures in co_await expressions own nothing: g++ 12 can destroy
// temporaries of a co_await full-expression twice.)
//
// Completes with success once `node` is woken, or operation_aborted when the operation's cancellation
// slot is emitted first. `node` must be listed already; `mutex` is the owner's mutex, not held by the
// caller, and must outlive the wait.
template <typename Token>
auto async_wait_node(Mutex& mutex, const std::shared_ptr<WaitNode>& node, Token&& token) {
  return asio::async_initiate<Token, void(boost::system::error_code)>(
      [&mutex](auto handler, std::shared_ptr<WaitNode> node) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto ex = asio::get_associated_executor(handler, node->timer->get_executor());
        MutexLock lock(mutex);
        if (node->woken) {
          asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
          return;
        }
        if (slot.is_connected()) {
          slot.assign([&mutex, weak = std::weak_ptr<WaitNode>(node)](asio::cancellation_type) {
            auto n = weak.lock();
            if (!n) return;
            MutexLock lock(mutex);
            if (!n->woken) n->timer->cancel();
          });
        }
        node->timer->async_wait(asio::bind_executor(ex, [&mutex, node,
                                                         h = std::move(handler)](boost::system::error_code) mutable {
          bool woken;
          {
            MutexLock lock(mutex);
            woken = node->woken;
          }
          std::move(h)(woken ? boost::system::error_code{} : boost::system::error_code(asio::error::operation_aborted));
        }));
      },
      token, node);
}

// Parks the calling thread as a waiter of `list` until woken or until `deadline` on `clock`.
// `lock` holds the owner's mutex on entry and on return (released while parked, which the analysis
// does not see, as with a condition variable's wait). True when woken through the list; the caller
// re-checks its state either way.
inline bool block_on(MutexUniqueLock& held, WaitList* list, Clock& clock, std::optional<MonoTime> deadline) {
  std::unique_lock<std::mutex>& lock = held.native();
  Parker parker;
  auto node = std::make_shared<WaitNode>();
  node->parker = &parker;
  list->push(node);
  lock.unlock();
  if (deadline) {
    clock.park_until(parker, *deadline);
  } else {
    parker.wait();
  }
  lock.lock();
  if (!node->woken) list->remove(node.get());
  return node->woken;
}

// Held by a waiting coroutine around its wait. When the coroutine leaves without having taken what it
// was woken for (destroyed while suspended, or cancelled at the moment it was woken), `on_abandon` runs
// with the owner's mutex held and the node's `woken` flag, so a wake-up or hand-off can be passed on.
template <typename OnAbandon>
class WaitScope {
 public:
  WaitScope(Mutex& mutex, WaitList* list, std::shared_ptr<WaitNode> node, OnAbandon on_abandon)
      : mutex_(mutex), list_(list), node_(std::move(node)), on_abandon_(std::move(on_abandon)) {}
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
  ~WaitScope() {
    if (taken_) return;
    MutexLock lock(mutex_);
    if (!node_->woken) list_->remove(node_.get());
    on_abandon_(node_->woken);
  }
  void taken() { taken_ = true; }

 private:
  Mutex& mutex_;
  WaitList* list_;  // under mutex_
  std::shared_ptr<WaitNode> node_;
  OnAbandon on_abandon_;
  bool taken_ = false;
};

}  // namespace vory::detail

namespace vory::detail {

// The common waiting loop of the primitives. Under `mutex`, attempt(woken) either gives the result
// (std::optional<R> holding a value) or std::nullopt to wait; `woken` tells it that this waiter was just
// woken through `list` (a hand-off primitive treats that as having been handed the item).
// on_abandon(woken) runs under `mutex` when the coroutine leaves while listed (see WaitScope). The
// analysis does not follow the lock into the closures: they declare it with Mutex::assert_held().
template <typename R, typename Attempt, typename OnAbandon>
asio::awaitable<R> await_ready(Mutex& mutex, WaitList* list, Attempt attempt, OnAbandon on_abandon) {
  auto ex = co_await asio::this_coro::executor;
  bool woken = false;
  for (;;) {
    std::shared_ptr<WaitNode> node;
    {
      MutexLock lock(mutex);
      if (std::optional<R> r = attempt(woken)) co_return std::move(*r);
      node = std::make_shared<WaitNode>(ex);
      list->push(node);
    }
    WaitScope scope(mutex, list, node, on_abandon);
    co_await async_wait_node(mutex, node, asio::use_awaitable);
    scope.taken();
    woken = true;
  }
}

// The blocking counterpart for plain threads: std::nullopt when the deadline passed first.
template <typename R, typename Attempt>
std::optional<R> block_ready(Mutex& mutex, WaitList* list, Clock& clock, std::optional<MonoTime> deadline,
                             Attempt attempt) {
  MutexUniqueLock lock(mutex);
  bool woken = false;
  for (;;) {
    if (std::optional<R> r = attempt(woken)) return r;
    if (deadline && clock.mono_now() >= *deadline) return std::nullopt;
    woken = block_on(lock, list, clock, deadline);
  }
}

}  // namespace vory::detail
