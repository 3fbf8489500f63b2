#pragma once
// The panic hook: a last log line for a crash.
//
// install_panic_hook() makes an uncaught exception (std::terminate) and the fatal signals SIGSEGV, SIGABRT,
// SIGBUS, SIGFPE and SIGILL log one Error record, target "vory_desktop_lib":
//   "panic on thread <name>: <description>"
// flush the log, and then do what they did before: the previous terminate handler (the standard report
// on standard error, then abort) or the previous signal disposition (the default: die by the signal).

#include <source_location>
#include <string>
#include <string_view>

namespace vory {

// Idempotent; call it early on the main thread.
void install_panic_hook();

// "panic on thread <thread_name>: <description>"
std::string panic_line(std::string_view thread_name, std::string_view description);

// "panicked at <file>:<line>:<column>" and, when message is not empty, ":\n<message>".
std::string panic_description(std::string_view message, const std::source_location& where);

// Stops the process like a failed assertion of the program's own: logs the panic line (when the logger
// is set), flushes, writes "thread '<name>' panicked at ..." to standard error and exits with status 101.
[[noreturn]] void panic(std::string_view message, const std::source_location& where = std::source_location::current());

}  // namespace vory
