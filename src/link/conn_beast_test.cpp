// What the Linux build's WebSocket (Beast) does beyond the Windows one (WinHTTP):
// control frames sent by the client, and oversized frames refused by their header.
#include "link/conn.hpp"

#include "base/bytes.hpp"
#include "link/link.hpp"
#include "link/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace orbivane::link {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::TestServer;

base::TimePoint in(base::Duration d) { return std::chrono::steady_clock::now() + d; }

TEST(Conn, SendsControlFramesAndConsumesTheirAnswers) {
  std::promise<std::vector<std::string>> serverSaw;
  std::promise<std::string> answer;
  TestServer server([&](Peer& peer) {
    if (!peer.accept()) return;
    auto first = peer.read();  // the client's ping and pong arrive before it
    answer.set_value(first ? std::string(first->text()) : "");
    serverSaw.set_value(peer.controls());
    peer.write({MessageKind::Text, base::Bytes{'d', 'o', 'n', 'e'}});
    while (peer.read()) {
    }
  });
  DialResult r = Dial(base::Context::background(), server.url(), "t");
  ASSERT_TRUE(r.conn) << r.conn.error().text();
  Conn& conn = *r.conn;

  ASSERT_TRUE(conn.Ping("hello", in(5s)));
  ASSERT_TRUE(conn.Pong("pong", in(5s)));
  ASSERT_TRUE(conn.WriteText(R"({"t":"pong"})", in(5s)));
  EXPECT_EQ(answer.get_future().get(), R"({"t":"pong"})");
  EXPECT_EQ(serverSaw.get_future().get(), (std::vector<std::string>{"ping:hello", "pong:pong"}));
  // The server's pong to "hello" came before "done" and is consumed.
  auto msg = conn.Read(in(30s));
  ASSERT_TRUE(msg) << msg.error().text();
  EXPECT_EQ(msg->text(), "done");
}

TEST(Conn, AFrameAnnouncingMoreThanTheLimitIsRefusedBeforeItsBytes) {
  TestServer server([](Peer& peer) {
    if (!peer.accept()) return;
    // A binary frame that announces 1 TiB and never delivers it.
    std::uint8_t header[10] = {0x82, 127};
    base::store_be64(header + 2, std::uint64_t{1} << 40);
    peer.writeRaw(std::string_view(reinterpret_cast<const char*>(header), sizeof header));
    while (peer.read()) {
    }
  });
  DialResult r = Dial(base::Context::background(), server.url(), "t");
  ASSERT_TRUE(r.conn) << r.conn.error().text();
  auto over = r.conn->Read(in(30s));
  ASSERT_FALSE(over);
  EXPECT_TRUE(is(over.error(), ErrMessageTooBig)) << over.error().text();
}

}  // namespace
}  // namespace orbivane::link
