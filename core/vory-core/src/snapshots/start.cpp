#include "snapshots/start.h"

#include <mutex>
#include <thread>

#include "snapshots/narrative_sync.h"
#include "snapshots/ocr.h"
#include "snapshots/worker.h"
#include "store/store.h"
#include "vory/base/thread.h"

namespace vory::core {

namespace {

struct Threads {
  std::shared_ptr<Snapshots> s;
  std::jthread capture, ocr, net;
  std::once_flag reading_ended;
  // The reading thread's engine is its own (a thread-local one), ended when the thread ends; the engine's
  // library checks at the program's exit that nothing holds its caches any more.
  void end_reading() {
    std::call_once(reading_ended, [this] {
      ocr.request_stop();
      s->close_ocr();
      if (ocr.joinable()) ocr.join();
    });
  }
  ~Threads() {
    capture.request_stop();
    net.request_stop();
    end_reading();
    // jthread joins the others on destruction.
  }
};

}  // namespace

SnapshotsRunning snapshots_start(SnapshotsStart start) {
  sql::Database db = open_snapshot_store(start.data_dir);
  const std::vector<PendingFrame> pending = snapshot_pending_frames(db);
  const bool supported = start.capture && start.capture->supported();
  auto [tx, rx] = unbounded_channel<OcrJob>();
  SnapshotsSetup setup;
  setup.data_dir = start.data_dir;
  setup.memory_dir = std::move(start.memory_dir);
  setup.permission = supported ? SlidesPermission::granted : SlidesPermission::unsupported;
  setup.capture = std::move(start.capture);
  setup.reader = std::move(start.reader);
  setup.clock = start.clock;
  setup.sleep_clock = start.sleep_clock;
  setup.blocking_pool = start.blocking_pool;
  auto s = std::make_shared<Snapshots>(std::move(setup), std::move(db), tx);
  // Before the OCR thread starts, so it reads what a stop left waiting before any new frame.
  for (const PendingFrame& f : pending) s->send_ocr(OcrJob{f.id, f.path});

  auto threads = std::make_shared<Threads>();
  threads->s = s;
  threads->capture = spawn_named("snap-capture", [s](std::stop_token stop) { snapshots_worker(*s, stop); });
  threads->ocr = spawn_named("snap-ocr", [s, rx = std::move(rx)](std::stop_token stop) mutable {
    ocr_worker(std::move(rx), *s, std::move(stop));
  });
  threads->net = spawn_named("snap-net", [s](std::stop_token stop) { narrative_sync_loop(*s, stop); });
  return SnapshotsRunning{std::move(s), std::move(threads)};
}

void snapshots_end_reading(const std::shared_ptr<void>& threads) {
  if (threads) static_cast<Threads*>(threads.get())->end_reading();
}

}  // namespace vory::core
