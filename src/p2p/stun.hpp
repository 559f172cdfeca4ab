// STUN discovery (one Binding request, IPv4 only), the choice of STUN servers, this
// machine's own candidates and the classification of its networks.
#pragma once

#include "base/clock.hpp"
#include "base/error.hpp"
#include "net/socket.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::p2p {

inline constexpr std::uint32_t kSTUNMagicCookie = 0x2112A442;

// The two public servers used when the server names none, or the comma-separated
// stun: URLs of ORBIVANE_STUN_FALLBACK when that is set.
std::vector<std::string> fallbackSTUN();

// The stun:/stuns: entries of urls, as given; the fallback list when there is none.
std::vector<std::string> PickSTUN(const std::vector<std::string>& urls);
// "stun:host[:port][/…]" → "host:port" (port 3478 when absent).
base::Result<std::string> normalizeSTUN(std::string_view url);
// One Binding request over sock, one answer within timeout. No other reader may use
// sock meanwhile.
base::Result<net::Addr4> querySTUN(const net::UdpSocket& sock, std::string_view url, base::Duration timeout);
base::Result<net::Addr4> parseSTUNResponse(std::span<const std::uint8_t> msg,
                                           std::span<const std::uint8_t, 12> transactionId);
base::Result<net::Addr4> parseMapped(std::span<const std::uint8_t> value, bool xored);

// An IPv4 network.
struct IPv4Net {
  std::uint32_t ip = 0;    // host byte order
  std::uint32_t mask = 0;  // host byte order
  bool Contains(std::uint32_t addr) const { return (addr & mask) == (ip & mask); }
  friend bool operator==(const IPv4Net&, const IPv4Net&) = default;
};

// One address of one interface, as the system lists them.
struct IfaceAddr {
  std::string name;
  bool up = false;
  bool loopback = false;        // the interface is a loopback interface
  std::optional<IPv4Net> ipv4;  // absent for other families (IPv4-mapped IPv6 counts as IPv4)
};
// Every address of every interface (any state), in the system's order; empty on failure.
std::vector<IfaceAddr> listIfaceAddrs();

struct lanIface {
  std::string name;
  std::vector<IPv4Net> nets;
  bool isVirtual = false;
};

bool isVirtualIfaceName(std::string_view name);

// The forms below that take an address list are the pure rules; the others read the
// system's list.
std::vector<std::string> localCandidates(std::uint16_t port, const std::vector<IfaceAddr>& addrs);
std::vector<std::string> localCandidates(std::uint16_t port);
std::vector<lanIface> lanIfaces(const std::vector<IfaceAddr>& addrs);
std::vector<lanIface> lanIfaces();
bool physicalSubnet(std::uint32_t ip, const std::vector<IfaceAddr>& addrs);
bool physicalSubnet(std::uint32_t ip);
std::vector<std::uint32_t> localPrivateAddrs(const std::vector<IfaceAddr>& addrs);
std::vector<std::uint32_t> localPrivateAddrs();
std::vector<IPv4Net> localNets(const std::vector<IfaceAddr>& addrs);
std::vector<IPv4Net> localNets();
bool InLocalSubnet(std::optional<std::uint32_t> ip, const std::vector<IfaceAddr>& addrs);
bool InLocalSubnet(std::optional<std::uint32_t> ip);

}  // namespace orbivane::p2p
