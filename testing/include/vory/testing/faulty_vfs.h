// A file layer over SQLite's default one whose writes and syncs fail from the N-th call on (N = 0:
// never), for tests that a change is either fully stored or not at all. install() makes it the default
// layer of the process, so every connection opened afterwards goes through it; uninstall() restores
// the real one. Set `calls` to 0 and `fail_from` to N around the step that should fail.
#pragma once

#include <sqlite3.h>

#include <atomic>

namespace vory::testing {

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

}  // namespace vory::testing
