// The direct path between two peers of one session across a test network: NAT
// routers, a shared LAN, coturn for STUN and TURN in the "public" namespace. Needs root.
#include "base/context.hpp"
#include "base/encoding.hpp"
#include "net/socket.hpp"
#include "p2p/peer.hpp"
#include "tests/support/coturn.hpp"
#include "tests/support/env.hpp"
#include "tests/support/netlab.hpp"
#include "tests/support/p2p_pair.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace orbivane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKey = base::base64_encode(std::string(32, 'k'));
const std::string kOtherKey = base::base64_encode(std::string(32, 'x'));

base::Bytes pattern(std::size_t n, std::uint8_t seed) {
  base::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
  return b;
}

NetLab upLab(const std::string& topology) {
  auto lab = NetLab::Up(topology);
  if (!lab)
    throw std::runtime_error("test network \"" + topology + "\" cannot be made: " + lab.error().text());
  return std::move(*lab);
}

CoturnServer::Options coturnIn(const NetLab& lab) {
  CoturnServer::Options o;
  o.listen_ip = std::string(NetLab::kServer);
  o.relay_ip = std::string(NetLab::kServer);
  o.port = 3478;
  o.allow_loopback_peers = false;
  o.prefix = lab.Exec("pub");
  return o;
}

std::string stunURL() { return "stun:" + std::string(NetLab::kServer) + ":3478"; }
std::string turnURL() { return "turn:" + std::string(NetLab::kServer) + ":3478?transport=udp"; }

class P2PNetwork : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("ORBIVANE_STUN_FALLBACK", stunURL()); }
  ScopedEnv env_;
};

// Both NATs keep a host's port for every destination: the probes meet, and the frames
// that fit one datagram take the direct path.
TEST_F(P2PNetwork, EndpointIndependentNatsGoDirect) {
  NetLab lab = upLab("nat");
  CoturnServer stun(coturnIn(lab));
  Pair pair(lab, "a", "b", p2p::Config{.Key = kKey, .STUN = {stunURL()}},
            p2p::Config{.Key = kKey, .STUN = {stunURL()}});
  pair.start();
  ASSERT_TRUE(waitMode(*pair.host().peer, "direct", 10s)) << pair.host().log.all();
  ASSERT_TRUE(waitMode(*pair.ctrl().peer, "direct", 10s)) << pair.ctrl().log.all();
  EXPECT_TRUE(
      pair.host().log.holds("[P2P] STUN " + stunURL() + " -> 反射地址 " + std::string(NetLab::kNatAWan)))
      << pair.host().log.all();
  EXPECT_TRUE(pair.host().log.holds("[P2P] host 通路切换: relay -> direct"));
  EXPECT_EQ(pair.host().peer->Remote().rfind(std::string(NetLab::kNatBWan) + ":", 0), 0u)
      << pair.host().peer->Remote();
  EXPECT_TRUE(pair.host().peer->Connected());

  const base::Bytes small = pattern(p2p::kMaxUDPFrame, 1);
  ASSERT_TRUE(pair.host().peer->SendFrame(small));
  EXPECT_EQ(pair.received(5s), small);
  auto big = pair.host().peer->SendFrame(pattern(p2p::kMaxUDPFrame + 1, 2));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::is(big.error(), p2p::ErrFrameTooLarge));
}

// NATs that map every destination to a new port defeat hole punching; the probes
// through both TURN allocations still meet.
TEST_F(P2PNetwork, SymmetricNatsFallBackToTurn) {
  NetLab lab = upLab("symmetric");
  CoturnServer coturn(coturnIn(lab));
  const auto& o = coturn.options();
  auto cfg = [&] {
    return p2p::Config{
        .Key = kKey, .STUN = {stunURL()}, .TURN = {turnURL()}, .TURNUser = o.user, .TURNPass = o.password};
  };
  Pair pair(lab, "a", "b", cfg(), cfg());
  pair.start();
  ASSERT_TRUE(waitMode(*pair.host().peer, "turn", 15s)) << pair.host().log.all();
  ASSERT_TRUE(waitMode(*pair.ctrl().peer, "turn", 15s)) << pair.ctrl().log.all();
  EXPECT_TRUE(
      pair.host().log.holds("[P2P] TURN 分配成功 " + std::string(NetLab::kServer) + ":3478（本端中继地址 "));
  EXPECT_TRUE(pair.host().log.holds("[P2P] TURN 通路已打通 -> " + std::string(NetLab::kServer) + ":"));

  const base::Bytes frame = pattern(p2p::kMaxUDPFrame, 3);
  ASSERT_TRUE(pair.host().peer->SendFrame(frame));
  EXPECT_EQ(pair.received(5s), frame);
  // The punching window passes without a direct path.
  EXPECT_TRUE(pair.host().log.waitFor("[P2P] host 收到对端候选", 1s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(pair.host().peer->Mode(), p2p::PathMode::TURN);
}

// A wrong TURN password leaves that side without TURN; with no direct path either the
// session stays on the relay.
TEST_F(P2PNetwork, WrongTurnPasswordKeepsTheRelay) {
  NetLab lab = upLab("symmetric");
  CoturnServer coturn(coturnIn(lab));
  const auto& o = coturn.options();
  p2p::Config host{.Key = kKey,
                   .STUN = {stunURL()},
                   .TURN = {turnURL()},
                   .TURNUser = o.user,
                   .TURNPass = "wrong",
                   .Timeout = 2s};
  p2p::Config ctrl{.Key = kKey,
                   .STUN = {stunURL()},
                   .TURN = {turnURL()},
                   .TURNUser = o.user,
                   .TURNPass = "wrong",
                   .Timeout = 2s};
  Pair pair(lab, "a", "b", host, ctrl);
  pair.start();
  ASSERT_TRUE(pair.host().log.waitFor("[P2P] TURN 不可用（不影响直连/中继）: ", 10s))
      << pair.host().log.all();
  EXPECT_TRUE(pair.host().log.holds("401")) << pair.host().log.all();
  ASSERT_TRUE(pair.host().log.waitFor("[P2P] host 打洞超时，继续使用中继", 10s)) << pair.host().log.all();
  EXPECT_EQ(pair.host().peer->Mode(), p2p::PathMode::Relay);
  EXPECT_FALSE(pair.host().peer->Connected());
  auto r = pair.host().peer->SendFrame(pattern(100, 4));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), p2p::ErrNotConnected));
}

// On one LAN segment the controller dials the host's listener: the tunnel carries
// every frame, large or small, and the listener is gone afterwards.
TEST_F(P2PNetwork, OneLanSegmentAdoptsTheTunnel) {
  NetLab lab = upLab("lan");
  Pair pair(lab, "a", "b", p2p::Config{.Key = kKey}, p2p::Config{.Key = kKey});
  pair.start();
  ASSERT_TRUE(waitMode(*pair.host().peer, "lan", 10s)) << pair.host().log.all();
  ASSERT_TRUE(waitMode(*pair.ctrl().peer, "lan", 10s)) << pair.ctrl().log.all();
  EXPECT_TRUE(pair.host().log.holds("[局域网] 已监听本地隧道 [" + std::string(NetLab::kLanA) + ":17366]"))
      << pair.host().log.all();
  EXPECT_TRUE(pair.ctrl().log.holds("[局域网] " + std::string(NetLab::kLanA) + ":17366 握手成功"));
  EXPECT_TRUE(pair.host().log.holds("[局域网] 隧道握手成功，对端 " + std::string(NetLab::kLanB) + ":"));
  EXPECT_TRUE(pair.ctrl().log.holds("[局域网] 直连隧道已建立 -> " + std::string(NetLab::kLanA) +
                                    ":17366（大帧不再经过公网）"));

  for (std::size_t n : {std::size_t{200'000}, std::size_t{100}, p2p::kMaxUDPFrame + 1}) {
    const base::Bytes frame = pattern(n, static_cast<std::uint8_t>(n));
    ASSERT_TRUE(pair.host().peer->SendFrame(frame)) << n;
    EXPECT_EQ(pair.received(5s), frame) << n;
  }
  auto again = RunInNetns(lab.Ns("b"), [] {
    return net::TcpConn::Dial(*net::ParseAddr4(std::string(NetLab::kLanA) + ":17366"), 1s).has_value();
  });
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "the listener is closed once a tunnel is adopted";
}

// With the fixed port taken, the listener takes another, and the offer says which.
TEST_F(P2PNetwork, BusyLanPortFallsBackToARandomOne) {
  NetLab lab = upLab("lan");
  auto squatter = RunInNetns(lab.Ns("a"), [] {
    return net::TcpListener::Listen(net::Addr4{0, p2p::kLANPort});
  });
  ASSERT_TRUE(squatter && *squatter);
  Pair pair(lab, "a", "b", p2p::Config{.Key = kKey}, p2p::Config{.Key = kKey});
  pair.start();
  ASSERT_TRUE(waitMode(*pair.ctrl().peer, "lan", 10s)) << pair.host().log.all() << pair.ctrl().log.all();
  EXPECT_TRUE(pair.host().log.holds("[局域网] 端口 17366 被占用，本次改用随机端口"));
  EXPECT_FALSE(pair.ctrl().log.holds(":17366")) << pair.ctrl().log.all();
}

// A host with two addresses on the LAN: both dials succeed, one tunnel is kept on
// both sides, and it carries the frames.
TEST_F(P2PNetwork, TwoEndpointsOfOneHostLeaveOneTunnel) {
  NetLab lab = upLab("lan");
  ASSERT_EQ(lab.Run("a", {"ip", "addr", "add", "192.168.50.12/24", "dev", "eth0"}).exit_code, 0);
  Pair pair(lab, "a", "b", p2p::Config{.Key = kKey}, p2p::Config{.Key = kKey});
  pair.start();
  ASSERT_TRUE(waitMode(*pair.ctrl().peer, "lan", 10s)) << pair.ctrl().log.all();
  ASSERT_TRUE(waitMode(*pair.host().peer, "lan", 10s)) << pair.host().log.all();
  EXPECT_TRUE(pair.host().log.holds("[局域网] 已监听本地隧道 [192.168.50.2:17366 192.168.50.12:17366]"))
      << pair.host().log.all();
  EXPECT_EQ(pair.ctrl().log.count("握手成功"), 1u) << pair.ctrl().log.all();
  for (int i = 0; i < 20; ++i) {
    const base::Bytes frame = pattern(100'000, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(pair.host().peer->SendFrame(frame)) << i << "\n"
                                                    << pair.host().log.all() << pair.ctrl().log.all();
    ASSERT_EQ(pair.received(5s), frame) << i;
  }
}

// A controller with another key fails the handshake; the listener says why.
TEST_F(P2PNetwork, WrongKeyIsRefusedByTheLanHandshake) {
  NetLab lab = upLab("lan");
  Pair pair(lab, "a", "b", p2p::Config{.Key = kKey, .Timeout = 1s},
            p2p::Config{.Key = kOtherKey, .Timeout = 1s});
  pair.start();
  ASSERT_TRUE(pair.host().log.waitFor("[局域网] 拨入握手失败 " + std::string(NetLab::kLanB) + ":", 10s))
      << pair.host().log.all();
  EXPECT_TRUE(pair.host().log.holds("握手包解密失败（密钥不一致）")) << pair.host().log.all();
  EXPECT_TRUE(pair.ctrl().log.waitFor("[局域网] 对端不在同一局域网或防火墙拦截，继续用 UDP/中继", 10s))
      << pair.ctrl().log.all();
  EXPECT_TRUE(pair.host().log.waitFor("[P2P] host 打洞超时，继续使用中继", 10s)) << pair.host().log.all();
  EXPECT_EQ(pair.ctrl().peer->Mode(), p2p::PathMode::Relay);
}

// With the tunnel refused, the UDP path inside the LAN carries what fits a datagram.
TEST_F(P2PNetwork, RefusedTunnelLeavesTheLanUdpPath) {
  NetLab lab = upLab("lan");
  ASSERT_TRUE(lab.BlockTcpPort("a", p2p::kLANPort));
  Pair pair(lab, "a", "b", p2p::Config{.Key = kKey}, p2p::Config{.Key = kKey});
  pair.start();
  ASSERT_TRUE(waitMode(*pair.host().peer, "direct-lan", 10s)) << pair.host().log.all();
  EXPECT_TRUE(pair.ctrl().log.waitFor("[局域网] " + std::string(NetLab::kLanA) + ":17366 不可达: ", 5s))
      << pair.ctrl().log.all();
  EXPECT_TRUE(pair.host().log.holds("[P2P] 对端 " + std::string(NetLab::kLanB) + ":"));
  EXPECT_TRUE(pair.host().log.holds("与本机同网段（局域网直连）"));
  const base::Bytes frame = pattern(p2p::kMaxUDPFrame, 5);
  ASSERT_TRUE(pair.host().peer->SendFrame(frame));
  EXPECT_EQ(pair.received(5s), frame);
  auto big = pair.host().peer->SendFrame(pattern(5000, 6));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::is(big.error(), p2p::ErrFrameTooLarge));

  // Close ends every loop of the peer promptly.
  EXPECT_LT(pair.closeCtrl(), 3s);
}

}  // namespace
}  // namespace orbivane::testing
