// The status loop and the two ways the program ends, on the manual clock.

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/shutdown.h"
#include "app/status_loop.h"
#include "test_support.h"
#include "vory/base/thread.h"
#include "vory/testing/eventually.h"

namespace vory::desktop {
namespace {

using namespace std::chrono_literals;
using shell::Json;

shell::WindowProps window(std::string label, bool visible) {
  shell::WindowProps p;
  p.label = std::move(label);
  p.page = "x.html";
  p.visible = visible;
  return p;
}

class StatusLoop : public ::testing::Test {
 protected:
  StatusLoop() : shell_(testing::test_config()) {
    EXPECT_TRUE(shell_.create_window(window("cards", true)).ok());
    EXPECT_TRUE(shell_.create_window(window("panel", false)).ok());
    shell_.listen([this](const shell::EmittedEvent& e) {
      std::lock_guard lock(mutex_);
      seen_.push_back(e.window + " " + e.payload["version"].get<std::string>());
    });
    auto [tx, rx] = watch_channel<core::RuntimeStatus>(status("v0"));
    tx_.emplace(std::move(tx));
    boost::asio::co_spawn(io_, status_loop(&shell_, std::move(rx)), [this](std::exception_ptr) { ended_ = true; });
  }

  static core::RuntimeStatus status(std::string version) {
    core::RuntimeStatus s;
    s.version = std::move(version);
    return s;
  }
  void set(std::string version) {
    tx_->send_modify([&](core::RuntimeStatus& s) { s.version = version; });
  }
  void run_for(Duration d) { run_simulated(io_, clock_, d); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }
  void show(const std::string& label, bool visible) {
    shell::WindowChange c;
    c.visible = visible;
    ASSERT_TRUE(shell_.change_window(label, c).ok());
  }

  ManualClock clock_;
  boost::asio::io_context io_;
  shell::HeadlessShell shell_;
  std::optional<WatchSender<core::RuntimeStatus>> tx_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
  bool ended_ = false;
};

TEST_F(StatusLoop, SendsNothingUntilTheFirstChangeThenOnlyTheNewestToVisibleWindowsAndTheStrip) {
  run_for(2s);
  EXPECT_TRUE(take().empty());

  // Three changes before the loop wakes collapse into one record; the strip gets it although hidden.
  set("v1");
  set("v2");
  set("v3");
  run_for(1ms);
  EXPECT_EQ(take(), (std::vector<std::string>{"strip v3", "cards v3"}));
}

TEST_F(StatusLoop, AHiddenWindowWaitsOnNoTimerAndGetsTheCurrentRecordOnceShown) {
  set("v1");
  run_for(1ms);
  take();
  // The panel waits for the record, and nothing wakes the loop until a window is shown.
  EXPECT_EQ(clock_.sleeper_count(), 0u);
  run_for(10s);
  EXPECT_TRUE(take().empty());

  // Another window shown while the panel stays hidden: the panel keeps waiting.
  ASSERT_TRUE(shell_.create_window(window("capture", false)).ok());
  show("capture", true);
  run_for(1ms);
  EXPECT_TRUE(take().empty());

  set("v2");
  run_for(1ms);
  take();
  show("panel", true);
  run_for(1ms);  // at once, with no time passing
  EXPECT_EQ(take(), (std::vector<std::string>{"panel v2"}));
  run_for(2s);
  EXPECT_TRUE(take().empty());  // delivered once, no longer waiting
  EXPECT_EQ(clock_.sleeper_count(), 0u);
}

TEST_F(StatusLoop, APendingWindowThatIsClosedIsDroppedAndTheLoopEndsWithTheHolder) {
  set("v1");
  run_for(1ms);
  take();
  ASSERT_TRUE(shell_.close_window("panel").ok());
  run_for(1s);
  EXPECT_TRUE(take().empty());

  EXPECT_FALSE(ended_);
  tx_.reset();
  run_for(1ms);
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(take().empty());
}

// ---------------------------------------------------------------------------------------------------

// An app over a headless shell whose async runtime runs on real threads, with time on a manual clock.
class Shutdown : public ::testing::Test {
 protected:
  Shutdown() : shell_(testing::test_config()), app_(shell_, async_, clock_, {}, "1.0.0") {}
  // The runtime's threads stop before the shell, the app and the step list they use go away.
  ~Shutdown() override { async_.shutdown(); }

  void note(std::string step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  // A recording stop that takes `d` of clock time; "stopped" when it ends, "cancelled" when abandoned.
  void stop_takes(Duration d) {
    app_.shutdown.stop_recording = [this, d]() -> Task<void> {
      return [](Shutdown* self, ManualClock* clock, Duration d) -> Task<void> {
        try {
          co_await clock->async_sleep_for(d);
        } catch (...) {
          self->note("cancelled");
          throw;
        }
        self->note("stopped");
      }(this, &clock_, d);
    };
  }
  void later_steps() {
    app_.shutdown.engine_shutdown = [this] { note("engine"); };
    app_.shutdown.capture_video_shutdown = [this] { note("capture"); };
    app_.shutdown.install_update = [this] { note("update"); };
  }
  // Runs the exit handler on a thread of its own, as the main thread would.
  std::future<void> exit_async(shell::RunEvent::Kind kind = shell::RunEvent::Kind::Exit) {
    return std::async(std::launch::async, [this, kind] { on_run_event_exit(app_, shell::RunEvent{kind, 0}); });
  }

  ManualClock clock_;
  AsyncRuntime async_;
  shell::HeadlessShell shell_;
  App app_;
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

TEST_F(Shutdown, TheExitHandlerGoesOnAsSoonAsTheStopEndsAndRunsTheLaterStepsInOrder) {
  stop_takes(3s);
  later_steps();
  auto done = exit_async();
  ASSERT_TRUE(clock_.wait_for_sleepers(2));  // the stop's 3 s and the handler's 8 s
  clock_.advance(3s);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(steps(), (std::vector<std::string>{"stopped", "engine", "capture", "update"}));
}

TEST_F(Shutdown, AStopThatNeedsLongerIsAbandonedAtEightSeconds) {
  stop_takes(20s);
  later_steps();
  auto done = exit_async();
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(7999ms);
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
  clock_.advance(1ms);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // The abandoned stop is cancelled, so what it holds is released; that happens on its own task.
  std::vector<std::string> s;
  vory::testing::eventually([&] {
    s = steps();
    return std::find(s.begin(), s.end(), "cancelled") != s.end();
  });
  EXPECT_NE(std::find(s.begin(), s.end(), "cancelled"), s.end());
  std::erase(s, "cancelled");
  EXPECT_EQ(s, (std::vector<std::string>{"engine", "capture", "update"}));
}

TEST_F(Shutdown, AStopThatIgnoresCancellationStillCannotHoldTheExit) {
  // Blocked on the blocking pool, where no cancellation reaches it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  app_.shutdown.stop_recording = [this, released]() -> Task<void> {
    return [](AsyncRuntime* async, std::shared_future<void> f) -> Task<void> {
      auto wait = async->run_blocking([f] { f.wait(); });
      co_await std::move(wait);
    }(&async_, released);
  };
  later_steps();
  auto done = exit_async();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(8s);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(steps(), (std::vector<std::string>{"engine", "capture", "update"}));
  release.set_value();
}

TEST_F(Shutdown, OnlyTheFinalExitEventActsAndOnlyOnce) {
  later_steps();
  on_run_event_exit(app_, shell::RunEvent{shell::RunEvent::Kind::ExitRequested, 0});
  EXPECT_TRUE(steps().empty());
  on_run_event_exit(app_, shell::RunEvent{shell::RunEvent::Kind::Exit, 0});
  on_run_event_exit(app_, shell::RunEvent{shell::RunEvent::Kind::Exit, 0});
  EXPECT_EQ(steps(), (std::vector<std::string>{"engine", "capture", "update"}));
}

TEST_F(Shutdown, StopSlotsWaitOnlyForAWorkerThatIsThereAndOnlyUpToItsLimit) {
  // Empty slot, and a worker that has ended: no wait at all (a manual clock that is never advanced
  // would otherwise hold these calls for ever).
  StopSlot empty;
  EXPECT_FALSE(stop_worker(empty, kDaylogStopLimit, clock_));
  StopSlot gone;
  {
    auto [tx, rx] = unbounded_channel<ReplySender>();
    gone.fill(std::move(tx));
  }
  EXPECT_FALSE(stop_worker(gone, kDaylogStopLimit, clock_));

  // A worker that answers.
  StopSlot answering;
  auto [tx, rx] = unbounded_channel<ReplySender>();
  answering.fill(std::move(tx));
  std::thread worker([rx = std::move(rx)]() mutable {
    if (auto reply = rx.recv_blocking()) reply->send(StopAck{});
  });
  EXPECT_TRUE(stop_worker(answering, kScreenlogStopLimit, clock_));
  worker.join();
  EXPECT_FALSE(answering.take().has_value());  // the slot was emptied: asked at most once

  // A worker that keeps the reply and never answers delays by its limit, no more.
  StopSlot silent;
  auto [tx2, rx2] = unbounded_channel<ReplySender>();
  silent.fill(std::move(tx2));
  std::optional<ReplySender> kept;
  std::thread holder([&kept, rx2 = std::move(rx2)]() mutable { kept = rx2.recv_blocking(); });
  auto waited = std::async(std::launch::async, [&] { return stop_worker(silent, kScreenlogStopLimit, clock_); });
  holder.join();
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(2499ms);
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  clock_.advance(1ms);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

TEST_F(Shutdown, AStopSlotOwnsItsWorkersThreadAndJoinsItOnlyOnceTheWorkerCanEnd) {
  // Answered: the stop joins the thread before it returns.
  {
    StopSlot slot;
    auto [tx, rx] = unbounded_channel<ReplySender>();
    slot.fill(std::move(tx));
    std::atomic<bool> ended{false};
    slot.hold(spawn_named("test-worker", [&ended, rx = std::move(rx)]() mutable {
      if (auto reply = rx.recv_blocking()) reply->send(StopAck{});
      ended = true;
    }));
    EXPECT_TRUE(stop_worker(slot, kScreenlogStopLimit, clock_));
    EXPECT_TRUE(ended.load());
  }
  // Never asked: the thread stays in the slot, whose end closes the channel (ending the worker) before
  // it joins.
  {
    std::atomic<bool> saw_the_end{false};
    {
      StopSlot slot;
      auto [tx, rx] = unbounded_channel<ReplySender>();
      slot.fill(std::move(tx));
      slot.hold(spawn_named("test-worker", [&saw_the_end, rx = std::move(rx)]() mutable {
        while (rx.recv_blocking()) {}
        saw_the_end = true;
      }));
    }
    EXPECT_TRUE(saw_the_end.load());
  }
}

TEST_F(Shutdown, AWorkerOutOfTimeIsAbandonedSoEvenOneThatHangsCannotHoldTheEnd) {
  // Hangs (in a platform call, say) until the test lets it go, whatever its channel does.
  struct Hang {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> ended{false};
  };
  auto hang = std::make_shared<Hang>();
  auto slot = std::make_unique<StopSlot>();
  auto [tx, rx] = unbounded_channel<ReplySender>();
  slot->fill(std::move(tx));
  slot->hold(spawn_named("test-worker", [hang, rx = std::move(rx)]() mutable {
    std::optional<ReplySender> kept = rx.recv_blocking();  // asked, never answers
    hang->released.wait();
    hang->ended = true;
  }));
  auto waited = std::async(std::launch::async, [&] { return stop_worker(*slot, kDaylogStopLimit, clock_); });
  ASSERT_TRUE(clock_.wait_for_sleepers(1));
  clock_.advance(kDaylogStopLimit);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  // The slot goes (as at the end of the program) while the worker still hangs.
  auto gone = std::async(std::launch::async, [&] { slot.reset(); });
  const bool in_time = gone.wait_for(10s) == std::future_status::ready;
  EXPECT_FALSE(hang->ended.load());
  EXPECT_TRUE(workers_abandoned());
  hang->release.set_value();
  if (!in_time) gone.wait();
  EXPECT_TRUE(in_time);
  EXPECT_TRUE(vory::testing::eventually([&] { return hang->ended.load(); }));
}

TEST_F(Shutdown, TheQuitPathStopsTheRecordingFirstAndEndsWithCodeZero) {
  stop_takes(3s);
  later_steps();
  app_.shutdown.capture_video_shutdown = [this] { note("capture"); };
  quit_request(app_);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(3s);
  EXPECT_EQ(shell_.run(), 0);
  EXPECT_EQ(steps(), (std::vector<std::string>{"stopped", "capture"}));
}

TEST_F(Shutdown, AQuitWhoseStopHangsStillEndsTheProgram) {
  stop_takes(std::chrono::hours(1));
  quit_request(app_);
  ASSERT_TRUE(clock_.wait_for_sleepers(2));
  clock_.advance(kRecordingStopLimit);
  EXPECT_EQ(shell_.run(), 0);
}

}  // namespace
}  // namespace vory::desktop
