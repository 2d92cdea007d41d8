#pragma once

// The threads of the requests that must wait (on the portal, on the system): a few, made when
// first needed, with a short queue in front of them. A request that finds every thread busy and
// the queue full is turned away at once rather than waiting behind an unbounded line, and the
// server lets none of these tasks outlive it: stop() lets the running ones finish and joins.

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace agent {

class TaskPool {
 public:
  TaskPool(size_t threads, size_t waiting) : maxThreads_(threads), maxWaiting_(waiting) {}
  ~TaskPool() { stop(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the task on one of the threads; false (and the task dropped) when all are busy and the
  // queue is full, or the pool has stopped.
  bool post(std::function<void()> task) EXCLUDES(mu_);
  // Lets the running tasks finish, drops those still waiting, and joins every thread.
  void stop() EXCLUDES(mu_);

  // For tests: tasks running and waiting now.
  size_t busy() EXCLUDES(mu_);

 private:
  void work() EXCLUDES(mu_);

  const size_t maxThreads_, maxWaiting_;
  Mutex mu_;
  CondVar wake_;
  std::deque<std::function<void()>> waiting_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace agent
