#pragma once
// Lock annotations that Clang checks (-Wthread-safety) and GCC ignores, and a mutex and lock guard that
// carry them: libstdc++'s std::mutex and std::lock_guard are not annotated, so Clang cannot follow them.
//
//   mutable vory::Mutex mutex_;
//   int count_ VORY_GUARDED_BY(mutex_) = 0;
//   void bump() { vory::MutexLock lock(mutex_); ++count_; }
//   void bump_locked() VORY_REQUIRES(mutex_);   // the caller holds mutex_
//
// scripts/clang-thread-safety compiles base/, core/, platform/, desktop/, the test toolkit and the speech
// binding with Clang to check them.

#include <mutex>
#include <shared_mutex>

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
#define VORY_REQUIRES_SHARED(...) VORY_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VORY_ACQUIRE(...) VORY_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VORY_ACQUIRE_SHARED(...) VORY_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VORY_RELEASE(...) VORY_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VORY_RELEASE_SHARED(...) VORY_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VORY_ASSERT_CAPABILITY(x) VORY_THREAD_ANNOTATION(assert_capability(x))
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

  // Tells the analysis that the caller holds the mutex; checks nothing at run time. For code that a
  // generic helper runs under the lock it took (the attempt closures of the channels' waits), where the
  // analysis cannot follow the lock through the call.
  void assert_held() const VORY_ASSERT_CAPABILITY(this) {}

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
// guarded condition, or start a predicate lambda with assert_held(): the analysis does not see it run
// under the lock.
class VORY_SCOPED_CAPABILITY MutexUniqueLock {
 public:
  explicit MutexUniqueLock(Mutex& m) VORY_ACQUIRE(m) : lock_(m.m_) {}
  ~MutexUniqueLock() VORY_RELEASE() {}
  MutexUniqueLock(const MutexUniqueLock&) = delete;
  MutexUniqueLock& operator=(const MutexUniqueLock&) = delete;

  // Lets go of the mutex and takes it again within the scope; the analysis follows both.
  void unlock() VORY_RELEASE() { lock_.unlock(); }
  void lock() VORY_ACQUIRE() { lock_.lock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// std::shared_mutex with the annotations: many readers or one writer.
class VORY_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() VORY_ACQUIRE() { m_.lock(); }
  void unlock() VORY_RELEASE() { m_.unlock(); }
  void lock_shared() VORY_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() VORY_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// Holds a SharedMutex for writing for its scope, as std::unique_lock does.
class VORY_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& m) VORY_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~WriterLock() VORY_RELEASE() { m_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& m_;
};

// Holds a SharedMutex for reading for its scope, as std::shared_lock does.
class VORY_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) VORY_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() VORY_RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

}  // namespace vory
