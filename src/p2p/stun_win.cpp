// This machine's interface addresses, from GetAdaptersAddresses: one entry per unicast
// address of each adapter (one without an address for an adapter that has none), named
// by the adapter's friendly name, as the Linux list is by interface name.
#include "p2p/stun.hpp"

#include "base/bytes.hpp"

// winsock2.h before iphlpapi.h, which needs its types.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbivane::p2p {

namespace {

// The list grows between the size query and the call when adapters come and go; a few
// tries are enough, and a list beyond this is not a real one.
constexpr int kTries = 4;
constexpr ULONG kMaxListBytes = 4u << 20;

std::string utf8(const wchar_t* s) {
  if (s == nullptr || *s == L'\0') return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  out.pop_back();  // the terminating zero
  return out;
}

std::uint32_t prefixMask(unsigned bits) {
  if (bits == 0) return 0;
  if (bits >= 32) return 0xFFFFFFFF;
  return ~std::uint32_t{0} << (32 - bits);
}

struct FreeList {
  void operator()(IP_ADAPTER_ADDRESSES* list) const { ::operator delete(list); }
};
using AdapterList = std::unique_ptr<IP_ADAPTER_ADDRESSES, FreeList>;

AdapterList adapters() {
  constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;  // the documented starting size, which usually suffices
  for (int i = 0; i < kTries && size <= kMaxListBytes; ++i) {
    AdapterList list(static_cast<IP_ADAPTER_ADDRESSES*>(::operator new(size)));
    const ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, list.get(), &size);
    if (rc == ERROR_SUCCESS) return list;
    if (rc != ERROR_BUFFER_OVERFLOW) return nullptr;
  }
  return nullptr;
}

std::optional<IPv4Net> ipv4Of(const IP_ADAPTER_UNICAST_ADDRESS& u) {
  const sockaddr* sa = u.Address.lpSockaddr;
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && u.Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return IPv4Net{.ip = ntohl(in->sin_addr.s_addr), .mask = prefixMask(u.OnLinkPrefixLength)};
  }
  if (sa->sa_family == AF_INET6 && u.Address.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::nullopt;
    // The mapped address's mask: the low 32 bits of the IPv6 prefix.
    const unsigned bits = u.OnLinkPrefixLength > 96 ? u.OnLinkPrefixLength - 96u : 0u;
    return IPv4Net{.ip = base::load_be32(in6->sin6_addr.s6_addr + 12), .mask = prefixMask(bits)};
  }
  return std::nullopt;
}

}  // namespace

std::vector<IfaceAddr> listIfaceAddrs() {
  const AdapterList list = adapters();
  std::vector<IfaceAddr> out;
  for (const IP_ADAPTER_ADDRESSES* ad = list.get(); ad != nullptr; ad = ad->Next) {
    IfaceAddr adapter;
    adapter.name = utf8(ad->FriendlyName);
    adapter.up = ad->OperStatus == IfOperStatusUp;
    adapter.loopback = ad->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    if (ad->FirstUnicastAddress == nullptr) {
      out.push_back(std::move(adapter));
      continue;
    }
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = ad->FirstUnicastAddress; u != nullptr; u = u->Next) {
      IfaceAddr a = adapter;
      a.ipv4 = ipv4Of(*u);
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace orbivane::p2p
