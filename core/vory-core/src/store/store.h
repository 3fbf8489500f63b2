// vory.db: the core's one SQLite database, its schema, the Store connection and the key-value table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sqlite.h"
#include "vory/base/thread_annotations.h"

namespace vory::core {

inline constexpr std::string_view kStoreFileName = "vory.db";
// The program's mark in the header of its store (PRAGMA application_id): "VORY" in ASCII.
inline constexpr std::int64_t kStoreApplicationId = 0x564F5259;

// The four schema scripts, run in this order as one batch each on every opening. Every statement only
// creates what is missing, so they build a new database and leave an existing one as it is; there is no
// schema version and no migration.
extern const std::string_view kSchemaScripts[4];
// The snapshot store's one script, run through its own connection.
extern const std::string_view kSnapshotSchemaScript;

// The Store: one connection to vory.db shared by the whole core. The mutex guards the connection and its
// statement cache; every operation takes it through lock() and keeps it no longer than its statements.
// A store is the program's when it carries the mark, or, made before the mark, when it holds the
// program's tables with their columns (an empty database counts as new). Checked before the file is
// opened for writing, since opening it takes a write-ahead log found beside it into the file:
// - the file itself, read without its log: another program's database is moved aside to
//   vory.db.foreign-<UTC time> (with its -wal and -shm) and the opening fails saying so;
// - with a log beside it, the file as the log makes it, read without writing anything: a log that turns
//   the program's store into anything else, or a log without a store, is moved aside to
//   vory.db-wal.foreign-<UTC time> (with the -shm) and the opening fails saying so.
// A file that can't be read this way (damaged, locked, unreadable) is left to the opening to report.
void store_check_own_files(const std::filesystem::path& db_path);

class Store {
 public:
  // Holds the Store's mutex; operations that run "on a locked connection" take one of these.
  class Lock {
   public:
    // guard_ holds store_->mutex_ for the Lock's life; the analysis cannot follow a lock that lock()
    // hands out by value, so this one reach into db_ is left to it unchecked.
    sql::Database& db() VORY_NO_THREAD_SAFETY_ANALYSIS { return store_->db_; }
    Store& store() { return *store_; }

   private:
    friend class Store;
    explicit Lock(Store& store) : store_(&store), guard_(store.mutex_) {}
    Store* store_;
    std::unique_lock<Mutex> guard_;
  };

  // Opens or creates the file read-write (its folder must exist), applies the four schema scripts and
  // marks a store that has no mark yet. A damaged, unreadable or locked file fails with the database's
  // own text; nothing is repaired, deleted or recreated. Before that the file is checked to be the
  // program's own (see store_check_own_files): a file or write-ahead log of another database fails the
  // opening with one sentence, moved aside first.
  static std::shared_ptr<Store> open(const std::filesystem::path& db_path);

  Lock lock() { return Lock(*this); }
  const std::filesystem::path& path() const { return path_; }

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  Store(std::filesystem::path path, sql::Database db) : path_(std::move(path)), db_(std::move(db)) {}
  void start_search_backfill();

  // Search rows indexed per batch of the background backfill of a store written by an older build.
  static constexpr int kSearchBackfillRows = 200;

  std::filesystem::path path_;
  Mutex mutex_;
  sql::Database db_ VORY_GUARDED_BY(mutex_);
  // Last, so that it stops before the connection closes.
  std::jthread search_backfill_;
};

// Opens the snapshot store's connection to vory.db of the data folder: creates the `frames` folder (and
// the data folder if missing), opens the file read-write with the busy timeout and applies its script.
sql::Database open_snapshot_store(const std::filesystem::path& data_dir);

struct PendingFrame {
  std::int64_t id = 0;
  std::string path;
  std::string mode;
};
// The frames whose OCR has not run, oldest first, read once right after the snapshot store opens.
std::vector<PendingFrame> snapshot_pending_frames(sql::Database& snapshot_db);

// ---- key-value table ----

// The value under the key; nothing when it is absent. A failed read throws vory::Error with the
// database's text: a caller that took it for absence would put its default over the user's value.
std::optional<std::string> store_get_kv(Store& store, std::string_view key);
// Inserts or replaces; throws vory::Error with the database's text.
void store_put_kv(Store& store, std::string_view key, std::string_view value);
// Removes the key (also when absent); throws vory::Error with the database's text.
void store_delete_kv(Store& store, std::string_view key);

// True when the installation counts as onboarded; restores `ui.onboarded` on an installation that has
// history but lost the key. Holds the Store's mutex throughout.
bool store_repair_onboarded(Store& store);

}  // namespace vory::core
