#pragma once
// The async runtime: one io_context run by a few named worker threads, plus the blocking pool.
//
//   vory::AsyncRuntime rt;                                  // "vory-async-0", "vory-async-1"
//   rt.spawn_detached(serve(rt));                           // fire and forget; failures are logged
//   auto h = rt.spawn(watch_loop(clock));                   // abortable
//   h.abort(); h.join();                                    // join rethrows; an abort is is_abort(...)
//   auto read = [p] { return read_file(p); };              // named: see run_blocking
//   auto bytes = co_await rt.run_blocking(std::move(read));
//
// Coroutines take their clock as a parameter and sleep with clock.async_sleep_for(...), so a test can
// drive them with ManualClock. An abortable task runs on its own strand; abort() emits terminal
// cancellation there, which makes the operation it awaits (a clock sleep, a channel receive, a lock, an
// asio timer or socket) end with operation_aborted, thrown as boost::system::system_error.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vory/base/clock.h"
#include "vory/base/detail/wait.h"
#include "vory/base/thread_annotations.h"

namespace vory {

template <typename T = void>
using Task = asio::awaitable<T>;

// Whether the exception is the operation_aborted error an abort produces.
bool is_abort(const std::exception_ptr& e);

namespace detail {
// Logs a failure that ended a task nobody waits for (Error, target "vory_base::runtime").
void log_task_failure(const std::exception_ptr& e);
}  // namespace detail

// Runs the coroutine on `ex`; an exception that ends it is logged (an abort is not).
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task);

namespace detail {

template <typename T>
struct TaskState {
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  ~TaskState() {
    // A failure that no join() or wait() took is logged rather than lost.
    if (error && !taken && !is_abort(error)) log_task_failure(error);
  }

  void finish(std::exception_ptr e, std::optional<Value> v) {
    {
      MutexLock lock(mutex);
      error = std::move(e);
      value = std::move(v);
      done = true;
      waiters.wake_all();
    }
    done_cv.notify_all();
  }

  T take() VORY_REQUIRES(mutex) {  // done
    taken = true;
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  Mutex mutex;
  std::condition_variable done_cv;
  bool done VORY_GUARDED_BY(mutex) = false;
  bool taken VORY_GUARDED_BY(mutex) = false;
  std::exception_ptr error VORY_GUARDED_BY(mutex);
  std::optional<Value> value VORY_GUARDED_BY(mutex);
  WaitList waiters VORY_GUARDED_BY(mutex);
};

}  // namespace detail

// The handle of an abortable task. Copies share the task. Dropping every handle leaves the task running.
// join() and wait() hand out the result once (a value is moved out).
template <typename T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> s) : state_(std::move(s)) {}

  bool valid() const { return state_ != nullptr; }

  // Requests cancellation; safe from any thread, a no-op once the task has finished.
  void abort() const {
    asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::terminal); });
  }

  bool is_finished() const {
    MutexLock lock(state_->mutex);
    return state_->done;
  }

  // Blocks the calling thread (never a worker of the task's runtime) until the task ends; returns its
  // value or rethrows its exception.
  T join() {
    MutexUniqueLock lock(state_->mutex);
    while (!state_->done) state_->done_cv.wait(lock.native());
    return state_->take();
  }

  // Awaits the end of the task; returns its value or rethrows its exception.
  asio::awaitable<T> wait() {
    auto ex = co_await asio::this_coro::executor;
    auto s = state_;
    for (;;) {
      std::shared_ptr<detail::WaitNode> node;
      {
        MutexLock lock(s->mutex);
        if (s->done) co_return s->take();
        node = std::make_shared<detail::WaitNode>(ex);
        s->waiters.push(node);
      }
      detail::WaitScope scope(s->mutex, &s->waiters, node, [](bool) {});
      co_await detail::async_wait_node(s->mutex, node, asio::use_awaitable);
      scope.taken();
    }
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts the coroutine on a new strand of `ex` and returns its handle.
template <typename T>
TaskHandle<T> spawn_abortable(const asio::any_io_executor& ex, asio::awaitable<T> task) {
  auto state = std::make_shared<detail::TaskState<T>>(asio::make_strand(ex));
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
                     state->finish(std::move(e), std::monostate{});
                   }));
  } else {
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e, T v) {
                     if (e) {
                       state->finish(std::move(e), std::nullopt);
                     } else {
                       state->finish(nullptr, std::move(v));
                     }
                   }));
  }
  return TaskHandle<T>(std::move(state));
}

// Runs fn() on the blocking pool `pool` and resumes the calling coroutine on its own executor with fn's
// result or exception. fn runs to the end even when the caller is aborted meanwhile.
// Name the closure before the co_await: g++ 12 destroys the captures of a lambda written inside a
// co_await expression one time too many (on every path, also when the coroutine is destroyed at
// shutdown with the job pending), which corrupts the heap as soon as a capture owns something.
// scripts/coroutine-closures fails on such a lambda.
template <typename F>
auto run_blocking(asio::any_io_executor pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto caller = co_await asio::this_coro::executor;
  // A named initiation: see detail/wait.h on temporaries in co_await expressions.
  auto initiation = [pool, caller](auto handler, F fn) {
    auto home = asio::get_associated_executor(handler, caller);
    asio::post(pool,
               [fn = std::move(fn), handler = std::move(handler), home, work = asio::make_work_guard(home)]() mutable {
                 std::exception_ptr error;
                 std::optional<Result> value;
                 try {
                   if constexpr (std::is_void_v<R>) {
                     fn();
                     value.emplace();
                   } else {
                     value.emplace(fn());
                   }
                 } catch (...) {
                   error = std::current_exception();
                 }
                 asio::post(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                   std::move(handler)(error, std::move(value));
                 });
               });
  };
  auto result =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<Result>)>(
          std::move(initiation), asio::use_awaitable, std::move(fn));
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

// Runs `task` on a strand of its own, made from the caller's executor, and awaits it. A parallel group
// (the awaitable operators, make_parallel_group) is run so: the branch that ends first emits the others'
// cancellation on its own thread, and an asio cancellation signal is not safe against a branch that
// completes on another thread at that moment (its completion frees the handler the signal is calling).
template <typename T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> task) {
  auto ex = co_await asio::this_coro::executor;
  auto run = asio::co_spawn(asio::make_strand(ex), std::move(task), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(run);
  } else {
    co_return co_await std::move(run);
  }
}

// Awaits `task` for at most `d` on `clock`: its value, or std::nullopt when the time ran out first (the
// task is then cancelled and awaited to its end). For a void task the value is std::monostate.
template <typename T>
auto with_timeout(Clock& clock, Duration d, asio::awaitable<T> task)
    -> asio::awaitable<std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>> {
  using namespace asio::experimental::awaitable_operators;
  auto sleep = clock.async_sleep_for(d);
  auto race = on_own_strand(std::move(task) || std::move(sleep));
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::nullopt;
  if constexpr (std::is_void_v<T>) {
    co_return std::monostate{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

struct AsyncRuntimeOptions {
  std::size_t worker_threads = 2;
  std::size_t blocking_threads = 4;
  std::string worker_name = "vory-async";       // threads "vory-async-0", ...
  std::string blocking_name = "vory-blocking";  // threads "vory-blocking-0", ...
};

// Owns the io_context, its worker threads and the blocking pool (a second io_context with its own
// named threads). Thread-safe.
class AsyncRuntime {
 public:
  explicit AsyncRuntime(AsyncRuntimeOptions options = {});
  ~AsyncRuntime();  // shutdown()
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  asio::io_context& io_context() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::any_io_executor blocking_executor() { return blocking_.get_executor(); }

  void spawn_detached(asio::awaitable<void> task) { vory::spawn_detached(executor(), std::move(task)); }
  template <typename T>
  TaskHandle<T> spawn(asio::awaitable<T> task) {
    return spawn_abortable(executor(), std::move(task));
  }
  template <typename F>
  auto run_blocking(F fn) {
    return vory::run_blocking(blocking_executor(), std::move(fn));
  }

  // Stops both io_contexts and joins every thread: running handlers and blocking jobs finish, queued
  // ones are dropped (their coroutines are destroyed). Idempotent; never call it from a worker.
  void shutdown();

 private:
  asio::io_context io_;
  asio::io_context blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  Mutex shutdown_mutex_;
  std::vector<std::jthread> threads_ VORY_GUARDED_BY(shutdown_mutex_);
};

}  // namespace vory
