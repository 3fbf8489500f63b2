#include "history.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "clips/clip_image.h"
#include "store/search_rows.h"
#include "vory/base/utf8.h"
#include "vory/base/log.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

namespace {

constexpr const char* kLogTarget = "vory_core::history";

SharedMutex g_clips_folder_mutex;
std::optional<std::filesystem::path> g_clips_folder VORY_GUARDED_BY(g_clips_folder_mutex);

bool is_hex_stem(std::string_view stem) {
  if (stem.empty() || stem.size() > 64) return false;
  for (char c : stem) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

ClipRow read_clip(const sql::Query& q) {
  ClipRow row;
  row.id = q.int64(0);
  row.text = q.text(1);
  row.app = q.opt_text(2);
  row.kind = q.text(3);
  row.pinned = q.int64(4) != 0;
  row.at_ms = q.int64(5);
  row.title = q.opt_text(6);
  row.width = q.opt_int64(7);
  row.height = q.opt_int64(8);
  return row;
}

std::vector<ClipRow> list_locked(sql::Database& db, std::int64_t limit) {
  auto q = db.query(
      "SELECT clip.id, text, app, kind, pinned, at_ms, clip_meta.title, clip_meta.width, clip_meta.height "
      "FROM clip LEFT JOIN clip_meta ON clip_meta.clip_id = clip.id\n"
      "             ORDER BY pinned DESC, at_ms DESC, clip.id DESC LIMIT ?1");
  q.bind(1, limit);
  std::vector<ClipRow> rows;
  while (q.step()) rows.push_back(read_clip(q));
  return rows;
}

}  // namespace

void clips_set_folder(std::optional<std::filesystem::path> folder) {
  WriterLock lock(g_clips_folder_mutex);
  g_clips_folder = std::move(folder);
}

std::optional<std::filesystem::path> clips_folder() {
  ReaderLock lock(g_clips_folder_mutex);
  return g_clips_folder;
}

bool clips_image_name_ok(std::string_view name) {
  if (name.ends_with(".t.png")) {
    if (is_hex_stem(name.substr(0, name.size() - 6))) return true;
  }
  return name.ends_with(".png") && is_hex_stem(name.substr(0, name.size() - 4));
}

std::int64_t clips_add(Store& store, const ClipImage& image, const std::optional<std::string>& app,
                       const std::optional<std::string>& bundle_id, std::int64_t at_ms) {
  auto lock = store.lock();
  sql::Database& db = lock.db();
  sql::Transaction tx(db);
  std::optional<std::int64_t> newest_id;
  std::optional<std::string> newest_hash;
  {
    auto newest = db.query(
        "SELECT clip.id, clip_meta.hash FROM clip LEFT JOIN clip_meta ON clip_meta.clip_id = clip.id "
        "ORDER BY clip.at_ms DESC, clip.id DESC LIMIT 1");
    if (newest.step()) {
      newest_id = newest.int64(0);
      newest_hash = newest.opt_text(1);
    }
  }
  // Copying the same image again only moves its clip to the front; a text clip has no hash and never
  // matches.
  if (newest_id && newest_hash && *newest_hash == image.hash) {
    db.query("UPDATE clip SET at_ms=?1 WHERE id=?2").bind(1, at_ms).bind(2, *newest_id).run();
    tx.commit();
    return *newest_id;
  }
  const std::string text = fmt::format("Image {}\u00D7{}", image.width, image.height);
  db.query("INSERT INTO clip(text, app, bundle_id, kind, at_ms) VALUES(?1,?2,?3,'image',?4)")
      .bind(1, text)
      .bind(2, app)
      .bind(3, bundle_id)
      .bind(4, at_ms)
      .run();
  const std::int64_t id = db.last_insert_rowid();
  db.query("INSERT OR REPLACE INTO clip_meta(clip_id, image, thumb, width, height, hash) VALUES(?1,?2,?3,?4,?5,?6)")
      .bind(1, id)
      .bind(2, image.image)
      .bind(3, image.thumb)
      .bind(4, image.width)
      .bind(5, image.height)
      .bind(6, image.hash)
      .run();
  search_row_add(db, "clip", std::to_string(id), app.value_or("Clipboard"), text, at_ms);
  clips_prune(lock);
  tx.commit();
  return id;
}

void clips_prune(Store::Lock& locked) {
  sql::Database& db = locked.db();
  std::vector<std::int64_t> ids;
  {
    // A history far past its size (a store of an older build) is brought back a batch per copy, so no copy
    // holds the store for long.
    auto q = db.query("SELECT id FROM clip WHERE pinned=0 ORDER BY at_ms DESC, id DESC LIMIT ?2 OFFSET ?1");
    q.bind(1, kClipHistoryLimit).bind(2, kClipPruneBatch);
    while (q.step()) ids.push_back(q.int64(0));
  }
  if (ids.empty()) return;
  sql::Transaction tx(db);
  for (std::int64_t id : ids) {
    db.query("DELETE FROM clip WHERE id=?1").bind(1, id).run();
    search_row_delete(db, "clip", std::to_string(id));
  }
  clips_gc_image_files(locked);
  tx.commit();
}

void clips_gc_image_files(Store::Lock& locked) {
  sql::Database& db = locked.db();
  db.query("DELETE FROM clip_meta WHERE clip_id NOT IN (SELECT id FROM clip)").run();
  std::set<std::string> named;
  {
    auto q = db.query("SELECT image, thumb FROM clip_meta WHERE image IS NOT NULL");
    while (q.step()) {
      if (auto image = q.opt_text(0)) named.insert(*image);
      if (auto thumb = q.opt_text(1)) named.insert(*thumb);
    }
  }
  const std::optional<std::filesystem::path> folder = clips_folder();
  if (!folder) return;
  std::error_code ec;
  std::filesystem::directory_iterator it(*folder, ec);
  if (ec) return;  // no folder yet, or not listable: nothing to collect
  for (const std::filesystem::directory_entry& entry : it) {
    const std::string name = vory::utf8::make_valid(entry.path().filename().native());
    bool remove = false;
    if (clips_image_name_ok(name)) {
      remove = !named.contains(name);
    } else if (name.ends_with(".part")) {
      // Each image is written under ".part" and renamed when complete, outside the store's lock; only
      // a write in progress keeps its file.
      remove = !clip_image_part_in_progress(entry.path());
    }
    if (!remove) continue;
    std::error_code rm_ec;
    std::filesystem::remove(entry.path(), rm_ec);
    if (rm_ec) {
      vory::log::warn(kLogTarget, "clips: removing {} failed: {}", entry.path().string(), rm_ec.message());
    }
  }
}

std::vector<ClipRow> clips_list(Store& store, std::int64_t limit) {
  auto lock = store.lock();
  return list_locked(lock.db(), limit);
}

namespace {

// The ids of the first `kClipReadWindow` clips of the list, in its order; read from the list's index alone.
std::vector<std::int64_t> read_window_ids(sql::Database& db) {
  auto q = db.query("SELECT id FROM clip ORDER BY pinned DESC, at_ms DESC, id DESC LIMIT ?1");
  q.bind(1, kClipReadWindow);
  std::vector<std::int64_t> ids;
  while (q.step()) ids.push_back(q.int64(0));
  return ids;
}

}  // namespace

std::optional<ClipRow> store_read_clip(Store& store, std::int64_t id) {
  auto lock = store.lock();
  sql::Database& db = lock.db();
  const std::vector<std::int64_t> window = read_window_ids(db);
  if (std::find(window.begin(), window.end(), id) == window.end()) return std::nullopt;
  auto q = db.query(
      "SELECT clip.id, text, app, kind, pinned, at_ms, clip_meta.title, clip_meta.width, clip_meta.height "
      "FROM clip LEFT JOIN clip_meta ON clip_meta.clip_id = clip.id WHERE clip.id=?1");
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return read_clip(q);
}

std::map<std::int64_t, ClipOrigin> store_read_clip_origins(Store& store, std::span<const std::int64_t> ids) {
  auto lock = store.lock();
  sql::Database& db = lock.db();
  std::map<std::int64_t, ClipOrigin> out;
  const std::vector<std::int64_t> window = read_window_ids(db);
  const std::set<std::int64_t> in_window(window.begin(), window.end());
  for (std::int64_t id : ids) {
    if (!in_window.contains(id) || out.contains(id)) continue;
    auto q = db.query("SELECT app, at_ms FROM clip WHERE id=?1");
    q.bind(1, id);
    if (q.step()) out.emplace(id, ClipOrigin{q.opt_text(0), q.int64(1)});
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> clips_get_image(Store& store, std::int64_t id) {
  auto lock = store.lock();
  auto q = lock.db().query("SELECT image, thumb FROM clip_meta WHERE clip_id=?1 AND image IS NOT NULL");
  q.bind(1, id);
  if (!q.step()) return std::nullopt;
  return std::make_pair(q.text(0), q.text(1));
}

std::vector<DictationRow> store_list_dictations(Store& store, std::int64_t limit) {
  auto lock = store.lock();
  auto q = lock.db().query(
      "SELECT id, raw, cleaned, app, lang, route, outcome, keyup_to_text_ms, total_ms, at_ms FROM dictation "
      "ORDER BY at_ms DESC LIMIT ?1");
  q.bind(1, limit);
  std::vector<DictationRow> rows;
  while (q.step()) {
    rows.push_back({q.int64(0), q.text(1), q.text(2), q.opt_text(3), q.opt_text(4), q.opt_text(5), q.opt_text(6),
                    q.opt_int64(7), q.opt_int64(8), q.int64(9)});
  }
  return rows;
}

void store_clear_dictations(Store& store) {
  auto lock = store.lock();
  sql::Database& db = lock.db();
  sql::Transaction tx(db);
  db.query("DELETE FROM dictation").run();
  search_rows_delete_source(db, "dictation");
  tx.commit();
}

}  // namespace vory::core
