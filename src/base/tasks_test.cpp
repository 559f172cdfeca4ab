#include "base/tasks.hpp"

#include <gtest/gtest.h>

#include <condition_variable>

namespace orbivane::base {
namespace {

TEST(TaskSet, FinishedTasksAreReapedByTheNextSpawn) {
  TaskSet set;
  std::mutex mu;
  std::condition_variable cv;
  int ran = 0;
  for (int i = 0; i < 100; ++i) {
    set.Spawn([&] {
      std::lock_guard lock(mu);
      ++ran;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ran == i + 1; });
  }
  // Each spawn found the tasks before it done (or about to be): the set does not grow.
  EXPECT_LE(set.Size(), 10u);
  set.JoinAll();
  EXPECT_EQ(set.Size(), 0u);
  EXPECT_EQ(ran, 100);
}

TEST(TaskSet, JoinAllWaitsForTasksStartedByTasks) {
  TaskSet set;
  std::atomic<int> ran{0};
  set.Spawn([&] {
    set.Spawn([&] { ++ran; });
    ++ran;
  });
  set.JoinAll();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace orbivane::base
