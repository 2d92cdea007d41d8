#pragma once

#include <chrono>

#include "base/mutex.h"

namespace agent {

// A one-slot wake-up queue without payload: set() never waits and folds repeats into one;
// wait() takes the slot, giving up after a time limit.
class Signal {
 public:
  void set() EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      full_ = true;
    }
    // One waiter takes the slot; any other finds it empty and waits on.
    cv_.notifyAll();
  }

  // True when the slot was full (and is now empty), false when the time ran out.
  template <class Rep, class Period>
  bool wait(std::chrono::duration<Rep, Period> limit) EXCLUDES(mu_) {
    using Clock = std::chrono::steady_clock;
    // A century stands for ever, and keeps the deadline from overflowing.
    constexpr std::chrono::hours kForever(24 * 365 * 100);
    const auto end =
        Clock::now() + (limit > kForever ? Clock::duration(kForever) : std::chrono::ceil<Clock::duration>(limit));
    MutexLock lock(mu_);
    // Woken early (or for nothing), it waits again for what is left of the limit.
    while (!full_) {
      auto now = Clock::now();
      if (now >= end) return false;
      cv_.waitFor(mu_, end - now);
    }
    full_ = false;
    return true;
  }

  // Takes the slot without waiting.
  bool take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    bool was = full_;
    full_ = false;
    return was;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool full_ GUARDED_BY(mu_) = false;
};

}  // namespace agent
