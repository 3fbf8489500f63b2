#include "snapshots/snapshots.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

namespace vory::core {

namespace fs = std::filesystem;

Snapshots::Snapshots(SnapshotsSetup setup, sql::Database db, Sender<OcrJob> ocr_queue)
    : data_dir_(std::move(setup.data_dir)),
      memory_dir_(std::move(setup.memory_dir)),
      capture_(std::move(setup.capture)),
      reader_(std::move(setup.reader)),
      clock_(setup.clock),
      sleep_clock_(setup.sleep_clock ? setup.sleep_clock : setup.clock),
      blocking_pool_(std::move(setup.blocking_pool)),
      poll_base_(setup.poll_base),
      db_(std::move(db)),
      slides_changed_(broadcast_channel<std::string>(kSlidesChangedCapacity)),
      ocr_queue_(std::move(ocr_queue)) {
  capture_state_.status.permission = setup.permission;
}

SlidesStatus Snapshots::slides_status() {
  MutexLock lock(capture_mutex_);
  return capture_state_.status;
}

void Snapshots::set_force(bool on) {
  MutexLock lock(capture_mutex_);
  capture_state_.force_requested = on;
  capture_state_.status.force = on;
}

void Snapshots::set_account(std::optional<ApiClient> account) {
  {
    MutexLock lock(account_mutex_);
    account_ = std::move(account);
  }
  wake_narrative();
}

std::optional<ApiClient> Snapshots::account() {
  MutexLock lock(account_mutex_);
  return account_;
}

void Snapshots::send_ocr(OcrJob job) {
  MutexLock lock(ocr_mutex_);
  if (ocr_queue_) ocr_queue_->send(std::move(job));
}

void Snapshots::close_ocr() {
  MutexLock lock(ocr_mutex_);
  if (ocr_queue_) ocr_queue_->close();
  ocr_queue_.reset();
}

// ---- days ----

namespace {

std::optional<std::string> local_day(std::int64_t unix_ms) {
  const std::int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  const auto t = static_cast<std::time_t>(secs);
  if (static_cast<std::int64_t>(t) != secs) return std::nullopt;
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return std::nullopt;
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm) == 0) return std::nullopt;
  return std::string(buf);
}

}  // namespace

std::string snapshots_day_of(std::int64_t unix_ms) {
  if (std::optional<std::string> d = local_day(unix_ms)) return *d;
  return local_day(SystemClock::instance().now_ms()).value_or("1970-01-01");
}

std::string snapshots_day_string(Clock& clock) { return snapshots_day_of(clock.now_ms()); }

std::int64_t snapshots_ms_to_next_day(std::int64_t unix_ms) {
  const std::int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (static_cast<std::int64_t>(t) != secs || localtime_r(&t, &tm) == nullptr) return 3'600'000;
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  const std::time_t next = std::mktime(&tm);
  if (next == static_cast<std::time_t>(-1)) return 3'600'000;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(next) * 1000 - unix_ms);
}

// ---- sessions ----

void snapshots_session_begin(Snapshots& s, const std::string& session_id, SnapshotTarget target,
                             std::int64_t started_at_ms) {
  std::string day = snapshots_day_of(started_at_ms);
  const auto kept = s.with_store([&](sql::Database& db) {
    db.query(
          "INSERT INTO snapshot_session(session_id,day,app,started_at_ms) VALUES(?1,?2,?3,?4)\n"
          "  ON CONFLICT(session_id) DO UPDATE SET ended_at_ms=NULL")
        .bind(1, session_id)
        .bind(2, day)
        .bind(3, target.app)
        .bind(4, started_at_ms)
        .run();
    // A reopened recording pointed back at a new share: its stored frames count against the ten, and
    // a later end posts the texts of the new ones.
    db.query("UPDATE snapshot_session SET frames_posted_at_ms=NULL WHERE session_id=?1").bind(1, session_id).run();
    // A reopened session keeps its first start and day: the offsets of its new frames count from there,
    // as those of its first frames do.
    if (std::optional<std::int64_t> first = session_started_at(db, session_id)) {
      started_at_ms = *first;
      day = snapshots_day_of(started_at_ms);
    }
    try {
      return static_cast<std::uint32_t>(frames_of_session(db, session_id).size());
    } catch (const Error&) {
      return std::uint32_t{0};
    }
  });
  // The worker, unarmed, waits for this rather than ticking.
  struct WakeWorker {
    Snapshots& s;
    ~WakeWorker() { s.wake_capture(); }
  } wake{s};
  s.with_capture([&](CaptureState& c) {
    c.target = std::move(target);
    c.session_id = session_id;
    c.day = day;
    c.started_at_ms = started_at_ms;
    c.kept_count = kept;
    c.kept_hash.reset();
    c.candidate_hash.reset();
    c.last_change_ms.reset();
    c.previous_hash.reset();
    c.distances.clear();
    c.was_sharing = false;
    // `paused` is the recorder's: the switch turned on during a pause must not start sampling.
    c.error_reported.reset();
    c.status.session_id = session_id;
    c.status.last_error.reset();
    c.status.frames_kept = kept;
  });
}

void snapshots_session_end(Snapshots& s, const std::string& session_id) {
  s.with_capture([&](CaptureState& c) {
    if (c.target && c.session_id == session_id) {
      c.target.reset();
      c.status.session_id.reset();
      c.status.window_title.reset();
      c.status.share_detected = false;
      c.status.slide_like = false;
    }
    c.force_requested = false;
    c.status.force = false;
  });
  const std::int64_t now = s.clock().now_ms();
  s.with_store([&](sql::Database& db) {
    db.query("UPDATE snapshot_session SET ended_at_ms=?2 WHERE session_id=?1").bind(1, session_id).bind(2, now).run();
    auto q = db.query("SELECT day FROM snapshot_session WHERE session_id=?1");
    q.bind(1, session_id);
    if (!q.step()) return;
    const std::string day = q.text(0);
    db.query(
          "INSERT INTO narrative(session_id,day,status,updated_at_ms) VALUES(?1,?2,'pending_frames',?3)\n"
          "  ON CONFLICT(session_id) DO NOTHING")
        .bind(1, session_id)
        .bind(2, day)
        .bind(3, now)
        .run();
    // A narrative that came from an earlier run of a reopened session waits for the new frame texts
    // again; one edited on the device is the user's and stays as it is. Its markdown stays until the
    // renewed one arrives.
    db.query(
          "UPDATE narrative SET status='pending_frames', polls=0, next_poll_at_ms=NULL, first_poll_at_ms=NULL,\n"
          "  updated_at_ms=?2 WHERE session_id=?1 AND edited=0 AND status<>'pending_frames'\n"
          "  AND EXISTS (SELECT 1 FROM snapshot_session s WHERE s.session_id=?1 AND s.frames_posted_at_ms IS NULL)")
        .bind(1, session_id)
        .bind(2, now)
        .run();
  });
  s.wake_narrative();
}

void snapshots_set_paused(Snapshots& s, bool paused) {
  s.with_capture([&](CaptureState& c) { c.paused = paused; });
}

// ---- statements ----

std::vector<FrameRow> frames_of_session(sql::Database& db, std::string_view session_id) {
  auto q = db.query("SELECT id,session_id,at_ms,path,mode,ocr_text FROM frame WHERE session_id=?1 ORDER BY at_ms");
  q.bind(1, session_id);
  std::vector<FrameRow> out;
  while (q.step()) out.push_back({q.int64(0), q.text(1), q.int64(2), q.text(3), q.text(4), q.opt_text(5)});
  return out;
}

void ocr_store_text(sql::Database& db, std::int64_t frame_id, const std::optional<std::string>& text) {
  db.query("UPDATE frame SET ocr_text=?2, ocr_state=CASE WHEN ?2 IS NULL THEN 'failed' ELSE 'done' END WHERE id=?1")
      .bind(1, frame_id)
      .bind(2, text)
      .run();
}

std::optional<std::string> snapshot_kv_get(sql::Database& db, std::string_view key) {
  try {
    auto q = db.query("SELECT v FROM snapshot_kv WHERE k=?1");
    q.bind(1, key);
    if (!q.step()) return std::nullopt;
    return q.text(0);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::optional<std::int64_t> session_started_at(sql::Database& db, std::string_view session_id) {
  auto q = db.query("SELECT started_at_ms FROM snapshot_session WHERE session_id=?1");
  q.bind(1, session_id);
  if (!q.step()) return std::nullopt;
  return q.int64(0);
}

std::optional<NarrativeRow> narrative_of_session(sql::Database& db, std::string_view session_id) {
  auto q =
      db.query("SELECT session_id,day,status,markdown,edited,error,updated_at_ms FROM narrative WHERE session_id=?1");
  q.bind(1, session_id);
  if (!q.step()) return std::nullopt;
  return NarrativeRow{q.text(0), q.text(1), q.text(2), q.opt_text(3), q.int64(4) != 0, q.opt_text(5), q.int64(6)};
}

std::vector<std::string> collect_text_column(sql::Query& query) {
  std::vector<std::string> out;
  while (query.step()) out.push_back(query.text(0));
  return out;
}

std::uint64_t count_files_under(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::uint64_t n = 0;
  // Stepping with an error code: a listing that fails part-way ends the count there instead of throwing
  // out of the purge, which would then fail on every tick.
  for (auto e = fs::begin(it); e != fs::end(it); e.increment(ec)) {
    if (ec) break;
    const fs::file_status st = e->symlink_status(ec);
    if (ec) {
      ++n;
      continue;
    }
    if (fs::is_directory(st))
      n += count_files_under(e->path());
    else
      ++n;
  }
  return n;
}

bool path_inside(const fs::path& path, const fs::path& folder) {
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  for (; pi != p.end(); ++pi) {
    if (*pi == "..") return false;
  }
  return true;
}

}  // namespace vory::core
