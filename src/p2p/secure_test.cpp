/*
 * Tests the packet cipher through its public calls and, for the layout and the standard vectors,
 * the raw GCM transform beneath it. Round trips use two ciphers made from one key, one sealing and
 * the other opening, and each cipher keeps its own send and receive counters. Packets must
 * therefore reach the opener in rising order, and several tests rely on the number a packet got
 * from its place in the sealing order. The concurrency tests share a cipher among threads and
 * assert only after those threads have ended.
 */
#include "p2p/secure.hpp"

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "p2p/aead.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orbivane::p2p {
namespace {

using base::Bytes;

Bytes keyBytes(std::uint8_t first) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(first + i);
  return key;
}

const std::string kKey = base::base64_encode(keyBytes(1));

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The message after << is evaluated only when the check fails, so error() is not called on a good
// result.
std::unique_ptr<Cipher> mustCipher(std::string_view key = kKey) {
  auto c = NewCipher(key);
  EXPECT_TRUE(c.has_value()) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

Bytes mustSeal(Cipher& c, std::uint8_t type, std::string_view payload) {
  auto p = c.Seal(type, bytesOf(payload));
  EXPECT_TRUE(p.has_value()) << p.error().text();
  return p ? *p : Bytes{};
}

// The error that Open returns, with its identity and exact text checked.
void expectOpenFails(Cipher& c, const Bytes& packet, const base::ErrorId& id) {
  auto r = c.Open(packet);
  // ASSERT returns from this helper only, and the calling test goes on. It is needed here because
  // the lines below read error(), which a successful result does not have.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), id)) << r.error().text();
  EXPECT_EQ(r.error().text(), id.name());
}

TEST(CipherKey, RejectsBadKeys) {
  const std::string notBase64 = "AAEC-not base64";
  // The cut falls after 20 characters, between two groups of four, so the blank is the only thing
  // wrong with the text.
  const std::string innerBlank = kKey.substr(0, 20) + " " + kKey.substr(20);
  const auto decodeError = [](const std::string& text) { return base::base64_decode(text).error().text(); };
  // The key of blanks is trimmed to nothing, which decodes without error to zero bytes, so it
  // fails on length and not on Base64. The decoder's own wording is fetched through decodeError,
  // so changing it does not break these cases.
  const struct {
    std::string key;
    std::string text;
  } cases[] = {
      {base::base64_encode(Bytes(16, 7)), "p2p_key 无效: 密钥必须 32 字节，实际 16"},
      {base::base64_encode(Bytes(33, 7)), "p2p_key 无效: 密钥必须 32 字节，实际 33"},
      {"   ", "p2p_key 无效: 密钥必须 32 字节，实际 0"},
      {notBase64, "p2p_key 无效: 不是合法 base64: " + decodeError(notBase64)},
      // Only the ends are trimmed.
      {innerBlank, "p2p_key 无效: 不是合法 base64: " + decodeError(innerBlank)},
  };
  for (const auto& c : cases) {
    auto r = NewCipher(c.key);
    ASSERT_FALSE(r.has_value()) << c.key;
    EXPECT_TRUE(is(r.error(), ErrInvalidKey)) << c.key;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST(CipherKey, BlanksAroundKeyAccepted) {
  for (const std::string& key : {" " + kKey + " ", "\t" + kKey + "\r\n", "\n" + kKey + "\n"}) {
    auto c = mustCipher(key);
    auto peer = mustCipher();
    ASSERT_TRUE(c && peer);
    // Same key: each side opens what the other sealed.
    auto r = peer->Open(mustSeal(*c, kPacketData, "x"));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(c->Open(mustSeal(*peer, kPacketData, "y")).has_value());
  }
}

// The layout checked with a fresh transform of the key, which the published vectors
// below check against the standard.
TEST(CipherPacket, LayoutDecryptsIndependently) {
  auto c = mustCipher();
  // Uses up number 1, so the packet examined next must carry 2.
  mustSeal(*c, kPacketKeepalive, "");
  const Bytes p = mustSeal(*c, kPacketData, "hello");
  ASSERT_EQ(p.size(), kSealOverhead + 5);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 4), "RDP2");
  EXPECT_EQ(base::load_be64(p.data() + 4), 2u);

  const Bytes key = keyBytes(1);
  auto gcm = detail::Gcm::New(std::span<const std::uint8_t, detail::kKeySize>(key.data(), detail::kKeySize));
  ASSERT_TRUE(gcm.has_value()) << gcm.error().text();
  std::uint8_t plain[6] = {};
  // Offsets follow the layout: 12 bytes of magic and number, the nonce at 12 to 23, the sealed
  // part from 24. That part is the type byte, five payload bytes and the 16-byte tag, which with
  // the 24 before it makes 46, or 41 + 5.
  ASSERT_TRUE(gcm->Open(std::span<const std::uint8_t, detail::kNonceSize>(p.data() + 12, detail::kNonceSize),
                        std::span(p.data(), 12), std::span(p.data() + 24, 6 + detail::kTagSize), plain));
  EXPECT_EQ(std::string(plain, plain + 6), "Dhello");
}

TEST(CipherPacket, EmptyPayloadRoundTrip) {
  auto a = mustCipher();
  auto b = mustCipher();
  const Bytes p = mustSeal(*a, kPacketPunch, "");
  // 12 header, 12 nonce, 1 type and 16 tag bytes make 41. Written as a number so that a change of
  // kSealOverhead shows up here.
  ASSERT_EQ(p.size(), 41u);
  EXPECT_EQ(base::load_be64(p.data() + 4), 1u);
  auto r = b->Open(p);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->type, kPacketPunch);
  EXPECT_TRUE(r->payload.empty());

  const Bytes big(1159, 0xab);
  auto q = a->Seal(kPacketData, big);
  ASSERT_TRUE(q.has_value());
  auto s = b->Open(*q);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(s->type, kPacketData);
  EXPECT_EQ(s->payload, big);
}

TEST(CipherPacket, ReplayAndReorderRejected) {
  auto a = mustCipher();
  auto b = mustCipher();
  const Bytes p1 = mustSeal(*a, kPacketData, "1");
  const Bytes p2 = mustSeal(*a, kPacketData, "2");
  const Bytes p3 = mustSeal(*a, kPacketData, "3");
  // After packet 1 the receive counter stands at 1, so 1 is refused and 3 accepted; the counter is
  // then 3, and both 2 and 3 are too old.
  ASSERT_TRUE(b->Open(p1).has_value());
  expectOpenFails(*b, p1, ErrReplay);
  auto r3 = b->Open(p3);
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(std::string(r3->payload.begin(), r3->payload.end()), "3");
  // Overtaken on the way: no reordering window.
  expectOpenFails(*b, p2, ErrReplay);
  expectOpenFails(*b, p3, ErrReplay);
}

TEST(CipherPacket, NotAPacket) {
  auto a = mustCipher();
  const Bytes good = mustSeal(*a, kPacketData, "");
  Bytes otherMagic = good;
  otherMagic[3] = '1';
  // Empty, one byte short with the right magic, one byte short without it, and full length with a
  // wrong magic.
  const Bytes cases[] = {{}, Bytes(good.begin(), good.begin() + 40), Bytes(40, 0), otherMagic};
  for (const Bytes& p : cases) expectOpenFails(*a, p, ErrNotPacket);
  // A cipher can open its own packet, since sending and receiving count apart. The refusals above
  // returned before the receive counter was touched, so number 1 is still new.
  EXPECT_TRUE(a->Open(good).has_value());
}

TEST(CipherPacket, AlteredPacketFailsAndLeavesCounter) {
  auto a = mustCipher();
  auto b = mustCipher();
  const Bytes p1 = mustSeal(*a, kPacketData, "first packet");
  const Bytes p2 = mustSeal(*a, kPacketData, "second packet");
  // Sequence number (additional data), nonce, ciphertext, tag.
  for (const std::size_t at :
       {std::size_t{11}, std::size_t{4}, std::size_t{15}, std::size_t{24}, std::size_t{30}, p1.size() - 1}) {
    // Flipping this bit at offset 11 turns number 1 into 3, and at offset 4 into a huge number.
    // Both pass the replay check and must fail on the tag; if Open stored the number before
    // decrypting, packets 1 and 2 would be refused further down.
    Bytes bad = p1;
    bad[at] ^= 0x02;  // keeps the number above zero, so it is not a replay
    expectOpenFails(*b, bad, ErrDecrypt);
  }
  // The failures did not move the counter: even packet 1 still opens, then packet 2.
  ASSERT_TRUE(b->Open(p1).has_value());
  auto r = b->Open(p2);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::string(r->payload.begin(), r->payload.end()), "second packet");
}

TEST(CipherPacket, OtherKeyFailsToDecrypt) {
  auto a = mustCipher();
  auto other = mustCipher(base::base64_encode(keyBytes(2)));
  // Number 1 is new to the other cipher and the magic is right, so only decryption can refuse the
  // packet.
  expectOpenFails(*other, mustSeal(*a, kPacketHandshake, "token"), ErrDecrypt);
}

// The 8 * 600 = 4800 seals use up 14 batches of 341 nonces and start a 15th, so the refill path
// runs while several threads are sealing.
TEST(CipherConcurrency, ParallelSealsGetDistinctNumbersAndNonces) {
  auto a = mustCipher();
  auto b = mustCipher();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 600;  // more nonces than one random batch holds
  // Sized before the threads start and never resized, and each thread appends only to its own
  // element, so no lock is needed. A failed seal adds nothing and shows up later as a short total.
  std::vector<std::vector<Bytes>> sealed(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string payload(100, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) {
          auto p = a->Seal(kPacketData, bytesOf(payload));
          if (p) sealed[t].push_back(std::move(*p));
        }
      });
    }
  }
  std::vector<Bytes> all;
  for (auto& v : sealed) all.insert(all.end(), v.begin(), v.end());
  ASSERT_EQ(all.size(), std::size_t{kThreads * kPerThread});
  std::set<std::uint64_t> seqs;
  std::set<std::string> nonces;
  for (const Bytes& p : all) {
    seqs.insert(base::load_be64(p.data() + 4));
    nonces.insert(std::string(p.begin() + 12, p.begin() + 24));
  }
  // As many distinct numbers as packets, with lowest 1 and highest 4800, leave no room for a gap
  // or a duplicate.
  EXPECT_EQ(seqs.size(), all.size());
  EXPECT_EQ(*seqs.begin(), 1u);
  EXPECT_EQ(*seqs.rbegin(), all.size());
  EXPECT_EQ(nonces.size(), all.size());

  // The vectors were joined thread by thread, so the numbers are out of order; Open would refuse
  // each one below the highest seen so far.
  std::sort(all.begin(), all.end(), [](const Bytes& x, const Bytes& y) {
    return base::load_be64(x.data() + 4) < base::load_be64(y.data() + 4);
  });
  for (const Bytes& p : all) {
    auto r = b->Open(p);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_EQ(r->payload.size(), 100u);
  }
}

// The threads of a round start together. Not std::barrier: MinGW's GCC 12 builds it on
// an atomic wait that can miss its wake-up (GCC bug 106183), and the round then hangs.
class Rounds {
 public:
  explicit Rounds(int parties) : parties_(parties) {}
  // parties_ must equal the number of threads that call this, and each must call it equally often,
  // or the rest wait for ever. The last to arrive opens the next round and leaves without waiting.
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    const std::uint64_t round = round_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++round_;
      cv_.notify_all();
      return;
    }
    // The wait is on the round and not on arrived_: a fast thread may have re-entered and raised
    // arrived_ again before a slow one wakes, while the round number has still moved on. The test
    // also absorbs spurious wake-ups.
    cv_.wait(lock, [&] { return round_ != round; });
  }

 private:
  const int parties_;
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  std::uint64_t round_ = 0;
};

// Several threads handed the same packet at once: it opens exactly once.
TEST(CipherConcurrency, SamePacketOpensOnce) {
  auto a = mustCipher();
  auto b = mustCipher();
  constexpr int kThreads = 4;
  constexpr int kPackets = 200;
  std::vector<Bytes> packets;
  for (int i = 0; i < kPackets; ++i) packets.push_back(mustSeal(*a, kPacketData, "payload"));
  std::vector<std::atomic<int>> opened(kPackets);
  std::atomic<int> unexpected{0};
  Rounds sync(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPackets; ++i) {
          // Brings all four threads to the same packet together, so they compete for the stretch
          // in Open between the number check and the counter update. One wins; the others must
          // find the counter already moved and get ErrReplay.
          sync.arriveAndWait();
          auto r = b->Open(packets[i]);
          if (r) {
            opened[i].fetch_add(1);
          } else if (!is(r.error(), ErrReplay)) {
            unexpected.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(unexpected.load(), 0);
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(opened[i].load(), 1) << "packet " << i;
}

// Project Wycheproof's AES-GCM vectors, run through the raw transform.
struct WycheproofFile {
  const char* name;
  int expected;  // vectors with a 256-bit key, 96-bit nonce and 128-bit tag
};

// A missing member, a non-string and bad hex all give empty bytes, just as an empty field does.
// The size assertions in the test catch this for the key, the nonce and the tag.
Bytes hex(const base::json::Value& test, std::string_view member) {
  const base::json::Value* v = test.find(member);
  if (v == nullptr || v->as_string() == nullptr) return {};
  auto b = base::hex_decode(*v->as_string());
  return b ? *b : Bytes{};
}

TEST(CipherWycheproof, AesGcm256Vectors) {
  const std::filesystem::path dir = ORBIVANE_WYCHEPROOF_FIXTURES;
  if (!std::filesystem::exists(dir)) GTEST_SKIP() << "no fixtures at " << dir;
  // 66 is the number the fixtures' own subset lists for these sizes.
  for (const WycheproofFile& file :
       {WycheproofFile{"aes_gcm_test.json", 66}, WycheproofFile{"aes_gcm_test.legacy_v0.json", 48}}) {
    SCOPED_TRACE(file.name);
    std::ifstream in(dir / file.name);
    ASSERT_TRUE(in) << file.name;
    std::stringstream text;
    text << in.rdbuf();
    auto doc = base::json::parse(text.str());
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    const base::json::Value* groups = doc->find("testGroups");
    ASSERT_TRUE(groups != nullptr && groups->as_array() != nullptr);
    int run = 0;
    for (const base::json::Value& g : *groups->as_array()) {
      const auto size = [&](std::string_view m) {
        return g.find(m) ? g.find(m)->as_integer<int>() : std::nullopt;
      };
      if (size("keySize") != 256 || size("ivSize") != 96 || size("tagSize") != 128) continue;
      for (const base::json::Value& t : *g.find("tests")->as_array()) {
        const auto id = t.find("tcId")->as_integer<int>().value_or(-1);
        const std::string result = *t.find("result")->as_string();
        SCOPED_TRACE(::testing::Message() << "tcId " << id << " " << result);
        const Bytes key = hex(t, "key"), iv = hex(t, "iv"), aad = hex(t, "aad"), msg = hex(t, "msg");
        Bytes sealed = hex(t, "ct");
        const Bytes tag = hex(t, "tag");
        ASSERT_EQ(key.size(), detail::kKeySize);
        ASSERT_EQ(iv.size(), detail::kNonceSize);
        ASSERT_EQ(tag.size(), detail::kTagSize);
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        const std::span<const std::uint8_t, detail::kNonceSize> nonce(iv.data(), detail::kNonceSize);
        auto gcm =
            detail::Gcm::New(std::span<const std::uint8_t, detail::kKeySize>(key.data(), detail::kKeySize));
        ASSERT_TRUE(gcm.has_value());

        // Sealed in place, as packets are.
        Bytes buf = msg;
        buf.resize(msg.size() + detail::kTagSize);
        // Input and output start at the same address; the output is longer by the 16 tag bytes,
        // which the resize made room for.
        auto sealedInPlace = gcm->Seal(nonce, aad, std::span(buf.data(), msg.size()), buf);
        ASSERT_TRUE(sealedInPlace.has_value()) << sealedInPlace.error().text();

        Bytes plain(sealed.size() - detail::kTagSize);
        const bool opened = gcm->Open(nonce, aad, sealed, plain);
        if (result == "valid") {
          EXPECT_EQ(buf, sealed);
          EXPECT_TRUE(opened);
          EXPECT_EQ(plain, msg);
        } else if (result == "invalid") {
          EXPECT_NE(buf, sealed);
          EXPECT_FALSE(opened);
        } else {
          // "acceptable": either answer, but an accepted vector must be exact.
          ASSERT_EQ(result, "acceptable");
          if (opened) {
            EXPECT_EQ(plain, msg);
            EXPECT_EQ(buf, sealed);
          }
        }
        ++run;
      }
    }
    // Without this count, a filter that matched no group would pass with nothing tested.
    EXPECT_EQ(run, file.expected);
  }
}

}  // namespace
}  // namespace orbivane::p2p
