// AES-256-GCM through OpenSSL's EVP interface.
#include "p2p/aead.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace orbivane::p2p::detail {

namespace {

// Updates are limited to int lengths.
constexpr std::size_t kMaxUpdate = std::size_t{1} << 30;

// Reports the oldest entry of this thread's error queue and clears the rest, so a later failure
// can't pick up a stale reason. An empty queue gives code 0.
std::string opensslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Feeds in to the context in pieces of at most kMaxUpdate; 2.5 GiB takes three calls. A null out
// marks the input as additional data, which is authenticated but produces no output. Empty input
// makes no call and succeeds.
bool update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    const std::size_t n = std::min(in.size(), kMaxUpdate);
    int len = 0;
    if (EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(n)) != 1) return false;
    if (out != nullptr) out += len;
    in = in.subspan(n);
  }
  return true;
}

}  // namespace

struct Gcm::State {
  // Carries the key from one message to the next and also the progress of the current one, so
  // calls on the same context must not overlap.
  EVP_CIPHER_CTX* ctx = nullptr;
};

void Gcm::StateFree::operator()(State* state) const {
  // Freeing a null context does nothing, so a state whose allocation failed can be released here
  // too.
  EVP_CIPHER_CTX_free(state->ctx);
  delete state;
}

Gcm::~Gcm() = default;

base::Result<Gcm> Gcm::New(std::span<const std::uint8_t, kKeySize> key) {
  // The state owns the context before anything is checked, so each failure path frees it.
  Gcm gcm(std::unique_ptr<State, StateFree>(new State{EVP_CIPHER_CTX_new()}));
  EVP_CIPHER_CTX* ctx = gcm.state_->ctx;
  // Sets cipher and key but no nonce; Seal and Open supply that for each message.
  if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
    return base::fail(base::errorf("AES-256-GCM 初始化失败: {}", opensslError()));
  }
  return gcm;
}

// Copies the whole context, key included, so the key bytes are not needed again.
base::Result<Gcm> Gcm::Clone() const {
  Gcm gcm(std::unique_ptr<State, StateFree>(new State{EVP_CIPHER_CTX_new()}));
  if (gcm.state_->ctx == nullptr || EVP_CIPHER_CTX_copy(gcm.state_->ctx, state_->ctx) != 1) {
    return base::fail(base::errorf("AES-256-GCM 复制失败: {}", opensslError()));
  }
  return gcm;
}

base::Result<void> Gcm::Seal(std::span<const std::uint8_t, kNonceSize> nonce,
                             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain,
                             std::span<std::uint8_t> out) {
  EVP_CIPHER_CTX* ctx = state_->ctx;
  if (out.size() != plain.size() + kTagSize) return base::fail("输出长度不符");
  // Only the nonce changes; the key schedule stays.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  // The order is fixed by GCM: nonce, additional data, then text. After the first failure the
  // remaining steps are skipped.
  ok = ok && update(ctx, nullptr, aad) && update(ctx, out.data(), plain);
  // GCM holds back no bytes, so the final call writes nothing here; it only needs somewhere to
  // point.
  std::uint8_t tail[kTagSize];
  int len = 0;
  ok = ok && EVP_EncryptFinal_ex(ctx, tail, &len) == 1;
  // The tag exists only once the final call has succeeded.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()) == 1;
  if (!ok) return base::fail(opensslError());
  return {};
}

bool Gcm::Open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  EVP_CIPHER_CTX* ctx = state_->ctx;
  if (sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize) return false;
  const std::size_t n = out.size();
  // Turns the context to decryption under the key set in New; the init in Seal turns it back.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1;
  ok = ok && update(ctx, nullptr, aad) && update(ctx, out.data(), sealed.first(n));
  // The library only reads the tag, through a non-const pointer.
  auto* tag = const_cast<std::uint8_t*>(sealed.data() + n);
  // The expected tag must be in place before the final call, which does the comparison. By then
  // out is already written, so its bytes count only if this function returns true.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1;
  std::uint8_t tail[kTagSize];
  int len = 0;
  ok = ok && EVP_DecryptFinal_ex(ctx, tail, &len) == 1;
  // A wrong tag leaves an entry in this thread's error queue; nobody asks for it.
  if (!ok) ERR_clear_error();
  return ok;
}

void Wipe(std::span<std::uint8_t> bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

}  // namespace orbivane::p2p::detail
