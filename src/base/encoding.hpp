// Lower-case hex and standard Base64 (RFC 4648, with padding).
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::base {

std::string hex_lower(std::span<const std::uint8_t> bytes);
inline std::string hex_lower(std::string_view bytes) {
  return hex_lower(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Accepts upper and lower case; fails on an odd length or a non-hex digit.
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);

std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Strict: the standard alphabet, padding required, no blanks or line ends; the
// unused bits of the last character must be zero.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace orbivane::base
