#include "vory/platform/opener.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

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

class XdgOpener final : public Opener {
 public:
  void open(std::string_view address) override {
    std::string program = "xdg-open";
    std::string arg(address);
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) throw OpenError("xdg-open: " + std::string(std::strerror(rc)));
    int status = 0;
    if (!wait_for_exit(pid, kHandlerAcceptTimeoutMs, status)) {
      std::thread([pid] {
        int ignored = 0;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
      }).detach();
      return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
    if (WIFEXITED(status)) {
      throw OpenError("xdg-open: " + std::string(xdg_open_status_text(WEXITSTATUS(status))) + " (exit status " +
                      std::to_string(WEXITSTATUS(status)) + ")");
    }
    throw OpenError("xdg-open: ended by signal " + std::to_string(WTERMSIG(status)));
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener() { return std::make_unique<XdgOpener>(); }

}  // namespace vory::platform
