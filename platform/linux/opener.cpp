#include "vory/base/thread_annotations.h"
#include "vory/platform/opener.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

namespace vory::platform {

namespace {

// xdg-open hands the address to a desktop handler and exits; a handler that stays in the foreground
// keeps it running. Past this wait the address counts as accepted and the child is reaped later.
constexpr int kHandlerAcceptTimeoutMs = 5000;

const char* xdg_open_status_text(int status) {
  switch (status) {
    case 1:
      return "error in command line syntax";
    case 2:
      return "the file does not exist";
    case 3:
      return "no tool to open it was found";
    case 4:
      return "the action failed";
    default:
      return "failed";
  }
}

// Waits for the child up to the time limit; true with `status` set when it exited in time.
bool wait_for_exit(pid_t pid, int timeout_ms, int& status) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd pfd{pidfd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&pfd, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    close(pidfd);
    if (rc == 0) return false;
  }
  // Exited (or pidfd is unavailable on this kernel, in which case this waits without a limit).
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid;
}

// True once the child has been reaped (or is not ours to reap); never waits.
bool reaped(pid_t pid) {
  int ignored = 0;
  pid_t r;
  do {
    r = waitpid(pid, &ignored, WNOHANG);
  } while (r < 0 && errno == EINTR);
  return r != 0;
}

class XdgOpener final : public Opener {
 public:
  ~XdgOpener() override { reap_lingering(); }

  void open(std::string_view address) override {
    reap_lingering();
    std::string program = "xdg-open";
    std::string arg(address);
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) throw OpenError("xdg-open: " + std::string(std::strerror(rc)));
    int status = 0;
    if (!wait_for_exit(pid, kHandlerAcceptTimeoutMs, status)) {
      MutexLock lock(mutex_);
      lingering_.push_back(pid);
      return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status)) {
      throw OpenError("xdg-open: " + std::string(xdg_open_status_text(WEXITSTATUS(status))) + " (exit status " +
                      std::to_string(WEXITSTATUS(status)) + ")");
    }
    throw OpenError("xdg-open: ended by signal " + std::to_string(WTERMSIG(status)));
  }

 private:
  // A child that outlived the wait is reaped by a later open or by the opener's end, without a thread
  // that would block on it for as long as its handler runs.
  void reap_lingering() {
    MutexLock lock(mutex_);
    std::erase_if(lingering_, reaped);
  }

  Mutex mutex_;
  std::vector<pid_t> lingering_ VORY_GUARDED_BY(mutex_);
};

}  // namespace

std::unique_ptr<Opener> make_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace vory::platform
