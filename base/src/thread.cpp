#include "vory/base/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vory/base/utf8.h"

namespace vory {
namespace {

// The full name of the calling thread; empty until it is named. Read by the panic hook, so the text is
// only ever replaced by the thread itself.
thread_local std::string t_name;

}  // namespace

std::string os_thread_name(std::string_view name) { return std::string(utf8::truncate(name, kOsThreadNameBytes)); }

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  const std::string os = os_thread_name(name);
  pthread_setname_np(pthread_self(), os.c_str());
}

bool is_main_thread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

const char* current_thread_name_or_null() noexcept { return t_name.empty() ? nullptr : t_name.c_str(); }

std::string current_thread_name() {
  if (!t_name.empty()) return t_name;
  return is_main_thread() ? "main" : "unnamed";
}

}  // namespace vory
