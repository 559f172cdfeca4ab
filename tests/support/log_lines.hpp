// The lines something logs, collected from any thread and waitable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace orbivane::testing {

class Lines {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    cv_.notify_all();
  }
  // True once a line holds text; false when none does within limit.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(text) > 0; });
  }
  bool holds(const std::string& text) { return count(text) > 0; }
  // How many lines hold text.
  std::size_t count(const std::string& text) {
    std::lock_guard lock(mu_);
    return countLocked(text);
  }
  std::string all() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  std::size_t countLocked(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace orbivane::testing
