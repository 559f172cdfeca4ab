// The device token's seal on this platform (AES-256-GCM under the key file on Linux,
// DPAPI on Windows): what it seals opens again, and nothing else does.
#include "app/seal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orbivane::app {
namespace {

tokenKey testKey() {
  tokenKey key{.bytes = {}, .machineID = "0123456789abcdef0123456789abcdef"};
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(7 * i + 1);
  return key;
}

base::Bytes mustSeal(std::string_view token) {
  auto sealed = seal::Seal(testKey(), token);
  EXPECT_TRUE(sealed) << sealed.error().text();
  return sealed ? *sealed : base::Bytes{};
}

// Open fails, and its error says that the token could not be opened, and why.
void expectRefused(const base::Bytes& sealed, const std::string& what) {
  auto opened = seal::Open(testKey(), sealed);
  ASSERT_FALSE(opened) << what;
  const std::string prefix = "设备令牌无法解密: ";
  EXPECT_TRUE(opened.error().text().starts_with(prefix)) << what << ": " << opened.error().text();
  EXPECT_GT(opened.error().text().size(), prefix.size()) << what;
}

TEST(Seal, WhatIsSealedOpensAgain) {
  const std::vector<std::string> tokens = {
      "dt_secret-token", "", "客厅的令牌", std::string("a\0b\xff", 4), std::string(seal::kMaxTokenBytes, 'x'),
  };
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token.size());
    const base::Bytes sealed = mustSeal(token);
    if (token.size() > 4) {
      EXPECT_EQ(std::search(sealed.begin(), sealed.end(), token.begin(), token.end()), sealed.end())
          << "the clear token shows";
    }
    auto opened = seal::Open(testKey(), sealed);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(*opened, token);
  }
}

TEST(Seal, EachSealIsFresh) {
  const base::Bytes a = mustSeal("dt_secret-token"), b = mustSeal("dt_secret-token");
  EXPECT_NE(a, b);
  EXPECT_EQ(seal::Open(testKey(), a).value(), "dt_secret-token");
  EXPECT_EQ(seal::Open(testKey(), b).value(), "dt_secret-token");
}

TEST(Seal, TooLongTokenIsRefused) {
  auto sealed = seal::Seal(testKey(), std::string(seal::kMaxTokenBytes + 1, 'x'));
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().text(), "设备令牌过长: 65537 字节");
}

// The first byte and the last 32, which both formats authenticate (the tag and the
// ciphertext before it on Linux, the blob's signature on Windows).
TEST(Seal, AChangedByteFailsWithAClearError) {
  const base::Bytes sealed = mustSeal("dt_secret-token");
  ASSERT_GT(sealed.size(), 32u);
  std::vector<std::size_t> at = {0};
  for (std::size_t i = sealed.size() - 32; i < sealed.size(); ++i) at.push_back(i);
  for (const std::size_t i : at) {
    base::Bytes bad = sealed;
    bad[i] ^= 0x01;
    expectRefused(bad, "byte " + std::to_string(i));
  }
  EXPECT_EQ(seal::Open(testKey(), sealed).value(), "dt_secret-token") << "the original still opens";
}

TEST(Seal, GarbageFailsWithAClearError) {
  const base::Bytes sealed = mustSeal("dt_secret-token");
  const struct {
    const char* what;
    base::Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"one byte", {1}},
      {"the first half", base::Bytes(sealed.begin(), sealed.begin() + sealed.size() / 2)},
      {"all but the last byte", base::Bytes(sealed.begin(), sealed.end() - 1)},
      {"random-looking bytes", base::Bytes(300, 0xAB)},
      {"far too long", base::Bytes(seal::kMaxTokenBytes + 8192, 0)},
  };
  for (const auto& c : cases) expectRefused(c.bytes, c.what);
}

}  // namespace
}  // namespace orbivane::app
