// Waiting for a condition in tests: polled, bounded by a time limit.
#pragma once

#include <chrono>
#include <thread>

namespace orbivane::testing {

// True as soon as pred() holds; false when it still does not after limit.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15),
                std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace orbivane::testing
