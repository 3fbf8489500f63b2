#include "vory/base/panic.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"

namespace vory {
namespace {

constexpr std::string_view kTarget = "vory_desktop_lib";
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};

std::once_flag g_install_once;
std::terminate_handler g_previous_terminate = nullptr;
struct sigaction g_previous_action[NSIG];
// The first panic of the process logs; anything after it (the abort() that ends a terminate, a fault
// inside the hook) goes straight to the previous behaviour.
std::atomic<bool> g_panicking{false};
// An alternate stack for the installing thread, so a stack overflow there can still be reported.
alignas(16) char g_alt_stack[64 * 1024];

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV (segmentation fault)";
    case SIGABRT:
      return "SIGABRT (abort)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGFPE:
      return "SIGFPE (arithmetic error)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    default:
      return "fatal signal";
  }
}

std::string thread_name_for_panic() {
  const char* name = current_thread_name_or_null();
  if (name != nullptr) return name;
  return is_main_thread() ? "main" : "unnamed";
}

void log_panic(std::string_view description) {
  if (!log::enabled(log::Level::error)) return;
  log::write(log::Level::error, kTarget, panic_line(thread_name_for_panic(), description));
  log::flush();
}

void on_terminate() {
  if (!g_panicking.exchange(true)) {
    std::exception_ptr e = std::current_exception();
    log_panic(e ? "uncaught exception: " + describe_exception(e)
                : std::string("terminate called without an active exception"));
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  if (!g_panicking.exchange(true)) {
    // Not async-signal-safe: building the line allocates and the logger takes its mutex, so a fault
    // inside malloc or inside the logger could deadlock or fault again here. That is accepted: the
    // process is going down anyway, the line is what makes the crash diagnosable, and g_panicking
    // sends a second fault straight to the previous disposition.
    log_panic(fmt::format("fatal signal {}", signal_name(sig)));
  }
  // Back to what was there before (normally the default: terminate, with a core dump), then re-raise.
  // The signal is blocked while this handler runs, so the raised one is delivered on return; a fault
  // would also recur when the instruction runs again.
  sigaction(sig, &g_previous_action[sig], nullptr);
  raise(sig);
}

void install() {
  g_previous_terminate = std::set_terminate(on_terminate);

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  ss.ss_flags = 0;
  sigaltstack(&ss, nullptr);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int sig : kFatalSignals) sigaction(sig, &action, &g_previous_action[sig]);
}

}  // namespace

void install_panic_hook() { std::call_once(g_install_once, install); }

std::string panic_line(std::string_view thread_name, std::string_view description) {
  return fmt::format("panic on thread {}: {}", thread_name, description);
}

std::string panic_description(std::string_view message, const SourceLocation& where) {
  std::string d = fmt::format("panicked at {}:{}:{}", where.file_name(), where.line(), where.column());
  if (!message.empty()) {
    d += ":\n";
    d += message;
  }
  return d;
}

void panic(std::string_view message, const SourceLocation& where) {
  const std::string description = panic_description(message, where);
  if (!g_panicking.exchange(true)) log_panic(description);
  const std::string report = fmt::format("thread '{}' {}\n", thread_name_for_panic(), description);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace vory
