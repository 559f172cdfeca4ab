// The Linux seal: nonce ‖ AES-256-GCM ‖ tag, bound to the key file's bytes and the
// machine id.
#include "app/seal.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <string>

namespace orbivane::app {
namespace {

tokenKey testKey() {
  tokenKey key{.bytes = {}, .machineID = "0123456789abcdef0123456789abcdef"};
  // Gives 1, 8, 15 and so on up to 218 at index 31, so the bytes all differ and none overflows.
  for (std::size_t i = 0; i < key.bytes.size(); ++i) key.bytes[i] = static_cast<std::uint8_t>(7 * i + 1);
  return key;
}

TEST(SealLinux, UsesTheKeyFile) { EXPECT_TRUE(seal::UsesKeyFile()); }

// Checked with the library directly: the machine id is the additional data.
TEST(SealLinux, LayoutIsNonceCiphertextTag) {
  const std::string token = "dt_secret-token";
  const base::Bytes sealed = seal::Seal(testKey(), token).value();
  // 12 + 15 + 16 = 43 bytes. This is an ASSERT because the offsets below would run past a shorter
  // buffer.
  ASSERT_EQ(sealed.size(), 12 + token.size() + 16);
  const tokenKey key = testKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), sealed.data()), 1);
  int len = 0;
  // The additional data goes in before the ciphertext and with a null output, the order Seal uses;
  // without it the tag check at the end would fail.
  ASSERT_EQ(
      EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(key.machineID.data()),
                        static_cast<int>(key.machineID.size())),
      1);
  std::string plain(token.size(), '\0');
  ASSERT_EQ(EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len, sealed.data() + 12,
                              static_cast<int>(token.size())),
            1);
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16,
                                const_cast<std::uint8_t*>(sealed.data() + 12 + token.size())),
            1);
  // GCM has no bytes left to write at the end, so this only gives the call a valid buffer apart
  // from plain.
  std::uint8_t tail[16];
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, tail, &len), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, token);
}

TEST(SealLinux, EveryChangedByteFails) {
  const base::Bytes sealed = seal::Seal(testKey(), "dt_secret-token").value();
  // Walks all 43 positions, so the nonce, the ciphertext and the tag are each hit.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // A new copy each round keeps the damage to one byte.
    base::Bytes bad = sealed;
    bad[i] ^= 0x80;
    auto opened = seal::Open(testKey(), bad);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().text(), "设备令牌无法解密: 密钥或机器标识不符，或数据已损坏");
  }
}

TEST(SealLinux, AnotherKeyOrMachineFails) {
  const base::Bytes sealed = seal::Seal(testKey(), "dt_secret-token").value();
  const struct {
    const char* what;
    // Edits a fresh testKey(), so each case differs from the sealing key in one respect only.
    std::function<void(tokenKey&)> change;
  } cases[] = {
      {"another key", [](tokenKey& k) { k.bytes[31] ^= 1; }},
      {"another machine", [](tokenKey& k) { k.machineID = "ffffffffffffffffffffffffffffffff"; }},
      {"no machine id", [](tokenKey& k) { k.machineID.clear(); }},
  };
  for (const auto& c : cases) {
    tokenKey key = testKey();
    c.change(key);
    auto opened = seal::Open(key, sealed);
    ASSERT_FALSE(opened) << c.what;
    // The text is the same for each case, because a failed tag does not tell which input was
    // wrong.
    EXPECT_EQ(opened.error().text(), "设备令牌无法解密: 密钥或机器标识不符，或数据已损坏") << c.what;
  }
}

TEST(SealLinux, WrongLengthsSaySo) {
  // 27 is one byte below the smallest seal, 12 + 0 + 16 = 28, so the length check answers before
  // any decryption.
  auto opened = seal::Open(testKey(), base::Bytes(27, 0));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "设备令牌无法解密: 长度 27 字节不对");
}

}  // namespace
}  // namespace orbivane::app
