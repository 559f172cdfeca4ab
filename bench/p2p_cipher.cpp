// The packet cipher against bare OpenSSL AES-256-GCM doing the same work on the same
// layout: one sealed 1159-byte data packet opened again per iteration. The bare loop
// has no locks, no allocations and a counter nonce, so it bounds what Seal+Open can reach.
#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "p2p/secure.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

namespace {

namespace p2p = orbivane::p2p;
using orbivane::base::Bytes;

constexpr std::size_t kPayload = 1159;

Bytes key() {
  Bytes k(32);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return k;
}

std::unique_ptr<p2p::Cipher> cipher() {
  auto c = p2p::NewCipher(orbivane::base::base64_encode(key()));
  if (!c) throw std::runtime_error(c.error().text());
  return std::move(*c);
}

void report(benchmark::State& state, const char* name = "packets/s") {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayload));
  state.counters[name] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CipherSealOpen(benchmark::State& state) {
  auto tx = cipher();
  auto rx = cipher();
  const Bytes payload(kPayload, 0x5a);
  for (auto _ : state) {
    auto packet = tx->Seal(p2p::kPacketData, payload);
    auto opened = rx->Open(*packet);
    if (!opened) {
      state.SkipWithError(opened.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(opened->payload.data());
  }
  report(state);
}
BENCHMARK(BM_CipherSealOpen);

void BM_BareGcmSealOpen(benchmark::State& state) {
  const Bytes k = key();
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr, k.data(), nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr, k.data(), nullptr);
  Bytes plain(1 + kPayload, 0x5a);
  plain[0] = p2p::kPacketData;
  Bytes packet(p2p::kSealOverhead + kPayload);
  Bytes back(plain.size());
  std::memcpy(packet.data(), "RDP2", 4);
  std::uint64_t seq = 0;
  std::uint8_t tail[16];
  int len = 0;
  for (auto _ : state) {
    ++seq;
    orbivane::base::store_be64(packet.data() + 4, seq);
    std::memset(packet.data() + 12, 0, 4);
    orbivane::base::store_be64(packet.data() + 16, seq);
    std::uint8_t* body = packet.data() + 24;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, packet.data() + 12);
    EVP_EncryptUpdate(enc, nullptr, &len, packet.data(), 12);
    EVP_EncryptUpdate(enc, body, &len, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(enc, tail, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, body + plain.size());

    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, packet.data() + 12);
    EVP_DecryptUpdate(dec, nullptr, &len, packet.data(), 12);
    EVP_DecryptUpdate(dec, back.data(), &len, body, static_cast<int>(plain.size()));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, body + plain.size());
    if (EVP_DecryptFinal_ex(dec, tail, &len) != 1) {
      state.SkipWithError("bare open failed");
      break;
    }
    benchmark::DoNotOptimize(back.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  report(state);
}
BENCHMARK(BM_BareGcmSealOpen);

// Seal alone from several threads on one Cipher: the context pool and the shared
// nonce batch under contention. Rates here are per thread (the library divides by the
// summed time); the whole Cipher seals threads / Time packets per second.
void BM_CipherSealThreads(benchmark::State& state) {
  static const auto tx = cipher();
  const Bytes payload(kPayload, 0x5a);
  for (auto _ : state) {
    auto packet = tx->Seal(p2p::kPacketData, payload);
    benchmark::DoNotOptimize(packet->data());
  }
  report(state, "packets/s/thread");
}
BENCHMARK(BM_CipherSealThreads)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
