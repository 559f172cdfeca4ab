// The Windows seal: the sealed bytes are a DPAPI blob of this user, nothing around it.
#include "app/seal.hpp"

// windows.h first: dpapi.h needs its types.
#include <windows.h>

#include <dpapi.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace orbivane::app {
namespace {

struct LocalFreeData {
  void operator()(BYTE* p) const { ::LocalFree(p); }
};

DATA_BLOB blobOf(std::span<const std::uint8_t> s) {
  return DATA_BLOB{static_cast<DWORD>(s.size()), const_cast<BYTE*>(s.data())};
}

TEST(SealWindows, KeepsNoKeyFile) { EXPECT_FALSE(seal::UsesKeyFile()); }

// What agent.json keeps (in Base64) opens with DPAPI alone, and the key is not used.
TEST(SealWindows, TheSealIsADpapiBlobOfThisUser) {
  const std::string token = "dt_secret-token";
  const base::Bytes sealed = seal::Seal(tokenKey{}, token).value();
  DATA_BLOB in = blobOf(sealed), out{};
  ASSERT_TRUE(::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      << ::GetLastError();
  const std::unique_ptr<BYTE, LocalFreeData> owned(out.pbData);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.pbData), out.cbData), token);

  tokenKey other;
  other.bytes.fill(0x55);
  other.machineID = "another machine";
  EXPECT_EQ(seal::Open(other, sealed).value(), token);
}

// Another user's blob cannot be made in a test; a blob bound to a secret this caller
// does not hold (DPAPI's extra entropy) takes the same way: DPAPI refuses it.
TEST(SealWindows, ABlobThatNeedsAnotherSecretFails) {
  const std::string token = "dt_secret-token";
  DATA_BLOB in = blobOf({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()}), out{};
  std::uint8_t secret[16] = {1, 2, 3, 4};
  DATA_BLOB entropy = blobOf(secret);
  ASSERT_TRUE(::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      << ::GetLastError();
  const std::unique_ptr<BYTE, LocalFreeData> owned(out.pbData);
  const base::Bytes foreign(out.pbData, out.pbData + out.cbData);

  auto opened = seal::Open(tokenKey{}, foreign);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().text().starts_with("设备令牌无法解密: CryptUnprotectData: "))
      << opened.error().text();
}

}  // namespace
}  // namespace orbivane::app
