#pragma once
// Lock annotations that Clang checks (-Wthread-safety) and GCC ignores, and a mutex and lock guard that
// carry them: libstdc++'s std::mutex and std::lock_guard are not annotated, so Clang cannot follow them.
//
//   mutable vory::Mutex mutex_;
//   int count_ VORY_GUARDED_BY(mutex_) = 0;
//   void bump() { vory::MutexLock lock(mutex_); ++count_; }
//   void bump_locked() VORY_REQUIRES(mutex_);   // the caller holds mutex_
//
// scripts/clang-thread-safety compiles base/ and core/ with Clang to check them.

#include <mutex>

#if defined(__clang__)
#define VORY_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORY_THREAD_ANNOTATION(x)
#endif

#define VORY_CAPABILITY(x) VORY_THREAD_ANNOTATION(capability(x))
#define VORY_SCOPED_CAPABILITY VORY_THREAD_ANNOTATION(scoped_lockable)
#define VORY_GUARDED_BY(x) VORY_THREAD_ANNOTATION(guarded_by(x))
#define VORY_PT_GUARDED_BY(x) VORY_THREAD_ANNOTATION(pt_guarded_by(x))
#define VORY_ACQUIRED_BEFORE(...) VORY_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VORY_ACQUIRED_AFTER(...) VORY_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VORY_REQUIRES(...) VORY_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VORY_ACQUIRE(...) VORY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORY_RELEASE(...) VORY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VORY_TRY_ACQUIRE(...) VORY_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VORY_EXCLUDES(...) VORY_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VORY_RETURN_CAPABILITY(x) VORY_THREAD_ANNOTATION(lock_returned(x))
#define VORY_NO_THREAD_SAFETY_ANALYSIS VORY_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vory {

// std::mutex with the annotations; also a BasicLockable, so std::unique_lock and
// std::condition_variable_any work with it where a wait needs them.
class VORY_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VORY_ACQUIRE() { m_.lock(); }
  void unlock() VORY_RELEASE() { m_.unlock(); }
  bool try_lock() VORY_TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  friend class MutexUniqueLock;
  std::mutex m_;
};

// Holds a Mutex for its scope, as std::lock_guard does.
class VORY_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) VORY_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() VORY_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds a Mutex for its scope and lends it to a std::condition_variable, whose waits release and take the
// mutex again before they return: to the analysis the mutex is held throughout. Wait in a loop on the
// guarded condition (a predicate lambda is not seen as running under the lock).
class VORY_SCOPED_CAPABILITY MutexUniqueLock {
 public:
  explicit MutexUniqueLock(Mutex& m) VORY_ACQUIRE(m) : lock_(m.m_) {}
  ~MutexUniqueLock() VORY_RELEASE() {}
  MutexUniqueLock(const MutexUniqueLock&) = delete;
  MutexUniqueLock& operator=(const MutexUniqueLock&) = delete;

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vory
