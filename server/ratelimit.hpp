// Counts failed attempts per key (a device code, a client address) in a sliding
// window. Memory stays bounded: a key keeps at most `count` stamps, and keys whose
// stamps are all old are dropped as the table grows. With a FailureLog the counts
// live there instead, where every server sharing the database sees the same ones.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "server/config.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orbivane::server {

// Failures stamped in Unix milliseconds.
class FailureLog {
 public:
  virtual ~FailureLog() = default;
  virtual base::Result<std::int64_t> Count(const std::string& key, std::int64_t since_ms) = 0;
  // Stamps older than forget_before_ms (of any key) may go at the same time.
  virtual base::Result<void> Add(const std::string& key, std::int64_t at_ms,
                                 std::int64_t forget_before_ms) = 0;
};

class RateLimiter {
 public:
  RateLimiter(RateLimit limit, base::Clock& clock, FailureLog* shared = nullptr)
      : limit_(limit), clock_(clock), shared_(shared) {}

  // True when the key has used up its failures in the current window. A shared
  // log that cannot be read blocks nobody: the attempt itself needs the database.
  bool Blocked(const std::string& key);
  void Failed(const std::string& key);

 private:
  void prune(base::TimePoint now);
  std::int64_t wallMs() const;

  const RateLimit limit_;
  base::Clock& clock_;
  FailureLog* const shared_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<base::TimePoint>> failures_;
};

}  // namespace orbivane::server
