/*
 * Tests the parts of the TURN path that need no TURN server: how turnServerAddr picks a server
 * from a list of URLs, and which error newTURNPath gives when set-up cannot succeed.
 */
#include "p2p/turn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace orbivane::p2p {
namespace {

using namespace std::chrono_literals;

TEST(TurnServerAddr, FirstUsableUdpServer) {
  struct Case {
    std::vector<std::string> urls;
    std::string want;  // empty: no usable address
  };
  // Entries for TLS or TCP are skipped, as are those without a host, so {"turn:", "turn:?x",
  // "turn:c"} gives "c:3478". A missing port becomes 3478; scheme case, slashes, a path and outer
  // blanks do not matter.
  const std::vector<Case> cases = {
      {{"turns:x:5349", "turn:y?transport=tcp"}, ""},
      {{"turn:y?transport=udp"}, "y:3478"},
      {{"TURN://y:3479/path"}, "y:3479"},
      {{"stun:s:1", " turn:a.example:5000 ", "turn:b"}, "a.example:5000"},
      {{"turn:", "turn:?x", "turn:c"}, "c:3478"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto got = turnServerAddr(c.urls);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.urls.size();
      EXPECT_EQ(got.error().text(), "没有可用的 TURN/UDP 地址");
    } else {
      ASSERT_TRUE(got) << c.want;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(TurnPath, SetUpFailures) {
  auto noLog = [](const std::string&) {};
  auto r = newTURNPath({"turn:127.0.0.1:3478"}, "user", "", 1s, noLog);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TURN 未配置");
  r = newTURNPath({}, "user", "pass", 1s, noLog);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TURN 未配置");
  // Configured but with nothing usable over UDP, which has an error of its own.
  r = newTURNPath({"turns:127.0.0.1:5349"}, "user", "pass", 1s, noLog);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "没有可用的 TURN/UDP 地址");

  // A server that never answers: the set-up gives up at its time-out.
  auto silent = net::UdpSocket::Bind(net::Addr4{0x7F000001, 0}).value();
  const auto t0 = std::chrono::steady_clock::now();
  r = newTURNPath({"turn:" + silent.LocalAddr().String()}, "user", "pass", 300ms, noLog);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "TURN 分配超时");
  // Well above the 300 ms limit, to allow for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

}  // namespace
}  // namespace orbivane::p2p
