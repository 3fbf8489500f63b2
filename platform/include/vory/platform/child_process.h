#pragma once
// A child program started without a shell, its three standard streams as pipes. The handles close on
// exec, so no other child inherits them. The process is the caller's to check, kill and reap; letting
// the object go releases the handles and reaps nothing (see `release`).

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vory::platform {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  void reset();

  // The whole buffer, retrying interrupted and short writes; false on any failure (EPIPE included).
  bool write_all(std::string_view data) const;
  // One read: bytes read, 0 at the end, -1 on failure (errno set); interrupted reads are retried.
  long read_some(char* buf, std::size_t size) const;

 private:
  int fd_ = -1;
};

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]) and the environment of this process, every signal at its
  // default in the child. Throws std::system_error when the pipes or the start fail.
  static ChildProcess spawn(const std::filesystem::path& program, const std::vector<std::string>& args);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  Fd& stdin_fd() { return in_; }
  Fd& stdout_fd() { return out_; }
  Fd& stderr_fd() { return err_; }

  // Without waiting: nothing while it runs; its exit code once it ended (a death by signal N is -N).
  // Throws std::system_error when the check fails.
  std::optional<int> try_wait();
  // Kills it (SIGKILL); an ended process is no error. Throws std::system_error otherwise.
  void kill();
  // Waits for the end; the code as try_wait gives it.
  int wait();
  // Lets the process go without killing it: the handles close and a reaper thread collects its exit
  // status, so no zombie is left.
  void release();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> code_;
  Fd in_, out_, err_;
};

}  // namespace vory::platform
