/*
 * Picks the address that stands for a client: the last X-Forwarded-For entry if the peer is in the
 * trusted list and that entry parses as an IPv4 or IPv6 address, otherwise the peer itself.
 */
#include "server/forwarded.hpp"

#include <arpa/inet.h>

#include <algorithm>

namespace orbivane::server {

namespace {

bool isAddress(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

std::string ClientAddress(std::string_view peer, std::string_view forwarded_for,
                          const std::vector<std::string>& trusted) {
  if (forwarded_for.empty() || std::find(trusted.begin(), trusted.end(), peer) == trusted.end())
    return std::string(peer);
  const auto comma = forwarded_for.rfind(',');
  std::string_view last = comma == std::string_view::npos ? forwarded_for : forwarded_for.substr(comma + 1);
  while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
  while (!last.empty() && (last.back() == ' ' || last.back() == '\t')) last.remove_suffix(1);
  // At most 64 characters are copied; a longer entry fails the size test and gives the peer.
  std::string out(last.substr(0, 64));
  return last.size() <= 64 && isAddress(out) ? out : std::string(peer);
}

}  // namespace orbivane::server
