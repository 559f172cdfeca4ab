#include "p2p/secure.hpp"

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "p2p/aead.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orbivane::p2p {

const base::ErrorId ErrInvalidKey("p2p_key 无效");
const base::ErrorId ErrNotPacket("不是 P2P 数据包");
const base::ErrorId ErrDecrypt("P2P 包解密失败");
const base::ErrorId ErrReplay("重放或乱序包已丢弃");

namespace {

constexpr std::array<std::uint8_t, 4> kMagic = {'R', 'D', 'P', '2'};
constexpr std::size_t kHeaderSize = 12;  // magic and sequence number, the additional data
constexpr std::size_t kNonceAt = kHeaderSize;
constexpr std::size_t kSealedAt = kNonceAt + detail::kNonceSize;
static_assert(kSealedAt + 1 + detail::kTagSize == kSealOverhead);

// Random bytes are drawn this many at a time: one system call per packet would cost
// more than the encryption. A whole number of nonces, so no byte is left over.
constexpr std::size_t kNonceBatch = 4096 / detail::kNonceSize * detail::kNonceSize;

// Dropped packets can come in floods; their errors carry no detail, so one shared copy
// each is enough.
const base::Error& notPacketError() {
  static const base::Error err = base::identified(ErrNotPacket);
  return err;
}
const base::Error& decryptError() {
  static const base::Error err = base::identified(ErrDecrypt);
  return err;
}
const base::Error& replayError() {
  static const base::Error err = base::identified(ErrReplay);
  return err;
}

// "p2p_key 无效: detail", the identity reachable through the cause.
base::Error invalidKey(const std::string& detail) {
  base::Error cause = base::identified(ErrInvalidKey);
  std::string text = fmt::format("{}: {}", cause.text(), detail);
  return base::Error(std::move(text), std::move(cause));
}

}  // namespace

struct Cipher::Impl {
  Impl(detail::Gcm prototype, detail::Gcm opener)
      : opener(std::move(opener)), prototype(std::move(prototype)) {}
  ~Impl() { detail::Wipe(nonces); }

  // A context for sealing and this packet's nonce, taken together under one short lock.
  base::Result<detail::Gcm> takeSealer(std::uint8_t* nonce) {
    std::lock_guard lock(sealMu);
    if (noncesUsed == nonces.size()) {
      // On failure the batch stays spent, so no byte of it is ever handed out.
      if (auto r = base::random_bytes(nonces); !r) {
        return base::fail(base::errorf("读取随机数失败: {}", r.error().text()));
      }
      noncesUsed = 0;
    }
    std::memcpy(nonce, nonces.data() + noncesUsed, detail::kNonceSize);
    noncesUsed += detail::kNonceSize;
    if (idle.empty()) return prototype.Clone();
    detail::Gcm gcm = std::move(idle.back());
    idle.pop_back();
    return gcm;
  }

  void giveBack(detail::Gcm gcm) {
    std::lock_guard lock(sealMu);
    idle.push_back(std::move(gcm));
  }

  // Guards the counters. Open holds it from the check to the update, so opener is only
  // ever used under it.
  std::mutex mu;
  std::uint64_t sendSeq = 1;
  std::uint64_t recvSeq = 0;
  detail::Gcm opener;

  // Sealing keeps its own lock, so a refill of random bytes never delays an Open.
  std::mutex sealMu;
  detail::Gcm prototype;  // never seals itself; copied when every idle context is in use
  std::vector<detail::Gcm> idle;
  std::array<std::uint8_t, kNonceBatch> nonces{};
  std::size_t noncesUsed = kNonceBatch;
};

base::Result<std::unique_ptr<Cipher>> NewCipher(std::string_view key) {
  auto raw = base::base64_decode(base::trim_space(key));
  if (!raw) return base::fail(invalidKey(fmt::format("不是合法 base64: {}", raw.error().text())));
  const std::size_t got = raw->size();
  if (got != detail::kKeySize) {
    detail::Wipe(*raw);
    return base::fail(invalidKey(fmt::format("密钥必须 32 字节，实际 {}", got)));
  }
  auto prototype =
      detail::Gcm::New(std::span<const std::uint8_t, detail::kKeySize>(raw->data(), detail::kKeySize));
  detail::Wipe(*raw);
  if (!prototype) return base::fail(prototype.error());
  auto opener = prototype->Clone();
  if (!opener) return base::fail(opener.error());
  auto sealer = prototype->Clone();
  if (!sealer) return base::fail(sealer.error());
  auto impl = std::make_unique<Cipher::Impl>(std::move(*prototype), std::move(*opener));
  impl->idle.push_back(std::move(*sealer));
  return std::unique_ptr<Cipher>(new Cipher(std::move(impl)));
}

Cipher::Cipher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Cipher::~Cipher() = default;

base::Result<base::Bytes> Cipher::Seal(std::uint8_t type, std::span<const std::uint8_t> payload) {
  Impl& s = *impl_;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(s.mu);
    seq = s.sendSeq++;
  }
  base::Bytes out(kSealOverhead + payload.size());
  std::uint8_t* p = out.data();
  std::copy(kMagic.begin(), kMagic.end(), p);
  base::store_be64(p + kMagic.size(), seq);
  auto gcm = s.takeSealer(p + kNonceAt);
  if (!gcm) return base::fail(gcm.error());
  // The plaintext is laid out in place and encrypted in one pass: cheaper than feeding
  // the type byte and the payload as two updates.
  std::uint8_t* body = p + kSealedAt;
  body[0] = type;
  if (!payload.empty()) std::memcpy(body + 1, payload.data(), payload.size());
  const std::size_t plainSize = 1 + payload.size();
  auto sealed = gcm->Seal(std::span<const std::uint8_t, detail::kNonceSize>(p + kNonceAt, detail::kNonceSize),
                          std::span(p, kHeaderSize), std::span(body, plainSize),
                          std::span(body, plainSize + detail::kTagSize));
  s.giveBack(std::move(*gcm));
  if (!sealed) return base::fail(base::errorf("P2P 包加密失败: {}", sealed.error().text()));
  return out;
}

base::Result<Opened> Cipher::Open(std::span<const std::uint8_t> packet) {
  if (packet.size() < kSealOverhead || !std::equal(kMagic.begin(), kMagic.end(), packet.begin())) {
    return base::fail(notPacketError());
  }
  const std::uint64_t seq = base::load_be64(packet.data() + kMagic.size());
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (seq <= s.recvSeq) return base::fail(replayError());
  const auto sealed = packet.subspan(kSealedAt);
  base::Bytes plain(sealed.size() - detail::kTagSize);
  const bool ok =
      s.opener.Open(packet.subspan<kNonceAt, detail::kNonceSize>(), packet.first(kHeaderSize), sealed, plain);
  if (!ok || plain.empty()) return base::fail(decryptError());
  s.recvSeq = seq;
  Opened opened;
  opened.type = plain[0];
  // Shifting the payload down is cheaper than decrypting it as a second update.
  plain.erase(plain.begin());
  opened.payload = std::move(plain);
  return opened;
}

}  // namespace orbivane::p2p
