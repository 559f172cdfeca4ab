/*
 * Tests the TURN client without a TURN server, in two parts. The first passes the bytes of
 * StunWriter through parseStunMessage and then runs the integrity and fingerprint checks on the
 * same raw bytes. The parsed attributes point into those bytes, so each buffer here has to outlive
 * its message. Malformed input must be refused, and the RFC samples tie reading and writing to
 * bytes that this code did not produce. The second part runs a real client against a loopback
 * socket that never answers, and counts and times what it sends.
 */
#include "p2p/turn_client.hpp"

#include "base/bytes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbivane::p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Twelve different bytes, so that a shifted or reordered copy would not compare equal.
constexpr std::array<std::uint8_t, 12> kTid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::uint32_t kLoopback = 0x7F000001;

base::TimePoint in(base::Duration d) { return std::chrono::steady_clock::now() + d; }
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// ---- messages ----

TEST(TurnClientMessage, WrittenMessagesParseBackWithTheirChecks) {
  // 0x0003 is the Allocate request.
  StunWriter w(0x0003, kTid);
  // Texts of 0, 1, 4 and 5 bytes need 0, 3, 0 and 3 bytes of padding: empty, short of a word,
  // exactly one, and just over.
  w.AddText(0x0006, "").AddText(0x0014, "a").AddText(0x0015, "abcd").AddText(0x8022, "abcde");
  // The protocol number sits in the top byte with three reserved bytes after it: 17 (UDP) becomes
  // 0x11000000. The address is 192.168.1.2.
  w.AddU32(0x0019, 17u << 24).AddXorAddr(0x0012, net::Addr4{.ip = 0xC0A80102, .port = 40000});
  const auto key = stunLongTermKey("user", "realm", "pass");
  // Finish can only be called on an rvalue, hence the move; w is not used again. With a key and
  // the default flag it appends both check attributes.
  const Bytes msg = std::move(w).Finish(key);

  auto m = parseStunMessage(msg);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, 0x0003);
  EXPECT_EQ(m->transactionId, kTid);
  std::vector<std::uint16_t> types;
  for (const auto& a : m->attrs) types.push_back(a.type);
  // Attributes keep the order in which they were added. Finish puts 0x0008 (integrity) before
  // 0x8028 (fingerprint), because the fingerprint covers the integrity attribute too.
  EXPECT_EQ(types,
            (std::vector<std::uint16_t>{0x0006, 0x0014, 0x0015, 0x8022, 0x0019, 0x0012, 0x0008, 0x8028}));
  EXPECT_EQ(text(m->Find(0x0006)->value), "");
  // The value has its own 5 bytes, without the 3 of padding that follow it.
  EXPECT_EQ(text(m->Find(0x8022)->value), "abcde");
  EXPECT_EQ(base::load_be32(m->Find(0x0019)->value.data()), 17u << 24);
  EXPECT_EQ(parseStunXorAddr(m->Find(0x0012)->value).value(), (net::Addr4{.ip = 0xC0A80102, .port = 40000}));
  EXPECT_TRUE(stunIntegrityOK(msg, *m, key));
  EXPECT_FALSE(stunIntegrityOK(msg, *m, stunLongTermKey("user", "realm", "other")));
  EXPECT_TRUE(stunFingerprintOK(msg, *m));

  Bytes changed = msg;
  // The fingerprint attribute takes the last 8 bytes and the 20-byte integrity value lies just
  // before it, from size - 28 to size - 9. So size - 20 is its ninth byte. The structure stays
  // valid and the message still parses, but both checks must fail.
  changed[msg.size() - 20] ^= 1;  // inside the integrity value
  auto c = parseStunMessage(changed);
  ASSERT_TRUE(c);
  EXPECT_FALSE(stunIntegrityOK(changed, *c, key));
  EXPECT_FALSE(stunFingerprintOK(changed, *c));
}

TEST(TurnClientMessage, RejectsMalformedMessages) {
  // A bare 20-byte header with the type 0x0101 and a zero transaction id. The length is whatever
  // the case claims.
  auto header = [](std::uint16_t length, std::uint32_t cookie = 0x2112A442) {
    Bytes b(20);
    base::store_be16(&b[0], 0x0101);
    base::store_be16(&b[2], length);
    base::store_be32(&b[4], cookie);
    return b;
  };
  // Appends bytes without touching the length field, so a case can make the two disagree.
  auto with = [](Bytes b, std::initializer_list<std::uint8_t> tail) {
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    const char* name;
    Bytes msg;
  };
  // Each case breaks one rule of the framing. In "attribute beyond the message" the length is 8,
  // but a 4-byte attribute header plus a claimed 5 bytes makes 9.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"short header", Bytes(19)},
      {"first bits set",
       [&] {
         Bytes b = header(0);
         // 0x40 is one of the two top bits, which are zero in a STUN message.
         b[0] = 0x40;
         return b;
       }()},
      {"bad cookie", header(0, 0x2112A443)},
      {"length not a multiple of 4", with(header(2), {0, 0})},
      {"length beyond the datagram", with(header(8), {0, 1, 0, 0})},
      {"length short of the datagram", with(header(0), {0, 1, 0, 0})},
      {"attribute beyond the message", with(header(8), {0, 1, 0, 5, 1, 2, 3, 4})},
      {"attribute longer than all", with(header(4), {0, 1, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseStunMessage(c.msg)) << c.name;
  // The same message with a claimed length of 4 fits exactly (4 + 4 = 8) and is accepted, so the
  // helpers are not what made the cases fail.
  EXPECT_TRUE(parseStunMessage(with(header(8), {0, 1, 0, 4, 1, 2, 3, 4})));

  // An IPv4 value is 8 bytes: a zero byte, the family, a 2-byte port and a 4-byte address. These
  // are empty, one byte short, and long enough but with family 0.
  for (const Bytes& v : {Bytes{}, Bytes{0, 1, 0, 0, 0, 0, 0}, Bytes(20, 0)})
    EXPECT_FALSE(parseStunXorAddr(v)) << v.size();
  Bytes v6(20);
  // Family 2 is IPv6, and 20 bytes is its proper size (4 + 16). It is refused because only IPv4 is
  // supported.
  v6[1] = 0x02;
  EXPECT_FALSE(parseStunXorAddr(v6));
}

// Sample messages of RFC 5769.
const Bytes kRfcRequest = {0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                           0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e,
                           0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74, 0x00, 0x24,
                           0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f, 0xf9, 0xb1,
                           0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68,
                           0x36, 0x76, 0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c,
                           0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e, 0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5,
                           0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};
const Bytes kRfcResponse = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
    0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
    0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
    0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
const Bytes kRfcLongTermRequest = {
    0x00, 0x01, 0x00, 0x60, 0x21, 0x12, 0xa4, 0x42, 0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29,
    0xda, 0x41, 0x2e, 0x00, 0x06, 0x00, 0x12, 0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3,
    0x83, 0x83, 0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00, 0x00, 0x15, 0x00, 0x1c, 0x66, 0x2f, 0x2f,
    0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c, 0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46,
    0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41, 0x00, 0x14, 0x00, 0x0b, 0x65, 0x78, 0x61, 0x6d, 0x70,
    0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00, 0x00, 0x08, 0x00, 0x14, 0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6,
    0x4a, 0x3e, 0x02, 0xb8, 0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66};

TEST(TurnClientMessage, MatchesTheRfc5769Samples) {
  // With short-term credentials the password itself is the HMAC key, so it goes in as plain bytes
  // and not through stunLongTermKey.
  const std::string_view shortTermKey = "VOkJxbRl1RmTxUk/WvJxBt";
  for (const Bytes* raw : {&kRfcRequest, &kRfcResponse}) {
    auto m = parseStunMessage(*raw);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(stunIntegrityOK(*raw, *m, bytes(shortTermKey)));
    EXPECT_TRUE(stunFingerprintOK(*raw, *m));
  }
  auto resp = parseStunMessage(kRfcResponse).value();
  // 0xC0000201 is 192.0.2.1. Both numbers are the values after the XOR has been undone.
  EXPECT_EQ(parseStunXorAddr(resp.Find(0x0020)->value).value(),
            (net::Addr4{.ip = 0xC0000201, .port = 32853}));

  // Six characters of 3 bytes each in UTF-8. The key is hashed over those 18 bytes.
  const std::string user = "\u30DE\u30C8\u30EA\u30C3\u30AF\u30B9";
  const std::string nonce = "f//499k954d6OL34oL9FSTvy64sA";
  const auto key = stunLongTermKey(user, "example.org", "TheMatrIX");
  auto lt = parseStunMessage(kRfcLongTermRequest);
  ASSERT_TRUE(lt);
  EXPECT_TRUE(stunIntegrityOK(kRfcLongTermRequest, *lt, key));
  // Our writer produces the same bytes from the same attributes.
  std::array<std::uint8_t, 12> tid{};
  // The transaction id follows the type, the length and the cookie: 2 + 2 + 4 = 8 bytes.
  std::copy_n(kRfcLongTermRequest.begin() + 8, 12, tid.begin());
  StunWriter w(0x0001, tid);
  // Same order as in the sample, since the writer keeps the order of the calls and the bytes are
  // compared.
  w.AddText(0x0006, user).AddText(0x0015, nonce).AddText(0x0014, "example.org");
  // false leaves the fingerprint out, as the sample has none. Equality covers the padding, the
  // header length and the integrity value as well.
  EXPECT_EQ(std::move(w).Finish(key, false), kRfcLongTermRequest);
}

// ---- over loopback sockets ----

net::UdpSocket bindLoopback(std::uint32_t ip = kLoopback, std::uint16_t port = 0) {
  auto s = net::UdpSocket::Bind(net::Addr4{.ip = ip, .port = port});
  if (!s) throw std::runtime_error(s.error().text());
  return *s;
}

std::unique_ptr<TurnClient> listeningClient(const TurnClientConfig& cfg, net::UdpSocket sock) {
  auto c = TurnClient::New(cfg, std::move(sock));
  if (!c) throw std::runtime_error(c.error().text());
  if (auto r = (*c)->Listen(); !r) throw std::runtime_error(r.error().text());
  return std::move(*c);
}

TEST(TurnClientRetransmission, GivesUpOnASilentServer) {
  // Bound but never replying, so requests arrive and can be counted.
  auto silent = bindLoopback();
  const base::Duration rto = 10ms;
  // With 10 ms the whole schedule takes about 0.8 s; the default of 400 ms would need 79 * 0.4 =
  // 31.6 s.
  TurnClientConfig cfg{.Server = silent.LocalAddr().String(), .User = "u", .Password = "p", .RTO = rto};
  auto client = listeningClient(cfg, bindLoopback());
  const auto start = std::chrono::steady_clock::now();
  // Allocate blocks until it gives up, so it runs on a thread of its own while this one collects
  // the requests.
  auto allocating = std::async(std::launch::async, [&] { return client->Allocate(); });

  std::vector<Bytes> requests;
  std::uint8_t buf[1500];
  // A receive that times out is normal here: the later gaps between sends (up to 320 ms) exceed
  // its 100 ms. The cap of 20 ends the loop if the client never stops sending.
  while (allocating.wait_for(0s) != std::future_status::ready && requests.size() < 20) {
    auto r = silent.ReceiveFrom(buf, in(100ms));
    if (r) requests.emplace_back(buf, buf + r->size);
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s);
  }
  auto alloc = allocating.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(alloc);
  EXPECT_TRUE(is(alloc.error(), net::ErrTimeout)) << alloc.error().text();
  // 7 sends of one transaction: waits of 1, 2, 4, 8, 16, 32 RTOs and 16 for the last.
  ASSERT_EQ(requests.size(), 7u);
  // Byte for byte the same, transaction id included: these are retransmissions, not new requests.
  for (const Bytes& q : requests) EXPECT_EQ(q, requests[0]);
  // 1 + 2 + 4 + 8 + 16 + 32 = 63, plus 16 is 79 RTOs, or 790 ms. The upper bound is loose to allow
  // for a slow machine.
  EXPECT_GE(took, 79 * rto);
  EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace orbivane::p2p
