// The runtime's opening of the snapshot side: the store, the shared object, the frames left waiting for
// OCR (queued first, in id order) and the three threads.
#pragma once

#include <filesystem>
#include <memory>

#include "snapshots/snapshots.h"

namespace vory::core {

struct SnapshotsStart {
  std::filesystem::path data_dir;
  std::filesystem::path memory_dir;  // empty: no home folder, no memory files
  std::shared_ptr<platform::WindowCapture> capture;
  std::shared_ptr<platform::TextReader> reader;
  Clock* clock = &SystemClock::instance();
  Clock* sleep_clock = nullptr;
  boost::asio::any_io_executor blocking_pool;
};

struct SnapshotsRunning {
  std::shared_ptr<Snapshots> snapshots;
  // The threads `snap-capture`, `snap-ocr` and `snap-net`; dropping it stops and joins them.
  std::shared_ptr<void> threads;
};

// Throws vory::Error when the store cannot be opened or read; nothing is left running then.
SnapshotsRunning snapshots_start(SnapshotsStart start);

// Stops and joins the reading thread of `threads` (a SnapshotsRunning's), waiting for the frame it reads;
// the frames still queued stay pending for the next start. Once; the threads' end does the rest.
void snapshots_end_reading(const std::shared_ptr<void>& threads);

}  // namespace vory::core
