#pragma once
// Named long-lived threads.
//
// The name a thread is given is kept whole in a thread-local registry (logs and the panic hook use it);
// the operating system gets it cut to 15 bytes, on a character boundary, since Linux keeps no more.

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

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

}  // namespace vory
