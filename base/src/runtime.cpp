#include "vory/base/runtime.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"

namespace vory {
namespace {
constexpr std::string_view kTarget = "vory_base::runtime";
}

bool is_abort(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& me) {
    // A parallel group (with_timeout's race) aborted as a whole reports each branch's abort together.
    return is_abort(me.first_exception());
  } catch (...) {
    return false;
  }
}

namespace detail {
void log_task_failure(const std::exception_ptr& e) { log::error(kTarget, "task failed: {}", describe_exception(e)); }
}  // namespace detail

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (e && !is_abort(e)) detail::log_task_failure(e);
  });
}

AsyncRuntime::AsyncRuntime(AsyncRuntimeOptions options) {
  io_work_.emplace(asio::make_work_guard(io_));
  blocking_work_.emplace(asio::make_work_guard(blocking_));
  const std::size_t workers = options.worker_threads == 0 ? 1 : options.worker_threads;
  const std::size_t blockers = options.blocking_threads == 0 ? 1 : options.blocking_threads;
  MutexLock lock(shutdown_mutex_);
  for (std::size_t i = 0; i < workers; ++i) {
    threads_.push_back(spawn_named(options.worker_name + "-" + std::to_string(i), [this] { io_.run(); }));
  }
  for (std::size_t i = 0; i < blockers; ++i) {
    threads_.push_back(spawn_named(options.blocking_name + "-" + std::to_string(i), [this] { blocking_.run(); }));
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

void AsyncRuntime::shutdown() {
  MutexLock lock(shutdown_mutex_);
  if (threads_.empty()) return;
  io_work_.reset();
  blocking_work_.reset();
  io_.stop();
  blocking_.stop();
  threads_.clear();  // joins
}

}  // namespace vory

#if defined(__SANITIZE_THREAD__)
// Asio's shared executor handle (an any_io_executor holding a strand) drops its reference count with a
// release decrement followed by a standalone acquire fence. ThreadSanitizer does not model standalone
// fences, so the final delete looks like a race with the other thread's decrement although it is
// ordered. Every binary linking the toolkit runs under this suppression; it names only that handle.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif
