#pragma once

// Locks whose rules the compiler checks. Built with clang and -Wthread-safety, a field marked
// GUARDED_BY(m) may be touched only while m is held, a function marked REQUIRES(m) called only with
// m held and one marked EXCLUDES(m) only without it; a lock taken in the wrong order or never
// released is reported too. Other compilers read the marks as nothing.

#include <chrono>
#include <condition_variable>
#include <mutex>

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
#define ACQUIRE(...) KPA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KPA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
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

// Holds a Mutex for the rest of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A condition variable for a Mutex the caller holds. The waits give no predicate: the caller tests
// its condition in a loop around them, where the compiler can see that the lock is held.
class CondVar {
 public:
  void wait(Mutex& m) REQUIRES(m) {
    std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  // False when the time ran out.
  template <class Rep, class Period>
  bool waitFor(Mutex& m, std::chrono::duration<Rep, Period> limit) REQUIRES(m) {
    std::unique_lock<std::mutex> held(m.m_, std::adopt_lock);
    bool woken = cv_.wait_for(held, limit) == std::cv_status::no_timeout;
    held.release();
    return woken;
  }
  void notifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace agent
