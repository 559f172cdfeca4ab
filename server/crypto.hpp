// Secrets the server makes and checks: bearer tokens (256 random bits, stored only
// as SHA-256), argon2id account passwords, device codes, connection passwords,
// session ids, direct-path keys and time-limited TURN credentials.
#pragma once

#include "base/error.hpp"
#include "server/store.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::server {

// Must succeed once before anything else here is used.
base::Result<void> InitCrypto();

// 64 lower-case hex digits: 256 random bits.
std::string NewToken();
Digest Sha256(std::string_view data);
// Constant time for equal sizes; different sizes are simply unequal.
bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// argon2id, self-describing text form with its salt and costs.
base::Result<std::string> HashPassword(std::string_view password);
bool VerifyPassword(const std::string& hash, std::string_view password);

// `digits` decimal digits, the first one not 0.
std::string RandomDigits(int digits);
// Letters and digits that cannot be mistaken for one another.
std::string RandomPassword(int length);
std::vector<std::uint8_t> RandomBytes(std::size_t n);
// Keyed BLAKE2b of a connection password under its per-password salt.
std::vector<std::uint8_t> PasswordDigest(std::span<const std::uint8_t> salt, std::string_view password);

// 32 lower-case hex digits; needs no escaping in a query.
std::string NewSessionId();
// Standard Base64 of 32 random bytes.
std::string NewP2PKey();
// The TURN REST scheme: Base64 of HMAC-SHA1(secret, user name).
std::string TurnCredential(std::string_view secret, std::string_view username);

}  // namespace orbivane::server
