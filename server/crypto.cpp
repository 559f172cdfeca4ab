/*
 * Makes the server's random values and hashes on top of libsodium, with OpenSSL for the one
 * HMAC-SHA1. Tokens, session ids and direct-path keys are RandomBytes in a text form; digits and
 * passwords are drawn character by character. InitCrypto and HashPassword can report an error, and
 * nothing here keeps state of its own.
 */
#include "server/crypto.hpp"

#include "base/encoding.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

namespace orbivane::server {

base::Result<void> InitCrypto() {
  // sodium_init gives 1 when the library is ready already, so a repeated call succeeds too.
  if (sodium_init() < 0) return base::fail("libsodium could not be initialised");
  return {};
}

std::vector<std::uint8_t> RandomBytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  randombytes_buf(out.data(), out.size());
  return out;
}

std::string NewToken() { return base::hex_lower(RandomBytes(32)); }

Digest Sha256(std::string_view data) {
  Digest d;
  crypto_hash_sha256(d.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return d;
}

bool SameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // An empty span may have a null data pointer, which is kept away from sodium_memcmp.
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

base::Result<std::string> HashPassword(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return base::fail("password hashing ran out of memory");
  }
  // The text ends at its zero byte, so the unused rest of the buffer is left out.
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string RandomDigits(int digits) {
  std::string out;
  out.reserve(static_cast<std::size_t>(digits));
  for (int i = 0; i < digits; ++i) {
    // 1 + 0..8 gives 1..9 for the first digit: RandomDigits(9) lies between 100000000 and
    // 999999999.
    const std::uint32_t d = i == 0 ? 1 + randombytes_uniform(9) : randombytes_uniform(10);
    out.push_back(static_cast<char>('0' + d));
  }
  return out;
}

std::string RandomPassword(int length) {
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) {
    // randombytes_uniform favours no character, as a byte taken modulo 31 would. Each one adds
    // about 4.95 bits, so 10 characters hold about 49.
    out.push_back(kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))]);
  }
  return out;
}

std::vector<std::uint8_t> PasswordDigest(std::span<const std::uint8_t> salt, std::string_view password) {
  std::vector<std::uint8_t> out(32);
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(password.data()),
                     password.size(), salt.data(), salt.size());
  return out;
}

std::string NewSessionId() { return base::hex_lower(RandomBytes(16)); }

std::string NewP2PKey() { return base::base64_encode(RandomBytes(32)); }

std::string TurnCredential(std::string_view secret, std::string_view username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &len);
  // len is 20 for SHA-1, so the credential has 28 characters.
  return base::base64_encode(std::span<const std::uint8_t>(mac, len));
}

}  // namespace orbivane::server
