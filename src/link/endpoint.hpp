// Internal to the link module: the parts of a WebSocket address a dial needs, and
// the dial itself (in ws_beast.cpp or ws_winhttp.cpp, the platform's WebSocket).
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "link/link.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace orbivane::link::detail {

struct Endpoint {
  bool tls = false;
  std::string host;  // name or address, IPv6 without brackets
  std::uint16_t port = 0;
  std::string authority;  // the Host header: host[:port] as written
  std::string target;     // path and query, at least "/"; the fragment is dropped
};

base::Result<Endpoint> parseWsURL(std::string_view url);

// Percent-encoding of every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~).
std::string queryEscape(std::string_view value);

DialResult dialEndpoint(const base::Context& ctx, const Endpoint& ep, std::string_view token,
                        const DialOptions& options);

}  // namespace orbivane::link::detail
