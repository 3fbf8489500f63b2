#include "vory/base/clock.h"

#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "vory/base/detail/wait.h"
#include "vory/base/time.h"

namespace vory {

// ---- Parker --------------------------------------------------------------------------------------------

void Parker::unpark() {
  {
    MutexLock lock(mutex_);
    notified_ = true;
  }
  cv_.notify_one();
}

bool Parker::wait_until(MonoTime real_deadline) {
  MutexUniqueLock lock(mutex_);
  while (!notified_ && cv_.wait_until(lock.native(), real_deadline) != std::cv_status::timeout) {}
  const bool woken = notified_;  // looked at once more after a time-out, as the predicate form does
  notified_ = false;
  return woken;
}

void Parker::wait() {
  MutexUniqueLock lock(mutex_);
  while (!notified_) cv_.wait(lock.native());
  notified_ = false;
}

// ---- Clock ---------------------------------------------------------------------------------------------

std::int64_t Clock::now_ms() const { return to_unix_ms(wall_now()); }

bool Clock::sleep_until(MonoTime deadline, std::stop_token stop) {
  Parker parker;
  std::stop_callback on_stop(stop, [&parker] { parker.unpark(); });
  for (;;) {
    if (stop.stop_requested()) return false;
    if (mono_now() >= deadline) return true;
    park_until(parker, deadline);
  }
}

bool Clock::sleep_for(Duration d, std::stop_token stop) { return sleep_until(mono_now() + d, std::move(stop)); }

asio::awaitable<void> Clock::async_sleep_until(MonoTime deadline) {
  auto ex = co_await asio::this_coro::executor;
  co_await async_wait_until(ex, deadline, asio::use_awaitable);
}

asio::awaitable<void> Clock::async_sleep_for(Duration d) { co_await async_sleep_until(mono_now() + d); }

// ---- SystemClock -----------------------------------------------------------------------------------------

SystemClock& SystemClock::instance() {
  // Never destroyed: threads that are not joined at exit (an engine still busy after its shutdown
  // bound, a worker of a static test fixture) may still sleep on it while static objects go away.
  static SystemClock* const clock = new SystemClock;
  return *clock;
}

WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

MonoTime SystemClock::mono_now() const { return std::chrono::steady_clock::now(); }

bool SystemClock::park_until(Parker& parker, MonoTime deadline) { return parker.wait_until(deadline); }

void SystemClock::start_wait(asio::any_io_executor ex, asio::any_io_executor, MonoTime deadline, WaitHandler handler) {
  // The timer's own per-operation cancellation serves the handler's cancellation slot; consign keeps the
  // timer alive until the handler has run.
  auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
  timer->async_wait(asio::consign(std::move(handler), timer));
}

// ---- ManualClock -----------------------------------------------------------------------------------------

// Each async sleeper is a WaitNode: a never-expiring asio timer that advance() or a cancellation cancels.
// The map holds the nodes weakly; the pending timer operation owns them.
struct ManualClock::Shared {
  using Key = std::pair<MonoTime, std::uint64_t>;  // deadline, then arrival
  struct Entry {
    std::weak_ptr<detail::WaitNode> node;  // async sleeper
    Parker* parker = nullptr;              // blocking sleeper, valid while listed
  };

  void drop_gone() VORY_REQUIRES(mutex) {
    std::erase_if(sleepers, [](const auto& kv) { return kv.second.parker == nullptr && kv.second.node.expired(); });
  }

  mutable Mutex mutex;
  std::condition_variable changed;  // a sleeper was added (for wait_for_sleepers)
  MonoTime mono VORY_GUARDED_BY(mutex) = MonoTime{std::chrono::hours(1000)};
  WallTime wall VORY_GUARDED_BY(mutex);
  std::uint64_t next_seq VORY_GUARDED_BY(mutex) = 0;
  std::map<Key, Entry> sleepers VORY_GUARDED_BY(mutex);
};

ManualClock::ManualClock(std::int64_t wall_start_ms) : shared_(std::make_shared<Shared>()) {
  shared_->wall = WallTime(std::chrono::milliseconds(wall_start_ms));
}

ManualClock::~ManualClock() = default;

WallTime ManualClock::wall_now() const {
  MutexLock lock(shared_->mutex);
  return shared_->wall;
}

MonoTime ManualClock::mono_now() const {
  MutexLock lock(shared_->mutex);
  return shared_->mono;
}

bool ManualClock::park_until(Parker& parker, MonoTime deadline) {
  Shared& sh = *shared_;
  std::optional<Shared::Key> key;
  {
    MutexLock lock(sh.mutex);
    if (deadline > sh.mono) {
      key.emplace(deadline, sh.next_seq++);
      sh.sleepers.emplace(*key, Shared::Entry{{}, &parker});
      sh.changed.notify_all();
    }
  }
  // Past the deadline: only report a wake-up that is already there.
  if (!key) return parker.wait_until(MonoTime::min());
  // Woken either by the caller's waker or by advance(), which unparks under the clock's mutex while the
  // entry exists, so it never touches a parker whose thread has left.
  parker.wait();
  MutexLock lock(sh.mutex);
  return sh.sleepers.erase(*key) == 1;
}

void ManualClock::start_wait(asio::any_io_executor ex, asio::any_io_executor home, MonoTime deadline,
                             WaitHandler handler) {
  std::shared_ptr<Shared> sh = shared_;
  MutexLock lock(sh->mutex);
  if (deadline <= sh->mono) {
    asio::post(home, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
    return;
  }
  const Shared::Key key{deadline, sh->next_seq++};
  auto node = std::make_shared<detail::WaitNode>(ex);
  sh->sleepers.emplace(key, Shared::Entry{node, nullptr});
  sh->changed.notify_all();
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([weak_sh = std::weak_ptr<Shared>(sh), weak_node = std::weak_ptr<detail::WaitNode>(node),
                 key](asio::cancellation_type) {
      auto s = weak_sh.lock();
      if (!s) return;
      MutexLock lock(s->mutex);
      auto n = weak_node.lock();
      if (!n || n->woken) return;
      s->sleepers.erase(key);
      n->timer->cancel();
    });
  }
  node->timer->async_wait(
      asio::bind_executor(home, [sh, node, h = std::move(handler)](boost::system::error_code) mutable {
        bool woken;
        {
          MutexLock lock(sh->mutex);
          woken = node->woken;
        }
        std::move(h)(woken ? boost::system::error_code{} : boost::system::error_code(asio::error::operation_aborted));
      }));
}

void ManualClock::advance(Duration d) {
  if (d <= Duration::zero()) return;
  advance_to(mono_now() + d);
}

void ManualClock::advance_to(MonoTime t) {
  Shared& sh = *shared_;
  MutexLock lock(sh.mutex);
  if (t <= sh.mono) return;
  sh.wall += std::chrono::duration_cast<WallTime::duration>(t - sh.mono);
  sh.mono = t;
  // In deadline order: each timer cancel queues its completion on its executor in this order.
  while (!sh.sleepers.empty() && sh.sleepers.begin()->first.first <= t) {
    Shared::Entry e = sh.sleepers.begin()->second;
    sh.sleepers.erase(sh.sleepers.begin());
    if (e.parker != nullptr) {
      e.parker->unpark();
    } else if (auto n = e.node.lock()) {
      detail::wake_node(*n);
    }
  }
}

void ManualClock::set_wall_ms(std::int64_t unix_ms) {
  MutexLock lock(shared_->mutex);
  shared_->wall = WallTime(std::chrono::milliseconds(unix_ms));
}

std::size_t ManualClock::sleeper_count() const {
  MutexLock lock(shared_->mutex);
  shared_->drop_gone();
  return shared_->sleepers.size();
}

std::optional<MonoTime> ManualClock::next_deadline() const {
  MutexLock lock(shared_->mutex);
  shared_->drop_gone();
  if (shared_->sleepers.empty()) return std::nullopt;
  return shared_->sleepers.begin()->first.first;
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout) {
  MutexUniqueLock lock(shared_->mutex);
  return shared_->changed.wait_for(lock.native(), real_timeout, [&] {
    shared_->mutex.assert_held();  // the predicate runs under the lock
    shared_->drop_gone();
    return shared_->sleepers.size() >= n;
  });
}

void run_simulated(asio::io_context& io, ManualClock& clock, Duration d) {
  const MonoTime end = clock.mono_now() + d;
  for (;;) {
    io.restart();
    io.poll();
    const auto next = clock.next_deadline();
    if (!next || *next > end) break;
    clock.advance_to(*next);
  }
  clock.advance_to(end);
  io.restart();
  io.poll();
}

}  // namespace vory
