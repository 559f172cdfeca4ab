#include "server/ratelimit.hpp"

namespace orbivane::server {

namespace {
constexpr std::size_t kPruneAbove = 4096;
}

std::int64_t RateLimiter::wallMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.wall_now().time_since_epoch()).count();
}

bool RateLimiter::Blocked(const std::string& key) {
  if (limit_.count <= 0) return false;
  if (shared_ != nullptr) {
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(limit_.window).count();
    auto n = shared_->Count(key, wallMs() - window);
    return n && *n >= limit_.count;
  }
  std::lock_guard lock(mu_);
  auto it = failures_.find(key);
  if (it == failures_.end()) return false;
  const base::TimePoint since = clock_.now() - limit_.window;
  auto& stamps = it->second;
  while (!stamps.empty() && stamps.front() <= since) stamps.pop_front();
  return stamps.size() >= static_cast<std::size_t>(limit_.count);
}

void RateLimiter::Failed(const std::string& key) {
  if (limit_.count <= 0) return;
  if (shared_ != nullptr) {
    const std::int64_t now = wallMs();
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(limit_.window).count();
    (void)shared_->Add(key, now, now - window);
    return;
  }
  std::lock_guard lock(mu_);
  const base::TimePoint now = clock_.now();
  if (failures_.size() >= kPruneAbove) prune(now);
  auto& stamps = failures_[key];
  stamps.push_back(now);
  while (stamps.size() > static_cast<std::size_t>(limit_.count)) stamps.pop_front();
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

}  // namespace orbivane::server
