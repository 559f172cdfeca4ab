// What the Windows build's WebSocket (WinHTTP) does not offer, as users meet it.
#include "link/link.hpp"

#include "link/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orbivane::link {
namespace {

using namespace std::chrono_literals;

// Checks, by their exact texts, the refusals a Windows user meets: ping and pong frames, an extra
// root certificate on a wss dial, and a token holding a line break or NUL. Only the first test
// runs a server; the other two name port 1 and expect the error from the dial itself.
base::TimePoint in(base::Duration d) { return std::chrono::steady_clock::now() + d; }

TEST(LinkWindows, ControlFramesAreRefusedAndTheConnectionStaysUsable) {
  testing::TestServer server(testing::echo);
  DialResult r = Dial(base::Context::background(), server.url(), "t");
  ASSERT_TRUE(r.conn) << r.conn.error().text();
  Conn& conn = *r.conn;
  auto ping = conn.Ping("hello", in(5s));
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().text(), "Windows 的 WebSocket（WinHTTP）不能发送 ping 帧");
  auto pong = conn.Pong("pong", in(5s));
  ASSERT_FALSE(pong);
  EXPECT_EQ(pong.error().text(), "Windows 的 WebSocket（WinHTTP）不能发送 pong 帧");
  // A refused control frame must not end the connection, so an ordinary message still has to make
  // the round trip through echo.
  ASSERT_TRUE(conn.WriteText("still here", in(5s)));
  auto msg = conn.Read(in(30s));
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->text(), "still here");
}

TEST(LinkWindows, SecureDialsTrustOnlyTheSystemStore) {
  // Refused before any connection: the address is never dialled.
  DialOptions options;
  options.extra_ca_pem = "-----BEGIN CERTIFICATE-----\n";
  DialResult r = Dial(base::Context::background(), "wss://127.0.0.1:1/x", "t", options);
  ASSERT_FALSE(r.conn);
  EXPECT_FALSE(r.answer);
  EXPECT_EQ(r.conn.error().text(), "Windows 上不能附加根证书：wss 连接只信任系统的证书库");
}

TEST(LinkWindows, TokensThatWouldEndTheHeaderAreRefused) {
  // The explicit length 3 keeps the NUL inside the last token; built from the literal alone, it
  // would stop after "a" and hold nothing to refuse.
  for (std::string token : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    DialResult r = Dial(base::Context::background(), "ws://127.0.0.1:1/x", token);
    ASSERT_FALSE(r.conn);
    EXPECT_EQ(r.conn.error().text(), "令牌含有换行或空字符");
  }
}

}  // namespace
}  // namespace orbivane::link
