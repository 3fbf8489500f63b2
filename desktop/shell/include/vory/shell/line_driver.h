#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include <sys/uio.h>

#include "vory/base/clock.h"
#include "vory/base/thread_annotations.h"
#include "vory/shell/headless.h"

namespace vory::shell {

// Writes whole lines to a file descriptor. One writer for the whole process: lines go out in the order
// write_line was called, each in one piece, so lines from different threads never interleave.
//
// The writing happens on a thread of its own. An answer's text events each repeat the answer so far,
// megabytes for a long one, and a write to a pipe costs a wake-up of the reader each time; the thread
// writes all the lines queued since its last write in one call, while the thread that made them (the
// network reader, for an answer) goes on with the next frame.
//
// The queue is bounded in bytes: when the reader of the descriptor falls behind, write_line waits for
// room instead of the queue growing without end. One line may be longer than the bound; it then goes
// out alone.
class LineWriter {
 public:
  // Enough for many frames of a long answer, small next to the memory the program otherwise needs.
  static constexpr std::size_t kDefaultMaxQueuedBytes = std::size_t{64} << 20;

  explicit LineWriter(int fd, std::size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  // Writes what is still queued, then ends the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues the line; the writer appends the line break. Waits while the queue holds its bound (never on
  // the writer's own thread). False when the descriptor no longer takes output (the reader went away);
  // later lines are then dropped.
  bool write_line(std::string line);
  // Returns once every line queued before the call is written, or dropped because the output broke.
  void flush();
  // Callers waiting in write_line for room; lets tests see the bound hold without timing.
  std::size_t waiting_for_room();

 private:
  void run();
  // False when the descriptor refused the output.
  bool write_all(const std::vector<std::string>& lines);

  Mutex mutex_;
  std::condition_variable queued_;                          // the thread waits here for lines
  std::condition_variable written_;                         // flush() and write_line() wait here
  std::vector<std::string> queue_ VORY_GUARDED_BY(mutex_);  // lines not yet taken by the thread
  std::size_t queued_bytes_ VORY_GUARDED_BY(mutex_) = 0;    // of the lines queued or being written
  const std::size_t max_queued_bytes_;
  std::size_t waiting_for_room_ VORY_GUARDED_BY(mutex_) = 0;  // callers waiting in write_line()
  std::thread::id writer_id_ VORY_GUARDED_BY(mutex_);         // the thread's own, once it runs
  std::uint64_t queued_total_ VORY_GUARDED_BY(mutex_) = 0;    // lines ever queued
  std::atomic<std::uint64_t> queued_seen_{0};                 // the same, for the thread's look without the lock
  std::uint64_t written_total_ VORY_GUARDED_BY(mutex_) = 0;   // of those, written or dropped
  std::size_t flushing_ VORY_GUARDED_BY(mutex_) = 0;          // callers waiting in flush()
  bool idle_ VORY_GUARDED_BY(mutex_) = false;                 // the thread waits on `queued_`: a new line must wake it
  bool stopping_ VORY_GUARDED_BY(mutex_) = false;
  bool broken_ VORY_GUARDED_BY(mutex_) = false;
  int fd_;
  std::vector<iovec> parts_;  // the thread's own
  std::jthread thread_;       // last: it starts once the rest is in place
};

struct LineDriverOptions {
  // How long the end of input waits for commands that have not answered yet. Long enough for a task
  // that talks to the network to finish; beyond it the program would look hung.
  std::chrono::milliseconds drain_limit{15000};
  // Requests that may be in flight (read, not yet answered) before reading pauses: bounds memory when
  // the input runs ahead of the commands.
  std::size_t max_in_flight = 256;
  // Longest request line taken; a longer line is refused whole. Large enough for any JSON argument the
  // front end sends.
  std::size_t max_line_bytes = 48u << 20;  // an attach_bytes at its limit is about 35 MB
  // Times the end of input's wait; tests drive it with a manual clock.
  Clock* clock = &SystemClock::instance();
};

// Reads requests from a descriptor, one JSON object per line, invokes them on the shell (headless, or
// the desktop one with real windows and pages) and
// writes their answers and every emitted event as lines. At the end of input it waits (bounded) for the
// answers still out, answers the rest with an error, and asks the shell to exit with 0.
class LineDriver {
 public:
  LineDriver(Shell& shell, int in_fd, std::shared_ptr<LineWriter> out, LineDriverOptions options = {});
  ~LineDriver();
  LineDriver(const LineDriver&) = delete;
  LineDriver& operator=(const LineDriver&) = delete;

  // Starts reading on its own thread; call once, before the shell runs.
  void start();
  // Stops reading (when the program exits for another reason) and joins the thread.
  void stop();

  // The text of an answer that did not come before the end of input's wait ran out.
  static std::string unanswered_text(std::string_view command);

 private:
  struct Shared;
  void read_loop();
  void submit(std::string_view line);
  void refuse(std::string line);
  void drain_and_quit();

  Shell& shell_;
  int in_fd_;
  int wake_fds_[2] = {-1, -1};  // written by stop() to wake the reader
  LineDriverOptions options_;
  std::shared_ptr<Shared> shared_;  // outlives the driver: late answers still find it
  std::jthread reader_;
};

}  // namespace vory::shell
