#include "vory/platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), STDERR_FILENO);

  // This process ignores SIGPIPE; the child starts with every signal at its default and none blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) fail(rc, "posix_spawn");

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
  if (code_ || pid_ < 0) return;
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) fail(errno, "kill");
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
