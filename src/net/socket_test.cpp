#include "net/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orbivane::net {
namespace {

using namespace std::chrono_literals;

Addr4 loopback(std::uint16_t port = 0) { return Addr4{0x7F000001, port}; }
base::TimePoint in(base::Duration d) { return std::chrono::steady_clock::now() + d; }
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(NetAddr, ParsesAndPrintsNumericForms) {
  EXPECT_EQ(ParseAddr4("10.0.1.2:5000"), (Addr4{0x0A000102, 5000}));
  EXPECT_EQ(ParseAddr4("10.0.1.2:5000")->String(), "10.0.1.2:5000");
  for (const char* bad : {"10.0.1:5", "10.0.1.256:5", "1.2.3.4", "1.2.3.4:", "1.2.3.4:70000", "a.b.c.d:1",
                          "1.2.3.4:5x", "01234.1.1.1:1", ""}) {
    EXPECT_FALSE(ParseAddr4(bad)) << bad;
  }
  EXPECT_EQ(ResolveIPv4("127.0.0.1:80").value(), loopback(80));
  EXPECT_FALSE(ResolveIPv4("127.0.0.1"));
}

TEST(NetUdp, DatagramsArriveWithTheirSenderAndDeadlinesKeepTheSocket) {
  auto a = UdpSocket::Bind(loopback()).value();
  auto b = UdpSocket::Bind(loopback()).value();
  std::uint8_t buf[64];
  auto r = a.ReceiveFrom(buf, in(30ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrTimeout));

  ASSERT_TRUE(b.SendTo(bytes("hello"), a.LocalAddr()));
  r = a.ReceiveFrom(buf, in(2s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), r->size), "hello");
  EXPECT_EQ(r->from, b.LocalAddr());
}

TEST(NetUdp, CloseWakesAWaitingReader) {
  auto a = UdpSocket::Bind(loopback()).value();
  std::jthread closer([a] {
    std::this_thread::sleep_for(50ms);
    a.Close();
  });
  std::uint8_t buf[16];
  auto r = a.ReceiveFrom(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), base::ErrClosed));
  EXPECT_FALSE(a.SendTo(bytes("x"), loopback(9)));
}

TEST(NetTcp, StreamsBytesAndReportsTheEnd) {
  auto ln = TcpListener::Listen(loopback()).value();
  auto c = TcpConn::Dial(ln.LocalAddr(), 2s).value();
  auto s = ln.Accept(in(2s)).value();
  EXPECT_EQ(s.RemoteAddr(), c.LocalAddr());

  std::vector<std::uint8_t> big(1 << 20);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  std::jthread writer([&] { ASSERT_TRUE(c.WriteAll(big, in(5s))); });
  std::vector<std::uint8_t> got(big.size());
  ASSERT_TRUE(s.ReadFull(got, in(5s)));
  writer.join();
  EXPECT_EQ(got, big);

  c.Close();
  std::uint8_t one[1];
  auto r = s.ReadFull(one, in(2s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "EOF");
}

TEST(NetTcp, DeadlinesAndClosedListeners) {
  auto ln = TcpListener::Listen(loopback()).value();
  auto acc = ln.Accept(in(20ms));
  ASSERT_FALSE(acc);
  EXPECT_TRUE(is(acc.error(), ErrTimeout));

  const Addr4 where = ln.LocalAddr();
  std::jthread closer([ln] {
    std::this_thread::sleep_for(50ms);
    ln.Close();
  });
  acc = ln.Accept();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(is(acc.error(), base::ErrClosed));
  closer.join();
  EXPECT_FALSE(TcpConn::Dial(where, 1s)) << "a closed listener refuses connections";
}

}  // namespace
}  // namespace orbivane::net
