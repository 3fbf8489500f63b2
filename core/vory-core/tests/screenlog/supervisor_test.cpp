#include "screenlog/supervisor.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <unistd.h>
#include <random>
#include <thread>

#include "daylog/daylog.h"
#include "screenlog/text_rules.h"
#include "support.h"
#include "vory/testing/eventually.h"

namespace vory::core::screenlog_test {
namespace {

using namespace std::chrono_literals;

class SupervisorTest : public ScreenlogTest {
 protected:
  SupervisorTest() {
    setenv("VORY_FAKE_CAPTURE_SCRIPT", script_.c_str(), 1);
    setenv("VORY_FAKE_CAPTURE_RECORD", record_.c_str(), 1);
    script("emit {\"t\":\"hello\",\"ax\":true,\"screen\":true,\"model\":\"none\"}");
  }
  ~SupervisorTest() override {
    unsetenv("VORY_FAKE_CAPTURE_SCRIPT");
    unsetenv("VORY_FAKE_CAPTURE_RECORD");
  }

  void script(std::string_view text, std::string suffix = "") { put(fs::path(script_.string() + suffix), text); }

  std::unique_ptr<Supervisor> make(bool with_program = true) {
    auto [tx, rx] = unbounded_channel<WorkerReply>();
    stop_tx_ = std::move(tx);
    SupervisorConfig c{.stop = std::move(rx)};
    c.data_folder = data();
    c.settings = [this] {
      std::lock_guard lock(settings_mutex_);
      return std::pair{enabled_, excluded_};
    };
    c.permission_probe = [this] {
      std::lock_guard lock(settings_mutex_);
      return missing_;
    };
    c.locator = [with_program]() -> std::optional<fs::path> {
      if (!with_program) return std::nullopt;
      return fs::path(VORY_FAKE_CAPTURE_PATH);
    };
    c.shared = shared;
    c.clock = &clock;
    return std::make_unique<Supervisor>(std::move(c));
  }
  void set(bool enabled, std::vector<std::string> excluded = {}, std::vector<std::string> missing = {}) {
    std::lock_guard lock(settings_mutex_);
    enabled_ = enabled;
    excluded_ = std::move(excluded);
    missing_ = std::move(missing);
  }
  std::string recorded() const { return slurp(record_); }
  static std::string state() { return screenlog_status_snapshot().state; }
  static bool becomes(const char* s) {
    return testing::eventually([&] { return screenlog_status_snapshot().state == s; });
  }

  std::shared_ptr<ScreenLogShared> shared = std::make_shared<ScreenLogShared>();
  ManualClock clock{kNine};

 private:
  fs::path script_ = data() / "script";
  fs::path record_ = data() / "record";
  std::mutex settings_mutex_;
  bool enabled_ = true;
  std::vector<std::string> excluded_, missing_;
  std::optional<Sender<WorkerReply>> stop_tx_;
};

TEST_F(SupervisorTest, WithoutAProgramTheStateFollowsTheSettingsAndNothingStarts) {
  auto s = make(false);
  const struct {
    bool enabled, paused;
    std::vector<std::string> missing;
    const char* state;
  } rows[] = {{true, false, {}, "unavailable"},
              {false, false, {}, "off"},
              {true, true, {}, "paused"},
              {false, true, {}, "off"},
              {true, false, {"screen-recording"}, "needs_permission"}};
  for (const auto& r : rows) {
    set(r.enabled, {}, r.missing);
    screenlog_paused() = r.paused;
    clock.advance(10s);  // the probe asks again
    s->tick();
    EXPECT_EQ(state(), r.state);
    EXPECT_EQ(screenlog_status_snapshot().missing, r.missing);
    EXPECT_FALSE(s->has_child());
  }
  screenlog_paused() = false;
  EXPECT_FALSE(fs::exists(data() / "record"));
}

TEST_F(SupervisorTest, StartsTheCaptureLayerWithItsLockAndSendsEachNewExcludedList) {
  set(true, {"Slack"});
  auto s = make();
  s->tick();
  ASSERT_TRUE(s->has_child());
  EXPECT_EQ(state(), "starting");
  ASSERT_TRUE(becomes("running"));
  EXPECT_TRUE(screenlog_status_snapshot().ax);
  for (auto excluded : {std::vector<std::string>{"Slack"}, std::vector<std::string>{"Slack", "Zoom"},
                        std::vector<std::string>{"Zoom", "Slack"}, std::vector<std::string>{"Zoom", "Slack"}}) {
    set(true, excluded);
    s->tick();
  }
  const std::string lock = (data() / "screenlog" / ".capture.lock").string();
  const auto input = [&] {
    std::string r = recorded();
    const std::size_t pid = r.find("pid: ");
    if (pid != std::string::npos) r.erase(pid, r.find('\n', pid) + 1 - pid);
    return r;
  };
  const std::string expected = "argv: --lock " + lock +
                               "\n{\"cmd\":\"config\",\"excluded\":[\"Slack\"]}\n"
                               "{\"cmd\":\"config\",\"excluded\":[\"Slack\",\"Zoom\"]}\n"
                               "{\"cmd\":\"config\",\"excluded\":[\"Zoom\",\"Slack\"]}\n";
  ASSERT_TRUE(testing::eventually([&] { return input() == expected; })) << recorded();
  EXPECT_FALSE(fs::exists(lock));  // the lock file is the capture layer's

  // Paused: quit, the open entry written, "paused", no capture layer.
  Entry open = entry(kNine, kNine + 1000);
  shared->pending = open;
  screenlog_paused() = true;
  s->tick();
  screenlog_paused() = false;
  EXPECT_FALSE(s->has_child());
  EXPECT_EQ(state(), "paused");
  EXPECT_FALSE(screenlog_status_snapshot().ax);
  EXPECT_EQ(screenlog_read_items(data(), "2026-03-10"), std::vector<Entry>{open});
  EXPECT_TRUE(recorded().ends_with("{\"cmd\":\"quit\"}\n")) << recorded();
}

TEST_F(SupervisorTest, AnEndedCaptureLayerIsRestartedAfterAGrowingDelay) {
  const std::pair<std::uint32_t, std::int64_t> delays[] = {{0, 2},   {1, 2},   {2, 4},    {3, 8},
                                                           {8, 256}, {9, 300}, {10, 300}, {4000, 300}};
  for (auto [count, delay] : delays) EXPECT_EQ(screenlog_restart_delay_s(count, 1), delay) << count;
  EXPECT_EQ(screenlog_restart_delay_s(3, 75), 60);
  EXPECT_EQ(screenlog_restart_delay_s(3, std::nullopt), 8);

  script("exit 1");
  script("exit 75", ".2");
  auto s = make();
  s->tick();
  ASSERT_TRUE(s->has_child());
  ASSERT_TRUE(testing::eventually([&] {
    s->tick();
    return !s->has_child();
  }));
  EXPECT_EQ(state(), "waiting");
  EXPECT_EQ(s->restarts(), 1u);
  EXPECT_EQ(s->next_start() - clock.mono_now(), 2s);
  clock.advance(1s);
  s->tick();
  EXPECT_FALSE(s->has_child());  // not yet
  clock.advance(1s);
  s->tick();
  ASSERT_TRUE(s->has_child());
  ASSERT_TRUE(testing::eventually([&] {
    s->tick();
    return !s->has_child();
  }));
  EXPECT_EQ(s->restarts(), 2u);
  EXPECT_EQ(s->next_start() - clock.mono_now(), 60s);
  EXPECT_EQ(screenlog_status_snapshot().restarts, 2u);

  // A run of more than two minutes starts the count again.
  clock.advance(60s);
  s->tick();
  ASSERT_TRUE(s->has_child());
  clock.advance(121s);
  ASSERT_TRUE(testing::eventually([&] {
    s->tick();
    return !s->has_child();
  }));
  EXPECT_EQ(s->restarts(), 1u);
}

TEST_F(SupervisorTest, ACaptureLayerThatNeverGreetsIsKilled) {
  script("sleep 1");
  auto s = make();
  s->tick();
  ASSERT_TRUE(s->has_child());
  clock.advance(15s);
  s->tick();
  EXPECT_TRUE(s->has_child());
  clock.advance(1s);
  s->tick();  // killed here; the end is seen by a later tick
  ASSERT_TRUE(testing::eventually([&] {
    s->tick();
    return !s->has_child();
  }));
  EXPECT_EQ(state(), "waiting");
}

TEST_F(SupervisorTest, KilledAtRandomPointsTheCaptureLayerComesBackEachTime) {
  auto s = make();
  std::mt19937 random(20261216);
  std::uint32_t restarts = 0;
  for (int round = 0; round < 20; ++round) {
    s->tick();
    ASSERT_TRUE(s->has_child()) << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    ASSERT_EQ(::kill(s->child_pid(), SIGKILL), 0);
    ASSERT_TRUE(testing::eventually([&] {
      s->tick();
      return !s->has_child();
    }));
    ++restarts;
    EXPECT_EQ(state(), "waiting");
    EXPECT_EQ(s->next_start() - clock.mono_now(), std::chrono::seconds(screenlog_restart_delay_s(restarts, 1)));
    clock.advance(s->next_start() - clock.mono_now());
  }
  s->tick();
  ASSERT_TRUE(s->has_child());
  EXPECT_TRUE(becomes("running"));
}

TEST_F(SupervisorTest, StaleEntriesAndTheCondenseTimer) {
  auto s = make(false);
  shared->pending = entry(kNine - 180'000 - 1000, clock.now_ms() - 180'000);
  s->tick();
  EXPECT_TRUE(shared->pending);
  clock.advance(1ms);
  s->tick();
  EXPECT_FALSE(shared->pending);
  EXPECT_EQ(screenlog_read_items(data(), "2026-03-10").size(), 1u);

  shared->condensing = true;  // a pass still runs: this turn is skipped
  clock.advance(600s);
  s->tick();
  EXPECT_TRUE(screenlog_read_narrative(data(), "2026-03-10").empty());
  shared->condensing = false;
  clock.advance(599s);
  s->tick();
  EXPECT_FALSE(shared->condensing);
  clock.advance(1s);
  s->tick();
  ASSERT_TRUE(testing::eventually([&] { return !shared->condensing; }));
  EXPECT_EQ(screenlog_read_narrative(data(), "2026-03-10").size(), 1u);
}

TEST_F(SupervisorTest, AStopRequestEndsTheCaptureLayerWritesAndCondensesWithinTheExitLimit) {
  script("ignore-quit\nemit {\"t\":\"hello\",\"model\":\"available\"}\nstream 2 1");
  auto [tx, rx] = unbounded_channel<WorkerReply>();
  SupervisorConfig c{.stop = std::move(rx)};
  c.data_folder = data();
  c.tick = 20ms;
  c.settings = [] { return std::pair{true, std::vector<std::string>{}}; };
  c.locator = [] { return std::optional<fs::path>(VORY_FAKE_CAPTURE_PATH); };
  c.shared = shared;
  std::jthread supervisor([c = std::move(c)]() mutable { screenlog_supervisor(std::move(c)); });
  ASSERT_TRUE(becomes("running"));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(shared->pending_mutex);
    return shared->pending.has_value();
  }));
  auto [reply_tx, reply_rx] = unbounded_channel<WorkerStopAck>();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(tx.send(std::move(reply_tx)));
  ASSERT_TRUE(reply_rx.recv_blocking_for(2500ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);  // a fake that ignores quit is killed
  EXPECT_EQ(state(), "off");
  EXPECT_FALSE(capture_layer_live());
  EXPECT_EQ(screenlog_read_items(data(), daylog_local_day(SystemClock::instance().now_ms())).size(), 1u);
  const std::vector<Block> blocks =
      screenlog_read_narrative(data(), daylog_local_day(SystemClock::instance().now_ms()));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].engine, "extractive");
}

TEST_F(SupervisorTest, AStopWhileATimerPassWaitsForItsReplyIsServedInTimeAndWritesOneBlock) {
  script("emit {\"t\":\"hello\",\"model\":\"available\"}\ncondense never");
  screenlog_append_entry(data(), entry(kNine - 5 * kMin, kNine - 4 * kMin));
  auto [tx, rx] = unbounded_channel<WorkerReply>();
  SupervisorConfig c{.stop = std::move(rx)};
  c.data_folder = data();
  c.settings = [] { return std::pair{true, std::vector<std::string>{}}; };
  c.locator = [] { return std::optional<fs::path>(VORY_FAKE_CAPTURE_PATH); };
  c.shared = shared;
  c.clock = &clock;
  std::jthread supervisor([c = std::move(c)]() mutable { screenlog_supervisor(std::move(c)); });
  // The first tick starts the capture layer; its greeting comes in real time.
  ASSERT_TRUE(testing::eventually([&] {
    clock.advance(50ms);
    return fs::exists(data() / "record");
  }));
  ASSERT_TRUE(testing::eventually([&] { return shared->on_device_ready.load(); }));
  // The timer pass: its request goes out and no reply comes.
  ASSERT_TRUE(testing::eventually(
      clock, 2s, [&] { return recorded().find("condense") != std::string::npos; }, 700s));
  ASSERT_TRUE(shared->condensing);

  auto [reply_tx, reply_rx] = unbounded_channel<WorkerStopAck>();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(tx.send(std::move(reply_tx)));
  ASSERT_TRUE(reply_rx.recv_blocking_for(2500ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 2500ms);
  ASSERT_EQ(screenlog_read_narrative(data(), "2026-03-10").size(), 1u);
  // The timer pass learns with the capture layer's stop, not at its 90 s limit, that no reply comes, and
  // finds the window condensed.
  ASSERT_TRUE(testing::eventually([&] { return !shared->condensing; }));
  EXPECT_EQ(screenlog_read_narrative(data(), "2026-03-10").size(), 1u);
}

TEST_F(SupervisorTest, AClosedStopChannelStopsTheCaptureLayerAndWritesTheOpenEntry) {
  auto [tx, rx] = unbounded_channel<WorkerReply>();
  SupervisorConfig c{.stop = std::move(rx)};
  c.data_folder = data();
  c.tick = 10ms;
  c.settings = [] { return std::pair{true, std::vector<std::string>{}}; };
  c.locator = [] { return std::optional<fs::path>(VORY_FAKE_CAPTURE_PATH); };
  c.shared = shared;
  std::jthread supervisor([c = std::move(c)]() mutable { screenlog_supervisor(std::move(c)); });
  ASSERT_TRUE(becomes("running"));
  const std::string record = recorded();
  const pid_t fake = static_cast<pid_t>(std::stol(record.substr(record.find("pid: ") + 5)));
  {
    std::lock_guard lock(shared->pending_mutex);
    shared->pending = entry(kNine, kNine + 1);
  }
  { Sender<WorkerReply> gone = std::move(tx); }
  supervisor.join();
  EXPECT_FALSE(capture_layer_live());
  EXPECT_NE(::kill(fake, 0), 0);  // reaped: no such process
  EXPECT_EQ(screenlog_read_items(data(), "2026-03-10").size(), 1u);
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(StderrLogger, AStreamWithoutLineFeedsKeepsItsBufferSmall) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::Fd write_end(fds[1]);
  std::jthread logger([fd = platform::Fd(fds[0])]() mutable { screenlog_stderr_logger(std::move(fd)); });
  const std::string chunk(1 << 20, 'x');
  const std::size_t before = resident_bytes();
  // The pipe holds little, so each write waits until the logger has taken in nearly all before it.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(write_end.write_all(chunk));
  const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
  EXPECT_LT(grown, std::size_t{16} << 20);
  ASSERT_TRUE(write_end.write_all("\nnext line\n"));
  write_end.reset();
  logger.join();  // a cut line is no reason to stop: the stream is read to its end
}

TEST(StderrLogger, EachLineGoesOutCutToItsLimitAndTheLastOneAlsoWithoutItsLineFeed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  platform::Fd write_end(fds[1]);
  std::vector<std::string> lines;
  std::jthread logger([fd = platform::Fd(fds[0]), &lines]() mutable {
    screenlog_stderr_logger(std::move(fd), [&lines](std::string_view l) {
      lines.push_back(l.size() > 100 ? std::to_string(l.size()) + " bytes of " + std::string(l.substr(0, 1))
                                     : std::string(l));
    });
  });
  const std::string longer(9000, 'x');
  ASSERT_TRUE(write_end.write_all("one\r\ntwo\n\n" + longer + "\nlast words"));
  write_end.reset();
  logger.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "8192 bytes of x", "last words"}));
}

}  // namespace
}  // namespace vory::core::screenlog_test
