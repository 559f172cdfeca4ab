// Lets one thread sleep until another has something for it, a time on the context's
// clock has come, or the context has ended, whichever is first.
#pragma once

#include "base/context.hpp"

#include <condition_variable>
#include <mutex>

namespace orbivane::base {

class Wakeup {
 public:
  // Any thread. A notice given while nobody waits is kept for the next wait.
  void notify();

  // True when woken by a notice (which is taken); false when `until` came or ctx ended
  // first. One waiter at a time.
  bool wait_until(const Context& ctx, TimePoint until);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace orbivane::base
