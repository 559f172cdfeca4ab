// The client's address behind a reverse proxy: taken from X-Forwarded-For only when
// the connection comes from a proxy the operator trusts, and then only the address
// that proxy added (the last one), since a client can send the header itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orbivane::server {

// forwarded_for: every X-Forwarded-For value of the request, joined by commas.
std::string ClientAddress(std::string_view peer, std::string_view forwarded_for,
                          const std::vector<std::string>& trusted);

}  // namespace orbivane::server
