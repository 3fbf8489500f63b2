#include "app/shutdown.h"

#include <atomic>
#include <exception>
#include <utility>

#include "app/app.h"
#include "backfill/backfill.h"
#include "vory/base/log.h"

namespace vory::desktop {
namespace {

constexpr std::string_view kTarget = "vory_desktop_lib";

std::atomic<bool> g_abandoned{false};

// The end of a task, whatever it ended with: a stop that failed has ended as well.
Task<void> wait_quietly(TaskHandle<void> handle) {
  try {
    co_await handle.wait();
  } catch (...) {
    if (!is_abort(std::current_exception())) log::warn_caught(kTarget, "[shutdown] waiting for a stopped task");
  }
}

}  // namespace

StopSlot::~StopSlot() {
  // The channel closes first: a worker still running sees it and ends before the join.
  std::optional<StopSender> sender = take();
  sender.reset();
  join();
}

void StopSlot::fill(StopSender sender) {
  std::optional<StopSender> earlier;
  {
    MutexLock lock(mutex_);
    earlier = std::exchange(sender_, std::move(sender));
  }
  // The earlier sender goes outside the lock.
}

void StopSlot::hold(std::jthread worker) {
  std::jthread earlier;
  {
    MutexLock lock(mutex_);
    earlier = std::exchange(worker_, std::move(worker));
  }
  // Joined outside the lock.
}

std::optional<StopSender> StopSlot::take() {
  MutexLock lock(mutex_);
  return std::exchange(sender_, std::nullopt);
}

void StopSlot::join() {
  std::jthread worker;
  {
    MutexLock lock(mutex_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

void StopSlot::abandon() {
  std::jthread worker;
  {
    MutexLock lock(mutex_);
    worker = std::move(worker_);
  }
  if (!worker.joinable()) return;
  g_abandoned.store(true);
  worker.detach();
}

bool workers_abandoned() { return g_abandoned.load(); }

bool stop_worker(StopSlot& slot, std::chrono::milliseconds limit, Clock& clock) {
  bool answered = false;
  {
    std::optional<StopSender> stop = slot.take();
    if (!stop) return false;
    auto [reply_tx, reply_rx] = unbounded_channel<StopAck>();
    // A worker that has ended cannot be asked; there is nothing to wait for then.
    if (!stop->send(std::move(reply_tx))) {
      stop.reset();
      slot.join();
      return false;
    }
    // Answered, let the reply go, or out of time: the worker has had its chance either way.
    answered = reply_rx.recv_blocking_for(limit, clock).has_value() || reply_rx.is_ended();
  }
  // A worker out of time is left to itself: neither the exit's other steps nor the program's end wait on it.
  if (answered)
    slot.join();
  else
    slot.abandon();
  return answered;
}

Task<bool> stop_recording_within(App* app, Duration limit) {
  if (!app->shutdown.stop_recording) co_return true;
  TaskHandle<void> stop = spawn_abortable(app->async.executor(), app->shutdown.stop_recording());
  auto waited = with_timeout(app->clock, limit, wait_quietly(stop));
  auto outcome = co_await std::move(waited);
  if (outcome) co_return true;
  // Abandoned: cancelling the stop releases what it holds; its end is not waited for.
  stop.abort();
  co_return false;
}

void on_run_event_exit(App& app, const shell::RunEvent& event) {
  if (event.kind != shell::RunEvent::Kind::Exit) return;
  if (app.exit_handled.exchange(true)) return;
  ShutdownHooks& hooks = app.shutdown;
  // The window loops wait on this (blocked) main thread; they go first so none is left polling a
  // shell that is about to end.
  if (hooks.window_loops) hooks.window_loops();

  // 1. The recording, at most 8 s.
  if (hooks.stop_recording) {
    try {
      app.async.spawn(stop_recording_within(&app, kRecordingStopLimit)).join();
    } catch (const std::exception& e) {
      log::warn(kTarget, "stopping the recording at exit: {}", e.what());
    }
  }
  // Past the recording nothing waits on a server: every request still open (an answer that streams on,
  // an upload the far side holds) is stopped, so none holds the exit up.
  if (hooks.end_requests) hooks.end_requests();
  // 2. The speech engine, bounded by the engine.
  if (hooks.engine_shutdown) hooks.engine_shutdown();
  // 3. A screen recording, bounded by the recorder.
  if (hooks.capture_video_shutdown) hooks.capture_video_shutdown();
  // 4 and 5. The screen-log supervisor, then the day-log builder.
  if (hooks.screenlog) stop_worker(*hooks.screenlog, kScreenlogStopLimit, app.clock);
  if (hooks.daylog) stop_worker(*hooks.daylog, kDaylogStopLimit, app.clock);
  // The backfill walk stops between two files, before the store and the process go away.
  core::backfill_shutdown();
  if (hooks.snapshot_reading) hooks.snapshot_reading();
  // X11 drops a selection with its owner: what we still own goes to a clipboard manager first.
  if (hooks.clipboard_hand_over) hooks.clipboard_hand_over();
  // 6. A downloaded update, without relaunching.
  if (hooks.install_update) hooks.install_update();
}

Task<void> orderly_exit(App* app) {
  auto stopped = stop_recording_within(app, kRecordingStopLimit);
  const bool in_time = co_await std::move(stopped);
  if (!in_time)
    log::warn(kTarget, "the recording did not stop within {} s; quitting anyway", kRecordingStopLimit.count());
  if (app->shutdown.capture_video_shutdown) {
    try {
      auto ended = app->async.run_blocking(app->shutdown.capture_video_shutdown);
      co_await std::move(ended);
    } catch (...) {
      // A failed screen-recording stop does not keep the program from ending.
      log::warn_caught(kTarget, "stopping the screen recording at exit");
    }
  }
  app->shell.quit(0);
}

void quit_request(App& app) { app.async.spawn_detached(orderly_exit(&app)); }

}  // namespace vory::desktop
