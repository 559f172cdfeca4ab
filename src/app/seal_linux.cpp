// The device token sealed with AES-256-GCM (OpenSSL) under the key file's bytes.
#include "app/seal.hpp"

#include "base/random.hpp"

#include <openssl/evp.h>

#include <memory>

namespace orbivane::app::seal {

namespace {

// A sealed token is the nonce, the ciphertext and the tag with nothing between them, so a 15-byte
// token becomes 12 + 15 + 16 = 43 bytes. Seal and Open both compute their offsets from these
// sizes. 12 is also GCM's default nonce length, so neither has to set it.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

struct cipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using cipherCtx = std::unique_ptr<EVP_CIPHER_CTX, cipherCtxFree>;

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// Sizes are bounded by kMaxTokenBytes and the 4 KiB machine id, far below INT_MAX.
int intSize(std::string_view s) { return static_cast<int>(s.size()); }

base::Error openError(std::string_view why) { return base::errorf("设备令牌无法解密: {}", why); }

}  // namespace

bool UsesKeyFile() { return true; }

base::Result<base::Bytes> Seal(const tokenKey& key, std::string_view token) {
  if (token.size() > kMaxTokenBytes) return base::fail(base::errorf("设备令牌过长: {} 字节", token.size()));
  base::Bytes out(kNonceSize + token.size() + kTagSize);
  // GCM must not see the same nonce twice under one key, so each call draws a new one, and a
  // failed draw ends the call before anything is encrypted.
  if (auto r = base::random_bytes(std::span(out.data(), kNonceSize)); !r) return base::fail(r.error());
  std::uint8_t* body = out.data() + kNonceSize;
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), out.data()) == 1;
  // A null output buffer feeds the machine id in as additional data: the tag covers it, but it is
  // not stored in the result. Open must skip or pass it under the same condition.
  if (ok && !key.machineID.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytesOf(key.machineID), intSize(key.machineID)) == 1;
  }
  ok = ok && EVP_EncryptUpdate(ctx.get(), body, &len, bytesOf(token), intSize(token)) == 1;
  // GCM writes no bytes here, but this call completes the tag, so it must come before the tag is
  // read.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + len, &len) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                                 body + token.size()) == 1;
  if (!ok) return base::fail(base::Error("加密设备令牌失败"));
  return out;
}

base::Result<std::string> Open(const tokenKey& key, std::span<const std::uint8_t> sealed) {
  // The lower bound of 28 bytes is an empty token's seal; it also keeps the subtraction below from
  // wrapping.
  if (sealed.size() < kNonceSize + kTagSize || sealed.size() > kNonceSize + kMaxTokenBytes + kTagSize) {
    return base::fail(openError(fmt::format("长度 {} 字节不对", sealed.size())));
  }
  const std::string_view body(reinterpret_cast<const char*>(sealed.data()) + kNonceSize,
                              sealed.size() - kNonceSize - kTagSize);
  // The library only reads the tag, through a non-const pointer.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + kNonceSize + body.size());
  std::string clear(body.size(), '\0');
  auto* plain = reinterpret_cast<unsigned char*>(clear.data());
  cipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), sealed.data()) == 1;
  if (ok && !key.machineID.empty()) {
    ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytesOf(key.machineID), intSize(key.machineID)) == 1;
  }
  // What lands in plain is not yet authenticated; it is returned only after the final call accepts
  // the tag.
  ok = ok && EVP_DecryptUpdate(ctx.get(), plain, &len, bytesOf(body), intSize(body)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) == 1;
  // The tag is checked here: a wrong key, machine id or any changed byte fails.
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), plain + len, &len) == 1;
  if (!ok) return base::fail(openError("密钥或机器标识不符，或数据已损坏"));
  return clear;
}

}  // namespace orbivane::app::seal
