// The server's log: one line per event on standard error, with a UTC time stamp.
// Never given tokens, passwords or password hashes.
#pragma once

#include "base/clock.hpp"

#include <fmt/core.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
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

// One HTTP request or upgrade as the access log writes it.
struct Access {
  std::string_view method;
  std::string_view path;  // without the query, which may carry secrets
  int status = 0;
  base::Duration took{};
  std::string_view remote;
  std::uint64_t bytes_in = 0;   // request body
  std::uint64_t bytes_out = 0;  // response, head and body
};

// "access method=GET path=/healthz status=200 duration_ms=0.215 remote=127.0.0.1
// bytes_in=0 bytes_out=131": key=value pairs; a value with a blank, quote,
// backslash, '=' or a byte outside printable ASCII is quoted, with such bytes as
// \xNN, and a path is cut at 256 bytes.
std::string AccessLine(const Access& a);

}  // namespace orbivane::server
