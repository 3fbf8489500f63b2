#include "snapshots/worker.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stop_token>
#include <system_error>

#include <date/date.h>
#include <fmt/format.h>

#include "snapshots/meeting_window.h"
#include "vory/base/log.h"
#include "vory/base/utf8.h"

namespace vory::core {

namespace fs = std::filesystem;

namespace {

void report(Snapshots& s, const std::string& text) {
  s.with_capture([&](CaptureState& c) {
    if (!c.status.last_error || *c.status.last_error != text) log::warn(kSnapshotsTarget, "snapshots: {}", text);
    c.status.last_error = text;
  });
}

struct Kept {
  std::string session_id;
  std::string day;
  std::int64_t at_ms = 0;
  std::string mode;
  std::uint64_t phash = 0;
  platform::Frame frame;
};

void store_frame(Snapshots& s, Kept k) {
  const fs::path folder = s.frames_dir() / k.day / k.session_id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return report(s, fmt::format("creating {}: {}", folder.string(), ec.message()));
  const fs::path file = folder / fmt::format("{:09}.jpg", k.at_ms);
  const std::string path_text = utf8::make_valid(file.string());
  try {
    const std::string jpeg = platform::frame_to_jpeg(k.frame, Snapshots::kMaxFrameWidth, Snapshots::kJpegQuality);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    out.close();
    if (!out) throw Error(fmt::format("writing {} failed", file.string()));
  } catch (const std::exception& e) {
    return report(s, e.what());
  }
  std::int64_t id = 0;
  try {
    // The same offset stored before (a session reopened in place) takes the new picture: its row goes
    // back to waiting for OCR, so the text read is the one of the file now on disk.
    id = s.with_store([&](sql::Database& db) {
      auto q = db.query(
          "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) VALUES(?1,?2,?3,?4,?5,?6,?7)\n"
          "  ON CONFLICT(session_id,at_ms) DO UPDATE SET path=excluded.path, phash=excluded.phash,\n"
          "  mode=excluded.mode, ocr_state='pending', ocr_text=NULL, created_at_ms=excluded.created_at_ms\n"
          "  RETURNING id");
      q.bind(1, k.session_id)
          .bind(2, k.day)
          .bind(3, k.at_ms)
          .bind(4, path_text)
          .bind(5, hash64_text(k.phash))
          .bind(6, k.mode)
          .bind(7, s.clock().now_ms());
      if (!q.step()) throw Error("the frame row was not stored");
      const std::int64_t row = q.int64(0);
      while (q.step()) {}
      return row;
    });
  } catch (const std::exception& e) {
    // No row would ever point at the file, so nothing would show or purge it.
    fs::remove(file, ec);
    return report(s, e.what());
  }
  s.with_capture([&](CaptureState& c) {
    ++c.status.frames_kept;
    if (c.target && c.session_id == k.session_id) ++c.kept_count;
  });
  s.slides_changed().send(k.session_id);
  s.send_ocr(OcrJob{id, file});
}

}  // namespace

bool snapshots_keep_decision(CaptureState& c, const Hash256& sample, std::int64_t now) {
  if (!c.last_change_ms) c.last_change_ms = now;
  bool keep = false;
  if (c.kept_hash && hamming_distance(sample, *c.kept_hash) < kSameAsKept) {
    c.candidate_hash.reset();
    c.last_change_ms = now;
    return false;
  }
  if (c.candidate_hash && hamming_distance(sample, *c.candidate_hash) < kSameAsCandidate) {
    keep = now - c.candidate_since_ms >= kSettleMs || now - *c.last_change_ms >= kMaxUnchangedMs;
  } else {
    keep = now - *c.last_change_ms >= kMaxUnchangedMs;
    if (!keep) {
      c.candidate_hash = sample;
      c.candidate_since_ms = now;
    }
  }
  if (keep) {
    c.kept_hash = sample;
    c.candidate_hash.reset();
    c.last_change_ms = now;
  }
  return keep;
}

void snapshots_tick(Snapshots& s) {
  // 1. The daily purge.
  const std::string today = snapshots_day_string(s.clock());
  std::optional<std::string> armed;
  const bool purge_due = s.with_capture([&](CaptureState& c) {
    if (c.housekeeping_day == today) return false;
    if (c.target) armed = c.session_id;
    return true;
  });
  if (purge_due) {
    try {
      purge_old_frames(s, today, armed);
      s.with_capture([&](CaptureState& c) { c.housekeeping_day = today; });
    } catch (const std::exception& e) {
      return report(s, e.what());
    }
  }

  // 2. Armed, with room for frames?
  std::string app;
  bool force = false;
  const bool go = s.with_capture([&](CaptureState& c) {
    // A paused recording records nothing, and frame texts leave the machine: the target stays armed.
    if (!c.target || c.paused || c.kept_count >= kMaxFramesPerSession) return false;
    app = c.target->app;
    force = c.force_requested;
    return true;
  });
  if (!go) return;

  // 3. Support.
  platform::WindowCapture* capture = s.capture();
  if (!capture || !capture->supported()) {
    s.with_capture([](CaptureState& c) { c.status.permission = SlidesPermission::unsupported; });
    return;
  }

  // 4-5. The meeting window and its share.
  std::vector<platform::CaptureWindow> windows = capture->windows();
  std::reverse(windows.begin(), windows.end());  // the layer lists bottom first; the choice wants front first
  WindowChoice choice = choose_meeting_window(app, windows);
  if (!choice.chosen) {
    s.with_capture([](CaptureState& c) {
      c.status.window_title.reset();
      c.status.share_detected = false;
    });
    return;
  }
  std::vector<std::string> titles;
  for (const platform::CaptureWindow& w : choice.candidates) titles.push_back(w.title);
  const bool share = share_in_titles(app, titles);

  // 6-8. Capture and hash with no lock held.
  platform::Frame frame;
  try {
    frame = capture->capture(choice.chosen->handle, Snapshots::kMaxFrameWidth);
  } catch (const std::exception& e) {
    return report(s, e.what());
  }
  const std::uint64_t h64 = frame_hash64(frame);
  const Hash256 h256 = frame_hash256(frame);
  const std::int64_t now = s.clock().now_ms();

  // 9. Decide.
  std::optional<Kept> kept;
  s.with_capture([&](CaptureState& c) {
    if (!c.target) return;
    if (share && !c.was_sharing) {
      c.kept_hash.reset();
      c.candidate_hash.reset();
      c.last_change_ms.reset();
    }
    std::optional<std::string> mode;
    if (force || c.force_requested)
      mode = "force";
    else if (share)
      mode = "share";
    c.was_sharing = share;
    if (c.previous_hash) {
      if (c.distances.size() >= kDistanceRing) c.distances.pop_front();
      c.distances.push_back(hamming_distance(*c.previous_hash, h256));
    }
    c.previous_hash = h256;
    const bool slide_like = is_slide_like(c.distances);
    if (c.kept_count >= kMaxFramesPerSession) mode.reset();
    if (mode && snapshots_keep_decision(c, h256, now)) {
      kept = Kept{c.session_id, c.day, std::max<std::int64_t>(0, now - c.started_at_ms), *mode, h64, {}};
    }
    c.status.window_title = choice.chosen->title;
    c.status.share_detected = share;
    c.status.slide_like = slide_like;
    c.status.last_error.reset();
  });

  // 10. Store.
  if (kept) {
    kept->frame = std::move(frame);
    store_frame(s, std::move(*kept));
  }
}

void snapshots_worker(Snapshots& s, std::stop_token stop) {
  Clock& clock = s.sleep_clock();
  std::stop_callback wake(stop, [&s] { s.wake_capture(); });
  MonoTime deadline = clock.mono_now() + Snapshots::kCaptureTick;
  while (!stop.stop_requested()) {
    snapshots_tick(s);
    // Unarmed, a tick does nothing but the day's purge: the worker sleeps until an arming wakes it or the
    // next day begins, and ticks again from then on.
    if (!s.with_capture([](CaptureState& c) { return c.target.has_value(); })) {
      const auto to_next_day = std::chrono::milliseconds(snapshots_ms_to_next_day(s.clock().now_ms()));
      s.wait_capture(clock.mono_now() + to_next_day);
      deadline = clock.mono_now() + Snapshots::kCaptureTick;
      continue;
    }
    const MonoTime now = clock.mono_now();
    if (deadline > now) {
      if (!clock.sleep_until(deadline, stop)) return;
      deadline += Snapshots::kCaptureTick;
    } else {
      deadline = now + Snapshots::kCaptureTick;
    }
  }
}

// ---- the purge ----

std::string day_minus(const std::string& day, int days) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(day.c_str(), "%d-%u-%u", &y, &m, &d) != 3) return day;
  const date::sys_days when = date::sys_days(date::year{y} / date::month{m} / date::day{d}) - date::days{days};
  return date::format("%Y-%m-%d", when);
}

namespace {

bool day_folder_name(const std::string& name) { return name.size() == 10 && name[4] == '-' && name[7] == '-'; }

// Whether any folder between `root` and the file is a link: removing the file would then reach outside.
bool through_link(const fs::path& root, const fs::path& file) {
  const fs::path rel = file.lexically_normal().lexically_relative(root.lexically_normal());
  fs::path at = root;
  std::error_code ec;
  for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
    at /= *it;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
  }
  return false;
}

}  // namespace

void purge_old_frames(Snapshots& s, const std::string& today, const std::optional<std::string>& armed) {
  const std::string cutoff = day_minus(today, kFrameKeepDays);
  const fs::path frames = s.frames_dir();
  std::uint64_t files = 0, bytes = 0, sessions = 0;
  s.with_store([&](sql::Database& db) {
    std::vector<std::string> ids;
    {
      auto q = db.query(
          "SELECT DISTINCT f.session_id FROM frame f\n"
          "             LEFT JOIN narrative n ON n.session_id=f.session_id\n"
          "             WHERE f.day < ?1 AND (n.status='ready' OR f.day < ?2)");
      q.bind(1, cutoff).bind(2, cutoff);
      ids = collect_text_column(q);
    }
    for (const std::string& id : ids) {
      if (armed && *armed == id) continue;
      for (const FrameRow& f : frames_of_session(db, id)) {
        const fs::path path(f.path);
        if (!path_inside(path, frames) || through_link(frames, path)) continue;
        std::error_code ec;
        // Never through a link: the purge removes what lies in `frames`, not what a link points at.
        const fs::file_status st = fs::symlink_status(path, ec);
        if (!ec && fs::is_regular_file(st)) {
          const auto size = fs::file_size(path, ec);
          if (!ec) bytes += size;
        }
        if (fs::remove(path, ec)) ++files;
        fs::path thumb = path;
        thumb.replace_extension("thumb.jpg");
        fs::remove(thumb, ec);
      }
      db.query("DELETE FROM frame WHERE session_id=?1").bind(1, id).run();
      ++sessions;
    }
    std::vector<std::string> days;
    {
      auto q = db.query("SELECT DISTINCT day FROM frame");
      days = collect_text_column(q);
    }
    std::error_code ec;
    fs::directory_iterator it(frames, ec);
    if (ec) return;
    for (auto e = fs::begin(it); e != fs::end(it); e.increment(ec)) {
      if (ec) break;
      const std::string name = e->path().filename().string();
      if (!day_folder_name(name) || !(name < today)) continue;
      if (std::find(days.begin(), days.end(), name) != days.end()) continue;
      files += count_files_under(e->path());
      std::error_code rm;
      // remove_all does not follow links inside the folder; it unlinks them.
      fs::remove_all(e->path(), rm);
    }
  });
  if (files > 0)
    log::info(kSnapshotsTarget, "snapshots: purged {} frames ({} bytes) from {} sessions", files, bytes, sessions);
}

}  // namespace vory::core
