// Counts failed attempts per key (a device code, a client address) in a sliding
// window. Memory stays bounded: a key keeps at most `count` stamps, and keys whose
// stamps are all old are dropped as the table grows.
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
  bool Blocked(const std::string& key);
  void Failed(const std::string& key);

 private:
  void prune(base::TimePoint now);

  const RateLimit limit_;
  base::Clock& clock_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<base::TimePoint>> failures_;
};

}  // namespace orbivane::server
