#include "vory/shell/line_driver.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <system_error>
#include <string>
#include <utility>
#include <variant>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include "shell_log.h"
#include "vory/base/thread.h"
#include "vory/shell/line_protocol.h"

namespace vory::shell {

namespace {
// The input buffer keeps at most this much room between lines.
constexpr std::size_t kKeptLineCapacity = 1u << 20;
}  // namespace

LineWriter::LineWriter(int fd, std::size_t max_queued_bytes) : max_queued_bytes_(max_queued_bytes), fd_(fd) {
  thread_ = spawn_named("vory-headless-out", [this] { run(); });
}

LineWriter::~LineWriter() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool LineWriter::write_line(std::string line) {
  bool wake = false;
  {
    MutexUniqueLock lock(mutex_);
    // The writer's own thread never waits: it is the one that makes room.
    if (queued_bytes_ >= max_queued_bytes_ && !broken_ && std::this_thread::get_id() != writer_id_) {
      ++waiting_for_room_;
      written_.wait(lock.native(), [&] {
        mutex_.assert_held();
        return queued_bytes_ < max_queued_bytes_ || broken_;
      });
      --waiting_for_room_;
    }
    if (broken_) return false;
    queued_bytes_ += line.size() + 1;
    queue_.push_back(std::move(line));
    ++queued_total_;
    queued_seen_.store(queued_total_, std::memory_order_relaxed);
    // A thread that is writing takes this line with the rest when it comes back; only an idle one
    // needs the wake-up.
    wake = std::exchange(idle_, false);
  }
  if (wake) queued_.notify_one();
  return true;
}

void LineWriter::flush() {
  MutexUniqueLock lock(mutex_);
  const std::uint64_t target = queued_total_;
  ++flushing_;
  written_.wait(lock.native(), [&] {
    mutex_.assert_held();
    return written_total_ >= target;
  });
  --flushing_;
}

std::size_t LineWriter::waiting_for_room() {
  MutexLock lock(mutex_);
  return waiting_for_room_;
}

void LineWriter::run() {
  std::vector<std::string> batch;
  MutexUniqueLock lock(mutex_);
  writer_id_ = std::this_thread::get_id();
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      // Lines of a stream come a few microseconds apart: a short look before sleeping takes the next
      // one without a wake-up on either side.
      const std::uint64_t seen = queued_total_;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
      while (queued_seen_.load(std::memory_order_relaxed) == seen && std::chrono::steady_clock::now() < until) {}
      lock.lock();
      if (!queue_.empty() || stopping_) continue;
      idle_ = true;
      queued_.wait(lock.native(), [&] {
        mutex_.assert_held();
        return !queue_.empty() || stopping_;
      });
      idle_ = false;
      continue;
    }
    batch.swap(queue_);
    lock.unlock();
    const bool ok = write_all(batch);
    const std::size_t count = batch.size();
    std::size_t bytes = 0;
    for (const std::string& line : batch) bytes += line.size() + 1;
    batch.clear();  // the lines' memory goes back outside the lock
    lock.lock();
    written_total_ += count;
    queued_bytes_ -= bytes;
    if (!ok) {
      broken_ = true;
      written_total_ += queue_.size();
      queue_.clear();
      queued_bytes_ = 0;
    }
    if (flushing_ > 0 || waiting_for_room_ > 0) written_.notify_all();
  }
}

bool LineWriter::write_all(const std::vector<std::string>& lines) {
  // Each line and its break go out without copying the line: an assistant's text event carries the
  // whole answer so far.
  static const char kBreak = '\n';
  constexpr std::size_t kMaxParts = IOV_MAX;
  std::size_t next = 0;  // the first line not yet in `parts_`
  while (next < lines.size()) {
    parts_.clear();
    for (; next < lines.size() && parts_.size() + 2 <= kMaxParts; ++next) {
      if (!lines[next].empty()) parts_.push_back({const_cast<char*>(lines[next].data()), lines[next].size()});
      parts_.push_back({const_cast<char*>(&kBreak), 1});
    }
    iovec* part = parts_.data();
    std::size_t left = parts_.size();
    while (left > 0) {
      ssize_t n = ::writev(fd_, part, static_cast<int>(left));
      if (n < 0) {
        if (errno == EINTR) continue;
        detail::log_warn(std::string("output closed; dropping further lines: ") + std::strerror(errno));
        return false;
      }
      auto done = static_cast<std::size_t>(n);
      while (left > 0 && done >= part->iov_len) {
        done -= part->iov_len;
        ++part;
        --left;
      }
      if (left > 0) {
        part->iov_base = static_cast<char*>(part->iov_base) + done;
        part->iov_len -= done;
      }
    }
  }
  return true;
}

struct LineDriver::Shared {
  struct Pending {
    Json id;
    std::string command;
  };

  explicit Shared(std::shared_ptr<LineWriter> writer) : out(std::move(writer)) {}

  std::shared_ptr<LineWriter> out;
  Parker wake;  // unparked whenever pending shrinks or the driver stops
  Mutex mutex;  // held while an answer's line is written
  std::condition_variable changed;
  std::map<std::uint64_t, Pending> pending VORY_GUARDED_BY(mutex);  // requests read and not yet answered
  std::uint64_t next_slot VORY_GUARDED_BY(mutex) = 0;
  bool stopping VORY_GUARDED_BY(mutex) = false;

  // Writes the answer of one request, unless the end of input already answered it.
  void answer(std::uint64_t slot, const Response& response) {
    MutexLock lock(mutex);
    auto it = pending.find(slot);
    if (it == pending.end()) return;
    // Queued before the request leaves `pending`, so the end of input cannot let the program exit
    // between the two: the writer writes every queued line before it ends.
    out->write_line(reply_line(it->second.id, response));
    pending.erase(it);
    changed.notify_all();
    wake.unpark();
  }
};

LineDriver::LineDriver(Shell& shell, int in_fd, std::shared_ptr<LineWriter> out, LineDriverOptions options)
    : shell_(shell), in_fd_(in_fd), options_(options), shared_(std::make_shared<Shared>(std::move(out))) {
  if (::pipe(wake_fds_) != 0) throw std::system_error(errno, std::generic_category(), "line driver pipe");
  shell_.listen([shared = shared_](const EmittedEvent& event) { shared->out->write_line(event_line(event)); });
}

LineDriver::~LineDriver() {
  stop();
  ::close(wake_fds_[0]);
  ::close(wake_fds_[1]);
}

std::string LineDriver::unanswered_text(std::string_view command) {
  return "Command " + std::string(command) + " did not answer before the input ended";
}

void LineDriver::start() {
  reader_ = spawn_named("vory-headless-in", [this] { read_loop(); });
}

void LineDriver::stop() {
  {
    MutexLock lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  shared_->wake.unpark();
  char byte = 1;
  while (::write(wake_fds_[1], &byte, 1) < 0 && errno == EINTR) {}
  if (reader_.joinable()) reader_.join();
  // What was answered until now is on the descriptor when this returns.
  shared_->out->flush();
}

void LineDriver::refuse(std::string line) {
  // Through the main thread, behind the requests read before it, so answers keep the input's order
  // wherever the commands answer at once.
  auto out = shared_->out;
  auto write = [out, line] { out->write_line(line); };
  if (!shell_.post(write)) write();
}

void LineDriver::submit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines carry no request

  auto parsed = parse_request_line(line);
  if (auto* rejected = std::get_if<LineRejection>(&parsed)) {
    refuse(reply_line(rejected->id, Response::err(rejected->text)));
    return;
  }
  auto& request = std::get<LineRequest>(parsed);

  std::uint64_t slot;
  {
    MutexUniqueLock lock(shared_->mutex);
    shared_->changed.wait(lock.native(), [&] {
      shared_->mutex.assert_held();
      return shared_->stopping || shared_->pending.size() < options_.max_in_flight;
    });
    if (shared_->stopping) return;
    slot = shared_->next_slot++;
    shared_->pending.emplace(slot, Shared::Pending{request.id, request.command});
  }
  Payload payload = request.body ? Payload(std::move(*request.body)) : Payload(std::move(request.args));
  shell_.invoke(std::move(request.window), std::move(request.command), std::move(payload),
                [shared = shared_, slot](Response response) { shared->answer(slot, response); });
}

void LineDriver::drain_and_quit() {
  Clock& clock = *options_.clock;
  const MonoTime deadline = clock.mono_now() + options_.drain_limit;
  for (;;) {
    {
      MutexLock lock(shared_->mutex);
      if (shared_->stopping) return;
      if (shared_->pending.empty()) break;
    }
    if (!clock.park_until(shared_->wake, deadline)) break;  // the wait ran out
  }
  {
    MutexLock lock(shared_->mutex);
    if (shared_->stopping) return;
    for (auto& [slot, pending] : shared_->pending) {
      detail::log_warn("command " + pending.command + " had not answered when the input ended");
      shared_->out->write_line(reply_line(pending.id, Response::err(unanswered_text(pending.command))));
    }
    shared_->pending.clear();
  }
  shell_.quit(0);
}

void LineDriver::read_loop() {
  std::string buffer;
  bool discarding = false;  // inside a line that went past the limit
  char chunk[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      detail::log_error(std::string("reading commands failed: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) return;  // stop(): the program is exiting for another reason
    ssize_t n = ::read(in_fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      detail::log_error(std::string("reading commands failed: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;  // end of input

    std::string_view data(chunk, static_cast<std::size_t>(n));
    while (!data.empty()) {
      std::size_t nl = data.find('\n');
      std::string_view piece = data.substr(0, nl);
      if (!discarding) {
        if (buffer.size() + piece.size() > options_.max_line_bytes) {
          discarding = true;
          buffer.clear();
          refuse(reply_line(nullptr, Response::err("invalid request: line longer than " +
                                                   std::to_string(options_.max_line_bytes) + " bytes")));
        } else {
          buffer.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!discarding) submit(buffer);
      // A long line's room goes back at once: kept, a pasted file's 35 MB would stay resident until the
      // next long line.
      if (buffer.capacity() > kKeptLineCapacity) {
        std::string().swap(buffer);
      } else {
        buffer.clear();
      }
      discarding = false;
      data.remove_prefix(nl + 1);
    }
    MutexLock lock(shared_->mutex);
    if (shared_->stopping) return;
  }
  if (!discarding && !buffer.empty()) submit(buffer);  // a last line without its line break
  drain_and_quit();
}

}  // namespace vory::shell
