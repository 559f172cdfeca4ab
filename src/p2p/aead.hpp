// The raw AES-256-GCM transform under the packet cipher (12-byte nonce, 16-byte tag).
// Internal to p2p; its tests run it against published vectors.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX, kept out of users' includes

namespace orbivane::p2p::detail {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// One keyed context: the key schedule is computed once and every call only sets the
// nonce. A context serves one call at a time; Clone gives another with the same key.
class Gcm {
 public:
  static base::Result<Gcm> New(std::span<const std::uint8_t, kKeySize> key);

  Gcm(Gcm&&) noexcept = default;
  Gcm& operator=(Gcm&&) noexcept = default;
  ~Gcm();

  base::Result<Gcm> Clone() const;

  // Writes the encryption of plain followed by the tag: out.size() must be
  // plain.size() + kTagSize. out may start at plain (in place). False only when the
  // library fails.
  bool Seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);

  // sealed is ciphertext followed by the tag; out.size() must be sealed.size() - kTagSize.
  // False when the tag does not match (out then holds no usable bytes).
  bool Open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

 private:
  struct CtxFree {
    void operator()(evp_cipher_ctx_st* ctx) const;
  };
  explicit Gcm(evp_cipher_ctx_st* ctx) : ctx_(ctx) {}
  std::unique_ptr<evp_cipher_ctx_st, CtxFree> ctx_;
};

}  // namespace orbivane::p2p::detail
