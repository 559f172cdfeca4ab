// Addresses, the same on every platform; the sockets themselves are in
// socket_posix.cpp and socket_win.cpp.
#include "net/socket.hpp"

#include "net/socket_sys.hpp"

#include <fmt/format.h>

#include <charconv>

namespace orbivane::net {

// Compared by id, not by text: a dial timeout has a longer message but carries this same id.
const base::ErrorId ErrTimeout("i/o timeout");

std::string Addr4::IPString() const {
  return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
}

std::string Addr4::String() const { return fmt::format("{}:{}", IPString(), port); }

std::optional<std::uint32_t> ParseIPv4(std::string_view text) {
  std::uint32_t ip = 0;
  for (int i = 0; i < 4; ++i) {
    // The fourth part takes all the remaining text, so a fifth one, as in "1.2.3.4.5", leaves
    // "4.5" and fails the check that the whole part was a number.
    const auto dot = i < 3 ? text.find('.') : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const auto part = text.substr(0, dot);
    if (part.empty() || part.size() > 3) return std::nullopt;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return std::nullopt;
    ip = (ip << 8) | v;
    text.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return ip;
}

std::optional<Addr4> ParseAddr4(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = ParseIPv4(text.substr(0, colon));
  const auto portText = text.substr(colon + 1);
  unsigned port = 0;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (!ip || portText.empty() || ec != std::errc() || p != portText.data() + portText.size() ||
      port > 65535) {
    return std::nullopt;
  }
  return Addr4{*ip, static_cast<std::uint16_t>(port)};
}

base::Result<Addr4> ResolveIPv4(std::string_view hostPort) {
  if (auto a = ParseAddr4(hostPort)) return *a;
  const auto colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return base::fail(base::errorf("address {}: missing port", hostPort));
  const std::string host(hostPort.substr(0, colon));
  const std::string_view port = hostPort.substr(colon + 1);
  unsigned portNum = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  // Checked before the lookup, so a bad port fails without waiting for the resolver.
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || portNum > 65535) {
    return base::fail(base::errorf("address {}: invalid port", hostPort));
  }
  // ":53" means ip 0, which a bind takes as all interfaces.
  if (host.empty()) return Addr4{0, static_cast<std::uint16_t>(portNum)};
  auto ip = detail::lookupIPv4(host);
  if (!ip) return base::fail(ip.error());
  return Addr4{*ip, static_cast<std::uint16_t>(portNum)};
}

}  // namespace orbivane::net
