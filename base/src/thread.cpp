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

ThreadGroup::~ThreadGroup() {
  request_stop();
  join();
}

void ThreadGroup::add(Member member) {
  std::vector<Member> ended;
  {
    MutexLock lock(mutex_);
    for (auto it = members_.begin(); it != members_.end();) {
      if (it->ended->load()) {
        ended.push_back(std::move(*it));
        it = members_.erase(it);
      } else {
        ++it;
      }
    }
    members_.push_back(std::move(member));
  }
  // Joined outside the lock: each has only its last instructions left.
}

void ThreadGroup::request_stop() {
  MutexLock lock(mutex_);
  for (Member& m : members_) m.thread.request_stop();
}

void ThreadGroup::join() {
  std::vector<Member> all;
  {
    MutexLock lock(mutex_);
    all.swap(members_);
  }
  for (Member& m : all) {
    if (m.thread.joinable()) m.thread.join();
  }
}

std::size_t ThreadGroup::size() const {
  MutexLock lock(mutex_);
  return members_.size();
}

}  // namespace vory
