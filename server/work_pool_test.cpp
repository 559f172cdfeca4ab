#include "server/work_pool.hpp"

#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace orbivane::server {
namespace {

using testing::Flag;

TEST(WorkPool, RefusesAtOnceWhenThreadsAndQueueAreFull) {
  WorkPool pool(2, 3);
  Flag release;
  std::latch busy(2);
  std::atomic<int> ran{0};
  auto blocker = [&] {
    busy.count_down();
    release.wait();
    ++ran;
  };
  ASSERT_TRUE(pool.TrySubmit(blocker));
  ASSERT_TRUE(pool.TrySubmit(blocker));
  busy.wait();  // both threads hold a job
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.TrySubmit([&] { ++ran; })) << i;
  EXPECT_FALSE(pool.TrySubmit([&] { ran += 100; }));
  release.set();
  EXPECT_TRUE(testing::eventually([&] { return ran == 5; }));
  // Room again once the queue has drained.
  Flag done;
  EXPECT_TRUE(pool.TrySubmit([&] { done.set(); }));
  EXPECT_TRUE(done.wait());
}

TEST(WorkPool, EndingWaitsForTheRunningJob) {
  std::atomic<int> ran{0};
  Flag started, release;
  {
    WorkPool pool(1, 4);
    ASSERT_TRUE(pool.TrySubmit([&] {
      started.set();
      release.wait();
      ++ran;
    }));
    ASSERT_TRUE(started.wait());
    // Waiting ones may run or be dropped, depending on when the end comes.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.TrySubmit([&] { ran += 100; }));
    std::jthread releaser([&] { release.set(); });
  }
  EXPECT_EQ(ran % 100, 1);
}

}  // namespace
}  // namespace orbivane::server
