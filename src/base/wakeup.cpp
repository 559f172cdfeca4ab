#include "base/wakeup.hpp"

#include <utility>

namespace orbivane::base {

void Wakeup::notify() {
  std::lock_guard lock(mu_);
  notified_ = true;
  cv_.notify_all();
}

bool Wakeup::wait_until(const Context& ctx, TimePoint until) {
  bool ended = false;  // the time came or the context ended; under mu_
  auto end = [this, &ended] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  };
  {
    std::lock_guard lock(mu_);
    if (notified_) {
      notified_ = false;
      return true;
    }
  }
  if (ctx.done() || ctx.clock().now() >= until) return false;
  // Both may run `end` at once, here, or on another thread; neither holds mu_ then.
  Timer timer = ctx.clock().schedule(until, end);
  CancelRegistration cancel = ctx.on_cancel(end);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return notified_ || ended; });
  const bool woken = std::exchange(notified_, false);
  lock.unlock();
  // Leaving destroys timer and cancel, which wait for an `end` still running.
  return woken;
}

}  // namespace orbivane::base
