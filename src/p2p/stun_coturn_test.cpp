// STUN queries answered by a private coturn on loopback.
#include "p2p/stun.hpp"

#include "tests/support/coturn.hpp"

#include <gtest/gtest.h>

namespace orbivane::p2p {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kLoopback = 0x7F000001;

TEST(StunQuery, ReflexiveAddressFromCoturn) {
  testing::CoturnServer server;
  const std::string url = "stun:" + server.address();
  auto sock = net::UdpSocket::Bind({kLoopback, 0});
  ASSERT_TRUE(sock) << sock.error().text();
  auto got = querySTUN(*sock, url, 2s);
  ASSERT_TRUE(got) << got.error().text() << "\n" << server.log();
  EXPECT_EQ(*got, sock->LocalAddr());
  // The socket stays usable for the next query.
  auto again = querySTUN(*sock, url, 2s);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, sock->LocalAddr());
}

// The other side may already be probing this socket while it asks for its address.
TEST(StunQuery, DatagramsFromElsewhereDoNotSpoilTheAnswer) {
  testing::CoturnServer server;
  auto sock = net::UdpSocket::Bind({kLoopback, 0});
  auto prober = net::UdpSocket::Bind({kLoopback, 0});
  ASSERT_TRUE(sock && prober);
  const std::uint8_t probe[41] = {'R', 'D', 'P', '2'};
  ASSERT_TRUE(prober->SendTo(probe, sock->LocalAddr()));
  auto got = querySTUN(*sock, "stun:" + server.address(), 2s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, sock->LocalAddr());
}

}  // namespace
}  // namespace orbivane::p2p
