/*
 * Limits attempts per key with a sliding window of time stamps. Without a shared log the stamps
 * sit in a map of deques, oldest first, guarded by mu_; with one, the same questions go to the log
 * in wall-clock milliseconds under a scoped key. Failed adds a stamp, Take checks and adds in one
 * step, and Forgive removes the newest. A log that fails is treated as not blocking, and a count
 * of zero or less turns the limiter off.
 */
#include "server/ratelimit.hpp"

#include <arpa/inet.h>

namespace orbivane::server {

namespace {
// Below this many keys no sweep is made. It is not a cap: recent keys stay even above it.
constexpr std::size_t kPruneAbove = 4096;
}

std::int64_t RateLimiter::wallMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count();
}

// The caller holds mu_. With 2 per minute and stamps at 0 s and 20 s, the wait at 20 s is 0 + 60 -
// 20 = 40 s. A stamp exactly one window old is dropped, so a blocked key gets a wait above zero.
base::Duration RateLimiter::blockedFor(std::deque<base::TimePoint>& stamps, base::TimePoint now) const {
  const base::TimePoint since = now - limit_.window;
  while (!stamps.empty() && stamps.front() <= since) stamps.pop_front();
  if (stamps.size() < static_cast<std::size_t>(limit_.count)) return base::Duration::zero();
  return stamps.front() + limit_.window - now;
}

base::Duration RateLimiter::sharedRetryAfter(const std::string& key, std::int64_t now_ms) {
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(limit_.window).count();
  auto recent = shared_->Recent(scope_ + key, now_ms - window, limit_.count);
  if (!recent || recent->size() < static_cast<std::size_t>(limit_.count)) return base::Duration::zero();
  // Free again once the count-th newest stamp leaves the window.
  return std::chrono::milliseconds(std::max<std::int64_t>(1, recent->back() + window - now_ms));
}

base::Duration RateLimiter::RetryAfter(const std::string& key) {
  if (limit_.count <= 0) return base::Duration::zero();
  if (shared_ != nullptr) return sharedRetryAfter(key, wallMs());
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return base::Duration::zero();
  return blockedFor(it->second, clock_.now());
}

void RateLimiter::Failed(const std::string& key) {
  if (limit_.count <= 0) return;
  if (shared_ != nullptr) {
    const std::int64_t now = wallMs();
    (void)shared_->Add(scope_ + key, now,
                       now - std::chrono::duration_cast<std::chrono::milliseconds>(keep_).count());
    return;
  }
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.now();
  if (failures_.size() >= kPruneAbove) prune(now);
  auto& stamps = failures_[key];
  // Trimming the oldest means a failure while blocked prolongs the block: with a count of 2,
  // stamps 0, 20, 30 become 20, 30.
  stamps.push_back(now);
  while (stamps.size() > static_cast<std::size_t>(limit_.count)) stamps.pop_front();
}

base::Duration RateLimiter::Take(const std::string& key) {
  if (limit_.count <= 0) return base::Duration::zero();
  if (shared_ != nullptr) {
    const std::int64_t now = wallMs();
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(limit_.window).count();
    auto full = shared_->AddUnder(scope_ + key, now - window, limit_.count, now,
                                  now - std::chrono::duration_cast<std::chrono::milliseconds>(keep_).count());
    if (!full || !*full) return base::Duration::zero();
    // At least 1 ms, because zero would tell the caller that the attempt was counted.
    return std::chrono::milliseconds(std::max<std::int64_t>(1, **full + window - now));
  }
  // One lock covers check and count, so two threads cannot both take the last free place.
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.now();
  if (failures_.size() >= kPruneAbove) prune(now);
  auto& stamps = failures_[key];
  if (const base::Duration wait = blockedFor(stamps, now); wait > base::Duration::zero()) return wait;
  stamps.push_back(now);
  return base::Duration::zero();
}

void RateLimiter::Forgive(const std::string& key) {
  if (limit_.count <= 0) return;
  if (shared_ != nullptr) {
    (void)shared_->RemoveNewest(scope_ + key);
    return;
  }
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it != failures_.end() && !it->second.empty()) it->second.pop_back();
}

// The caller holds mu_. Stamps are in time order, so an old newest stamp means the whole key is
// old; Forgive can leave empty deques, which go too.
void RateLimiter::prune(base::TimePoint now) {
  const base::TimePoint since = now - limit_.window;
  for (auto it = failures_.begin(); it != failures_.end();) {
    if (it->second.empty() || it->second.back() <= since) {
      it = failures_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string AddressKey(std::string_view ip) {
  if (ip.find(':') == std::string_view::npos || ip.size() >= INET6_ADDRSTRLEN) return std::string(ip);
  const std::string text(ip);
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return text;
  // Clears the host half, bytes 8 to 15, so that addresses of one /64 network share a key. Text
  // that does not parse was returned unchanged above.
  for (int i = 8; i < 16; ++i) addr.s6_addr[i] = 0;
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &addr, out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

}  // namespace orbivane::server
