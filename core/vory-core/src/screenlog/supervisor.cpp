#include "screenlog/supervisor.h"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/format.h>

#include "screenlog/condense.h"
#include "screenlog/reader.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "vory/base/utf8.h"

namespace vory::core {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr auto kLongRun = 120s;
constexpr auto kHelloWithin = 15s;
constexpr auto kCondenseEvery = 600s;
constexpr std::int64_t kStaleMs = 180'000;
constexpr auto kSettingsGrace = 1500ms;
constexpr auto kShutdownGrace = 1200ms;
constexpr int kTempFail = 75;
constexpr std::size_t kErrBuffer = 8192;
// A line of the error stream is logged up to this many bytes, so a stream without line feeds cannot grow
// the buffer without bound.
constexpr std::size_t kErrLineLimit = 8192;

class PipeInput final : public CaptureInput {
 public:
  explicit PipeInput(platform::Fd fd) : fd_(std::move(fd)) {}
  bool write_all(std::string_view text) override { return fd_.write_all(text); }

 private:
  platform::Fd fd_;
};

nlohmann::json config_command(const std::vector<std::string>& excluded) {
  return {{"cmd", "config"}, {"excluded", excluded}};
}

void write_taken(const fs::path& data_dir, const Entry& e) {
  try {
    screenlog_append_entry(data_dir, e);
  } catch (const std::exception& ex) {
    log::warn(kScreenlogTarget, "screenlog: write: {}", ex.what());
  }
}

// Replies come only on the capture layer's output: once that has ended, or the layer is being stopped,
// a pass still waiting for one learns at once that none will come.
void release_condense_waiters(ScreenLogShared& shared) {
  std::map<std::string, Sender<CondenseReply>> waiting;
  {
    MutexLock lock(shared.waiters_mutex);
    waiting.swap(shared.condense_waiters);
  }
}

// Kills a process that could not be supervised and collects it.
void terminate(platform::ChildProcess& p) {
  try {
    p.kill();
    p.wait();
  } catch (const std::exception&) {
    log::warn_caught(kScreenlogTarget, "screenlog: killing and collecting the capture layer");
  }
}

// After the capture layer has ended: what it started goes too, and its readers take in what the pipes
// hold and end, even when a process outside its group still holds them open.
void end_readers(CaptureChild& child) {
  try {
    child.process.kill();
  } catch (const std::exception&) {
    // The group is gone or not ours; the cancel below still ends the readers.
  }
  if (child.cancel) child.cancel->cancel();
  if (child.reader.joinable()) child.reader.join();
  if (child.err_logger.joinable()) child.err_logger.join();
}

}  // namespace

std::int64_t screenlog_restart_delay_s(std::uint32_t count, std::optional<int> code) {
  if (code && *code == kTempFail) return 60;
  const std::uint32_t power = std::clamp<std::uint32_t>(count, 1, 9);
  return std::min<std::int64_t>(std::int64_t{1} << power, 300);
}

Supervisor::Supervisor(SupervisorConfig config) : config_(std::move(config)), reaper_(*config_.clock) {
  const MonoTime now = config_.clock->mono_now();
  next_start_ = now;
  last_probe_ = now - 1h;
  condense_timer_ = now;
}

Supervisor::~Supervisor() {
  if (child_) {
    screenlog_stop_child(*config_.shared, *child_, kShutdownGrace);
    child_.reset();
  }
  if (condense_.joinable()) condense_.join();
}

void Supervisor::write_pending() {
  ScreenLogShared& shared = *config_.shared;
  MutexLock lock(shared.pending_mutex);
  std::optional<Entry> e = std::exchange(shared.pending, std::nullopt);
  if (e) write_taken(config_.data_folder, *e);
}

void Supervisor::start_child(const fs::path& program, const std::vector<std::string>& excluded) {
  ScreenLogShared& shared = *config_.shared;
  const fs::path folder = config_.data_folder / kScreenlogFolder;
  const fs::path lock = folder / kCaptureLockFile;
  std::optional<platform::ChildProcess> process;
  std::shared_ptr<platform::ReadCancel> cancel;
  // Declared after the process: on a failed start they are joined once it has been killed below.
  std::jthread out;
  std::jthread err;
  try {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, "create " + folder.string());
    cancel = std::make_shared<platform::ReadCancel>();
    process.emplace(platform::ChildProcess::spawn(program, {"--lock", lock.string()}, reaper_));
    shared.hello_seen.store(false);
    shared.set_input(std::make_unique<PipeInput>(std::move(process->stdin_fd())));
    out = spawn_named("screenlog-out", [dir = config_.data_folder, s = config_.shared,
                                        r = platform::PipeReader(std::move(process->stdout_fd()), cancel)]() mutable {
      screenlog_reader(dir, s, std::move(r));
      release_condense_waiters(*s);
    });
    err = spawn_named("screenlog-err", [r = platform::PipeReader(std::move(process->stderr_fd()), cancel)]() mutable {
      screenlog_stderr_logger(std::move(r));
    });
  } catch (const std::exception& e) {
    // A process that cannot be read is not left to run unsupervised.
    if (process) {
      shared.set_input(nullptr);
      terminate(*process);
    }
    if (cancel) cancel->cancel();
    ++restarts_;
    const std::int64_t delay = screenlog_restart_delay_s(restarts_, std::nullopt);
    next_start_ = config_.clock->mono_now() + std::chrono::seconds(delay);
    log::warn(kScreenlogTarget, "screenlog: could not start the capture layer: {}; retry in {} s", e.what(), delay);
    const std::uint32_t n = restarts_;
    screenlog_status_update([n](ScreenLogStatus& s) {
      s.state = "waiting";
      s.restarts = n;
    });
    return;
  }
  (void)screenlog_send_command(shared, config_command(excluded));
  child_.emplace(CaptureChild{std::move(*process), config_.clock->mono_now(), excluded, std::move(cancel),
                              std::move(out), std::move(err)});
  screenlog_status_update([](ScreenLogStatus& s) {
    s.state = "starting";
    s.missing.clear();
  });
}

void Supervisor::tick() {
  ScreenLogShared& shared = *config_.shared;
  Clock& clock = *config_.clock;

  // 1. Settings.
  auto [enabled, excluded] = config_.settings ? config_.settings() : std::pair<bool, std::vector<std::string>>{};
  {
    MutexLock lock(shared.excluded_mutex);
    shared.excluded = excluded;
  }
  const bool active = enabled && !screenlog_paused().load();

  // 2. Exit check.
  if (child_) {
    std::optional<int> code;
    try {
      code = child_->process.try_wait();
    } catch (const std::exception&) {
      // Asked again at the next tick; nothing is logged for it.
    }
    if (code) {
      const MonoTime now = clock.mono_now();
      restarts_ = now - child_->started > kLongRun ? 1 : restarts_ + 1;
      const std::int64_t delay = screenlog_restart_delay_s(restarts_, *code);
      end_readers(*child_);
      child_.reset();
      shared.hello_seen.store(false);
      capture_layer_live().store(false);
      shared.set_input(nullptr);
      next_start_ = now + std::chrono::seconds(delay);
      log::warn(kScreenlogTarget, "screenlog: capture layer exited ({}); restart {} in {} s", *code, restarts_, delay);
      const std::uint32_t n = restarts_;
      screenlog_status_update([n](ScreenLogStatus& s) {
        s.state = "waiting";
        s.restarts = n;
      });
    }
  }

  // 3. Probe.
  {
    const MonoTime now = clock.mono_now();
    const Duration every = child_ ? config_.running_probe_every : config_.idle_probe_every;
    if (now - last_probe_ >= every) {
      last_probe_ = now;
      missing_ = config_.permission_probe ? config_.permission_probe() : std::vector<std::string>{};
    }
  }

  // 4. Locate.
  const std::optional<fs::path> program = config_.locator ? config_.locator() : std::nullopt;

  // 5. Decide.
  if (active && missing_.empty() && program) {
    if (!child_) {
      if (clock.mono_now() >= next_start_) start_child(*program, excluded);
    } else {
      if (excluded != child_->sent_excluded) {
        (void)screenlog_send_command(shared, config_command(excluded));
        child_->sent_excluded = excluded;
      }
      if (!shared.hello_seen.load() && clock.mono_now() - child_->started > kHelloWithin) {
        log::warn(kScreenlogTarget, "screenlog: capture layer never said hello; killing it");
        try {
          child_->process.kill();
        } catch (const std::exception&) {
          // The result is ignored: the exit check of a later tick sees the end either way.
        }
      }
    }
  } else {
    if (child_) {
      screenlog_stop_child(shared, *child_, kSettingsGrace);
      child_.reset();
      write_pending();
    }
    std::string state = !enabled                    ? "off"
                        : screenlog_paused().load() ? "paused"
                        : !missing_.empty()         ? "needs_permission"
                                                    : "unavailable";
    std::vector<std::string> missing = state == "needs_permission" ? missing_ : std::vector<std::string>{};
    screenlog_status_update([&](ScreenLogStatus& s) {
      s.state = state;
      s.missing = missing;
      s.ax = false;
      s.screen = false;
    });
  }

  // 6. Stale entry.
  {
    MutexLock lock(shared.pending_mutex);
    if (shared.pending && clock.now_ms() - shared.pending->end_ms > kStaleMs) {
      std::optional<Entry> e = std::exchange(shared.pending, std::nullopt);
      write_taken(config_.data_folder, *e);
    }
  }

  // 7. Condense timer.
  condense_timer();
}

void Supervisor::condense_timer() {
  Clock& clock = *config_.clock;
  const MonoTime now = clock.mono_now();
  if (now - condense_timer_ < kCondenseEvery) return;
  condense_timer_ = now;
  ScreenLogShared& shared = *config_.shared;
  if (shared.condensing.exchange(true)) return;
  // The flag was clear, so the previous pass has ended or is on its last step.
  if (condense_.joinable()) condense_.join();
  try {
    condense_ = spawn_named("screenlog-condense", [dir = config_.data_folder, s = config_.shared, c = &clock] {
      screenlog_condense(dir, *s, c->now_ms(), *c);
      s->condensing.store(false);
    });
  } catch (const std::exception&) {
    shared.condensing.store(false);
  }
}

void Supervisor::shutdown() {
  ScreenLogShared& shared = *config_.shared;
  if (child_) {
    screenlog_stop_child(shared, *child_, kShutdownGrace);
    child_.reset();
  }
  write_pending();
  shared.on_device_ready.store(false);
  screenlog_condense(config_.data_folder, shared, config_.clock->now_ms(), *config_.clock);
  screenlog_status_update([](ScreenLogStatus& s) { s.state = "off"; });
}

void Supervisor::abandon() {
  if (child_) {
    screenlog_stop_child(*config_.shared, *child_, kShutdownGrace);
    child_.reset();
  }
  write_pending();
}

void screenlog_stop_child(ScreenLogShared& shared, CaptureChild& child, std::chrono::milliseconds grace) {
  (void)screenlog_send_command(shared, {{"cmd", "quit"}});
  shared.set_input(nullptr);
  // With the input closed no request can go out any more, so a pass that still waits is the last one.
  release_condense_waiters(shared);
  // The grace is real time: it waits on another process, not on this program's clock.
  const auto until = std::chrono::steady_clock::now() + grace;
  bool ended = false;
  for (;;) {
    try {
      ended = child.process.try_wait().has_value();
    } catch (const std::exception&) {
      break;
    }
    if (ended || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(50ms);
  }
  if (!ended) terminate(child.process);
  // What it wrote last has been taken in on return.
  end_readers(child);
  shared.hello_seen.store(false);
  capture_layer_live().store(false);
  child.process.release();
}

void screenlog_stderr_logger(platform::PipeReader err, std::function<void(std::string_view)> sink) {
  const auto emit = [&sink](std::string_view line) {
    if (sink) {
      sink(line);
    } else {
      log::debug(kScreenlogTarget, "vory-capture: {}", line);
    }
  };
  std::array<char, kErrBuffer> buf{};
  std::string line;
  // The line is longer than the limit: what follows up to its line feed is dropped.
  bool cut = false;
  for (;;) {
    const long n = err.read_some(buf.data(), buf.size());
    if (n < 0) return;
    if (n == 0) {
      // The last words of a layer that ended mid-line are often the reason it ended.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && utf8::is_valid(line)) emit(line);
      return;
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t nl = chunk.find('\n');
      const std::string_view part = chunk.substr(0, nl);
      if (!cut && line.size() + part.size() > kErrLineLimit) {
        line.append(part.substr(0, kErrLineLimit - line.size()));
        line.resize(utf8::truncate(line, kErrLineLimit).size());
        cut = true;
      } else if (!cut) {
        line.append(part);
      }
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      if (!cut && !line.empty() && line.back() == '\r') line.pop_back();
      if (!utf8::is_valid(line)) return;
      emit(line);
      line.clear();
      cut = false;
    }
  }
}

void screenlog_supervisor(SupervisorConfig config) {
  Receiver<WorkerReply> stop = std::move(config.stop);
  Clock& clock = *config.clock;
  const Duration tick = config.tick;
  Supervisor s(std::move(config));
  for (;;) {
    std::optional<WorkerReply> request = stop.recv_blocking_for(tick, clock);
    if (request) {
      s.shutdown();
      (void)request->send(WorkerStopAck{});
      return;
    }
    if (stop.is_ended()) {
      s.abandon();
      return;
    }
    s.tick();
  }
}

}  // namespace vory::core
