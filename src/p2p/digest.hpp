// The hashes of TURN's long-term credentials: HMAC-SHA1 for MESSAGE-INTEGRITY and MD5
// for the key. Internal to p2p. Two backends: digest_openssl.cpp (Linux) and
// digest_bcrypt.cpp (Windows, CNG).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace orbivane::p2p::detail {

// Nothing only when the library fails.
std::optional<std::array<std::uint8_t, 20>> HmacSha1(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data);
std::optional<std::array<std::uint8_t, 16>> Md5(std::span<const std::uint8_t> data);

}  // namespace orbivane::p2p::detail
