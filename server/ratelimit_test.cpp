#include "server/ratelimit.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BlocksAKeyForItsWindowOnly) {
  base::ManualClock clock;
  RateLimiter limiter(RateLimit{2, 1min}, clock);
  EXPECT_FALSE(limiter.Blocked("code:1"));
  limiter.Failed("code:1");
  EXPECT_FALSE(limiter.Blocked("code:1"));
  clock.advance(30s);
  limiter.Failed("code:1");
  EXPECT_TRUE(limiter.Blocked("code:1"));
  EXPECT_FALSE(limiter.Blocked("ip:127.0.0.1"));
  // The first failure leaves the window; one remains.
  clock.advance(31s);
  EXPECT_FALSE(limiter.Blocked("code:1"));
  limiter.Failed("code:1");
  EXPECT_TRUE(limiter.Blocked("code:1"));
}

TEST(RateLimiter, ZeroCountIsOff) {
  base::ManualClock clock;
  RateLimiter limiter(RateLimit{0, 1min}, clock);
  for (int i = 0; i < 100; ++i) limiter.Failed("k");
  EXPECT_FALSE(limiter.Blocked("k"));
}

TEST(RateLimiter, PruningKeepsRecentKeys) {
  base::ManualClock clock;
  RateLimiter limiter(RateLimit{1, 1s}, clock);
  for (int i = 0; i < 20000; ++i) {
    limiter.Failed("ip:" + std::to_string(i));
    clock.advance(1ms);
  }
  // Old keys were pruned, recent ones are still counted.
  EXPECT_TRUE(limiter.Blocked("ip:19999"));
  EXPECT_FALSE(limiter.Blocked("ip:0"));
}

}  // namespace
}  // namespace orbivane::server
