// Internal to the net module: what each platform's sockets file provides to the
// shared address code in socket.cpp.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <string>

namespace orbivane::net::detail {

// The first IPv4 address of a host name (host byte order), from the system resolver.
base::Result<std::uint32_t> lookupIPv4(const std::string& host);

}  // namespace orbivane::net::detail
