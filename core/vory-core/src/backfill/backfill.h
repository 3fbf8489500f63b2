// The backfill walk: brings the file index up to date with what lies in the watched folders, gently,
// while the user is idle. Runs for the life of the runtime on the thread `vory-backfill`.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "store/store.h"
#include "vory/base/clock.h"
#include "vory/platform/idle.h"
#include "vory/platform/known_folders.h"
#include "watch/folders.h"

namespace vory::core {

inline constexpr std::string_view kBackfillLogTarget = "vory_core::backfill";

// Work starts only after this long without keyboard or mouse input.
inline constexpr std::chrono::seconds kBackfillIdleTime{120};
// The pause between checks when the user is active or nothing is due.
inline constexpr std::chrono::seconds kBackfillNap{30};
// The pause after each batch.
inline constexpr std::chrono::milliseconds kBackfillBatchPause{1500};
// A completed walk is repeated after this long.
inline constexpr std::chrono::seconds kBackfillRepeat{21'600};
// A batch ends after this many recorded files or this many unchanged or too large ones.
inline constexpr int kBackfillBatchIndexed = 12;
inline constexpr int kBackfillBatchSkipped = 400;
// No directory is listed once a walk has queued more files than this.
inline constexpr std::uint64_t kBackfillQueueLimit = 99'999;
// Subdirectories this deep below a watched folder are not entered.
inline constexpr int kBackfillDepthLimit = 10;

struct BackfillServices {
  Clock* clock = &SystemClock::instance();
  std::shared_ptr<platform::IdleMonitor> idle;
  std::shared_ptr<platform::KnownFolders> known;
};

// The walk's state across batches; step() runs one turn of the main loop.
class BackfillWalk {
 public:
  BackfillWalk(std::shared_ptr<Store> store, BackfillServices services);

  // One turn: derive the list, decide, maybe run a batch; answers how long to sleep before the next.
  Duration step(std::stop_token stop = {});
  // step() and its sleep until stop is requested.
  void run(std::stop_token stop);

  // A subdirectory of this name is never entered.
  static bool directory_skipped(std::string_view name);

 private:
  struct Dir {
    std::filesystem::path path;
    int depth = 0;
    std::string label;
  };
  struct File {
    std::filesystem::path path;
    std::string label;
  };
  struct Walk {
    std::deque<Dir> dirs;
    std::deque<File> files;
    std::uint64_t queued = 0;
  };

  void batch(std::stop_token stop);
  void list_directory(const Dir& dir);
  // Returns whether the file was recorded (true), found unchanged or too large (false), or passed over.
  std::optional<bool> handle_file(const File& file, std::int64_t indexed_ms);
  void forget_stale();

  std::shared_ptr<Store> store_;
  BackfillServices services_;
  std::optional<std::vector<WatchedFolder>> current_;  // none before the first derivation
  std::optional<MonoTime> last_completion_;
  std::optional<Walk> walk_;
  // The list changed (and was read from the settings, not taken for them): stale files are forgotten at
  // the next idle turn.
  bool prune_due_ = false;
};

// Starts `vory-backfill` over the runtime's store and known folders (the same Downloads the nudge engine
// watches; another one would make the walk forget that folder's files) with the system's idle monitor.
// Destroying the answer stops the walk (between files or in its sleep) and waits for the thread; it is
// empty when the thread could not be started.
std::shared_ptr<void> backfill_start(std::shared_ptr<Store> store, Clock& clock,
                                     std::shared_ptr<platform::KnownFolders> known);
// Stops and waits for every walk still running; the exit handler calls it before the store goes away.
void backfill_shutdown();

}  // namespace vory::core
