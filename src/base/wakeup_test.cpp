#include "base/wakeup.hpp"

#include <gtest/gtest.h>

#include <future>

namespace orbivane::base {
namespace {

using namespace std::chrono_literals;

TEST(Wakeup, ANoticeTheTimeOrTheEndWhicheverComesFirst) {
  ManualClock clock;
  Context ctx = Context::background(clock).with_cancel();
  Wakeup w;

  // A notice given before the wait is kept, and taken by it.
  w.notify();
  EXPECT_TRUE(w.wait_until(ctx, clock.now() + 1h));

  // The time comes.
  auto timed = std::async(std::launch::async, [&] { return w.wait_until(ctx, clock.now() + 5s); });
  ASSERT_TRUE(clock.await_pending(1));
  clock.advance(4s);
  EXPECT_EQ(timed.wait_for(20ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_FALSE(timed.get());

  // A notice from another thread.
  auto noticed = std::async(std::launch::async, [&] { return w.wait_until(ctx, clock.now() + 1h); });
  ASSERT_TRUE(clock.await_pending(1));
  w.notify();
  EXPECT_TRUE(noticed.get());
  EXPECT_EQ(clock.pending(), 0u);  // its timer is gone with it

  // The context ends.
  auto ended = std::async(std::launch::async, [&] { return w.wait_until(ctx, clock.now() + 1h); });
  ASSERT_TRUE(clock.await_pending(1));
  ctx.cancel();
  EXPECT_FALSE(ended.get());
  EXPECT_FALSE(w.wait_until(ctx, clock.now() + 1h));  // ended: no wait at all
}

}  // namespace
}  // namespace orbivane::base
