/*
 * Checks ClientAddress against a table of peers and headers: the last entry wins for a listed
 * proxy, while an empty or malformed header, or one from an unlisted peer, gives the peer back.
 */
#include "server/forwarded.hpp"

#include <gtest/gtest.h>

namespace orbivane::server {
namespace {

TEST(ClientAddress, OnlyFromTrustedProxiesAndOnlyTheirOwnEntry) {
  const std::vector<std::string> trusted = {"10.0.0.5", "::1"};
  struct Case {
    std::string_view peer, forwarded, want;
  } cases[] = {
      {"10.0.0.5", "203.0.113.7", "203.0.113.7"},
      {"10.0.0.5", "1.2.3.4, 203.0.113.7", "203.0.113.7"},  // the client's own claim comes first
      {"10.0.0.5", "1.2.3.4,2001:db8::1", "2001:db8::1"},
      {"::1", " 198.51.100.1 ", "198.51.100.1"},
      {"10.0.0.5", "", "10.0.0.5"},
      {"10.0.0.5", "unknown", "10.0.0.5"},
      {"10.0.0.5", "203.0.113.7:443", "10.0.0.5"},
      {"10.0.0.5", "203.0.113.7,", "10.0.0.5"},
      {"10.0.0.6", "203.0.113.7", "10.0.0.6"},  // not a proxy of ours: the header is the client's
      {"127.0.0.1", "203.0.113.7", "127.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientAddress(c.peer, c.forwarded, trusted), c.want) << c.forwarded;
  // With no proxy configured, even the peer accepted above has its header ignored.
  EXPECT_EQ(ClientAddress("10.0.0.5", "203.0.113.7", {}), "10.0.0.5");
}

}  // namespace
}  // namespace orbivane::server
