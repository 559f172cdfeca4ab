/*
 * Tests signature checking against real Ed25519 keys generated on each run, so no key material is
 * stored. Signer plays the publisher: it signs content in memory, and VerifyFileSignature then has
 * to reach the same verdict from a file on disk. One valid combination must pass, and every
 * variation of signature, key or file must fail. A second test covers the key format alone.
 */
#include "update/update.hpp"

#include "base/encoding.hpp"
#include "base/file.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>

namespace orbivane::update {
namespace {

struct Signer {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  Signer() {
    EVP_PKEY* raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    // EVP_PKEY_keygen allocates the key into raw; from here the unique_ptr owns and frees it.
    key.reset(raw);
  }
  std::string publicKey() const {
    unsigned char pub[32];
    std::size_t n = sizeof pub;
    EVP_PKEY_get_raw_public_key(key.get(), pub, &n);
    // Encoded the way Setup::publisherKey expects it, so the result can go straight to the
    // functions under test.
    return base::base64_encode(std::span<const std::uint8_t>(pub, n));
  }
  // Returns the 64 raw signature bytes, which may include zeros, hence the string built from
  // pointer and length.
  std::string sign(std::string_view data) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    std::size_t n = sizeof sig;
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(md.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return std::string(reinterpret_cast<const char*>(sig), n);
  }
};

TEST(Signature, OnlyTheWholeFileUnderTheRightKeyPasses) {
  testing::TempDir dir;
  const auto file = dir.path() / "orbivane-new";
  const std::string content(700'000, 'x');
  ASSERT_TRUE(base::write_file(file, content, 0600));
  const Signer good, other;
  const std::string sig = good.sign(content);
  EXPECT_TRUE(VerifyFileSignature(file, sig, good.publicKey()));

  std::string flipped = sig;
  // Changes one bit and keeps the length at 64, so this case gets past the size check and must be
  // refused by the cryptographic one.
  flipped[10] ^= 1;
  // The 63-byte and Base64 signatures stop at the length check, the last two rows at the key
  // check; only the first two reach EVP_DigestVerify.
  const struct {
    const char* name;
    std::string sig, key;
  } bad[] = {
      {"other key", sig, other.publicKey()},
      {"flipped bit", flipped, good.publicKey()},
      {"short", sig.substr(0, 63), good.publicKey()},
      {"Base64 text", base::base64_encode(sig), good.publicKey()},
      {"no key", sig, ""},
      {"key of 31 bytes", sig, base::base64_encode(std::string(31, 'k'))},
  };
  for (const auto& c : bad) EXPECT_FALSE(VerifyFileSignature(file, c.sig, c.key)) << c.name;

  // One appended byte under the old signature shows that the end of the file is covered too.
  ASSERT_TRUE(base::write_file(file, content + "!", 0600));
  EXPECT_FALSE(VerifyFileSignature(file, sig, good.publicKey()));
  EXPECT_FALSE(VerifyFileSignature(dir.path() / "missing", sig, good.publicKey()));
}

TEST(Signature, PublisherKeyShape) {
  EXPECT_TRUE(ValidPublisherKey(Signer().publicKey()));
  // "AAAA" is valid Base64 but gives 3 bytes; the last entry has 44 characters without padding, so
  // 33 bytes, one too many.
  for (std::string_view k : {"", "not base64", "AAAA", "MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIz"})
    EXPECT_FALSE(ValidPublisherKey(k)) << k;
}

}  // namespace
}  // namespace orbivane::update
