#pragma once
// The two ways the program ends. The quit path (the tray's "Quit Vory", the command `quit_app`) stops
// the recording and a screen recording, then asks the shell to exit with 0. The exit handler runs once,
// on the final exit event, on the main thread, and gives each worker a bounded time to stop.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "vory/base/channel.h"
#include "vory/base/runtime.h"
#include "vory/base/thread_annotations.h"
#include "vory/shell/shell.h"
#include "runtime/worker_stop.h"

namespace vory::desktop {

struct App;

// The stop channel of a worker thread. A message is the sender of a fresh reply channel; the worker
// stops, then answers on it or lets it go.
using StopAck = core::WorkerStopAck;
using ReplySender = Sender<StopAck>;
using StopSender = Sender<ReplySender>;

// A process-wide cell holding the stop channel of one worker and the worker's thread, behind its own
// mutex. The slot owns the thread: stop_worker joins it once the worker has answered, and lets it go
// unjoined when the worker is out of time, so a worker that hangs cannot hold the program's end. A
// worker never asked is joined when the slot goes, after the channel has closed, which ends it.
class StopSlot {
 public:
  ~StopSlot();
  // A later fill lets the earlier sender go.
  void fill(StopSender sender);
  // A later hold joins the earlier thread, whose channel should have been let go by then.
  void hold(std::jthread worker);
  // Takes the sender out and leaves the cell empty.
  std::optional<StopSender> take();
  // Joins the worker's thread, if one is held.
  void join();
  // Lets the worker's thread go without joining it (see workers_abandoned).
  void abandon();

 private:
  Mutex mutex_;
  std::optional<StopSender> sender_ VORY_GUARDED_BY(mutex_);
  std::jthread worker_ VORY_GUARDED_BY(mutex_);
};

inline constexpr std::chrono::seconds kRecordingStopLimit{8};
inline constexpr std::chrono::milliseconds kScreenlogStopLimit{2500};
inline constexpr std::chrono::milliseconds kDaylogStopLimit{500};

// The workers the shutdown stops. An empty hook is a worker this build does not run, and its step is
// skipped.
struct ShutdownHooks {
  // Stops a running recording to its end (returns at once when none runs). Abandoning it (cancelling
  // the task) must leave what it holds released and its open segment finished.
  std::function<Task<void>()> stop_recording;
  // Shuts the local speech engine down; bounded by the engine itself.
  std::function<void()> engine_shutdown;
  // Ends a screen recording and blocks meanwhile; bounded by the recorder itself.
  std::function<void()> capture_video_shutdown;
  // Runs a pending clipboard restore and hands what the program owns to a clipboard manager.
  std::function<void()> clipboard_hand_over;
  // Ends the strip's and panels' polling loops, which use the shell.
  std::function<void()> window_loops;
  // Installs a downloaded update without relaunching.
  std::function<void()> install_update;
  // Ends the snapshot side's text reading, whose engine must be let go before the exit.
  std::function<void()> snapshot_reading;
  // Stops every request still open, process-wide, and refuses later ones: set by the program's entry
  // only, since it ends every client of the process.
  std::function<void()> end_requests;
  std::shared_ptr<StopSlot> screenlog = std::make_shared<StopSlot>();
  std::shared_ptr<StopSlot> daylog = std::make_shared<StopSlot>();
};

// Asks the worker of the slot to stop and waits at most `limit` on `clock` for its answer. Returns at
// once when the slot is empty or the worker is gone. True when the worker answered (or let the reply go);
// its thread, which ends right after that, is joined then. A worker out of time is abandoned. Either way
// the stop channel has closed on return.
bool stop_worker(StopSlot& slot, std::chrono::milliseconds limit, Clock& clock);

// Whether a worker was abandoned in this process: its thread may still run, so the program ends without
// running the destructors of static objects such a thread may use.
bool workers_abandoned();

// Runs the recording stop as a task of its own and waits for it at most `limit` on the app's clock:
// true when it ended in time (or there is nothing to stop). At the limit the stop is cancelled and not
// waited for any longer.
Task<bool> stop_recording_within(App* app, Duration limit);

// The run-event handler: acts on the final exit event only, once per process; never prevents an exit.
// Main thread; blocks it for the bounded shutdown.
void on_run_event_exit(App& app, const shell::RunEvent& event);

// Starts the orderly quit and returns at once.
void quit_request(App& app);

// The body of the quit: the recording (within the exit handler's own limit, so a stop that hangs cannot
// keep the program from ending), then the screen recording on the blocking pool, then the exit with 0.
Task<void> orderly_exit(App* app);

}  // namespace vory::desktop
