#include "vory/platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "vory/base/log.h"

extern char** environ;

namespace vory::platform {
namespace {

[[noreturn]] void fail(int err, const char* what) { throw std::system_error(err, std::generic_category(), what); }

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe2");
  return {Fd(fds[0]), Fd(fds[1])};
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Fd::write_all(std::string_view data) const {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

long Fd::read_some(char* buf, std::size_t size) const {
  for (;;) {
    const ssize_t n = ::read(fd_, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

ReadCancel::ReadCancel() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) fail(errno, "eventfd");
  fd_ = Fd(fd);
}

void ReadCancel::cancel() const {
  const std::uint64_t one = 1;
  // A full counter is cancelled already.
  (void)!::write(fd_.get(), &one, sizeof one);
}

long PipeReader::read_some(char* buf, std::size_t size) {
  if (!cancel_) return fd_.read_some(buf, size);
  while (!left_) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel_->fd(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    // The cancel is looked at first: a writer that never pauses must not keep the reader.
    if ((fds[1].revents & POLLIN) != 0) {
      int avail = 0;
      left_ = ::ioctl(fd_.get(), FIONREAD, &avail) == 0 && avail > 0 ? static_cast<std::size_t>(avail) : 0;
      break;
    }
    if (fds[0].revents != 0) return fd_.read_some(buf, size);
  }
  if (*left_ == 0) return 0;
  // The pipe holds at least this much and nobody else reads it, so the read does not block.
  const long n = fd_.read_some(buf, std::min(size, *left_));
  if (n > 0) *left_ -= static_cast<std::size_t>(n);
  return n;
}

void ChildReaper::adopt(pid_t pid) {
  threads_.spawn("vory-reaper", [pid, clock = &clock_](std::stop_token stop) {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r != 0) return;  // collected, or no longer ours to collect
      if (!clock->sleep_for(kReapPoll, stop)) return;
    }
  });
}

ChildProcess ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 ChildReaper& reaper) {
  Pipe in = make_pipe();
  Pipe out = make_pipe();
  Pipe err = make_pipe();
  // The child reports a failed exec here; the write end closes with a successful one.
  Pipe report = make_pipe();

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string path = program.string();
  sigset_t none;
  sigemptyset(&none);
  const pid_t parent = ::getpid();

  // fork rather than posix_spawn: the parent-death signal can only be set in the child. Between fork and
  // exec the child calls only async-signal-safe functions.
  const pid_t pid = ::fork();
  if (pid < 0) fail(errno, "fork");
  if (pid == 0) {
    int e = 0;
    if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
    // The parent may have gone before the signal was set.
    if (e == 0 && ::getppid() != parent) ::_exit(127);
    if (e == 0 && (::dup2(in.read.get(), STDIN_FILENO) < 0 || ::dup2(out.write.get(), STDOUT_FILENO) < 0 ||
                   ::dup2(err.write.get(), STDERR_FILENO) < 0))
      e = errno;
    if (e == 0) {
      // This process ignores SIGPIPE; the child starts with every signal at its default and none blocked.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
      (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path.c_str(), argv.data(), environ);
      e = errno;
    }
    (void)!::write(report.write.get(), &e, sizeof e);
    ::_exit(127);
  }
  // Also here, so the group exists whichever side runs first (a child that has exec'd refuses it).
  (void)::setpgid(pid, pid);
  report.write.reset();
  int child_errno = 0;
  if (report.read.read_some(reinterpret_cast<char*>(&child_errno), sizeof child_errno) ==
      static_cast<long>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    fail(child_errno, "exec");
  }

  ChildProcess child;
  child.reaper_ = &reaper;
  child.pid_ = pid;
  child.in_ = std::move(in.write);
  child.out_ = std::move(out.read);
  child.err_ = std::move(err.read);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : reaper_(o.reaper_),
      pid_(std::exchange(o.pid_, -1)),
      code_(std::exchange(o.code_, std::nullopt)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    release();
    reaper_ = o.reaper_;
    pid_ = std::exchange(o.pid_, -1);
    code_ = std::exchange(o.code_, std::nullopt);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

std::optional<int> ChildProcess::try_wait() {
  if (code_ || pid_ < 0) return code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) fail(errno, "waitpid");
  if (r == 0) return std::nullopt;
  code_ = decode(status);
  return code_;
}

void ChildProcess::kill() {
  if (pid_ < 0) return;
  // The group bears the leader's id, which is not given to another process while the group lasts.
  if (::kill(-pid_, SIGKILL) == 0) return;
  if (errno != ESRCH) fail(errno, "kill");
  // No group (both setpgid calls failed): the process by its own id.
  if (!code_ && ::kill(pid_, SIGKILL) != 0 && errno != ESRCH) fail(errno, "kill");
}

int ChildProcess::wait() {
  if (code_) return *code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) fail(errno, "waitpid");
  code_ = decode(status);
  return *code_;
}

void ChildProcess::release() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ >= 0 && !code_ && reaper_ != nullptr) {
    try {
      reaper_->adopt(pid_);
    } catch (const std::exception&) {
      // Without a thread the ended process stays a zombie until this one ends.
      log::warn_caught("vory_platform::child_process", "handing process {} to the reaper", pid_);
    }
  }
  pid_ = -1;
  code_.reset();
}

}  // namespace vory::platform
