// Errors that are answered to the client: an HTTP status and a machine-readable
// code travel as the error's payload, its text is the message.
#pragma once

#include "base/error.hpp"

#include <string>
#include <string_view>

namespace orbivane::server {

struct Refusal {
  int status = 500;
  std::string code;
};

inline base::Error Refuse(int status, std::string_view code, std::string message) {
  return base::Error(std::move(message)).with_payload(Refusal{status, std::string(code)});
}

}  // namespace orbivane::server
