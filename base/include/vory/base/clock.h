#pragma once
// The injectable clock. Every time-driven part of the program takes a Clock& instead of reading the
// system clock, so tests can drive it with ManualClock and cover minutes in milliseconds.
//
//   wall time       clock.wall_now(), clock.now_ms()      (Unix, may jump)
//   monotonic time  clock.mono_now()                       (deadlines and durations)
//   coroutines      co_await clock.async_sleep_for(5s);    (cancellable; throws on abort)
//   threads         clock.sleep_for(5s, stop_token);       (returns early when stop is requested)
//
// With SystemClock an async sleep is an asio::steady_timer. With ManualClock a sleeper waits until
// advance() moves the clock past its deadline; advance() fires every due sleeper in deadline order (ties
// in the order they started waiting) by posting its completion to the sleeper's executor.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vory/base/thread_annotations.h"

namespace vory {

namespace asio = boost::asio;

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A one-thread wake-up flag: unpark() sets it (and wakes the parked thread), waiting consumes it.
// Used by the blocking waits of the clock and the channels; shared through shared_ptr so a waker never
// touches a finished waiter.
class Parker {
 public:
  void unpark();
  // Waits until unparked or until the real steady-clock deadline; true when unparked (flag consumed).
  bool wait_until(MonoTime real_deadline);
  void wait();  // waits until unparked; consumes the flag

 private:
  Mutex mutex_;
  std::condition_variable cv_;
  bool notified_ VORY_GUARDED_BY(mutex_) = false;
};

class Clock {
 public:
  using WaitSignature = void(boost::system::error_code);
  using WaitHandler = asio::any_completion_handler<WaitSignature>;

  virtual ~Clock() = default;

  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;
  // Unix milliseconds of wall_now(); 0 before 1970.
  std::int64_t now_ms() const;

  // ---- threads ----
  // Blocks until the deadline passes (true) or stop is requested (false).
  bool sleep_until(MonoTime deadline, std::stop_token stop = {});
  bool sleep_for(Duration d, std::stop_token stop = {});
  // Blocks until the parker is unparked (true, flag consumed) or the deadline passes (false).
  virtual bool park_until(Parker& parker, MonoTime deadline) = 0;

  // ---- async ----
  // Completes with success once the deadline has passed, or operation_aborted when the operation's
  // cancellation slot is emitted (abortable tasks do this). The completion runs on the handler's executor.
  template <typename Token = asio::use_awaitable_t<>>
  auto async_wait_until(const asio::any_io_executor& ex, MonoTime deadline, Token&& token = {}) {
    return asio::async_initiate<Token, WaitSignature>(
        [this](auto handler, asio::any_io_executor ex, MonoTime deadline) {
          asio::any_io_executor home = asio::get_associated_executor(handler, ex);
          start_wait(std::move(ex), std::move(home), deadline, WaitHandler(std::move(handler)));
        },
        token, ex, deadline);
  }
  // Coroutine sleeps on the current coroutine's executor; an abort throws
  // boost::system::system_error(operation_aborted).
  asio::awaitable<void> async_sleep_until(MonoTime deadline);
  asio::awaitable<void> async_sleep_for(Duration d);

 protected:
  // `ex` is the initiating executor (its io_context owns the wait); `home` is the handler's executor.
  virtual void start_wait(asio::any_io_executor ex, asio::any_io_executor home, MonoTime deadline,
                          WaitHandler handler) = 0;
};

// The real clocks: system_clock and steady_clock.
class SystemClock final : public Clock {
 public:
  static SystemClock& instance();

  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  bool park_until(Parker& parker, MonoTime deadline) override;

 protected:
  void start_wait(asio::any_io_executor ex, asio::any_io_executor home, MonoTime deadline,
                  WaitHandler handler) override;
};

// A clock that moves only when told. Thread-safe. Both wall and monotonic time move with advance();
// set_wall() moves the wall time alone (a jump of the system clock).
class ManualClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z
  static constexpr std::int64_t kDefaultStartMs = 1'704'067'200'000;

  explicit ManualClock(std::int64_t wall_start_ms = kDefaultStartMs);
  // An async sleeper waits on an asio timer of its own io_context, so stopping or destroying that
  // io_context disposes of it whatever the clock's lifetime. Blocking sleepers must be gone before the
  // clock is destroyed.
  ~ManualClock() override;

  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  bool park_until(Parker& parker, MonoTime deadline) override;

  // Moves both times forward and fires every sleeper whose deadline has been reached, in deadline order.
  void advance(Duration d);
  // Moves the monotonic time to `t` (no-op when t is not later) and the wall time by the same amount.
  void advance_to(MonoTime t);
  void set_wall_ms(std::int64_t unix_ms);

  // Async and blocking sleepers not yet fired.
  std::size_t sleeper_count() const;
  // The earliest pending deadline.
  std::optional<MonoTime> next_deadline() const;
  // Blocks (in real time, at most real_timeout) until at least n sleepers wait; true when they do.
  // Tests use it to hand time over to another thread without guessing.
  bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_timeout = std::chrono::seconds(10));

 protected:
  void start_wait(asio::any_io_executor ex, asio::any_io_executor home, MonoTime deadline,
                  WaitHandler handler) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Runs a single-threaded io_context against a manual clock for `d` of simulated time: repeatedly runs
// every ready handler, then advances the clock to the next deadline, until the next deadline lies beyond
// the end; finally advances to the end and runs what became ready. Deterministic: handlers run on the
// calling thread in deadline order.
void run_simulated(asio::io_context& io, ManualClock& clock, Duration d);

}  // namespace vory
