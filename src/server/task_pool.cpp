#include "server/task_pool.h"

#include <system_error>

#include "platform/system.h"

namespace agent {

bool TaskPool::post(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    if (stopped_ || running_ + waiting_.size() >= maxThreads_ + maxWaiting_) return false;
    waiting_.push_back(std::move(task));
    // A thread more while there are fewer idle ones than tasks to take.
    if (idle_ < waiting_.size() && threads_.size() < maxThreads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // No thread to be had now: the task waits for one of those there are, if any.
        if (threads_.empty()) {
          waiting_.pop_back();
          return false;
        }
      }
    }
  }
  wake_.notifyAll();
  return true;
}

void TaskPool::work() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      ++idle_;
      while (waiting_.empty() && !stopped_) wake_.wait(mu_);
      --idle_;
      if (stopped_) return;
      task = std::move(waiting_.front());
      waiting_.pop_front();
      ++running_;
    }
    // The task answers its own request; an error that escapes it must not end the thread.
    runGuarded("waiting request", task);
    task = nullptr;
    MutexLock lock(mu_);
    --running_;
  }
}

void TaskPool::stop() {
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(mu_);
    stopped_ = true;
    threads.swap(threads_);
    dropped.swap(waiting_);
  }
  wake_.notifyAll();
  for (auto& t : threads)
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  // A task that stops its own pool cannot join its own thread; it is let go.
  for (auto& t : threads)
    if (t.joinable()) t.detach();
}

size_t TaskPool::busy() {
  MutexLock lock(mu_);
  return running_ + waiting_.size();
}

}  // namespace agent
