#pragma once

// The threads of the requests that must wait (on the portal, on the system): a few, made when
// first needed, with a short queue in front of them. A request that finds every thread busy and
// the queue full is turned away at once rather than waiting behind an unbounded line, and the
// server lets none of these tasks outlive it: stop() lets the running ones finish and joins.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace agent {

class TaskPool {
 public:
  TaskPool(size_t threads, size_t waiting);
  ~TaskPool() EXCLUDES(shared_->mu);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs the task on one of the threads; false (and the task dropped) when all are busy and the
  // queue is full, or the pool has stopped.
  bool post(std::function<void()> task) EXCLUDES(shared_->mu);
  // Lets the running tasks finish, drops those still waiting, and joins every thread. Called by a
  // task of the pool, it joins the others, and the next stop() from outside (the destructor's)
  // waits for that task too.
  void stop() EXCLUDES(shared_->mu);

  // For tests: tasks running and waiting now.
  size_t busy() EXCLUDES(shared_->mu);

 private:
  // What the threads share. A thread of the pool holds it to its very end, so a thread that the
  // pool could not join (its own task destroyed the pool) touches nothing that is gone.
  struct Shared {
    Mutex mu;
    CondVar wake;
    std::deque<std::function<void()>> waiting GUARDED_BY(mu);
    std::vector<std::thread> threads GUARDED_BY(mu);
    size_t idle GUARDED_BY(mu) = 0;
    size_t running GUARDED_BY(mu) = 0;
    bool stopped GUARDED_BY(mu) = false;
  };
  static void work(Shared& s) EXCLUDES(s.mu);

  const size_t maxThreads_, maxWaiting_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace agent
