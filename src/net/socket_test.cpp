/*
 * Runs the address parser and the UDP and TCP sockets against the real loopback stack. Sockets
 * bind to port 0 and peers learn the chosen port through LocalAddr, so no fixed port has to be
 * free. Steps expected to succeed carry deadlines of seconds, so a fault fails the test instead of
 * hanging it. The closing tests start calls without a deadline and rely on Close from another
 * thread to end them.
 */
#include "net/socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

namespace orbivane::net {
namespace {

using namespace std::chrono_literals;

Addr4 loopback(std::uint16_t port = 0) { return Addr4{0x7F000001, port}; }
// Deadlines are absolute, so each call needs a fresh one; a stored value would keep running down.
base::TimePoint in(base::Duration d) { return std::chrono::steady_clock::now() + d; }
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(NetAddr, ParsesAndPrintsNumericForms) {
  // The first octet is the highest byte: 10, 0, 1, 2 gives 0x0A000102.
  EXPECT_EQ(ParseAddr4("10.0.1.2:5000"), (Addr4{0x0A000102, 5000}));
  EXPECT_EQ(ParseAddr4("10.0.1.2:5000")->String(), "10.0.1.2:5000");
  for (const char* bad : {"10.0.1:5", "10.0.1.256:5", "1.2.3.4", "1.2.3.4:", "1.2.3.4:70000", "a.b.c.d:1",
                          "1.2.3.4:5x", "01234.1.1.1:1", ""}) {
    EXPECT_FALSE(ParseAddr4(bad)) << bad;
  }
  EXPECT_EQ(ResolveIPv4("127.0.0.1:80").value(), loopback(80));
  EXPECT_FALSE(ResolveIPv4("127.0.0.1"));
  EXPECT_FALSE(ResolveIPv4("localhost:8x"));
  // A name through the system resolver (the hosts file's, no query leaves the machine).
  EXPECT_EQ(ResolveIPv4("localhost:80").value(), loopback(80));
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

TEST(NetUdp, LongDatagramsAreCutAndUnreachablePortsDoNotBreakTheSocket) {
  auto a = UdpSocket::Bind(loopback()).value();
  auto b = UdpSocket::Bind(loopback()).value();
  // A port nothing listens on: its "unreachable" answer must not end a's next read.
  const Addr4 nobody = [] {
    auto s = UdpSocket::Bind(loopback()).value();
    const Addr4 at = s.LocalAddr();
    // Frees the port again, leaving an address that was valid a moment ago and has no reader.
    s.Close();
    return at;
  }();
  ASSERT_TRUE(a.SendTo(bytes("lost"), nobody));
  ASSERT_TRUE(b.SendTo(bytes("0123456789"), a.LocalAddr()));
  ASSERT_TRUE(b.SendTo(bytes("next"), a.LocalAddr()));
  // Four bytes for a ten-byte datagram: "0123" is kept and "456789" is dropped, so the following
  // read must give "next".
  std::uint8_t small[4];
  auto r = a.ReceiveFrom(small, in(2s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size, 4u);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(small), 4), "0123");
  EXPECT_EQ(r->from, b.LocalAddr());
  std::uint8_t buf[16];
  r = a.ReceiveFrom(buf, in(2s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), r->size), "next");
}

TEST(NetUdp, CloseWakesAWaitingReader) {
  auto a = UdpSocket::Bind(loopback()).value();
  // The lambda holds a copy of a; copies share one socket, so closing the copy wakes the reader
  // below.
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
  // The system completes the connection from the listen queue, so Dial can return before Accept is
  // called and one thread is enough.
  auto c = TcpConn::Dial(ln.LocalAddr(), 2s).value();
  auto s = ln.Accept(in(2s)).value();
  EXPECT_EQ(s.RemoteAddr(), c.LocalAddr());

  std::vector<std::uint8_t> big(1 << 20);
  // The values repeat only every 256 bytes (i = 37 gives 259, stored as 3), so most lost or
  // shifted pieces would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  // Writes from its own thread because 1 MiB may not fit the socket buffers; WriteAll then waits
  // until s reads.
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

TEST(NetTcp, ReadDeadlinesKeepTheConnectionAndCloseWakesEveryCall) {
  auto ln = TcpListener::Listen(loopback()).value();
  auto c = TcpConn::Dial(ln.LocalAddr(), 2s).value();
  auto s = ln.Accept(in(2s)).value();
  std::uint8_t two[2];
  auto r = c.ReadFull(two, in(20ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrTimeout));
  ASSERT_TRUE(s.WriteAll(bytes("ok"), in(2s)));
  ASSERT_TRUE(c.ReadFull(two, in(2s)));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(two), 2), "ok");

  // A reader that waits for data and a writer that waits for room (s reads nothing).
  base::Result<void> read, write;
  std::jthread reader([&] { read = c.ReadFull(two); });
  std::jthread writer([&] {
    // 64 MiB is meant to exceed what the buffers take, so the write stalls.
    const std::vector<std::uint8_t> big(64u << 20, 3);
    write = c.WriteAll(big);
  });
  std::this_thread::sleep_for(50ms);
  c.Close();
  // Both joins must come before read and write are examined, since the threads assign them.
  reader.join();
  writer.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(is(read.error(), base::ErrClosed)) << read.error().text();
  ASSERT_FALSE(write);
  EXPECT_TRUE(is(write.error(), base::ErrClosed)) << write.error().text();
  c.Close();  // again: nothing happens
  EXPECT_TRUE(is(c.ReadFull(two, in(1s)).error(), base::ErrClosed));
}

TEST(NetTcp, DeadlinesAndClosedListeners) {
  auto ln = TcpListener::Listen(loopback()).value();
  auto acc = ln.Accept(in(20ms));
  ASSERT_FALSE(acc);
  EXPECT_TRUE(is(acc.error(), ErrTimeout));

  // Taken before closing, as a closed socket reports an empty address.
  const Addr4 where = ln.LocalAddr();
  std::jthread closer([ln] {
    std::this_thread::sleep_for(50ms);
    ln.Close();
  });
  acc = ln.Accept();
  ASSERT_FALSE(acc);
  EXPECT_TRUE(is(acc.error(), base::ErrClosed));
  // Accept can return while Close is still waiting to release the handle; without this join, Dial
  // might still reach the listening socket.
  closer.join();
  EXPECT_FALSE(TcpConn::Dial(where, 1s)) << "a closed listener refuses connections";
}

}  // namespace
}  // namespace orbivane::net
