#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <set>
#include <thread>

#include "vory/base/error.h"
#include "vory/base/log.h"
#include "vory/testing/sqlite_faults.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

using vory::testing::TempDir;

std::set<std::string> schema_names(sql::Database& db, const char* type) {
  auto q = db.query("SELECT name FROM sqlite_schema WHERE type=?1 AND name NOT LIKE 'sqlite_%'");
  q.bind(1, type);
  std::set<std::string> names;
  while (q.step()) names.insert(q.text(0));
  return names;
}

std::int64_t count(sql::Database& db, const std::string& sql) {
  auto q = db.query(sql);
  EXPECT_TRUE(q.step());
  return q.int64(0);
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path db_path = dir / "vory.db";
};

TEST_F(StoreTest, NewDatabaseHasTheWholeSchemaInWalMode) {
  auto store = Store::open(db_path);
  auto lock = store->lock();
  sql::Database& db = lock.db();

  auto mode = db.query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");

  const std::set<std::string> tables = schema_names(db, "table");
  for (const char* t : {"session", "segment", "transcript", "kv", "clip", "clip_meta", "dictation", "file_index",
                        "search_fts", "task_evidence", "activity_item"}) {
    EXPECT_TRUE(tables.contains(t)) << t;
  }
  EXPECT_EQ(schema_names(db, "index"),
            (std::set<std::string>{"task_evidence_task", "task_evidence_at", "activity_item_ref", "activity_item_at",
                                   "dictation_at", "clip_list", "clip_at", "search_ref_key", "search_ref_at",
                                   "search_ref_time", "search_ref_title_tail", "search_ref_body_tail"}));
  // Foreign keys are documented by REFERENCES, not enforced.
  EXPECT_EQ(count(db, "PRAGMA foreign_keys"), 0);
}

TEST_F(StoreTest, ReopeningRunsTheScriptsAgainAndChangesNoRow) {
  {
    auto store = Store::open(db_path);
    auto lock = store->lock();
    lock.db().exec(
        "INSERT INTO kv(k,v) VALUES('a','1');"
        "INSERT INTO session(id,title,platform,status,started_at_ms,dir) VALUES('s','t','p','ended',1,'d');"
        "INSERT INTO search_fts(source,ref,title,body,at_ms) VALUES('clip','1','t','b',5);");
  }
  auto store = Store::open(db_path);
  auto lock = store->lock();
  EXPECT_EQ(count(lock.db(), "SELECT COUNT(*) FROM kv"), 1);
  EXPECT_EQ(count(lock.db(), "SELECT COUNT(*) FROM session"), 1);
  EXPECT_EQ(count(lock.db(), "SELECT COUNT(*) FROM search_fts"), 1);
  EXPECT_EQ(count(lock.db(), "SELECT CAST(at_ms AS INTEGER) FROM search_fts"), 5);
}

TEST_F(StoreTest, AStoreMadeBeforeTheDictationIndexGainsItWithItsRows) {
  {
    sql::Database db = sql::Database::open(db_path);
    for (std::string_view script : kSchemaScripts) db.exec(script);
    db.exec("INSERT INTO dictation(raw,cleaned,at_ms) VALUES('a','A',1),('b','B',2)");
    ASSERT_FALSE(schema_names(db, "index").contains("dictation_at"));
  }
  auto store = Store::open(db_path);
  auto lock = store->lock();
  EXPECT_TRUE(schema_names(lock.db(), "index").contains("dictation_at"));
  EXPECT_EQ(count(lock.db(), "SELECT COUNT(*) FROM dictation INDEXED BY dictation_at WHERE at_ms > 0"), 2);
}

TEST_F(StoreTest, ConstraintsOfTheSchema) {
  auto store = Store::open(db_path);
  auto lock = store->lock();
  sql::Database& db = lock.db();
  // Any number of activity items without a ref, at most one per non-null ref.
  db.exec(
      "INSERT INTO activity_item(id,kind,at_ms,title) VALUES('a','decision',1,'x');"
      "INSERT INTO activity_item(id,kind,at_ms,title) VALUES('b','decision',1,'x');"
      "INSERT INTO activity_item(id,kind,at_ms,title,ref) VALUES('c','resolved_check',1,'x','ev:1');");
  EXPECT_THROW(db.exec("INSERT INTO activity_item(id,kind,at_ms,title,ref) VALUES('d','resolved_check',1,'x','ev:1')"),
               vory::Error);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM activity_item WHERE state='open'"), 3);
  // Rows of a session that does not exist are accepted.
  db.exec(
      "INSERT INTO segment(session_id,idx,path,sha256,bytes,start_ms,duration_ms) VALUES('nope',0,'p','h',1,0,1);"
      "INSERT INTO transcript(session_id,seq,channel,text,start_ms,end_ms) VALUES('nope',1,'me','x',0,1);");
}

TEST_F(StoreTest, SearchIgnoresDiacriticsBothWays) {
  auto store = Store::open(db_path);
  auto lock = store->lock();
  sql::Database& db = lock.db();
  db.exec(
      "INSERT INTO search_fts(source,ref,title,body,at_ms) VALUES('clip','1','Café crème','',1);"
      "INSERT INTO search_fts(source,ref,title,body,at_ms) VALUES('clip','2','','naive resume',2);");
  auto find = [&](const char* word) {
    auto q = db.query("SELECT ref FROM search_fts WHERE search_fts MATCH ?1");
    q.bind(1, word);
    std::set<std::string> refs;
    while (q.step()) refs.insert(q.text(0));
    return refs;
  };
  EXPECT_EQ(find("cafe"), std::set<std::string>{"1"});
  EXPECT_EQ(find("creme"), std::set<std::string>{"1"});
  EXPECT_EQ(find("\"naïve\""), std::set<std::string>{"2"});
  EXPECT_EQ(find("résumé"), std::set<std::string>{"2"});
}

TEST_F(StoreTest, DamagedFileFailsWithTheDatabaseTextAndIsLeftAlone) {
  const std::string junk(8192, 'x');
  std::ofstream(db_path, std::ios::binary) << junk;
  try {
    Store::open(db_path);
    FAIL() << "opening a damaged file succeeded";
  } catch (const vory::Error& e) {
    EXPECT_NE(std::string(e.what()).find("file is not a database"), std::string::npos) << e.what();
  }
  std::ifstream in(db_path, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(after, junk);
}

// The files of a database as a crash would leave them: the connection is still open while they are
// copied, so the copy keeps its write-ahead log with the committed rows not yet in the file.
void copy_with_open_log(const std::filesystem::path& from, const std::filesystem::path& to,
                        const std::vector<std::string>& statements, bool copy_main = true) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(from.c_str(), &db), SQLITE_OK);
  for (const std::string& sql : {std::string("PRAGMA journal_mode=WAL"), std::string("PRAGMA wal_autocheckpoint=0")})
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  for (const std::string& sql : statements)
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  if (copy_main) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(from.string() + "-wal", to.string() + "-wal",
                             std::filesystem::copy_options::overwrite_existing);
  sqlite3_close(db);
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(StoreTest, OwnLogAfterACrashIsTakenInAndTheStoreIsMarked) {
  Store::open(db_path).reset();
  const std::filesystem::path live = dir / "live";
  std::filesystem::create_directories(live);
  std::filesystem::copy_file(db_path, live / "vory.db");
  std::filesystem::remove(db_path);
  copy_with_open_log(live / "vory.db", db_path, {"INSERT INTO kv(k,v) VALUES('ui.keep','from the log')"});
  auto store = Store::open(db_path);
  EXPECT_EQ(store_get_kv(*store, "ui.keep"), "from the log");
  auto lock = store->lock();
  EXPECT_EQ(count(lock.db(), "PRAGMA application_id"), kStoreApplicationId);
  for (const std::string& name : names_in(dir.path())) EXPECT_EQ(name.find("foreign"), std::string::npos) << name;
}

// What is not the program's stops the opening with one sentence and is moved aside, never deleted.
TEST_F(StoreTest, FilesThatAreNotOursAreMovedAsideAndStopTheOpening) {
  const std::filesystem::path other = dir / "other.db";
  const struct {
    const char* name;
    std::vector<std::string> store;  // statements making vory.db; none: no vory.db
    std::vector<std::string> log;    // statements whose log is copied beside it; none: no log
    const char* said;
    const char* kept;
  } cases[] = {
      {"a table of ours without our columns",
       {"CREATE TABLE kv(k TEXT PRIMARY KEY, x TEXT)"},
       {},
       "is not a Vory store",
       "vory.db.foreign-"},
      {"another program's mark",
       {"CREATE TABLE kv(k TEXT PRIMARY KEY, v TEXT)", "PRAGMA application_id=7"},
       {},
       "is not a Vory store",
       "vory.db.foreign-"},
      {"a log that takes our mark off",
       {},
       {"PRAGMA application_id=0"},
       "belongs to another database",
       "vory.db-wal.foreign-"},
      {"a log without a store", {}, {"CREATE TABLE t(x)"}, "belongs to another database", "vory.db-wal.foreign-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
    const bool stray_log = std::string_view(c.name) == "a log without a store";
    if (!c.store.empty()) {
      sql::Database db = sql::Database::open(db_path);
      for (const std::string& sql : c.store) db.exec(sql);
    } else if (!stray_log) {
      Store::open(db_path).reset();
    }
    if (!c.log.empty()) {
      std::filesystem::remove(other);
      if (!stray_log) std::filesystem::copy_file(db_path, other);
      copy_with_open_log(other, db_path, c.log, /*copy_main=*/false);
    }
    const std::filesystem::path moved = c.log.empty() ? db_path : std::filesystem::path(db_path.string() + "-wal");
    std::ifstream before_in(moved, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_in)), std::istreambuf_iterator<char>());
    try {
      Store::open(db_path);
      ADD_FAILURE() << "opened";
    } catch (const vory::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.said), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(moved));
    std::vector<std::string> kept;
    for (const std::string& name : names_in(dir.path()))
      if (name.starts_with(c.kept)) kept.push_back(name);
    ASSERT_EQ(kept.size(), 1u);
    std::ifstream after_in(dir / kept[0], std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(after == before);
  }
}

TEST_F(StoreTest, MissingFolderFailsTheOpening) {
  EXPECT_THROW(Store::open(dir / "absent" / "vory.db"), vory::Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
}

TEST_F(StoreTest, SnapshotStoreAddsItsTablesThroughItsOwnConnection) {
  auto store = Store::open(db_path);
  sql::Database snap = open_snapshot_store(dir.path());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "frames"));
  {
    auto lock = store->lock();
    const std::set<std::string> tables = schema_names(lock.db(), "table");
    for (const char* t : {"snapshot_session", "frame", "narrative", "narrative_fts", "snapshot_kv"}) {
      EXPECT_TRUE(tables.contains(t)) << t;
    }
    EXPECT_TRUE(schema_names(lock.db(), "index").contains("frame_session"));
  }
  snap.exec(
      "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) "
      "VALUES('s','2024-01-01',10,'a.jpg','h','share',1);"
      "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,ocr_state,created_at_ms) "
      "VALUES('s','2024-01-01',20,'b.jpg','h','force','done',1);"
      "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) "
      "VALUES('s','2024-01-01',30,'c.jpg','h','pattern',1);");
  EXPECT_THROW(
      snap.exec(
          "INSERT INTO frame(session_id,day,at_ms,path,phash,mode,created_at_ms) VALUES('s','d',10,'x','h','share',1)"),
      vory::Error);

  // Opening again changes nothing, and the frames still waiting for OCR come back oldest first.
  sql::Database again = open_snapshot_store(dir.path());
  const std::vector<PendingFrame> pending = snapshot_pending_frames(again);
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].path, "a.jpg");
  EXPECT_EQ(pending[0].mode, "share");
  EXPECT_EQ(pending[1].path, "c.jpg");
}

TEST_F(StoreTest, TwoConnectionsWriteTheSameFile) {
  auto store = Store::open(db_path);
  sql::Database snap = open_snapshot_store(dir.path());
  sql::Transaction tx(snap);
  snap.exec("INSERT INTO snapshot_kv(k,v) VALUES('a','1')");
  tx.commit();
  store_put_kv(*store, "b", "2");
  EXPECT_EQ(store_get_kv(*store, "b"), "2");
}

TEST_F(StoreTest, KeyValueOperations) {
  auto store = Store::open(db_path);
  EXPECT_EQ(store_get_kv(*store, "k"), std::nullopt);
  store_put_kv(*store, "k", "");
  EXPECT_EQ(store_get_kv(*store, "k"), "");  // an empty value is a value
  store_put_kv(*store, "k", "two");
  EXPECT_EQ(store_get_kv(*store, "k"), "two");
  store_delete_kv(*store, "k");
  EXPECT_EQ(store_get_kv(*store, "k"), std::nullopt);
  store_delete_kv(*store, "k");  // absent: still a success
}

TEST_F(StoreTest, AFailedKeyValueReadIsAnErrorNotAnAbsentKey) {
  auto store = Store::open(db_path);
  store_put_kv(*store, "k", "kept");
  {
    vory::testing::RefusedColumnRead refused(store->lock().db().handle(), "kv", "v");
    try {
      (void)store_get_kv(*store, "k");
      ADD_FAILURE() << "a refused read gave an answer";
    } catch (const vory::Error& e) {
      EXPECT_NE(std::string(e.what()).find("reading k"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("prohibited"), std::string::npos) << e.what();
    }
    EXPECT_THROW((void)store_get_kv(*store, "absent"), vory::Error);
  }
  EXPECT_EQ(store_get_kv(*store, "k"), "kept");
  {
    auto lock = store->lock();
    lock.db().exec("DROP TABLE kv");
  }
  EXPECT_THROW((void)store_get_kv(*store, "k"), vory::Error);
  EXPECT_THROW(store_put_kv(*store, "k", "v"), vory::Error);
}

TEST_F(StoreTest, RepairOnboarded) {
  auto store = Store::open(db_path);
  // A fresh installation: not onboarded, nothing written.
  EXPECT_FALSE(store_repair_onboarded(*store));
  EXPECT_EQ(store_get_kv(*store, "ui.onboarded"), std::nullopt);

  // History without the key: the key comes back, once, with its log line.
  {
    auto lock = store->lock();
    lock.db().exec("INSERT INTO session(id,title,platform,status,started_at_ms,dir) VALUES('s','t','p','ended',1,'d')");
  }
  {
    vory::log::LogCapture logs;
    EXPECT_TRUE(store_repair_onboarded(*store));
    EXPECT_TRUE(logs.contains(vory::log::Level::info, "vory_core::store",
                              "store: ui.onboarded missing on an install with history; restoring it"));
  }
  EXPECT_EQ(store_get_kv(*store, "ui.onboarded"), "1");
  vory::log::LogCapture logs;
  EXPECT_TRUE(store_repair_onboarded(*store));
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(StoreTest, RepairOfAnUnreadableTableCountsAsOnboarded) {
  auto store = Store::open(db_path);
  {
    auto lock = store->lock();
    lock.db().exec("DROP TABLE kv");
  }
  vory::log::LogCapture logs;
  EXPECT_TRUE(store_repair_onboarded(*store));
  EXPECT_TRUE(logs.contains(vory::log::Level::warn, "vory_core::store",
                            "store: reading ui.onboarded failed (no such table: kv); treating as onboarded"));
}

TEST_F(StoreTest, ConcurrentUsersShareTheConnection) {
  auto store = Store::open(db_path);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = "k" + std::to_string(t) + "-" + std::to_string(i);
        store_put_kv(*store, key, "v");
        EXPECT_EQ(store_get_kv(*store, key), "v");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lock = store->lock();
  EXPECT_EQ(count(lock.db(), "SELECT COUNT(*) FROM kv"), 200);
}

TEST_F(StoreTest, RepairCountsEachKindOfHistory) {
  struct Case {
    const char* name;
    const char* sql;
    bool onboarded;
  };
  const Case cases[] = {
      {"dictation", "INSERT INTO dictation(raw,cleaned,at_ms) VALUES('a','a',1)", true},
      {"whats_new_seen", "INSERT INTO kv(k,v) VALUES('ui.whats_new_seen','1.0')", true},
      {"other_key", "INSERT INTO kv(k,v) VALUES('prefs','{}')", false},
      {"key_present", "INSERT INTO kv(k,v) VALUES('ui.onboarded','0')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto store = Store::open(d / "vory.db");
    {
      auto lock = store->lock();
      lock.db().exec(c.sql);
    }
    EXPECT_EQ(store_repair_onboarded(*store), c.onboarded);
  }
}

TEST_F(StoreTest, TransactionRollsBackUnlessCommittedAndNests) {
  auto store = Store::open(db_path);
  auto lock = store->lock();
  sql::Database& db = lock.db();
  {
    sql::Transaction tx(db);
    db.exec("INSERT INTO kv(k,v) VALUES('a','1')");
    {
      sql::Transaction inner(db);
      db.exec("INSERT INTO kv(k,v) VALUES('b','1')");
    }  // the inner part is undone alone
    tx.commit();
  }
  {
    sql::Transaction tx(db);
    db.exec("INSERT INTO kv(k,v) VALUES('c','1')");
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM kv"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM kv WHERE k='a'"), 1);
}

TEST_F(StoreTest, StrictColumnReads) {
  auto store = Store::open(db_path);
  auto lock = store->lock();
  auto q = lock.db().query("SELECT NULL, 'text', 5");
  ASSERT_TRUE(q.step());
  EXPECT_THROW(q.text(0), vory::Error);
  EXPECT_EQ(q.opt_text(0), std::nullopt);
  EXPECT_THROW(q.int64(1), vory::Error);
  EXPECT_THROW(q.text(2), vory::Error);
  EXPECT_EQ(q.int64(2), 5);
}

}  // namespace
}  // namespace vory::core
