#pragma once
// A child program started without a shell, its three standard streams as pipes. The handles close on
// exec, so no other child inherits them. The process is the caller's to check, kill and reap; letting
// the object go releases the handles and leaves the reaping to its reaper (see `release`).
//
// The child leads a process group of its own, so what it starts in turn can be ended with it, and it
// is killed when the thread that started it ends (a parent-death signal), so a program that dies
// without its shutdown leaves no child behind. A process it started may hold its pipes open after it
// ended; a `PipeReader` with a `ReadCancel` lets a reader of such a pipe be ended all the same.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vory/base/clock.h"
#include "vory/base/thread.h"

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

// Wakes every `PipeReader` that holds it, for good. Thread-safe.
class ReadCancel {
 public:
  // Throws std::system_error when no event handle can be made.
  ReadCancel();
  void cancel() const;
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Reads a pipe until its end; once its `ReadCancel` fired it reads what the pipe held at that moment and
// then reports the end, so a writer that never closes its end cannot keep the reader for ever.
class PipeReader {
 public:
  // Without a cancel it reads until the end, like a plain read.
  PipeReader(Fd fd) : fd_(std::move(fd)) {}  // NOLINT(google-explicit-constructor): a plain pipe reads as one
  PipeReader(Fd fd, std::shared_ptr<const ReadCancel> cancel) : fd_(std::move(fd)), cancel_(std::move(cancel)) {}

  // As Fd::read_some: bytes read, 0 at the end (or when cancelled and drained), -1 on failure.
  long read_some(char* buf, std::size_t size);

 private:
  Fd fd_;
  std::shared_ptr<const ReadCancel> cancel_;
  // Once cancelled: the bytes still to be taken.
  std::optional<std::size_t> left_;
};

// How often a reaper thread looks whether its process has ended.
inline constexpr std::chrono::milliseconds kReapPoll{200};

// Collects the exit status of the processes its owner lets go while they still run, each on a
// `vory-reaper` thread that looks every kReapPoll on `clock`. Its end stops and joins the threads still
// looking; a process that ends after that stays a zombie until this program ends.
class ChildReaper {
 public:
  explicit ChildReaper(Clock& clock = SystemClock::instance()) : clock_(clock) {}
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // Throws std::system_error when no thread can be created.
  void adopt(pid_t pid);

 private:
  Clock& clock_;
  ThreadGroup threads_;
};

class ChildProcess {
 public:
  // Starts `program` with `args` (argv[1..]) and the environment of this process, every signal at its
  // default in the child, as the leader of a new process group. It is killed when the calling thread
  // ends. `reaper` collects it when it is let go still running, and must outlive the object. Throws
  // std::system_error when the pipes or the start fail (a program that cannot be run included).
  static ChildProcess spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                            ChildReaper& reaper);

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
  // Kills it and every process left in its group (SIGKILL), also once it has ended, for what it started;
  // a group that is gone is no error. Throws std::system_error otherwise.
  void kill();
  // Waits for the end; the code as try_wait gives it.
  int wait();
  // Lets the process go without killing it: the handles close and, when it still runs, the reaper
  // collects its exit status, so no zombie is left.
  void release();

 private:
  ChildProcess() = default;
  ChildReaper* reaper_ = nullptr;
  pid_t pid_ = -1;
  std::optional<int> code_;
  Fd in_, out_, err_;
};

}  // namespace vory::platform
