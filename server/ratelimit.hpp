// Counts failed attempts per key (a device code, a client address, an account) in a
// sliding window. Memory stays bounded: a key keeps at most `count` stamps, and keys
// whose stamps are all old are dropped as the table grows. With a FailureLog the
// counts live there instead, where every server sharing the database sees the same
// ones.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/config.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orbivane::server {

// Failures stamped in Unix milliseconds.
class FailureLog {
 public:
  virtual ~FailureLog() = default;
  // The key's stamps after since_ms, newest first, at most limit of them.
  virtual base::Result<std::vector<std::int64_t>> Recent(const std::string& key, std::int64_t since_ms,
                                                         int limit) = 0;
  // Stamps older than forget_before_ms (of any key) may go at the same time.
  virtual base::Result<void> Add(const std::string& key, std::int64_t at_ms,
                                 std::int64_t forget_before_ms) = 0;
  // Drops the key's newest stamp.
  virtual base::Result<void> RemoveNewest(const std::string& key) = 0;
  // Recent and Add in one step for all who share the log: adds at_ms unless the key
  // has limit stamps after since_ms already, and then returns the limit-th newest.
  virtual base::Result<std::optional<std::int64_t>> AddUnder(const std::string& key, std::int64_t since_ms,
                                                             int limit, std::int64_t at_ms,
                                                             std::int64_t forget_before_ms) = 0;
};

class RateLimiter {
 public:
  // In a shared log, scope tells this limiter's keys apart from others', and stamps
  // older than keep (the longest window of the limiters sharing it) are pruned.
  RateLimiter(RateLimit limit, base::Clock& clock, FailureLog* shared = nullptr, std::string scope = "",
              base::Duration keep = base::Duration::zero())
      : limit_(limit),
        clock_(clock),
        shared_(shared),
        scope_(std::move(scope)),
        keep_(std::max(keep, limit.window)) {}

  // True when the key has used up its failures in the current window. A shared
  // log that cannot be read blocks nobody: the attempt itself needs the database.
  bool Blocked(const std::string& key) { return RetryAfter(key) > base::Duration::zero(); }
  // How long until the key's oldest counted failure leaves the window; zero when
  // the key is not blocked.
  base::Duration RetryAfter(const std::string& key);
  void Failed(const std::string& key);
  // Counts a failure unless the key is blocked, in one step: the time it is blocked
  // for, or zero when the failure was counted.
  base::Duration Take(const std::string& key);
  // Takes back the key's latest failure (an attempt counted before its outcome was known).
  void Forgive(const std::string& key);

 private:
  // Drops the stamps that left the window.
  base::Duration blockedFor(std::deque<base::TimePoint>& stamps, base::TimePoint now) const;
  void prune(base::TimePoint now);
  std::int64_t wallMs() const;
  base::Duration sharedRetryAfter(const std::string& key, std::int64_t now_ms);

  const RateLimit limit_;
  base::Clock& clock_;
  FailureLog* const shared_;
  const std::string scope_;
  const base::Duration keep_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<base::TimePoint>> failures_;
};

// The failure budgets the server keeps: connect attempts per client address and per
// device code (from all addresses, larger, so a stranger cannot lock the owner
// out), and logins per client address and per account. With a shared log all four
// hold across the servers of one database.
struct AttemptLimits {
  AttemptLimits(const Config& config, base::Clock& clock, FailureLog* shared = nullptr)
      : connect_address(config.rate_limit, clock, shared, "ip:", longestWindow(config)),
        connect_code(config.code_rate_limit, clock, shared, "code:", longestWindow(config)),
        login_address(config.login_rate_limit, clock, shared, "login-ip:", longestWindow(config)),
        login_account(config.account_rate_limit, clock, shared, "login-account:", longestWindow(config)) {}
  static base::Duration longestWindow(const Config& c) {
    return std::max({c.rate_limit.window, c.code_rate_limit.window, c.login_rate_limit.window,
                     c.account_rate_limit.window});
  }

  RateLimiter connect_address;
  RateLimiter connect_code;
  RateLimiter login_address;
  RateLimiter login_account;
};

// The key a client address is counted under: IPv4 as it is, IPv6 by its /64
// network, since one host commonly holds a whole /64.
std::string AddressKey(std::string_view ip);

}  // namespace orbivane::server
