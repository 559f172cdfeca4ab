// AES-256-GCM through Windows' CNG (bcrypt): one provider per key, shared by its clones,
// and one key object per context.
#include "p2p/aead.hpp"

// windows.h first: bcrypt.h needs its types.
#include <windows.h>

#include <bcrypt.h>

#include <limits>
#include <memory>

namespace orbivane::p2p::detail {

namespace {

// The cast to unsigned keeps the hex form plain: a wrong tag prints as 0xc000a002, while the
// signed value would come out with a minus sign and other digits.
std::string statusText(const char* call, NTSTATUS st) {
  return fmt::format("{}: NTSTATUS 0x{:08x}", call, static_cast<unsigned long>(st));
}

struct AlgClose {
  void operator()(void* alg) const { ::BCryptCloseAlgorithmProvider(alg, 0); }
};
using AlgHandle = std::unique_ptr<void, AlgClose>;

struct KeyDestroy {
  void operator()(void* key) const { ::BCryptDestroyKey(key); }
};
using KeyHandle = std::unique_ptr<void, KeyDestroy>;

// Opens a provider of its own for the caller and sets it to GCM before a key is made from it, so
// New has no mode to pass.
base::Result<std::shared_ptr<const AlgHandle>> openAesGcm() {
  BCRYPT_ALG_HANDLE raw = nullptr;
  NTSTATUS st = ::BCryptOpenAlgorithmProvider(&raw, BCRYPT_AES_ALGORITHM, nullptr, 0);
  // An NTSTATUS with its top bit set is negative, so this one test covers each failure code.
  if (st < 0) return base::fail(statusText("BCryptOpenAlgorithmProvider", st));
  // Ownership starts here, before the property call, so a failure below still closes the provider.
  auto alg = std::make_shared<const AlgHandle>(raw);
  // The property takes the mode's name with its terminating zero.
  st = ::BCryptSetProperty(raw, BCRYPT_CHAINING_MODE,
                           reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                           sizeof(BCRYPT_CHAIN_MODE_GCM), 0);
  if (st < 0) return base::fail(statusText("BCryptSetProperty", st));
  return alg;
}

// CNG takes its inputs through non-const pointers; it only reads them.
PUCHAR in(std::span<const std::uint8_t> s) { return const_cast<PUCHAR>(s.data()); }

// CNG takes lengths as a 32-bit ULONG. Seal and Open compare against this before they cast, since
// a larger size would be cut off silently.
constexpr std::size_t kMaxLength = std::numeric_limits<ULONG>::max();

// The result only points at nonce, aad and tag, so all three must stay alive until the cipher call
// returns. CNG writes through the tag pointer when sealing and reads it when opening.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO modeInfo(std::span<const std::uint8_t, kNonceSize> nonce,
                                               std::span<const std::uint8_t> aad, const std::uint8_t* tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  // The macro clears the struct and fills in its size and version, so it has to come before the
  // fields below.
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = in(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbAuthData = aad.empty() ? nullptr : in(aad);
  info.cbAuthData = static_cast<ULONG>(aad.size());
  info.pbTag = const_cast<PUCHAR>(tag);
  info.cbTag = static_cast<ULONG>(kTagSize);
  return info;
}

}  // namespace

// Members are destroyed in reverse order: the key goes first, then this state's share of the
// provider, which closes with the last clone.
struct Gcm::State {
  std::shared_ptr<const AlgHandle> alg;  // outlives the key, declared first
  KeyHandle key;
};

void Gcm::StateFree::operator()(State* state) const { delete state; }

Gcm::~Gcm() = default;

base::Result<Gcm> Gcm::New(std::span<const std::uint8_t, kKeySize> key) {
  auto alg = openAesGcm();
  if (!alg) return base::fail(base::errorf("AES-256-GCM 初始化失败: {}", alg.error().text()));
  BCRYPT_KEY_HANDLE raw = nullptr;
  // With no buffer given for the key object, CNG allocates it and BCryptDestroyKey frees it.
  const NTSTATUS st = ::BCryptGenerateSymmetricKey((*alg)->get(), &raw, nullptr, 0, in(key),
                                                   static_cast<ULONG>(key.size()), 0);
  if (st < 0) {
    return base::fail(
        base::errorf("AES-256-GCM 初始化失败: {}", statusText("BCryptGenerateSymmetricKey", st)));
  }
  return Gcm(std::unique_ptr<State, StateFree>(new State{std::move(*alg), KeyHandle(raw)}));
}

// Duplicates the key object and shares the provider, so the raw key bytes are not needed again and
// the two contexts can be destroyed in either order.
base::Result<Gcm> Gcm::Clone() const {
  BCRYPT_KEY_HANDLE raw = nullptr;
  const NTSTATUS st = ::BCryptDuplicateKey(state_->key.get(), &raw, nullptr, 0, 0);
  if (st < 0)
    return base::fail(base::errorf("AES-256-GCM 复制失败: {}", statusText("BCryptDuplicateKey", st)));
  return Gcm(std::unique_ptr<State, StateFree>(new State{state_->alg, KeyHandle(raw)}));
}

// Fills out with the ciphertext followed by the tag, so out must be exactly kTagSize longer than
// plain. An empty plain is valid and yields the tag alone.
base::Result<void> Gcm::Seal(std::span<const std::uint8_t, kNonceSize> nonce,
                             std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plain,
                             std::span<std::uint8_t> out) {
  if (out.size() != plain.size() + kTagSize) return base::fail("输出长度不符");
  if (plain.size() > kMaxLength || aad.size() > kMaxLength) return base::fail("输入过长");
  // The tag goes straight to its place behind the ciphertext, with no copy afterwards.
  auto info = modeInfo(nonce, aad, out.data() + plain.size());
  ULONG written = 0;
  // In place when out starts at plain: CNG allows the same buffer for both.
  const NTSTATUS st = ::BCryptEncrypt(
      state_->key.get(), plain.empty() ? nullptr : in(plain), static_cast<ULONG>(plain.size()), &info,
      nullptr, 0, plain.empty() ? nullptr : out.data(), static_cast<ULONG>(plain.size()), &written, 0);
  if (st < 0) return base::fail(statusText("BCryptEncrypt", st));
  // GCM adds no padding, so the ciphertext has exactly the length of plain.
  if (written != plain.size()) return base::fail("BCryptEncrypt: 输出长度不符");
  return {};
}

bool Gcm::Open(std::span<const std::uint8_t, kNonceSize> nonce, std::span<const std::uint8_t> aad,
               std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
  // The minimum is tested first because the subtraction is unsigned and would wrap for an input
  // shorter than a tag.
  if (sealed.size() < kTagSize || out.size() != sealed.size() - kTagSize) return false;
  const std::size_t n = out.size();
  if (n > kMaxLength || aad.size() > kMaxLength) return false;
  auto info = modeInfo(nonce, aad, sealed.data() + n);
  ULONG written = 0;
  // STATUS_AUTH_TAG_MISMATCH when the tag is wrong.
  const NTSTATUS st =
      ::BCryptDecrypt(state_->key.get(), n == 0 ? nullptr : in(sealed), static_cast<ULONG>(n), &info, nullptr,
                      0, n == 0 ? nullptr : out.data(), static_cast<ULONG>(n), &written, 0);
  // Bad lengths, a wrong tag and a library failure all give the same false. What out holds counts
  // only when the result is true.
  return st >= 0 && written == n;
}

// SecureZeroMemory is not optimized away, as a plain memset on a dying buffer may be.
void Wipe(std::span<std::uint8_t> bytes) { ::SecureZeroMemory(bytes.data(), bytes.size()); }

}  // namespace orbivane::p2p::detail
