/*
 * Checks the STUN code and the interface rules of stun.hpp, mostly from tables of cases and
 * without leaving the machine. Messages are put together from the inside out: addrValue encodes an
 * address, attr puts a header and padding around it, build sets the 20-byte message header in
 * front, and the parser then reads the bytes. The interface rules run on the made-up list from
 * machine(), except for one test that reads the system's own. The query tests talk between
 * loopback sockets.
 */
#include "p2p/stun.hpp"

#include "base/bytes.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace orbivane::p2p {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The id that build writes by default and that the parse table passes as the expected one, so a
// message matches unless a case changes it.
constexpr std::array<std::uint8_t, 12> kTxid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Host byte order, as in Addr4 and IPv4Net. The widening comes before the shift because a uint8_t
// promotes to int, where shifting 192 by 24 would not fit.
std::uint32_t ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// One attribute, padded to a multiple of 4 (declared length = value size unless given).
Bytes attr(std::uint16_t type, const Bytes& value, int declared = -1) {
  // Header and value rounded up to a multiple of 4: five value bytes give (4 + 5 + 3) / 4 * 4 =
  // 12, so three zero bytes of padding follow, while the declared length stays 5.
  Bytes out((4 + value.size() + 3) / 4 * 4);
  base::store_be16(out.data(), type);
  // A negative value means "not given", since 0 is a length a caller may want to declare. Only the
  // field changes, not the bytes that follow.
  base::store_be16(out.data() + 2, static_cast<std::uint16_t>(declared >= 0 ? declared : int(value.size())));
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return out;
}

// The 8-byte value of an address attribute: a zero byte, the family, the port and the IPv4
// address. A different family changes only its byte; the address keeps its four bytes.
Bytes addrValue(net::Addr4 a, bool xored, std::uint8_t family = 0x01) {
  Bytes v(8);
  v[1] = family;
  base::store_be16(v.data() + 2, xored ? static_cast<std::uint16_t>(a.port ^ 0x2112) : a.port);
  base::store_be32(v.data() + 4, xored ? a.ip ^ kSTUNMagicCookie : a.ip);
  return v;
}
Bytes mapped(net::Addr4 a) { return attr(0x0001, addrValue(a, false)); }
Bytes xorMapped(net::Addr4 a) { return attr(0x0020, addrValue(a, true)); }

// The defaults make a valid success response without attributes, so a case names only the fields
// it changes.
struct Msg {
  std::uint16_t type = 0x0101;
  std::uint32_t cookie = kSTUNMagicCookie;
  std::array<std::uint8_t, 12> txid = kTxid;
  std::vector<Bytes> attrs = {};
  int declaredLength = -1;  // the real attribute bytes unless given
};
Bytes build(const Msg& m) {
  std::size_t bodySize = 0;
  for (const Bytes& a : m.attrs) bodySize += a.size();
  Bytes out(20 + bodySize);
  base::store_be16(out.data(), m.type);
  // The length field counts the attributes without the 20 header bytes. An override leaves the
  // attribute bytes in place, so the field and the real size can disagree.
  base::store_be16(out.data() + 2,
                   static_cast<std::uint16_t>(m.declaredLength >= 0 ? m.declaredLength : int(bodySize)));
  base::store_be32(out.data() + 4, m.cookie);
  std::copy(m.txid.begin(), m.txid.end(), out.begin() + 8);
  auto at = out.begin() + 20;
  for (const Bytes& a : m.attrs) at = std::copy(a.begin(), a.end(), at);
  return out;
}

// The two differ in address and port, so a result shows which attribute it was taken from.
const net::Addr4 kA{ip4(1, 2, 3, 4), 1000};
const net::Addr4 kB{ip4(203, 0, 113, 9), 62000};

TEST(StunPick, KeepsStunEntriesAsGivenElseFallback) {
  testing::ScopedEnv env;
  // Spaces around entries, the blank entry and the trailing comma must all vanish, leaving two
  // URLs.
  env.set("ORBIVANE_STUN_FALLBACK", " stun:127.0.0.1:1 , ,stun:127.0.0.1:2,");
  const std::vector<std::string> local = {"stun:127.0.0.1:1", "stun:127.0.0.1:2"};
  EXPECT_EQ(fallbackSTUN(), local);

  struct Case {
    std::vector<std::string> in, want;
  };
  // " STUN:x " is recognised in spite of its case and spaces, yet comes back unchanged. The turn:
  // and turns: entries are dropped, and the fallback steps in only when nothing else is left.
  const Case cases[] = {
      {{"turn:relay:3478", " STUN:x "}, {" STUN:x "}},
      {{"stuns:a:5349", "turns:b", "Stun:c"}, {"stuns:a:5349", "Stun:c"}},
      {{"turn:relay:3478"}, local},
      {{}, local},
  };
  for (const Case& c : cases) EXPECT_EQ(PickSTUN(c.in), c.want) << c.in.size();
}

TEST(StunPick, BuiltInFallbackHasTwoServersWithPorts) {
  testing::ScopedEnv env;
  env.set("ORBIVANE_STUN_FALLBACK", "");  // empty: the built-in list (only read here, never queried)
  const auto list = fallbackSTUN();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(normalizeSTUN(list[0]).value().ends_with(":19302")) << list[0];
  // normalizeSTUN adds 3478 when a port is absent, so this holds whether or not the URL spells it
  // out.
  EXPECT_TRUE(normalizeSTUN(list[1]).value().ends_with(":3478")) << list[1];
  for (const auto& u : list) EXPECT_TRUE(u.starts_with("stun:")) << u;
}

TEST(StunNormalize, Table) {
  struct Case {
    const char* in;
    const char* want;  // the error text when err
    bool err = false;
  };
  // The scheme matches in either case, but the host keeps its own. The path is cut before the port
  // is looked for, so "stun:host/x:1" gets 3478 and not 1. The ideographic space U+3000 is trimmed
  // like ASCII white space.
  const Case cases[] = {
      {"STUN:Example", "Example:3478"},
      {"stun://Example:5000/path", "Example:5000"},
      {"  stun:h:1\t", "h:1"},
      {"\u3000stun:h\u3000", "h:3478"},
      {"stuns:host:5349", "host:5349"},
      {"TURNS:Host", "Host:3478"},
      {"turn:relay:3479?transport=udp", "relay:3479?transport=udp"},
      {"stun:host/x:1", "host:3478"},
      {"host", "host:3478"},
      {"", "空的 STUN 地址", true},
      {" \t\n ", "空的 STUN 地址", true},
  };
  for (const Case& c : cases) {
    auto got = normalizeSTUN(c.in);
    if (c.err) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), c.want) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// The IPv4 Binding success response of RFC 5769 (SOFTWARE with padding, XOR-MAPPED,
// MESSAGE-INTEGRITY, FINGERPRINT).
TEST(StunParse, Rfc5769SampleResponse) {
  // These bytes don't come from build, so a mistake shared by the helpers and the parser would
  // still show here.
  const Bytes msg = {
      0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86,
      0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,
      0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
      0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9,
      0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96,
  };
  // Must equal bytes 8 to 19 of the message, or the parser rejects it.
  const std::array<std::uint8_t, 12> txid = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                             0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  auto got = parseSTUNResponse(msg, txid);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->String(), "192.0.2.1:32853");
}

TEST(StunParse, Table) {
  // The size of an IPv6 address value, 4 + 16 bytes, with family 2. Inside a response it is passed
  // over, so the error is the missing address and not the family.
  const Bytes ipv6Value = [] {
    Bytes v(20);
    v[1] = 0x02;
    return v;
  }();
  auto otherTxid = kTxid;
  // One bit in the last byte: a comparison that stopped short of all 12 bytes would miss it.
  otherTxid[11] ^= 1;
  Bytes shortMsg = build({});
  // One byte less than the header.
  shortMsg.resize(19);

  struct Case {
    const char* name;
    Bytes msg;
    std::optional<net::Addr4> want;
    const char* err = "";
  };
  // An XOR address wins over a plain one in either order, and of two plain ones the later wins. An
  // XOR value that can't be read doesn't end the parse, so a plain address can still serve. In
  // "length beyond" the body has 4 + 8 = 12 bytes but the header claims 16. The error response
  // carries a good address, to show that its type alone rejects it.
  const Case cases[] = {
      {"too short", shortMsg, {}, "STUN 响应过短"},
      {"cookie", build({.cookie = 0x2112A443}), {}, "STUN magic cookie 不匹配"},
      {"txid", build({.txid = otherTxid}), {}, "STUN transaction id 不匹配"},
      {"error response", build({.type = 0x0111, .attrs = {xorMapped(kA)}}), {}, "STUN 不是成功响应: 0x0111"},
      {"request", build({.type = 0x0001}), {}, "STUN 不是成功响应: 0x0001"},
      {"length beyond", build({.attrs = {xorMapped(kA)}, .declaredLength = 16}), {}, "STUN 属性长度越界"},
      {"mapped then xor", build({.attrs = {mapped(kA), xorMapped(kB)}}), kB},
      {"xor then mapped", build({.attrs = {xorMapped(kB), mapped(kA)}}), kB},
      {"later mapped wins", build({.attrs = {mapped(kB), mapped(kA)}}), kA},
      {"padded attribute skipped", build({.attrs = {attr(0x8022, {'a', 'b', 'c', 'd', 'e'}), xorMapped(kB)}}),
       kB},
      {"bad xor falls back", build({.attrs = {attr(0x0020, Bytes(7)), mapped(kA)}}), kA},
      {"ipv6 only", build({.attrs = {attr(0x0020, ipv6Value)}}), {}, "STUN 响应里没有可用的映射地址"},
      {"no attributes", build({}), {}, "STUN 响应里没有可用的映射地址"},
      // The first header claims more than there is: resyncing past it would find kA.
      {"truncated attribute",
       build({.attrs = {attr(0x8022, {}, 16), xorMapped(kA)}}),
       {},
       "STUN 响应里没有可用的映射地址"},
      {"bytes past length ignored",
       build({.attrs = {xorMapped(kA)}, .declaredLength = 0}),
       {},
       "STUN 响应里没有可用的映射地址"},
  };
  for (const Case& c : cases) {
    auto got = parseSTUNResponse(c.msg, kTxid);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.err) << c.name;
    }
  }
}

TEST(StunParseMapped, Table) {
  struct Case {
    Bytes value;
    bool xored;
    std::optional<net::Addr4> want;
    const char* err = "";
  };
  // Twelve bytes, of which the first eight hold the address; the 0xEE filler must not matter.
  Bytes longer = addrValue(kB, false);
  longer.resize(12, 0xEE);
  Bytes shorter = addrValue(kA, false);
  // One byte short of a full IPv4 value.
  shorter.resize(7);
  // The family byte is not masked in the XOR form, so 0xAB is reported as written.
  const Case cases[] = {
      {addrValue(kA, false), false, kA},
      {addrValue(kB, true), true, kB},
      {{0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43}, true, net::Addr4{ip4(192, 0, 2, 1), 32853}},
      {longer, false, kB},
      {shorter, false, {}, "地址属性过短"},
      {{}, true, {}, "地址属性过短"},
      {addrValue(kA, false, 0x02), false, {}, "不支持的 STUN 地址族: 0x02"},
      {addrValue(kA, true, 0xAB), true, {}, "不支持的 STUN 地址族: 0xAB"},
  };
  for (const Case& c : cases) {
    auto got = parseMapped(c.value, c.xored);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
    }
  }
}

// Keeps the host address in ip, as a system list does, and turns the prefix into a mask: /20 gives
// ~0 << 12 = 0xFFFFF000. Prefix 0 is handled apart because shifting a 32-bit value by 32 is
// undefined.
IfaceAddr entry(std::string name, std::uint32_t ip, int prefix, bool up = true, bool loopback = false) {
  return IfaceAddr{.name = std::move(name),
                   .up = up,
                   .loopback = loopback,
                   .ipv4 = IPv4Net{.ip = ip, .mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix)}};
}
IfaceAddr nonIPv4(std::string name) {
  return IfaceAddr{.name = std::move(name), .up = true, .loopback = false, .ipv4 = {}};
}

// A machine as the system would list it: loopback first, an IPv6/link-layer entry,
// a WSL switch, a link-local address and an interface that is down.
std::vector<IfaceAddr> machine() {
  // The two IPv4 entries of eth0 stand apart, with the WSL switch between them, so grouping by
  // name can't rely on neighbours.
  return {
      entry("lo", ip4(127, 0, 0, 1), 8, true, true),
      nonIPv4("lo"),
      entry("eth0", ip4(192, 168, 1, 5), 24),
      nonIPv4("eth0"),
      entry("vEthernet (WSL)", ip4(172, 20, 16, 1), 20),
      entry("eth0", ip4(192, 168, 7, 5), 24),
      entry("wlan0", ip4(169, 254, 3, 4), 16),
      entry("down0", ip4(10, 9, 0, 1), 24, false),
      nonIPv4("v6only"),
  };
}

TEST(StunLocal, CandidatesPutLoopbackLast) {
  EXPECT_EQ(localCandidates(5000, {entry("lo", ip4(127, 0, 0, 1), 8, true, true),
                                   entry("eth0", ip4(192, 168, 1, 5), 24)}),
            (std::vector<std::string>{"192.168.1.5:5000", "127.0.0.1:5000"}));
  // Loopback moves to the end and the others keep the order of the list. Virtual, link-local and
  // down interfaces are all offered; entries without IPv4 give nothing.
  EXPECT_EQ(localCandidates(7, machine()),
            (std::vector<std::string>{"192.168.1.5:7", "172.20.16.1:7", "192.168.7.5:7", "169.254.3.4:7",
                                      "10.9.0.1:7", "127.0.0.1:7"}));
  EXPECT_TRUE(localCandidates(7, {}).empty());
}

TEST(StunLocal, VirtualNames) {
  struct Case {
    const char* name;
    bool want;
  };
  // Hypervisor, tunnel and loopback adapters count as virtual whatever their letter case; plain
  // Ethernet and Wi-Fi names and the empty name don't.
  const Case cases[] = {
      {"vEthernet (WSL)", true},
      {"VMware Network Adapter VMnet8", true},
      {"Loopback Pseudo-Interface 1", true},
      {"docker0", true},
      {"DOC\u212AER", true},  // Kelvin sign lower-cases to k
      {"TAP-Windows Adapter V9", true},
      {"radmin VPN", true},
      {"Ethernet", false},
      {"eth0", false},
      {"Wi-Fi", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isVirtualIfaceName(c.name), c.want) << c.name;
}

TEST(StunLocal, LanIfacesGroupUpNonLoopbackInterfaces) {
  const auto got = lanIfaces(machine());
  // Nine entries shrink to three groups, in order of first appearance: lo is loopback, down0 is
  // not up and v6only has no IPv4 network. A failed size check must stop the test before the
  // indexing below.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "eth0");
  EXPECT_FALSE(got[0].isVirtual);
  EXPECT_EQ(got[0].nets, (std::vector<IPv4Net>{*entry("", ip4(192, 168, 1, 5), 24).ipv4,
                                               *entry("", ip4(192, 168, 7, 5), 24).ipv4}));
  EXPECT_EQ(got[1].name, "vEthernet (WSL)");
  EXPECT_TRUE(got[1].isVirtual);
  EXPECT_EQ(got[2].name, "wlan0");
  EXPECT_FALSE(got[2].isVirtual);
}

TEST(StunLocal, SubnetClassification) {
  const auto m = machine();
  struct Case {
    std::optional<std::uint32_t> ip;
    bool physical, local;
  };
  const Case cases[] = {
      {ip4(192, 168, 1, 77), true, true},
      {ip4(192, 168, 7, 1), true, true},
      {ip4(172, 20, 31, 250), false, true},  // the WSL switch: virtual
      {ip4(172, 20, 32, 1), false, false},
      {ip4(10, 9, 0, 5), false, true},  // interface down: not a LAN adapter, still a local net
      {ip4(169, 254, 9, 9), true, true},
      {ip4(127, 5, 5, 5), false, true},
      {ip4(8, 8, 8, 8), false, false},
      {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    const std::string label = c.ip ? net::Addr4{*c.ip, 0}.IPString() : "none";
    // physicalSubnet takes a plain address, so the row without one checks InLocalSubnet alone.
    if (c.ip) {
      EXPECT_EQ(physicalSubnet(*c.ip, m), c.physical) << label;
    }
    EXPECT_EQ(InLocalSubnet(c.ip, m), c.local) << label;
  }
  // Loopback is local even when the interface list is empty, as it is after a failed listing.
  EXPECT_TRUE(InLocalSubnet(ip4(127, 0, 0, 1), {}));
  // One network for each IPv4 entry, loopback and down0 included.
  EXPECT_EQ(localNets(m).size(), 6u);
}

TEST(StunLocal, PrivateAddrsSkipLoopbackAndLinkLocal) {
  // The virtual switch and the down interface stay in, and both eth0 addresses appear in list
  // order.
  EXPECT_EQ(localPrivateAddrs(machine()),
            (std::vector<std::uint32_t>{ip4(192, 168, 1, 5), ip4(172, 20, 16, 1), ip4(192, 168, 7, 5),
                                        ip4(10, 9, 0, 1)}));
}

// The system's own list always has the loopback interface with 127.0.0.1 ("lo" on
// Linux, "Loopback Pseudo-Interface 1" on Windows).
TEST(StunLocal, SystemListHasLoopback) {
  const auto addrs = listIfaceAddrs();
  const auto lo = std::ranges::find_if(addrs, [](const IfaceAddr& a) {
    return a.up && a.loopback && a.ipv4 && a.ipv4->ip == ip4(127, 0, 0, 1) && a.ipv4->mask == 0xFF000000;
  });
  // Has to stop the test on failure, since lo is dereferenced next.
  ASSERT_NE(lo, addrs.end());
  EXPECT_FALSE(lo->name.empty());
  const auto candidates = localCandidates(5000);
  ASSERT_FALSE(candidates.empty());
  // Only the start is compared, because a machine may have further 127.x addresses and one of
  // those could come last.
  EXPECT_EQ(candidates.back().substr(0, 4), "127.");
  for (const auto& li : lanIfaces()) EXPECT_NE(li.name, lo->name);
}

TEST(StunQuery, OneRequestThenTimeout) {
  // A bound socket that never answers, so no ICMP error comes back either.
  auto silent = net::UdpSocket::Bind({ip4(127, 0, 0, 1), 0});
  ASSERT_TRUE(silent) << silent.error().text();
  auto sock = net::UdpSocket::Bind({ip4(127, 0, 0, 1), 0});
  ASSERT_TRUE(sock) << sock.error().text();

  // Bound to port 0, the socket got its port from the system, so the URL is built from LocalAddr.
  const std::string url = "stun:" + silent->LocalAddr().String();
  // No time at all: nothing is sent.
  auto none = querySTUN(*sock, url, 0ms);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::is(none.error(), net::ErrTimeout)) << none.error().text();

  // The single request of this call stays queued in the silent socket, where it is read after the
  // timeout.
  auto got = querySTUN(*sock, url, 200ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::is(got.error(), net::ErrTimeout)) << got.error().text();

  // Larger than the expected 20 bytes, so a longer request would show in the size.
  std::array<std::uint8_t, 64> buf{};
  auto req = silent->ReceiveFrom(buf, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(req) << req.error().text();
  // A bare header: type 0x0001, length 0, the cookie and the transaction id, with no attributes.
  ASSERT_EQ(req->size, 20u);
  EXPECT_EQ(req->from, sock->LocalAddr());
  EXPECT_EQ(base::load_be16(buf.data()), 0x0001);
  EXPECT_EQ(base::load_be16(buf.data() + 2), 0);
  EXPECT_EQ(base::load_be32(buf.data() + 4), kSTUNMagicCookie);
  // No retransmission, and nothing from the query without time.
  auto more = silent->ReceiveFrom(buf, std::chrono::steady_clock::now());
  // The deadline is already due, so this only looks at what is queued. A second datagram would
  // mean a repeat or a request sent by the 0ms query.
  EXPECT_FALSE(more);
}

TEST(StunQuery, AddressErrors) {
  auto sock = net::UdpSocket::Bind({ip4(127, 0, 0, 1), 0});
  ASSERT_TRUE(sock) << sock.error().text();
  // Fails while the URL is normalized, and that error comes through without a prefix.
  auto blank = querySTUN(*sock, "  ", 1s);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "空的 STUN 地址");

  // 99999 is above 65535, the highest port, so the address can't be parsed.
  auto bad = querySTUN(*sock, "stun:127.0.0.1:99999", 1s);
  ASSERT_FALSE(bad);
  // The message quotes the normalized address, without the "stun:" scheme.
  const std::string prefix = "解析 STUN 地址 \"127.0.0.1:99999\" 失败: ";
  ASSERT_TRUE(bad.error().text().starts_with(prefix)) << bad.error().text();
  // Checked before the next line follows the pointer. The text after the prefix must be exactly
  // that of the cause.
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().text().substr(prefix.size()), bad.error().cause()->text());
}

}  // namespace
}  // namespace orbivane::p2p
