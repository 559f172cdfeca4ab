// The peer's TURN candidate, from a private coturn on loopback.
#include "p2p/peer_fixture.hpp"

#include "tests/support/coturn.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace orbivane::p2p {
namespace {

using namespace std::chrono_literals;
using peertest::Fixture;
using peertest::in;

TEST(Peer, OffersItsTurnAllocationInARelaysMessage) {
  testing::CoturnServer coturn;
  const auto& o = coturn.options();
  Fixture f({}, [&](Config& c) {
    c.TURN = {"turn:" + coturn.address()};
    c.TURNUser = o.user;
    c.TURNPass = o.password;
  });
  const auto until = in(5s);
  // The candidate is logged just after its message goes out: wait for both.
  while ((f.signalTexts().size() < 2 || f.log.count("[P2P] host TURN 候选: ") == 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const auto texts = f.signalTexts();
  ASSERT_EQ(texts.size(), 2u) << f.log.all();
  EXPECT_TRUE(texts[1].starts_with(R"({"t":"relays","addrs":null,"relays":["127.0.0.1:)")) << texts[1];
  EXPECT_EQ(f.log.count("[P2P] host TURN 候选: 127.0.0.1:"), 1u) << f.log.all();
}

}  // namespace
}  // namespace orbivane::p2p
