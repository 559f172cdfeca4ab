// A writer that keeps everything in memory, for checking what a component printed; a
// test can wait for a line instead of polling.
#pragma once

#include "base/io.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace orbivane::testing {

class MemoryWriter final : public base::Writer {
 public:
  base::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    ++writes_;
    cv_.notify_all();
    return bytes.size();
  }
  // Waits (bounded, real time) until the text holds part; false on time-out.
  bool waitFor(std::string_view part, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(part) != std::string::npos; });
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::size_t writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
  std::size_t writes_ = 0;
};

}  // namespace orbivane::testing
