#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "server/task_pool.h"

using namespace agent;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!flag && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  return flag;
}

}  // namespace

// A task may end its own pool: it stops it (and the pool's owner then destroys it), or it destroys
// the pool itself. Either way the task runs to its end, and its thread leaves the pool without
// touching the pool's memory once the pool is gone.
TEST(TaskPool, ATaskThatEndsItsOwnPool) {
  struct Case {
    const char* name;
    bool taskDestroys;
  } cases[] = {{"the task stops the pool, the owner destroys it", false}, {"the task destroys the pool", true}};
  for (const auto& c : cases) {
    auto pool = std::make_unique<TaskPool>(1, 1);
    std::atomic<bool> posted{false}, ended{false}, finished{false};
    ASSERT_TRUE(pool->post([&] {
      // The owner is out of post() before the pool goes.
      waitUntil(posted, 5s);
      if (c.taskDestroys) {
        pool.reset();
      } else {
        pool->stop();
      }
      ended = true;
      // The owner goes on meanwhile.
      std::this_thread::sleep_for(100ms);
      finished = true;
    })) << c.name;
    posted = true;
    ASSERT_TRUE(waitUntil(ended, 5s)) << c.name;
    if (!c.taskDestroys) {
      pool.reset();
      // The owner's stop waits for the task that stopped the pool, as for any other.
      EXPECT_TRUE(finished) << c.name << ": the pool was destroyed under a running task";
    }
    // Whatever the pool did, the task's thread is let finish before the next case.
    EXPECT_TRUE(waitUntil(finished, 5s)) << c.name;
    std::this_thread::sleep_for(50ms);
  }
}
