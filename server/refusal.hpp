// Errors that are answered to the client: an HTTP status and a machine-readable
// code travel as the error's payload, its text is the message.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace orbivane::server {

struct Refusal {
  int status = 500;
  std::string code;
  std::int64_t retry_after = 0;  // seconds; above 0 it goes out as Retry-After
};

inline base::Error Refuse(int status, std::string_view code, std::string message) {
  return base::Error(std::move(message)).with_payload(Refusal{status, std::string(code)});
}

// 429 with the time to wait, rounded up to whole seconds.
inline base::Error RefuseTooMany(base::Duration retry_after) {
  const auto secs = std::chrono::ceil<std::chrono::seconds>(retry_after).count();
  return base::Error("尝试次数过多，请稍后再试")
      .with_payload(Refusal{429, "rate_limited", std::max<std::int64_t>(1, secs)});
}

}  // namespace orbivane::server
