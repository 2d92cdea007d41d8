#include "server/task_pool.h"

#include <optional>
#include <system_error>

#include "platform/system.h"

namespace agent {

TaskPool::TaskPool(size_t threads, size_t waiting) : maxThreads_(threads), maxWaiting_(waiting) {}

TaskPool::~TaskPool() {
  stop();
  // Left only when a task of the pool destroys it: its own thread cannot wait for itself, and
  // goes on with the shared part alone.
  std::vector<std::thread> own;
  {
    MutexLock lock(shared_->mu);
    own.swap(shared_->threads);
  }
  for (auto& t : own) t.detach();
}

bool TaskPool::post(std::function<void()> task) {
  Shared& s = *shared_;
  {
    MutexLock lock(s.mu);
    if (s.stopped || s.running + s.waiting.size() >= maxThreads_ + maxWaiting_) return false;
    s.waiting.push_back(std::move(task));
    // A thread more while there are fewer idle ones than tasks to take.
    if (s.idle < s.waiting.size() && s.threads.size() < maxThreads_) {
      try {
        s.threads.emplace_back([held = shared_] { work(*held); });
      } catch (const std::system_error&) {
        // No thread to be had now: the task waits for one of those there are, if any.
        if (s.threads.empty()) {
          s.waiting.pop_back();
          return false;
        }
      }
    }
  }
  s.wake.notifyAll();
  return true;
}

void TaskPool::work(Shared& s) {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(s.mu);
      ++s.idle;
      while (s.waiting.empty() && !s.stopped) s.wake.wait(s.mu);
      --s.idle;
      if (s.stopped) return;
      task = std::move(s.waiting.front());
      s.waiting.pop_front();
      ++s.running;
    }
    // The task answers its own request; an error that escapes it must not end the thread.
    runGuarded("waiting request", task);
    task = nullptr;
    MutexLock lock(s.mu);
    --s.running;
  }
}

void TaskPool::stop() {
  Shared& s = *shared_;
  std::vector<std::thread> threads;
  std::deque<std::function<void()>> dropped;
  {
    MutexLock lock(s.mu);
    s.stopped = true;
    threads.swap(s.threads);
    dropped.swap(s.waiting);
  }
  s.wake.notifyAll();
  std::optional<std::thread> own;
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) own = std::move(t);
    else if (t.joinable()) t.join();
  }
  // A task that stops its own pool cannot join its own thread. The thread stays with the pool, so
  // that the owner's stop() waits for the rest of that task as for any other.
  if (own) {
    MutexLock lock(s.mu);
    s.threads.push_back(std::move(*own));
  }
}

size_t TaskPool::busy() {
  MutexLock lock(shared_->mu);
  return shared_->running + shared_->waiting.size();
}

}  // namespace agent
