// Byte sinks. A Writer takes whole chunks; implementations say whether they are safe
// from several threads.
#pragma once

#include "base/error.hpp"

#include <memory>
#include <string_view>

namespace orbivane::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of bytes, or fails; the count is what was written.
  virtual Result<std::size_t> Write(std::string_view bytes) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<void> Close() = 0;
};

// The process's standard output and error streams (unbuffered, thread-safe).
std::shared_ptr<Writer> standard_output();
std::shared_ptr<Writer> standard_error();

// A writer that drops everything.
std::shared_ptr<Writer> discard_writer();

}  // namespace orbivane::base
