/*
 * Checks the limiter's in-memory side and the address keys. A manual clock moves only when a test
 * advances it, so waits can be compared exactly. The cases cover blocking and release, the
 * switched-off limiter, pruning, and Take with Forgive. One test then plays many addresses against
 * a shared target to check how the default budgets relate.
 */
#include "server/ratelimit.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

using namespace std::chrono_literals;

// Failures at 0 s and 30 s fill the budget of 2. At 61 s the first is older than a minute, so one
// more failure is needed to block again.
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

// Keys arrive 1 ms apart with a window of 1 s, so about a thousand are recent at a time and the
// table passes the pruning threshold repeatedly. At the end the last key's stamp is 1 ms old and
// the first key's 20 s.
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

// The stamps are at 0 s and 20 s, so the wait is 60 - 20 = 40 s. At exactly 60 s the first stamp
// counts as gone.
TEST(RateLimiter, SaysWhenTheOldestFailureLeavesTheWindow) {
  base::ManualClock clock;
  RateLimiter limiter(RateLimit{2, 1min}, clock);
  limiter.Failed("k");
  EXPECT_EQ(limiter.RetryAfter("k"), 0s);
  clock.advance(20s);
  limiter.Failed("k");
  EXPECT_EQ(limiter.RetryAfter("k"), 40s);
  clock.advance(39s);
  EXPECT_EQ(limiter.RetryAfter("k"), 1s);
  clock.advance(1s);
  EXPECT_EQ(limiter.RetryAfter("k"), 0s);
  EXPECT_EQ(limiter.RetryAfter("never-failed"), 0s);
}

TEST(RateLimiter, TakeCountsUnlessBlockedAndForgiveTakesBack) {
  base::ManualClock clock;
  RateLimiter limiter(RateLimit{2, 1min}, clock);
  EXPECT_EQ(limiter.Take("k"), 0s);
  clock.advance(10s);
  EXPECT_EQ(limiter.Take("k"), 0s);
  EXPECT_EQ(limiter.Take("k"), 50s);  // refused, and not counted
  limiter.Forgive("k");               // the attempt at 10 s succeeded after all
  EXPECT_EQ(limiter.RetryAfter("k"), 0s);
  EXPECT_EQ(limiter.Take("k"), 0s);
  // The clock still stands at 10 s and the stamp from 0 s is the oldest, hence 60 - 10 = 50 s.
  EXPECT_EQ(limiter.RetryAfter("k"), 50s);
  // Forgiving an unknown key must be harmless.
  limiter.Forgive("nothing-here");
  RateLimiter off(RateLimit{0, 1min}, clock);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(off.Take("k"), 0s);
}

// The default budgets: one address cannot lock a device code (or an account) for
// everyone; many addresses together can.
TEST(AttemptLimits, AnAddressRunsOutBeforeTheCodeItGuesses) {
  base::ManualClock clock;
  AttemptLimits limits(Config{}, clock);
  struct Budget {
    RateLimiter& per_address;
    RateLimiter& shared;
    int address_count, shared_count;
  } budgets[] = {{limits.connect_address, limits.connect_code, 10, 60},
                 {limits.login_address, limits.login_account, 10, 30}};
  for (auto& b : budgets) {
    int address = 0, failures = 0;
    // The first pair needs 60 failures, 10 from each of six addresses; the second needs 30 from
    // three.
    while (!b.shared.Blocked("target")) {
      const std::string from = "10.0.0." + std::to_string(address);
      ASSERT_FALSE(b.per_address.Blocked(from));
      b.per_address.Failed(from);
      b.shared.Failed("target");
      ++failures;
      if (b.per_address.Blocked(from)) {
        EXPECT_EQ(failures % b.address_count, 0);
        ++address;  // this address is done; the target is still open to others
        if (!b.shared.Blocked("target")) {
          EXPECT_FALSE(b.per_address.Blocked("10.0.0.250"));
        }
      }
      // Also ends the loop if the shared limiter fails to block.
      ASSERT_LE(failures, b.shared_count);
    }
    EXPECT_EQ(failures, b.shared_count);
    EXPECT_GT(address, 1);
    // The clock stood still during the loop, so the stamps expire together.
    clock.advance(1min);
    EXPECT_FALSE(b.shared.Blocked("target"));
  }
}

TEST(AddressKey, IPv6CountsByItsNetwork) {
  struct Case {
    std::string ip, key;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"unknown", "unknown"},
      {"1:2:3:nonsense", "1:2:3:nonsense"},
  };
  // The last two cases come back unchanged: one has no colon, the other has colons but is not an
  // address.
  for (const auto& c : cases) EXPECT_EQ(AddressKey(c.ip), c.key) << c.ip;
}

}  // namespace
}  // namespace orbivane::server
