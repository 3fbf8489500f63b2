// The supervisor of the capture layer (thread `screenlog`): every tick it decides whether the capture
// layer should run, starts it with its configuration, restarts it with a growing delay when it ends,
// kills it when it does not greet in time, stops it when the screen log is switched off or paused, writes
// out the open entry when nobody else will and starts a condense pass every ten minutes. A stop request
// runs the orderly shutdown; no capture process outlives the supervisor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "screenlog/state.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/platform/child_process.h"
#include "runtime/worker_stop.h"

namespace vory::core {

struct SupervisorConfig {
  Receiver<WorkerReply> stop;
  std::filesystem::path data_folder;
  Duration tick = std::chrono::seconds(2);
  Duration idle_probe_every = std::chrono::seconds(10);
  Duration running_probe_every = std::chrono::seconds(30);
  // (enabled, excluded applications)
  std::function<std::pair<bool, std::vector<std::string>>()> settings;
  // Missing permissions.
  std::function<std::vector<std::string>()> permission_probe;
  // The capture-layer program, if there is one.
  std::function<std::optional<std::filesystem::path>()> locator;
  std::shared_ptr<ScreenLogShared> shared;
  Clock* clock = &SystemClock::instance();
};

// The supervisor's own record of a running capture layer.
struct CaptureChild {
  platform::ChildProcess process;
  MonoTime started;
  std::vector<std::string> sent_excluded;
  // `screenlog-out` and `screenlog-err` read the process's output. A process it started may keep the
  // pipes open after it ended, so once it has gone the readers are cancelled: they take in what the
  // pipes hold and end, and the joins are short.
  std::shared_ptr<const platform::ReadCancel> cancel;
  std::jthread reader;
  std::jthread err_logger;
};

class Supervisor {
 public:
  explicit Supervisor(SupervisorConfig config);
  // Stops a capture layer that still runs.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  void tick();
  // The shutdown sequence, without the reply.
  void shutdown();
  // The stop channel closed: the capture layer stops and the open entry is written.
  void abandon();

  bool has_child() const { return child_.has_value(); }
  pid_t child_pid() const { return child_ ? child_->process.pid() : -1; }
  std::uint32_t restarts() const { return restarts_; }
  MonoTime next_start() const { return next_start_; }
  SupervisorConfig& config() { return config_; }

 private:
  void start_child(const std::filesystem::path& program, const std::vector<std::string>& excluded);
  void write_pending();
  void condense_timer();

  SupervisorConfig config_;
  // Outlives every process started here.
  platform::ChildReaper reaper_;
  std::optional<CaptureChild> child_;
  std::uint32_t restarts_ = 0;
  MonoTime next_start_;
  MonoTime last_probe_;
  MonoTime condense_timer_;
  std::vector<std::string> missing_;
  // The timer's condense pass (`screenlog-condense`); one at a time, joined before the next and when the
  // supervisor goes. Its wait for a reply ends with the capture layer.
  std::jthread condense_;
};

// The thread body: waits on the stop channel for a tick at a time; returns after serving a stop request
// or when the channel closed.
void screenlog_supervisor(SupervisorConfig config);

// Quit, close the input, up to `grace` for the end, then kill and wait; what the process started goes with
// it; returns once what its output held has been read.
void screenlog_stop_child(ScreenLogShared& shared, CaptureChild& child, std::chrono::milliseconds grace);

// Thread `screenlog-err`: each line logged at debug level, or handed to `sink` when one is given.
void screenlog_stderr_logger(platform::PipeReader err, std::function<void(std::string_view)> sink = {});

// 2^count seconds (count taken from 1 to 9), at most 300; 60 for exit code 75 when `code` is given.
std::int64_t screenlog_restart_delay_s(std::uint32_t count, std::optional<int> code);

}  // namespace vory::core
