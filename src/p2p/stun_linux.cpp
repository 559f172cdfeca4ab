// This machine's interface addresses, from getifaddrs.
#include "p2p/stun.hpp"

#include "base/bytes.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace orbivane::p2p {

// getifaddrs gives one node per address, so an interface with several addresses yields several
// entries of the same name. A node of another family, or with no address at all, still becomes an
// entry, with ipv4 left empty.
std::vector<IfaceAddr> listIfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::vector<IfaceAddr> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    IfaceAddr a;
    a.name = ifa->ifa_name != nullptr ? ifa->ifa_name : "";
    a.up = (ifa->ifa_flags & IFF_UP) != 0;
    a.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    const sockaddr* sa = ifa->ifa_addr;
    const sockaddr* nm = ifa->ifa_netmask;
    if (sa != nullptr && sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      // Without an IPv4 netmask the network stays a single host: with 0xFFFFFFFF, Contains matches
      // that address alone.
      IPv4Net net{.ip = ntohl(in->sin_addr.s_addr), .mask = 0xFFFFFFFF};
      if (nm != nullptr && nm->sa_family == AF_INET) {
        net.mask = ntohl(reinterpret_cast<const sockaddr_in*>(nm)->sin_addr.s_addr);
      }
      a.ipv4 = net;
    } else if (sa != nullptr && sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        // The IPv4 address is the last four of the sixteen bytes. With a /120 prefix, the mask
        // read below is 0xFFFFFF00.
        IPv4Net net{.ip = base::load_be32(in6->sin6_addr.s6_addr + 12), .mask = 0xFFFFFFFF};
        // The mapped address's mask: the low 32 bits of the IPv6 prefix.
        if (nm != nullptr && nm->sa_family == AF_INET6) {
          net.mask = base::load_be32(reinterpret_cast<const sockaddr_in6*>(nm)->sin6_addr.s6_addr + 12);
        }
        a.ipv4 = net;
      }
    }
    out.push_back(std::move(a));
  }
  // The names were copied into the entries, so nothing in out points into the list.
  freeifaddrs(list);
  return out;
}

}  // namespace orbivane::p2p
