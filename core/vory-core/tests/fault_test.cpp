// Every multi-row change runs with the file layer failing its N-th write, for every N the change reaches:
// afterwards the change is either fully there or not there at all, and a failure is reported.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <string>

#include "history.h"
#include "sessions.h"
#include "store.h"
#include "vory/base/error.h"
#include "vory/testing/temp_dir.h"

namespace vory::core {
namespace {

// A file layer over the default one whose writes and syncs fail from the N-th call on (N = 0: never).
struct FaultyVfs {
  static inline sqlite3_vfs* real = nullptr;
  static inline sqlite3_vfs vfs{};
  static inline sqlite3_io_methods methods{};
  static inline std::atomic<long> calls{0};
  static inline std::atomic<long> fail_from{0};

  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };

  static bool should_fail() {
    const long n = ++calls;
    return fail_from > 0 && n >= fail_from;
  }
  static sqlite3_file* inner(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int x_close(sqlite3_file* f) {
    int rc = inner(f)->pMethods->xClose(inner(f));
    sqlite3_free(inner(f));
    return rc;
  }
  static int x_read(sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
    return inner(f)->pMethods->xRead(inner(f), p, n, o);
  }
  static int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
    if (should_fail()) return SQLITE_IOERR_WRITE;
    return inner(f)->pMethods->xWrite(inner(f), p, n, o);
  }
  static int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return inner(f)->pMethods->xTruncate(inner(f), size); }
  static int x_sync(sqlite3_file* f, int flags) {
    if (should_fail()) return SQLITE_IOERR_FSYNC;
    return inner(f)->pMethods->xSync(inner(f), flags);
  }
  static int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return inner(f)->pMethods->xFileSize(inner(f), size); }
  static int x_lock(sqlite3_file* f, int l) { return inner(f)->pMethods->xLock(inner(f), l); }
  static int x_unlock(sqlite3_file* f, int l) { return inner(f)->pMethods->xUnlock(inner(f), l); }
  static int x_check(sqlite3_file* f, int* out) { return inner(f)->pMethods->xCheckReservedLock(inner(f), out); }
  static int x_fcntl(sqlite3_file* f, int op, void* arg) { return inner(f)->pMethods->xFileControl(inner(f), op, arg); }
  static int x_sector(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }
  static int x_caps(sqlite3_file* f) { return inner(f)->pMethods->xDeviceCharacteristics(inner(f)); }
  static int x_shm_map(sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
    return inner(f)->pMethods->xShmMap(inner(f), pg, sz, extend, pp);
  }
  static int x_shm_lock(sqlite3_file* f, int off, int n, int flags) {
    return inner(f)->pMethods->xShmLock(inner(f), off, n, flags);
  }
  static void x_shm_barrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }
  static int x_shm_unmap(sqlite3_file* f, int del) { return inner(f)->pMethods->xShmUnmap(inner(f), del); }

  static int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* file = reinterpret_cast<File*>(f);
    file->real = static_cast<sqlite3_file*>(sqlite3_malloc(real->szOsFile));
    if (!file->real) return SQLITE_NOMEM;
    const int rc = real->xOpen(real, name, file->real, flags, out_flags);
    if (rc != SQLITE_OK) {
      sqlite3_free(file->real);
      file->base.pMethods = nullptr;
      return rc;
    }
    file->base.pMethods = &methods;
    return SQLITE_OK;
  }

  static void install() {
    real = sqlite3_vfs_find(nullptr);
    methods = {2,       x_close,  x_read, x_write,   x_truncate, x_sync,        x_file_size, x_lock,  x_unlock, x_check,
               x_fcntl, x_sector, x_caps, x_shm_map, x_shm_lock, x_shm_barrier, x_shm_unmap, nullptr, nullptr};
    vfs = *real;
    vfs.zName = "vory-faulty";
    vfs.szOsFile = sizeof(File);
    vfs.xOpen = x_open;
    vfs.pNext = nullptr;
    sqlite3_vfs_register(&vfs, /*makeDflt=*/1);
  }
  static void uninstall() {
    sqlite3_vfs_unregister(&vfs);
    sqlite3_vfs_register(real, 1);
  }
};

class FaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FaultyVfs::install(); }
  static void TearDownTestSuite() { FaultyVfs::uninstall(); }

  // Runs `change` on a store prepared by `prepare`, failing from write N on, for N = 1, 2, ... until a
  // run succeeds. After each run the store is reopened without faults and `state` read: it must equal
  // the state before (the change failed) or the state after a clean run (the change succeeded).
  void every_write_fails_in_turn(const std::function<void(Store&)>& prepare, const std::function<void(Store&)>& change,
                                 const std::function<std::string(Store&)>& state) {
    // The prepared database, copied for every run (closing the store folds its log into the file).
    vory::testing::TempDir template_dir;
    const std::filesystem::path prepared = template_dir / "vory.db";
    {
      auto store = Store::open(prepared);
      prepare(*store);
    }
    std::string before, after;
    {
      vory::testing::TempDir d;
      std::filesystem::copy_file(prepared, d / "vory.db");
      auto store = Store::open(d / "vory.db");
      before = state(*store);
      change(*store);
      after = state(*store);
    }
    ASSERT_NE(before, after);
    for (long n = 1; n < 500; ++n) {
      SCOPED_TRACE("failing from write " + std::to_string(n));
      vory::testing::TempDir d;
      std::filesystem::copy_file(prepared, d / "vory.db");
      bool failed = false;
      {
        auto store = Store::open(d / "vory.db");
        FaultyVfs::calls = 0;
        FaultyVfs::fail_from = n;
        try {
          change(*store);
        } catch (const vory::Error&) {
          failed = true;
        }
        FaultyVfs::fail_from = 0;
      }
      auto reopened = Store::open(d / "vory.db");
      const std::string now = state(*reopened);
      if (failed) {
        EXPECT_EQ(now, before);
      } else {
        EXPECT_EQ(now, after);
        return;  // this N is past the change's last write
      }
    }
    FAIL() << "the change never succeeded";
  }
};

std::string dump(Store& store, const char* sql) {
  auto lock = store.lock();
  auto q = lock.db().query(sql);
  std::string out;
  while (q.step()) {
    out += q.is_null(0) ? "NULL" : std::to_string(q.int64(0));
    out += ';';
  }
  return out;
}

TEST_F(FaultTest, TranscriptBatch) {
  std::vector<TranscriptLine> lines;
  for (int i = 1; i <= 300; ++i) lines.push_back({"s", i, "me", std::string(200, 'x'), i * 10, i * 10 + 5});
  every_write_fails_in_turn([](Store&) {}, [&](Store& s) { store_put_transcript_lines(s, lines); },
                            [](Store& s) { return dump(s, "SELECT COUNT(*) FROM transcript"); });
}

TEST_F(FaultTest, ImageClipWithPruning) {
  auto prepare = [](Store& s) {
    for (int i = 0; i < 200; ++i) {
      const std::string h = std::to_string(1000 + i);
      clips_add(s, {h + ".png", h + ".t.png", h, 10, 10}, std::nullopt, std::nullopt, i);
    }
  };
  every_write_fails_in_turn(
      prepare,
      [](Store& s) {
        clips_add(s, {"ff.png", "ff.t.png", "ff", 1, 1}, std::nullopt, std::nullopt, 999);
      },
      [](Store& s) {
        return dump(s, "SELECT COUNT(*) FROM clip") + dump(s, "SELECT MIN(id) FROM clip") +
               dump(s, "SELECT COUNT(*) FROM clip_meta") + dump(s, "SELECT COUNT(*) FROM search_fts");
      });
}

TEST_F(FaultTest, ClearDictations) {
  auto prepare = [](Store& s) {
    auto lock = s.lock();
    lock.db().exec(
        "INSERT INTO dictation(raw,cleaned,at_ms) VALUES('a','A',1),('b','B',2);"
        "INSERT INTO search_fts(source,ref,title,body,at_ms) "
        "VALUES('dictation','1','t','A',1),('dictation','2','t','B',2);");
  };
  every_write_fails_in_turn(
      prepare, [](Store& s) { store_clear_dictations(s); },
      [](Store& s) { return dump(s, "SELECT COUNT(*) FROM dictation") + dump(s, "SELECT COUNT(*) FROM search_fts"); });
}

}  // namespace
}  // namespace vory::core
