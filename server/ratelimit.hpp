// Counts failed attempts per key (a device code, a client address, an account) in a
// sliding window. Memory stays bounded: a key keeps at most `count` stamps, and keys
// whose stamps are all old are dropped as the table grows.
#pragma once

#include "base/clock.hpp"
#include "server/config.hpp"

#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orbivane::server {

class RateLimiter {
 public:
  RateLimiter(RateLimit limit, base::Clock& clock) : limit_(limit), clock_(clock) {}

  // True when the key has used up its failures in the current window.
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

  const RateLimit limit_;
  base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<base::TimePoint>> failures_;
};

// The failure budgets the server keeps: connect attempts per client address and per
// device code (from all addresses, larger, so a stranger cannot lock the owner
// out), and logins per client address and per account.
struct AttemptLimits {
  AttemptLimits(const Config& config, base::Clock& clock)
      : connect_address(config.rate_limit, clock),
        connect_code(config.code_rate_limit, clock),
        login_address(config.login_rate_limit, clock),
        login_account(config.account_rate_limit, clock) {}

  RateLimiter connect_address;
  RateLimiter connect_code;
  RateLimiter login_address;
  RateLimiter login_account;
};

// The key a client address is counted under: IPv4 as it is, IPv6 by its /64
// network, since one host commonly holds a whole /64.
std::string AddressKey(std::string_view ip);

}  // namespace orbivane::server
