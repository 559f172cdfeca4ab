// A writer that keeps everything in memory, for checking what a component printed.
#pragma once

#include "base/io.hpp"

#include <mutex>
#include <string>

namespace orbivane::testing {

class MemoryWriter final : public base::Writer {
 public:
  base::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    ++writes_;
    return bytes.size();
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
  std::string text_;
  std::size_t writes_ = 0;
};

}  // namespace orbivane::testing
