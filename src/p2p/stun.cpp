/*
 * Finds the IPv4 address and port that a UDP socket shows to the outside, and sorts the machine's
 * own addresses. For the first, a server URL is reduced to host and port, one Binding request goes
 * out on the caller's socket, and the answer is checked and searched for a mapped address. The
 * rest filters lists of interface addresses; the functions that take such a list have a second
 * form that fetches the current one.
 */
#include "p2p/stun.hpp"

#include "base/bytes.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "base/utf.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace orbivane::p2p {

namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kAttrMappedAddress = 0x0001;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
// Type (2), length (2), magic cookie (4) and transaction id (12).
constexpr std::size_t kHeaderSize = 20;

// Lower case for matching against ASCII words. Non-ASCII characters are kept, except
// the two whose lower case is an ASCII letter (İ → i, Kelvin sign → k); the others
// can never take part in an ASCII match, so their case does not matter.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      ++i;
      continue;
    }
    const base::DecodedRune r = base::decode_rune(s.substr(i));
    if (r.rune == 0x130 && r.size == 2) {
      out += 'i';
    } else if (r.rune == 0x212A && r.size == 3) {
      out += 'k';
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return lowerForMatch(base::trim_space(s)).starts_with(prefix);
}

constexpr std::uint32_t kLoopbackNet = 0x7F000000;   // 127.0.0.0/8
constexpr std::uint32_t kLinkLocalNet = 0xA9FE0000;  // 169.254.0.0/16

bool isLoopbackIP(std::uint32_t ip) { return (ip & 0xFF000000) == kLoopbackNet; }
bool isLinkLocalIP(std::uint32_t ip) { return (ip & 0xFFFF0000) == kLinkLocalNet; }

}  // namespace

// An unset or empty variable selects the built-in servers. Otherwise blank items are dropped, so
// "a, ,b" gives a and b, and a value of only commas gives an empty list.
std::vector<std::string> fallbackSTUN() {
  const char* env = std::getenv("ORBIVANE_STUN_FALLBACK");
  if (env == nullptr || *env == '\0') {
    return {"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478"};
  }
  std::vector<std::string> out;
  std::string_view rest(env);
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = base::trim_space(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Keeps matching URLs as written and in order; turn: entries fall away. The fallback is used only
// when nothing matched, never mixed in.
std::vector<std::string> PickSTUN(const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  for (const std::string& u : urls) {
    if (startsWithFold(u, "stun:") || startsWithFold(u, "stuns:")) out.push_back(u);
  }
  if (out.empty()) return fallbackSTUN();
  return out;
}

base::Result<std::string> normalizeSTUN(std::string_view url) {
  std::string_view s = base::trim_space(url);
  if (s.empty()) return base::fail("空的 STUN 地址");
  if (const auto scheme = s.find("://"); scheme != std::string_view::npos) {
    s.remove_prefix(scheme + 3);
  } else {
    const std::string lower = lowerForMatch(s);
    for (std::string_view prefix : {"stuns:", "stun:", "turns:", "turn:"}) {
      if (lower.starts_with(prefix)) {
        // The cut uses a length matched on the lowered copy. That holds because lowering shortens
        // only characters that become i or k, and none of these prefixes contains either letter.
        s.remove_prefix(prefix.size());
        break;
      }
    }
  }
  s = s.substr(0, s.find('/'));
  if (s.find(':') != std::string_view::npos) return std::string(s);
  return std::string(s) + ":3478";
}

base::Result<net::Addr4> querySTUN(const net::UdpSocket& sock, std::string_view url, base::Duration timeout) {
  auto hostPort = normalizeSTUN(url);
  if (!hostPort) return base::fail(hostPort.error());
  auto server = net::ResolveIPv4(*hostPort);
  if (!server) {
    return base::fail(base::wrapf(server.error(), "解析 STUN 地址 {} 失败: {}", base::quote(*hostPort)));
  }

  std::array<std::uint8_t, 12> txid{};
  if (auto r = base::random_bytes(txid); !r) return base::fail(r.error());
  std::array<std::uint8_t, kHeaderSize> req{};
  base::store_be16(req.data(), kBindingRequest);
  base::store_be16(req.data() + 2, 0);
  base::store_be32(req.data() + 4, kSTUNMagicCookie);
  std::memcpy(req.data() + 8, txid.data(), txid.size());

  // A deadline already passed fails the send too, as it does the read.
  if (timeout <= base::Duration::zero())
    return base::fail(base::Error("i/o timeout").with_id(net::ErrTimeout));
  // The deadline belongs to this one receive only, so nothing is left on the socket
  // for the peer's reader afterwards.
  const base::TimePoint now = std::chrono::steady_clock::now();
  // Set after name resolution, which therefore does not count against the timeout. The comparison
  // comes first because adding a very large timeout to now would overflow.
  const base::TimePoint deadline = timeout >= net::kNoDeadline - now ? net::kNoDeadline : now + timeout;
  if (auto r = sock.SendTo(req, *server); !r) return base::fail(r.error());
  std::array<std::uint8_t, 1500> buf{};
  // Every pass waits for the same fixed deadline, so stray datagrams cannot prolong the query. The
  // first datagram from the server decides it, even if it does not parse.
  for (;;) {
    auto got = sock.ReceiveFrom(buf, deadline);
    if (!got) return base::fail(got.error());
    // The other side's probes can reach this socket before the answer does (its offer
    // may come while this side still asks); only the server's datagram is the answer.
    if (got->from != *server) continue;
    return parseSTUNResponse(std::span<const std::uint8_t>(buf.data(), got->size), txid);
  }
}

base::Result<net::Addr4> parseSTUNResponse(std::span<const std::uint8_t> msg,
                                           std::span<const std::uint8_t, 12> transactionId) {
  if (msg.size() < kHeaderSize) return base::fail("STUN 响应过短");
  if (base::load_be32(msg.data() + 4) != kSTUNMagicCookie) return base::fail("STUN magic cookie 不匹配");
  if (!std::equal(transactionId.begin(), transactionId.end(), msg.begin() + 8)) {
    return base::fail("STUN transaction id 不匹配");
  }
  const std::uint16_t type = base::load_be16(msg.data());
  if (type != kBindingSuccess) return base::fail(base::errorf("STUN 不是成功响应: 0x{:04X}", type));
  const std::size_t length = base::load_be16(msg.data() + 2);
  // Bytes past the declared length are tolerated and cut off below; a length reaching past the
  // datagram is an error.
  if (msg.size() < kHeaderSize + length) return base::fail("STUN 属性长度越界");

  std::span<const std::uint8_t> rest = msg.subspan(kHeaderSize, length);
  std::optional<net::Addr4> mapped;
  while (rest.size() >= 4) {
    const std::uint16_t attr = base::load_be16(rest.data());
    const std::size_t n = base::load_be16(rest.data() + 2);
    if (rest.size() < 4 + n) break;
    const auto value = rest.subspan(4, n);
    if (attr == kAttrXorMappedAddress) {
      // A usable XOR form wins at once, even after a plain one; the plain address is only
      // remembered in case no XOR form follows.
      if (auto a = parseMapped(value, true)) return *a;
    } else if (attr == kAttrMappedAddress) {
      if (auto a = parseMapped(value, false)) mapped = *a;
    }
    // Values are padded to four bytes and the length leaves the padding out: n = 5 gives (4 + 5 +
    // 3) & ~3 = 12. A last attribute lacking its padding has already been used when the next check
    // ends the loop.
    const std::size_t step = (4 + n + 3) & ~std::size_t{3};
    if (rest.size() < step) break;
    rest = rest.subspan(step);
  }
  if (mapped) return *mapped;
  return base::fail("STUN 响应里没有可用的映射地址");
}

base::Result<net::Addr4> parseMapped(std::span<const std::uint8_t> value, bool xored) {
  if (value.size() < 8) return base::fail("地址属性过短");
  if (value[1] != 0x01) return base::fail(base::errorf("不支持的 STUN 地址族: 0x{:02X}", value[1]));
  std::uint16_t port = base::load_be16(value.data() + 2);
  std::uint32_t ip = base::load_be32(value.data() + 4);
  // For example, wire values 0x2C84 and 0x2B12A443 with the cookie 0x2112A442 give port 0x0D96 =
  // 3478 and address 0x0A000001 = 10.0.0.1.
  if (xored) {
    port ^= static_cast<std::uint16_t>(kSTUNMagicCookie >> 16);
    ip ^= kSTUNMagicCookie;
  }
  return net::Addr4{.ip = ip, .port = port};
}

bool isVirtualIfaceName(std::string_view name) {
  static constexpr std::string_view kFragments[] = {
      "vethernet", "vmware",      "virtualbox", "hyper-v",  "hyperv",    "loopback",
      "npcap",     "tap-windows", "tailscale",  "zerotier", "wireguard", "openvpn",
      "wsl",       "docker",      "bluetooth",  "hamachi",  "radmin",
  };
  // A match anywhere in the name counts, so "vEthernet (WSL)" is caught whatever its case.
  const std::string lower = lowerForMatch(name);
  return std::ranges::any_of(kFragments,
                             [&](std::string_view f) { return lower.find(f) != std::string::npos; });
}

std::vector<std::string> localCandidates(std::uint16_t port, const std::vector<IfaceAddr>& addrs) {
  // Loopback addresses go last, whatever their place in the list; otherwise the order is kept.
  // Interfaces that are down are not filtered here.
  std::vector<std::string> out, loopback;
  for (const IfaceAddr& a : addrs) {
    if (!a.ipv4) continue;
    const std::string text = net::Addr4{.ip = a.ipv4->ip, .port = port}.String();
    (isLoopbackIP(a.ipv4->ip) ? loopback : out).push_back(text);
  }
  out.insert(out.end(), loopback.begin(), loopback.end());
  return out;
}
std::vector<std::string> localCandidates(std::uint16_t port) {
  return localCandidates(port, listIfaceAddrs());
}

std::vector<lanIface> lanIfaces(const std::vector<IfaceAddr>& addrs) {
  std::vector<lanIface> out;
  for (const IfaceAddr& a : addrs) {
    if (!a.up || a.loopback || !a.ipv4) continue;
    // The list holds one entry per address, so entries with the same name are gathered into one
    // interface with several nets.
    auto it = std::ranges::find(out, a.name, &lanIface::name);
    if (it == out.end()) {
      out.push_back(lanIface{.name = a.name, .nets = {}, .isVirtual = isVirtualIfaceName(a.name)});
      // push_back may have moved the elements, which invalidates the iterator from the search.
      it = out.end() - 1;
    }
    it->nets.push_back(*a.ipv4);
  }
  return out;
}
std::vector<lanIface> lanIfaces() { return lanIfaces(listIfaceAddrs()); }

bool physicalSubnet(std::uint32_t ip, const std::vector<IfaceAddr>& addrs) {
  for (const lanIface& li : lanIfaces(addrs)) {
    if (li.isVirtual) continue;
    if (std::ranges::any_of(li.nets, [&](const IPv4Net& n) { return n.Contains(ip); })) return true;
  }
  return false;
}
bool physicalSubnet(std::uint32_t ip) { return physicalSubnet(ip, listIfaceAddrs()); }

// Private ranges are not tested for: any IPv4 address other than loopback and link-local is
// returned, public ones included.
std::vector<std::uint32_t> localPrivateAddrs(const std::vector<IfaceAddr>& addrs) {
  std::vector<std::uint32_t> out;
  for (const IfaceAddr& a : addrs) {
    if (!a.ipv4 || isLoopbackIP(a.ipv4->ip) || isLinkLocalIP(a.ipv4->ip)) continue;
    out.push_back(a.ipv4->ip);
  }
  return out;
}
std::vector<std::uint32_t> localPrivateAddrs() { return localPrivateAddrs(listIfaceAddrs()); }

// Interfaces that are down and loopback ones count too, unlike in lanIfaces.
std::vector<IPv4Net> localNets(const std::vector<IfaceAddr>& addrs) {
  std::vector<IPv4Net> out;
  for (const IfaceAddr& a : addrs) {
    if (a.ipv4) out.push_back(*a.ipv4);
  }
  return out;
}
std::vector<IPv4Net> localNets() { return localNets(listIfaceAddrs()); }

bool InLocalSubnet(std::optional<std::uint32_t> ip, const std::vector<IfaceAddr>& addrs) {
  if (!ip) return false;
  if (isLoopbackIP(*ip)) return true;
  return std::ranges::any_of(localNets(addrs), [&](const IPv4Net& n) { return n.Contains(*ip); });
}
bool InLocalSubnet(std::optional<std::uint32_t> ip) {
  // Answered here, before the other overload repeats the same tests, so the interfaces are listed
  // only when the answer depends on them.
  if (!ip) return false;
  if (isLoopbackIP(*ip)) return true;
  return InLocalSubnet(ip, listIfaceAddrs());
}

}  // namespace orbivane::p2p
