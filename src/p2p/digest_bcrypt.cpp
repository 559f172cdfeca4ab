// TURN's hashes through Windows' CNG (bcrypt).
#include "p2p/digest.hpp"

// windows.h first: bcrypt.h needs its types.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace orbivane::p2p::detail {

namespace {

struct AlgClose {
  void operator()(void* alg) const { ::BCryptCloseAlgorithmProvider(alg, 0); }
};
using AlgHandle = std::unique_ptr<void, AlgClose>;

struct HashDestroy {
  void operator()(void* hash) const { ::BCryptDestroyHash(hash); }
};
using HashHandle = std::unique_ptr<void, HashDestroy>;

AlgHandle open(LPCWSTR id, ULONG flags) {
  BCRYPT_ALG_HANDLE raw = nullptr;
  if (::BCryptOpenAlgorithmProvider(&raw, id, nullptr, flags) < 0) return nullptr;
  return AlgHandle(raw);
}

// Opened on first use and kept for the process: opening a provider costs far more than
// a hash, and a provider handle may serve several threads at once. Never changed after.
struct Providers {
  AlgHandle hmacSha1 = open(BCRYPT_SHA1_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
  AlgHandle md5 = open(BCRYPT_MD5_ALGORITHM, 0);
};
const Providers& providers() {
  static const Providers p;
  return p;
}

// CNG takes its inputs through non-const pointers; it only reads them.
PUCHAR in(std::span<const std::uint8_t> s) { return const_cast<PUCHAR>(s.data()); }

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> digest(const AlgHandle& alg, std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> data) {
  if (!alg || key.size() > std::numeric_limits<ULONG>::max()) return std::nullopt;
  BCRYPT_HASH_HANDLE raw = nullptr;
  if (::BCryptCreateHash(alg.get(), &raw, nullptr, 0, key.empty() ? nullptr : in(key),
                         static_cast<ULONG>(key.size()), 0) < 0) {
    return std::nullopt;
  }
  const HashHandle hash(raw);
  while (!data.empty()) {
    const std::size_t n = std::min<std::size_t>(data.size(), std::numeric_limits<ULONG>::max());
    if (::BCryptHashData(hash.get(), in(data.first(n)), static_cast<ULONG>(n), 0) < 0) return std::nullopt;
    data = data.subspan(n);
  }
  std::array<std::uint8_t, N> out{};
  if (::BCryptFinishHash(hash.get(), out.data(), static_cast<ULONG>(out.size()), 0) < 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::array<std::uint8_t, 20>> HmacSha1(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data) {
  return digest<20>(providers().hmacSha1, key, data);
}

std::optional<std::array<std::uint8_t, 16>> Md5(std::span<const std::uint8_t> data) {
  return digest<16>(providers().md5, {}, data);
}

}  // namespace orbivane::p2p::detail
