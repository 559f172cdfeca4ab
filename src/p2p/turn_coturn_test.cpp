// The TURN path through a private coturn on loopback.
#include "p2p/turn.hpp"

#include "tests/support/coturn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orbivane::p2p {
namespace {

using namespace std::chrono_literals;

TEST(TurnPath, AllocatesAndCarriesDatagrams) {
  testing::CoturnServer coturn;
  const auto& o = coturn.options();
  std::vector<std::string> lines;
  // The set-up time-out of 0s must not mean giving up at once, since the allocation is expected to
  // succeed.
  auto path = newTURNPath({"turn:" + coturn.address() + "?transport=udp"}, o.user, o.password, 0s,
                          [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(path) << path.error().text() << coturn.log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "[P2P] TURN 分配成功 " + coturn.address() + "（本端中继地址 " + (*path)->Relayed() + "）");

  auto peer = net::UdpSocket::Bind(net::Addr4{0x7F000001, 0}).value();
  const std::uint8_t hello[] = {1, 2, 3};
  // Sending first also opens the way back: the relay passes on only datagrams from addresses that
  // have a permission.
  ASSERT_TRUE((*path)->SendTo(hello, peer.LocalAddr()));
  std::uint8_t buf[64];
  auto got = peer.ReceiveFrom(buf, std::chrono::steady_clock::now() + 3s);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->from.String(), (*path)->Relayed());
  // Echoes the same bytes to the relayed address, which is where the datagram came from in the
  // peer's eyes.
  ASSERT_TRUE(peer.SendTo(std::span<const std::uint8_t>(buf, got->size), got->from));
  auto back = (*path)->Read(buf);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->size, 3u);
  EXPECT_EQ(back->from, peer.LocalAddr());
  (*path)->Close();
  // This read has no deadline of its own, so it relies on the closed path to return.
  EXPECT_FALSE((*path)->Read(buf)) << "closing ends a read";
}

}  // namespace
}  // namespace orbivane::p2p
