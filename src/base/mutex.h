#pragma once

// Locks whose rules the compiler checks. Built with clang and -Wthread-safety, a field marked
// GUARDED_BY(m) may be touched only while m is held, a function marked REQUIRES(m) called only with
// m held and one marked EXCLUDES(m) only without it; a lock taken in the wrong order or never
// released is reported too. Other compilers read the marks as nothing.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define KPA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KPA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KPA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KPA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KPA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KPA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KPA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KPA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KPA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KPA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define REQUIRES_SHARED(...) KPA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KPA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KPA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KPA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KPA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) KPA_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KPA_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS KPA_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace agent {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

// A lock that many readers may hold at once, or one writer alone. A field guarded by it may be read
// under either hold and written only under the writer's.
class CAPABILITY("mutex") SharedMutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  friend class CondVar;
  std::shared_mutex m_;
};

// Holds a Mutex, or a SharedMutex as its one writer, for the rest of the scope.
template <class M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& m_;
};

// Holds a SharedMutex as one of its readers for the rest of the scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~ReaderLock() RELEASE() { m_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& m_;
};

// A condition variable for a Mutex, or a SharedMutex held as its writer, that the caller holds. The
// waits give no predicate: the caller tests its condition in a loop around them, where the compiler
// can see that the lock is held.
class CondVar {
 public:
  void wait(Mutex& m) REQUIRES(m) { waitOn(m.m_, std::chrono::milliseconds::max()); }
  void wait(SharedMutex& m) REQUIRES(m) { waitOn(m.m_, std::chrono::milliseconds::max()); }
  // False when the time ran out.
  template <class Rep, class Period>
  bool waitFor(Mutex& m, std::chrono::duration<Rep, Period> limit) REQUIRES(m) {
    return waitOn(m.m_, limit);
  }
  template <class Rep, class Period>
  bool waitFor(SharedMutex& m, std::chrono::duration<Rep, Period> limit) REQUIRES(m) {
    return waitOn(m.m_, limit);
  }
  void notifyAll() { cv_.notify_all(); }

 private:
  template <class Raw, class Rep, class Period>
  bool waitOn(Raw& raw, std::chrono::duration<Rep, Period> limit) {
    std::unique_lock<Raw> held(raw, std::adopt_lock);
    bool woken = true;
    if (limit == std::chrono::duration<Rep, Period>::max()) cv_.wait(held);
    else woken = cv_.wait_for(held, limit) == std::cv_status::no_timeout;
    held.release();
    return woken;
  }
  std::condition_variable_any cv_;
};

}  // namespace agent
