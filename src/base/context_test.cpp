/*
 * Exercises the context tree, mostly on a ManualClock so that deadlines are hit to the millisecond
 * without sleeping. Where a second thread blocks in a wait, the test first watches the clock's
 * pending timers to know the wait has begun. The remaining cases cover callback lifetime: running
 * once, being dropped, being waited for and leaving nothing behind.
 */
#include "base/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orbivane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesEveryDescendantButNotTheParent) {
  ManualClock clock;
  Context root = Context::background(clock);
  Context a = root.with_cancel();
  Context b = a.with_cancel();
  // Shares only the root with a, so it shows that cancelling does not spread sideways.
  Context sibling = root.with_cancel();

  a.cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
  EXPECT_FALSE(sibling.done());
  EXPECT_FALSE(root.done());
  ASSERT_TRUE(b.err());
  EXPECT_TRUE(is(*b.err(), ErrCanceled));
  EXPECT_EQ(b.err()->text(), "context canceled");
  // A root is never cancelled.
  root.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.err());
}

TEST(Context, DeadlinesFollowTheClockAndChildrenInheritTheEarlierOne) {
  ManualClock clock;
  Context root = Context::background(clock);
  Context outer = root.with_timeout(10s);
  Context inner = outer.with_timeout(1h);  // capped by outer
  Context early = outer.with_timeout(2s);

  EXPECT_EQ(inner.deadline(), outer.deadline());
  // One millisecond short of the 2 s deadline; the next step lands exactly on it, and a deadline
  // counts as passed at that instant.
  clock.advance(1999ms);
  EXPECT_FALSE(early.done());
  clock.advance(1ms);
  EXPECT_TRUE(early.done());
  EXPECT_TRUE(is(*early.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(inner.done());
  // Brings the total to 10 s, which ends outer and, through the inherited deadline, inner long
  // before its own hour.
  clock.advance(8s);
  EXPECT_TRUE(outer.done());
  EXPECT_TRUE(inner.done());
  EXPECT_TRUE(is(*inner.err(), ErrDeadlineExceeded));
  // A deadline already past ends the context at once.
  EXPECT_TRUE(root.with_timeout(0s).done());
}

TEST(Context, WaitForReturnsEarlyOnCancelAndOtherwiseWaitsTheClock) {
  ManualClock clock;
  Context ctx = Context::background(clock).with_cancel();

  std::atomic<int> result{-1};
  std::thread waiter([&] { result = ctx.wait_for(5s) ? 1 : 0; });
  // The waiter computes its deadline from the clock when it starts. Advancing before its timer
  // exists would put that deadline 5 s past the new time, and the join would hang.
  ASSERT_TRUE(clock.await_pending(1));
  clock.advance(5s);
  waiter.join();
  EXPECT_EQ(result, 0);  // time passed, context still running

  std::thread canceller_waiter([&] { result = ctx.wait_for(1h) ? 1 : 0; });
  // The first wait's timer has fired and gone, so a count of one must be the new wait.
  ASSERT_TRUE(clock.await_pending(1));
  ctx.cancel();
  canceller_waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(ctx.wait_for(1h));  // done already: no wait at all
}

TEST(Context, OnCancelRunsOnceAndUnregistersWithItsHandle) {
  ManualClock clock;
  Context ctx = Context::background(clock).with_cancel();
  int fired = 0, dropped = 0;
  auto keep = ctx.on_cancel([&] { ++fired; });
  {
    // The handle dies at the closing brace, before the cancel, so its callback must not run.
    auto gone = ctx.on_cancel([&] { ++dropped; });
  }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on a finished context runs the callback at once.
  int late = 0;
  auto r = ctx.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, RealClockDeadlineEndsABlockingWait) {
  // Uses the system clock, and so its background timer thread too.
  Context ctx = Context::background().with_timeout(20ms);
  ctx.wait();
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
}

TEST(Context, UnregisteringWaitsForACallbackRunningElsewhere) {
  ManualClock clock;
  Context ctx = Context::background(clock).with_cancel();
  std::atomic<bool> entered{false}, release{false}, finished{false};
  // Held by a unique_ptr so that another thread can destroy the registration at a chosen moment.
  auto reg = std::make_unique<CancelRegistration>(ctx.on_cancel([&] {
    entered = true;
    while (!release) std::this_thread::yield();
    finished = true;
  }));
  std::thread canceller([&] { ctx.cancel(); });
  while (!entered) std::this_thread::yield();
  std::thread unregisterer([&] {
    reg.reset();
    EXPECT_TRUE(finished);  // the destructor returned only after the callback
  });
  // The unregistering thread may or may not be blocked by now; in either case its check must find
  // the callback finished.
  release = true;
  unregisterer.join();
  canceller.join();
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulateOnTheParent) {
  ManualClock clock;
  Context parent = Context::background(clock).with_cancel();
  // Each child is a temporary that dies at the end of its statement, long before its deadline.
  for (int i = 0; i < 1000; ++i) (void)parent.with_timeout(1s);
  EXPECT_EQ(clock.pending(), 0u);  // each child's timer went with it
  int fired = 0;
  auto reg = parent.on_cancel([&] { ++fired; });
  parent.cancel();
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace orbivane::base
