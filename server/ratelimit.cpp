#include "server/ratelimit.hpp"

#include <arpa/inet.h>

namespace orbivane::server {

namespace {
constexpr std::size_t kPruneAbove = 4096;
}

base::Duration RateLimiter::blockedFor(std::deque<base::TimePoint>& stamps, base::TimePoint now) const {
  const base::TimePoint since = now - limit_.window;
  while (!stamps.empty() && stamps.front() <= since) stamps.pop_front();
  if (stamps.size() < static_cast<std::size_t>(limit_.count)) return base::Duration::zero();
  return stamps.front() + limit_.window - now;
}

base::Duration RateLimiter::RetryAfter(const std::string& key) {
  if (limit_.count <= 0) return base::Duration::zero();
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return base::Duration::zero();
  return blockedFor(it->second, clock_.now());
}

void RateLimiter::Failed(const std::string& key) {
  if (limit_.count <= 0) return;
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.now();
  if (failures_.size() >= kPruneAbove) prune(now);
  auto& stamps = failures_[key];
  stamps.push_back(now);
  while (stamps.size() > static_cast<std::size_t>(limit_.count)) stamps.pop_front();
}

base::Duration RateLimiter::Take(const std::string& key) {
  if (limit_.count <= 0) return base::Duration::zero();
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
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it != failures_.end() && !it->second.empty()) it->second.pop_back();
}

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
  for (int i = 8; i < 16; ++i) addr.s6_addr[i] = 0;
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, &addr, out, sizeof out) == nullptr) return text;
  return std::string(out) + "/64";
}

}  // namespace orbivane::server
