// The server's log: one line per event on standard error, with a UTC time stamp.
// Never given tokens, passwords or password hashes.
#pragma once

#include <fmt/core.h>

#include <cstdio>
#include <mutex>
#include <string_view>

namespace orbivane::server {

class Log {
 public:
  explicit Log(std::FILE* out = stderr) : out_(out) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  template <class... A>
  void Info(fmt::format_string<A...> f, A&&... a) {
    Line(fmt::format(f, std::forward<A>(a)...));
  }
  void Line(std::string_view text);

 private:
  std::mutex mu_;
  std::FILE* out_;
};

}  // namespace orbivane::server
