// Bytes from the operating system's cryptographic random source.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <span>

namespace orbivane::base {

Result<void> random_bytes(std::span<std::uint8_t> out);

}  // namespace orbivane::base
