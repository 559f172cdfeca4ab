// TURN's hashes through OpenSSL.
#include "p2p/digest.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace orbivane::p2p::detail {

// One-shot HMAC; a null return or a length other than SHA-1's 20 bytes becomes an empty optional,
// so a caller never sees a partly filled array.
std::optional<std::array<std::uint8_t, 20>> HmacSha1(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 20> out{};
  unsigned int n = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n) ==
          nullptr ||
      n != out.size()) {
    return std::nullopt;
  }
  return out;
}

// MD5 can be unavailable in some OpenSSL configurations; that too ends in an empty optional.
std::optional<std::array<std::uint8_t, 16>> Md5(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 16> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr) != 1 || n != out.size()) {
    return std::nullopt;
  }
  return out;
}

}  // namespace orbivane::p2p::detail
