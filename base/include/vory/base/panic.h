#pragma once
// The panic hook: a last log line for a crash.
//
// install_panic_hook() makes an uncaught exception (std::terminate) and the fatal signals SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE and SIGILL log one Error record, target "vory_desktop_lib":
//   "panic on thread <name>: <description>"
// flush the log, and then do what they did before: the previous terminate handler (the standard report
// on standard error, then abort) or the previous signal disposition (the default: die by the signal).

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

namespace vory {

#if defined(__clang__) && !defined(__cpp_lib_source_location)
// clang 14, which runs the syntax-only pass over the lock annotations, lacks the builtin that
// std::source_location needs; that pass alone sees this stand-in with the same members.
struct SourceLocation {
  static constexpr SourceLocation current() noexcept { return {}; }
  constexpr std::uint_least32_t line() const noexcept { return 0; }
  constexpr std::uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return ""; }
  constexpr const char* function_name() const noexcept { return ""; }
};
#else
using SourceLocation = std::source_location;
#endif

// Idempotent; call it early on the main thread.
void install_panic_hook();

// "panic on thread <thread_name>: <description>"
std::string panic_line(std::string_view thread_name, std::string_view description);

// "panicked at <file>:<line>:<column>" and, when message is not empty, ":\n<message>".
std::string panic_description(std::string_view message, const SourceLocation& where);

// Stops the process like a failed assertion of the program's own: logs the panic line (when the logger
// is set), flushes, writes "thread '<name>' panicked at ..." to standard error and exits with status 101.
[[noreturn]] void panic(std::string_view message, const SourceLocation& where = SourceLocation::current());

}  // namespace vory
