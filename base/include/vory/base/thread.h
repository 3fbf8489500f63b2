#pragma once
// Named long-lived threads.
//
// The name a thread is given is kept whole in a thread-local registry (logs and the panic hook use it);
// the operating system gets it cut to 15 bytes, on a character boundary, since Linux keeps no more.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "vory/base/thread_annotations.h"

namespace vory {

// Linux keeps 15 bytes of a thread name (16 with the terminating zero).
inline constexpr std::size_t kOsThreadNameBytes = 15;

// The name as the operating system is given it: at most 15 bytes, not cutting a UTF-8 character.
std::string os_thread_name(std::string_view name);

// Names the calling thread: the registry keeps `name`, the OS gets os_thread_name(name).
void set_current_thread_name(std::string_view name);

// The registry name of the calling thread; unnamed threads are "main" (the process's first thread) or
// "unnamed".
std::string current_thread_name();

// Async-signal-safe variant for the panic hook: the registry name or nullptr when the thread has none.
const char* current_thread_name_or_null() noexcept;

bool is_main_thread() noexcept;

// Starts a std::jthread named `name` that runs fn(stop_token) or fn().
template <typename F>
std::jthread spawn_named(std::string name, F&& fn) {
  return std::jthread([name = std::move(name), fn = std::forward<F>(fn)](std::stop_token stop) mutable {
    set_current_thread_name(name);
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      std::invoke(fn, std::move(stop));
    } else {
      std::invoke(fn);
    }
  });
}

// The threads an owner starts during its life, each by spawn_named, joined at the owner's end. Members
// that have ended are joined and dropped at the next spawn, so a long-lived owner holds only those that
// still run. A member must have a bounded way to end: its stop token (request_stop) or something the
// owner ends before it joins.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  // request_stop(), then join().
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts fn(stop_token) or fn() on a thread named `name`. Throws std::system_error when no thread can
  // be created; nothing is started then.
  template <typename F>
  void spawn(std::string name, F&& fn) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread = spawn_named(std::move(name), [fn = std::forward<F>(fn), ended](std::stop_token stop) mutable {
      {
        // What the body holds goes before the thread counts as ended, so the join that drops it
        // never waits on a destructor.
        auto body = std::move(fn);
        if constexpr (std::is_invocable_v<F&, std::stop_token>) {
          std::invoke(body, std::move(stop));
        } else {
          std::invoke(body);
        }
      }
      ended->store(true);
    });
    add(Member{std::move(thread), std::move(ended)});
  }

  // Asks every member to stop; does not wait.
  void request_stop();
  // Waits for every member started so far. Never from a member: a thread cannot join itself.
  void join();
  // Members not yet joined (some may just have ended).
  std::size_t size() const;

 private:
  struct Member {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  void add(Member member);

  mutable Mutex mutex_;
  std::vector<Member> members_ VORY_GUARDED_BY(mutex_);
};

}  // namespace vory
