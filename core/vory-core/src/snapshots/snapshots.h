// The shared snapshot object: the snapshot store's connection, the capture worker's per-recording state
// with the slide status, the narrative wake-up, the slides-changed broadcast, the OCR queue's sending
// end and the sign-in copy of the narrative sync; and the store operations that the recording start and
// stop, the OCR worker, the narrative sync and the slides command run against it.
//
// Locks, each taken on its own and never two at once: store_mutex_ (the connection; every statement of
// the snapshot threads runs under it), capture_mutex_ (CaptureState), account_mutex_ (the sign-in copy),
// ocr_mutex_ (the OCR queue's sender).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "net/api.h"
#include "runtime/runtime_status.h"
#include "snapshots/hash.h"
#include "store/sqlite.h"
#include "vory/base/channel.h"
#include "vory/base/clock.h"
#include "vory/base/sync.h"
#include "vory/base/thread_annotations.h"
#include "vory/platform/capture.h"
#include "vory/platform/ocr.h"

namespace vory::core {

inline constexpr std::string_view kSnapshotsTarget = "vory_core::snapshots";
inline constexpr std::string_view kFramesFolder = "frames";
inline constexpr std::size_t kSlidesChangedCapacity = 64;
inline constexpr std::uint32_t kMaxFramesPerSession = 10;
inline constexpr std::size_t kDistanceRing = 30;

struct SnapshotTarget {
  std::string app;
};

struct CaptureState {
  std::optional<SnapshotTarget> target;
  std::string session_id;
  std::string day;
  std::int64_t started_at_ms = 0;
  std::uint32_t kept_count = 0;
  bool was_sharing = false;
  std::optional<Hash256> kept_hash;
  std::optional<Hash256> candidate_hash;
  std::int64_t candidate_since_ms = 0;
  std::optional<std::int64_t> last_change_ms;
  std::optional<Hash256> previous_hash;
  std::deque<std::uint32_t> distances;
  bool force_requested = false;
  bool paused = false;  // the recording is paused: no samples
  std::string housekeeping_day;
  SlidesStatus status;
  // The capture failure already shown for this recording.
  std::optional<std::string> error_reported;
};

struct OcrJob {
  std::int64_t frame_id = 0;
  std::filesystem::path path;
};

struct FrameRow {
  std::int64_t id = 0;
  std::string session_id;
  std::int64_t at_ms = 0;
  std::string path;
  std::string mode;
  std::optional<std::string> ocr_text;
  bool operator==(const FrameRow&) const = default;
};

struct NarrativeRow {
  std::string session_id;
  std::string day;
  std::string status;
  std::optional<std::string> markdown;
  bool edited = false;
  std::optional<std::string> error;
  std::int64_t updated_at_ms = 0;
};

struct SnapshotsSetup {
  std::filesystem::path data_dir;
  std::filesystem::path memory_dir;
  SlidesPermission permission = SlidesPermission::granted;
  std::shared_ptr<platform::WindowCapture> capture;
  std::shared_ptr<platform::TextReader> reader;
  Clock* clock = &SystemClock::instance();
  // What the threads wait on between ticks and passes; the wall-clock reads stay on `clock`.
  Clock* sleep_clock = nullptr;  // none: `clock`
  // Where the narrative sync's HTTP clients run their requests.
  boost::asio::any_io_executor blocking_pool;
  std::chrono::milliseconds poll_base{30'000};
};

class Snapshots {
 public:
  Snapshots(SnapshotsSetup setup, sql::Database db, Sender<OcrJob> ocr_queue);
  Snapshots(const Snapshots&) = delete;
  Snapshots& operator=(const Snapshots&) = delete;

  // Fixed capture settings.
  static constexpr std::chrono::seconds kCaptureTick{1};
  static constexpr int kMaxFrameWidth = 1280;
  static constexpr int kJpegQuality = 70;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path frames_dir() const { return data_dir_ / kFramesFolder; }
  const std::filesystem::path& memory_dir() const { return memory_dir_; }
  std::chrono::milliseconds poll_base() const { return poll_base_; }
  Clock& clock() const { return *clock_; }
  Clock& sleep_clock() const { return *sleep_clock_; }
  platform::WindowCapture* capture() const { return capture_.get(); }
  platform::TextReader* reader() const { return reader_.get(); }
  const boost::asio::any_io_executor& blocking_pool() const { return blocking_pool_; }

  // Runs fn(connection) under the store lock.
  template <typename F>
  auto with_store(F&& fn) {
    MutexLock lock(store_mutex_);
    return std::forward<F>(fn)(db_);
  }
  // Runs fn(state) under the capture-state lock.
  template <typename F>
  auto with_capture(F&& fn) {
    MutexLock lock(capture_mutex_);
    return std::forward<F>(fn)(capture_state_);
  }
  SlidesStatus slides_status();
  // Sets the force request and the status's `force` together.
  void set_force(bool on);

  BroadcastSender<std::string>& slides_changed() { return slides_changed_; }
  BroadcastReceiver<std::string> subscribe_slides() const { return slides_changed_.subscribe(); }

  // The capture worker's wake-up for an arming while it waits unarmed: one permit, kept when nobody waits.
  void wake_capture() { capture_wake_->unpark(); }
  // Waits for the wake-up or the deadline; true when woken.
  bool wait_capture(MonoTime deadline) { return sleep_clock_->park_until(*capture_wake_, deadline); }

  // The narrative wake-up: one permit, kept when nobody waits.
  void wake_narrative() { narrative_wake_->unpark(); }
  // Waits for the wake-up or the deadline; true when woken.
  bool wait_narrative(MonoTime deadline) { return sleep_clock_->park_until(*narrative_wake_, deadline); }

  void set_account(std::optional<ApiClient> account);
  std::optional<ApiClient> account();

  // A closed queue is ignored.
  void send_ocr(OcrJob job);
  // Ends the OCR queue, so the OCR worker finishes what is queued and returns.
  void close_ocr();

 private:
  const std::filesystem::path data_dir_;
  const std::filesystem::path memory_dir_;
  const std::shared_ptr<platform::WindowCapture> capture_;
  const std::shared_ptr<platform::TextReader> reader_;
  Clock* const clock_;
  Clock* const sleep_clock_;
  const boost::asio::any_io_executor blocking_pool_;
  const std::chrono::milliseconds poll_base_;

  Mutex store_mutex_;
  sql::Database db_ VORY_GUARDED_BY(store_mutex_);

  Mutex capture_mutex_;
  CaptureState capture_state_ VORY_GUARDED_BY(capture_mutex_);

  mutable BroadcastSender<std::string> slides_changed_;
  const std::shared_ptr<Parker> narrative_wake_ = std::make_shared<Parker>();
  const std::shared_ptr<Parker> capture_wake_ = std::make_shared<Parker>();

  Mutex account_mutex_;
  std::optional<ApiClient> account_ VORY_GUARDED_BY(account_mutex_);

  Mutex ocr_mutex_;
  std::optional<Sender<OcrJob>> ocr_queue_ VORY_GUARDED_BY(ocr_mutex_);
};

// The local date of a Unix-ms time as "%Y-%m-%d"; the current date when the time is not representable.
std::string snapshots_day_of(std::int64_t unix_ms);
// Today's local date.
std::string snapshots_day_string(Clock& clock);
// The milliseconds from `unix_ms` to the start of the next local day (at least 1).
std::int64_t snapshots_ms_to_next_day(std::int64_t unix_ms);

// Registers the snapshot session of a recording (reopening an ended one) and arms the capture state; a
// pause in force holds. Throws vory::Error with the database's text; the capture state is then unchanged.
void snapshots_session_begin(Snapshots& s, const std::string& session_id, SnapshotTarget target,
                             std::int64_t started_at_ms);
// Disarms the capture state for the session, closes its row, queues its narrative and wakes the sync.
void snapshots_session_end(Snapshots& s, const std::string& session_id);

// Pausing keeps the session armed but takes no samples; resuming samples again. The recorder sets it
// at every start, pause and resume, whether snapshots are on or not.
void snapshots_set_paused(Snapshots& s, bool paused);

// Statements on a connection already under the store lock.
std::vector<FrameRow> frames_of_session(sql::Database& db, std::string_view session_id);
void ocr_store_text(sql::Database& db, std::int64_t frame_id, const std::optional<std::string>& text);
std::optional<std::string> snapshot_kv_get(sql::Database& db, std::string_view key);
std::optional<std::int64_t> session_started_at(sql::Database& db, std::string_view session_id);
std::optional<NarrativeRow> narrative_of_session(sql::Database& db, std::string_view session_id);
// Column 0 of every row as text, in row order; the first failing row throws.
std::vector<std::string> collect_text_column(sql::Query& query);
// Non-folder entries under a folder, recursively; links are counted, never followed.
std::uint64_t count_files_under(const std::filesystem::path& folder);

// Whether `path` lies inside `folder`, both normalised lexically first and compared component by
// component: a ".." that climbs out fails.
bool path_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace vory::core
