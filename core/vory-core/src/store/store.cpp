#include "store.h"

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/base/thread.h"
#include "store/search_rows.h"

namespace vory::core {

namespace {
constexpr const char* kLogTarget = "vory_core::store";
}  // namespace

// Write-ahead logging lets the Store and the snapshot store's connection read while the other writes.
// No other PRAGMA is set: foreign keys stay unenforced, so REFERENCES only documents the relation.
const std::string_view kSchemaScripts[4] = {
    R"sql(PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS session (
  id TEXT PRIMARY KEY,
  track_id TEXT,
  title TEXT NOT NULL,
  platform TEXT NOT NULL,
  meeting_url TEXT,
  status TEXT NOT NULL,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  dir TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS segment (
  session_id TEXT NOT NULL REFERENCES session(id),
  idx INTEGER NOT NULL,
  path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  uploaded_at_ms INTEGER,
  PRIMARY KEY (session_id, idx)
);
CREATE TABLE IF NOT EXISTS transcript (
  session_id TEXT NOT NULL REFERENCES session(id),
  seq INTEGER NOT NULL,
  channel TEXT NOT NULL,
  text TEXT NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  PRIMARY KEY (session_id, seq)
);
CREATE TABLE IF NOT EXISTS kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
)sql",
    R"sql(CREATE TABLE IF NOT EXISTS clip (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  text TEXT NOT NULL,
  app TEXT,
  bundle_id TEXT,
  kind TEXT NOT NULL DEFAULT 'text',
  pinned INTEGER NOT NULL DEFAULT 0,
  at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS clip_meta (
  clip_id INTEGER PRIMARY KEY,
  title TEXT,
  fetched_ms INTEGER,
  image TEXT,
  thumb TEXT,
  width INTEGER,
  height INTEGER,
  hash TEXT
);
CREATE TABLE IF NOT EXISTS dictation (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  raw TEXT NOT NULL,
  cleaned TEXT NOT NULL,
  app TEXT,
  lang TEXT,
  route TEXT,
  outcome TEXT,
  keyup_to_text_ms INTEGER,
  total_ms INTEGER,
  at_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS file_index (
  path TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  folder TEXT NOT NULL,
  size INTEGER,
  mtime_ms INTEGER,
  indexed_ms INTEGER NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS search_fts USING fts5(
  source UNINDEXED,
  ref UNINDEXED,
  title,
  body,
  at_ms UNINDEXED,
  tokenize = 'unicode61 remove_diacritics 2'
);
)sql",
    R"sql(CREATE TABLE IF NOT EXISTS task_evidence (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id TEXT NOT NULL,
  task_title TEXT,
  kind TEXT NOT NULL,
  label TEXT NOT NULL,
  detail TEXT,
  at_ms INTEGER NOT NULL,
  suggestion TEXT,
  state TEXT NOT NULL DEFAULT 'open',
  prior_status TEXT,
  resolved_ms INTEGER
);
CREATE INDEX IF NOT EXISTS task_evidence_task ON task_evidence(task_id, at_ms);
)sql",
    R"sql(CREATE TABLE IF NOT EXISTS activity_item (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  title TEXT NOT NULL,
  detail TEXT,
  source_name TEXT,
  meeting_id TEXT,
  task_id TEXT,
  ref TEXT,
  origin TEXT,
  state TEXT NOT NULL DEFAULT 'open',
  until_ms INTEGER,
  resolved_ms INTEGER,
  carded_ms INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS activity_item_ref ON activity_item(ref) WHERE ref IS NOT NULL;
CREATE INDEX IF NOT EXISTS activity_item_at ON activity_item(at_ms);
)sql",
};

const std::string_view kSnapshotSchemaScript = R"sql(PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS snapshot_session (
  session_id TEXT PRIMARY KEY,
  day TEXT NOT NULL,
  app TEXT,
  started_at_ms INTEGER NOT NULL,
  ended_at_ms INTEGER,
  frames_posted_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS frame (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL,
  day TEXT NOT NULL,
  at_ms INTEGER NOT NULL,
  path TEXT NOT NULL,
  phash TEXT NOT NULL,
  mode TEXT NOT NULL,
  ocr_state TEXT NOT NULL DEFAULT 'pending',
  ocr_text TEXT,
  created_at_ms INTEGER NOT NULL,
  UNIQUE (session_id, at_ms)
);
CREATE INDEX IF NOT EXISTS frame_session ON frame(session_id);
CREATE TABLE IF NOT EXISTS narrative (
  session_id TEXT PRIMARY KEY,
  day TEXT NOT NULL,
  status TEXT NOT NULL,
  markdown TEXT,
  edited INTEGER NOT NULL DEFAULT 0,
  edit_dirty INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  polls INTEGER NOT NULL DEFAULT 0,
  next_poll_at_ms INTEGER,
  first_poll_at_ms INTEGER,
  updated_at_ms INTEGER NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS narrative_fts USING fts5(
  session_id UNINDEXED,
  markdown
);
CREATE TABLE IF NOT EXISTS snapshot_kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
)sql";

namespace {

// Every table of the program's two schemas with its columns, read from the scripts themselves.
const std::map<std::string, std::set<std::string>>& own_tables() {
  static const std::map<std::string, std::set<std::string>> tables = [] {
    sql::Database db = sql::Database::open(":memory:");
    for (std::string_view script : kSchemaScripts) db.exec(script);
    db.exec(kSnapshotSchemaScript);
    std::map<std::string, std::set<std::string>> out;
    auto q = db.query("SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    while (q.step()) out[q.text(0)];
    for (auto& [name, columns] : out) {
      auto c = db.query("SELECT name FROM pragma_table_info(?1)");
      c.bind(1, name);
      while (c.step()) columns.insert(c.text(0));
    }
    return out;
  }();
  return tables;
}

enum class Kind { Empty, Ours, Unmarked, Foreign };

std::int64_t store_mark(sql::Database& db) {
  auto id = db.query("PRAGMA application_id");
  return id.step() ? id.int64(0) : 0;
}

Kind kind_of(sql::Database& db) {
  const std::int64_t mark = store_mark(db);
  if (mark == kStoreApplicationId) return Kind::Ours;
  if (mark != 0) return Kind::Foreign;
  std::vector<std::string> names;
  auto q = db.query("SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
  while (q.step()) names.push_back(q.text(0));
  if (names.empty()) return Kind::Empty;
  bool any_own = false;
  for (const std::string& name : names) {
    const auto own = own_tables().find(name);
    if (own == own_tables().end()) continue;
    any_own = true;
    std::set<std::string> columns;
    auto c = db.query("SELECT name FROM pragma_table_info(?1)");
    c.bind(1, name);
    while (c.step()) columns.insert(c.text(0));
    for (const std::string& column : own->second)
      if (!columns.contains(column)) return Kind::Foreign;
  }
  return any_own ? Kind::Unmarked : Kind::Foreign;
}

// The kind of the file opened so; nothing when it can't be read that way.
std::optional<Kind> kind_of(const std::filesystem::path& path, sql::Database::Mode mode) {
  try {
    sql::Database db = sql::Database::open(path, mode);
    return kind_of(db);
  } catch (const vory::Error&) {
    return std::nullopt;
  }
}

bool has_content(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec;
}

std::filesystem::path sibling(const std::filesystem::path& path, std::string_view suffix) {
  return std::filesystem::path(path.string() + std::string(suffix));
}

// Moves the file to "<name>.foreign-<UTC time>" beside it (a number added when that is taken). The new
// path, or nothing with the reason in `why`.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& file, std::string& why) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base = file.string() + ".foreign-" + stamp;
  std::filesystem::path target = base;
  std::error_code ec;
  for (int n = 2; std::filesystem::exists(target, ec); ++n) target = base + "-" + std::to_string(n);
  std::filesystem::rename(file, target, ec);
  if (ec) {
    why = ec.message();
    return std::nullopt;
  }
  return target;
}

// Moves the first file aside, and each of the others that exists with it; fails the opening with the
// sentence `what`, where the first one went, and what the next start does (`next`).
[[noreturn]] void set_aside_and_stop(const std::filesystem::path& file,
                                     std::initializer_list<std::filesystem::path> companions, std::string_view what,
                                     std::string_view next) {
  std::string why;
  const std::optional<std::filesystem::path> kept = move_aside(file, why);
  if (!kept)
    throw vory::Error(fmt::format("{}; it could not be moved aside ({}): move it away to start Vory", what, why));
  for (const std::filesystem::path& other : companions) {
    std::error_code ec;
    if (!std::filesystem::exists(other, ec)) continue;
    std::string ignored;
    if (!move_aside(other, ignored))
      vory::log::warn(kLogTarget, "store: {} not moved aside: {}", other.string(), ignored);
  }
  vory::log::warn(kLogTarget, "store: {}; moved to {}", what, kept->string());
  throw vory::Error(fmt::format("{}; it was moved aside to {}. {}", what, kept->filename().string(), next));
}

}  // namespace

constexpr std::string_view kNewStore = "Start Vory again to begin a new store.";
constexpr std::string_view kWithoutLog = "Start Vory again to open the store without it.";

void store_check_own_files(const std::filesystem::path& db_path) {
  const std::filesystem::path wal = sibling(db_path, "-wal");
  const std::filesystem::path shm = sibling(db_path, "-shm");
  const bool has_store = has_content(db_path);
  const bool has_log = has_content(wal);
  if (!has_store && !has_log) return;
  if (!has_log) {
    const std::optional<Kind> file = kind_of(db_path, sql::Database::Mode::Immutable);
    if (file == Kind::Foreign)
      set_aside_and_stop(db_path, {wal, shm}, fmt::format("{} is not a Vory store", db_path.string()), kNewStore);
    return;
  }
  if (!has_store)
    set_aside_and_stop(wal, {shm},
                       fmt::format("{} belongs to another database (there is no store beside it)", wal.string()),
                       kNewStore);
  const std::optional<Kind> file = kind_of(db_path, sql::Database::Mode::Immutable);
  if (!file) return;
  if (file == Kind::Foreign)
    set_aside_and_stop(db_path, {wal, shm}, fmt::format("{} is not a Vory store", db_path.string()), kNewStore);
  // Read-only, the log is read into the view but neither taken into the file nor removed.
  const std::optional<Kind> logged = kind_of(db_path, sql::Database::Mode::ReadOnly);
  if (!logged) return;
  const bool fits = *file == Kind::Ours ? logged == Kind::Ours
                                        : (logged == Kind::Ours || logged == Kind::Unmarked ||
                                           (logged == Kind::Empty && file == Kind::Empty));
  if (!fits) set_aside_and_stop(wal, {shm}, fmt::format("{} belongs to another database", wal.string()), kWithoutLog);
}

std::shared_ptr<Store> Store::open(const std::filesystem::path& db_path) {
  store_check_own_files(db_path);
  sql::Database db = sql::Database::open(db_path);
  for (std::string_view script : kSchemaScripts) db.exec(script);
  // The mark goes on a new store and on one made before it had one; a store that can't take it now (a
  // full disk) opens all the same and is marked at a later opening.
  try {
    if (store_mark(db) != kStoreApplicationId) db.exec(fmt::format("PRAGMA application_id = {};", kStoreApplicationId));
  } catch (const vory::Error& e) {
    vory::log::warn(kLogTarget, "store: not marked as Vory's ({})", e.what());
  }
  // Dictation history and the activity feed's evidence are read newest first; without these indexes
  // every read sorts the whole table. They only speed reads up, so a store where one cannot be built
  // (a full disk) still opens.
  for (const auto& [name, sql] :
       {std::pair{"dictation", "CREATE INDEX IF NOT EXISTS dictation_at ON dictation(at_ms);"},
        std::pair{"evidence", "CREATE INDEX IF NOT EXISTS task_evidence_at ON task_evidence(at_ms);"},
        // The clipboard history is read in its list order, newest first, and the newest clip is looked at on
        // every copy.
        std::pair{"clip list", "CREATE INDEX IF NOT EXISTS clip_list ON clip(pinned, at_ms);"},
        std::pair{"clip", "CREATE INDEX IF NOT EXISTS clip_at ON clip(at_ms);"}}) {
    try {
      db.exec(sql);
    } catch (const vory::Error& e) {
      vory::log::warn(kLogTarget, "store: {} time index not built ({})", name, e.what());
    }
  }
  search_side_open(db);
  const bool backfill = !search_side_complete(db);
  std::shared_ptr<Store> store(new Store(db_path, std::move(db)));
  if (backfill) store->start_search_backfill();
  return store;
}

void Store::start_search_backfill() {
  vory::log::info(kLogTarget, "store: indexing older search rows in the background");
  // Each batch holds the lock for a few milliseconds; between batches every other user of the store runs.
  search_backfill_ = spawn_named("vory-store-index", [this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    while (!stop.stop_requested()) {
      try {
        auto lock = this->lock();
        if (search_side_backfill(lock.db(), kSearchBackfillRows)) {
          vory::log::info(kLogTarget, "store: older search rows indexed");
          return;
        }
      } catch (const vory::Error& e) {
        // A full disk or a busy file: the lookups keep to the older statements until a later start.
        vory::log::warn(kLogTarget, "store: indexing older search rows stopped ({})", e.what());
        return;
      }
      std::unique_lock pause(m);
      cv.wait_for(pause, stop, std::chrono::milliseconds(10), [] { return false; });
    }
  });
}

sql::Database open_snapshot_store(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir / "frames", ec);
  if (ec) throw vory::Error(ec.message()).context("creating " + (data_dir / "frames").string());
  sql::Database db = sql::Database::open(data_dir / kStoreFileName);
  db.exec(kSnapshotSchemaScript);
  return db;
}

std::vector<PendingFrame> snapshot_pending_frames(sql::Database& snapshot_db) {
  auto q = snapshot_db.query("SELECT id,path,mode FROM frame WHERE ocr_state='pending' ORDER BY id");
  std::vector<PendingFrame> frames;
  while (q.step()) frames.push_back({q.int64(0), q.text(1), q.text(2)});
  return frames;
}

// ---- key-value table ----

std::optional<std::string> store_get_kv(Store& store, std::string_view key) {
  auto lock = store.lock();
  try {
    auto q = lock.db().query("SELECT v FROM kv WHERE k=?1");
    q.bind(1, key);
    if (!q.step()) return std::nullopt;
    return q.text(0);
  } catch (vory::Error& e) {
    e.context("reading " + std::string(key));
    throw;
  }
}

void store_put_kv(Store& store, std::string_view key, std::string_view value) {
  auto lock = store.lock();
  auto q = lock.db().query("INSERT INTO kv(k,v) VALUES(?1,?2) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
  q.bind(1, key).bind(2, value).run();
}

void store_delete_kv(Store& store, std::string_view key) {
  auto lock = store.lock();
  auto q = lock.db().query("DELETE FROM kv WHERE k=?1");
  q.bind(1, key).run();
}

namespace {

// A query that fails counts as "no history": the repair then leaves the store as it is.
bool has_history(sql::Database& db, const char* sql) {
  try {
    auto q = db.query(sql);
    return q.step() && !q.is_null(0) && q.int64(0) > 0;
  } catch (const vory::Error& e) {
    vory::log::warn(kLogTarget, "store: history check failed ({}); counting it as none", e.what());
    return false;
  }
}

}  // namespace

bool store_repair_onboarded(Store& store) {
  auto lock = store.lock();
  sql::Database& db = lock.db();
  try {
    auto q = db.query("SELECT v FROM kv WHERE k='ui.onboarded'");
    if (q.step()) return true;
  } catch (const vory::Error& e) {
    vory::log::warn(kLogTarget, "store: reading ui.onboarded failed ({}); treating as onboarded", e.what());
    return true;
  }
  const bool history = has_history(db, "SELECT EXISTS(SELECT 1 FROM dictation)") ||
                       has_history(db, "SELECT EXISTS(SELECT 1 FROM session)") ||
                       has_history(db, "SELECT EXISTS(SELECT 1 FROM kv WHERE k='ui.whats_new_seen')");
  if (!history) return false;
  vory::log::info(kLogTarget, "store: ui.onboarded missing on an install with history; restoring it");
  try {
    db.query("INSERT INTO kv(k,v) VALUES('ui.onboarded','1') ON CONFLICT(k) DO NOTHING").run();
  } catch (const vory::Error& e) {
    // The answer stays true either way; the failed write must not pass for a saved one.
    vory::log::warn(kLogTarget, "store: restoring ui.onboarded failed ({})", e.what());
  }
  return true;
}

}  // namespace vory::core
