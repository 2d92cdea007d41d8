#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace agent {

// A one-slot wake-up queue without payload: set() never waits and folds repeats into one;
// wait() takes the slot, giving up after a time limit.
class Signal {
 public:
  void set() {
    {
      std::lock_guard lock(mu_);
      full_ = true;
    }
    cv_.notify_one();
  }

  // True when the slot was full (and is now empty), false when the time ran out.
  template <class Rep, class Period>
  bool wait(std::chrono::duration<Rep, Period> limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return full_; })) return false;
    full_ = false;
    return true;
  }

  // Takes the slot without waiting.
  bool take() {
    std::lock_guard lock(mu_);
    bool was = full_;
    full_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

}  // namespace agent
