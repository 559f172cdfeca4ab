// The raw AES-256-GCM transform under the packet cipher (12-byte nonce, 16-byte tag).
// Internal to p2p; its tests run it against published vectors. Two backends:
// aead_openssl.cpp (Linux, EVP) and aead_bcrypt.cpp (Windows, CNG).
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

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
  // plain.size() + kTagSize. out may start at plain (in place). Fails only when the
  // library does (or the sizes do not match); the error is the library's text.
  base::Result<void> Seal(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
                          std::span<const std::uint8_t> plain, std::span<std::uint8_t> out);

  // sealed is ciphertext followed by the tag; out.size() must be sealed.size() - kTagSize.
  // False when the tag does not match (out then holds no usable bytes).
  bool Open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
            std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

 private:
  struct State;  // the backend's keyed context
  struct StateFree {
    void operator()(State* state) const;
  };
  explicit Gcm(std::unique_ptr<State, StateFree> state) : state_(std::move(state)) {}
  std::unique_ptr<State, StateFree> state_;
};

// Overwrites secret bytes in a way the compiler may not drop.
void Wipe(std::span<std::uint8_t> bytes);

}  // namespace orbivane::p2p::detail
