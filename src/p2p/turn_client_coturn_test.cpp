// The TURN client against a private coturn on loopback.
#include "p2p/turn_client.hpp"

#include "tests/support/coturn.hpp"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orbivane::p2p {
namespace {

using namespace std::chrono_literals;

// The top byte is the first octet: 0x7F, 0, 0, 1 is 127.0.0.1.
constexpr std::uint32_t kLoopback = 0x7F000001;

// Turns a wait into the absolute time that the calls below take as their deadline. It is computed
// afresh at each call, so an earlier slow step does not use up a later one's wait.
base::TimePoint in(base::Duration d) { return std::chrono::steady_clock::now() + d; }
// A view, not a copy: the characters behind s must live until the call that takes it returns.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

// Port 0 lets the system pick a free port, so sockets do not collide. It throws because ASSERT_*
// works only in functions returning void; gtest reports the exception as a failed test.
net::UdpSocket bindLoopback(std::uint32_t ip = kLoopback, std::uint16_t port = 0) {
  auto s = net::UdpSocket::Bind(net::Addr4{.ip = ip, .port = port});
  if (!s) throw std::runtime_error(s.error().text());
  return *s;
}

// Listen comes before the client is handed out, because the reader it starts is what receives the
// answers Allocate waits for.
std::unique_ptr<TurnClient> listeningClient(const TurnClientConfig& cfg, net::UdpSocket sock) {
  auto c = TurnClient::New(cfg, std::move(sock));
  if (!c) throw std::runtime_error(c.error().text());
  if (auto r = (*c)->Listen(); !r) throw std::runtime_error(r.error().text());
  return std::move(*c);
}

class TurnClientCoturn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::CoturnServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  TurnClientConfig config(std::string password = "orbivane-secret") const {
    return TurnClientConfig{
        .Server = server_->address(), .User = "orbivane", .Password = std::move(password)};
  }
  static testing::CoturnServer* server_;
};
testing::CoturnServer* TurnClientCoturn::server_ = nullptr;

TEST_F(TurnClientCoturn, RelaysDatagramsBothWays) {
  auto client = listeningClient(config(), bindLoopback());
  auto alloc = client->Allocate();
  ASSERT_TRUE(alloc) << alloc.error().text();
  const net::Addr4 relayed = (*alloc)->RelayedAddr();
  EXPECT_EQ(relayed.ip, kLoopback);
  EXPECT_NE(relayed.port, 0);

  auto peer = bindLoopback();
  // Besides sending, this creates the permission for the peer's address. Without it the relay
  // would drop the peer's datagram further down, so the order of the two directions matters.
  ASSERT_TRUE((*alloc)->WriteTo(bytes("to the peer"), peer.LocalAddr(), in(5s)));
  std::uint8_t buf[256];
  auto got = peer.ReceiveFrom(buf, in(5s));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(text(std::span(buf, got->size)), "to the peer");
  // The peer sees the relay as the sender, not the client's own socket.
  EXPECT_EQ(got->from, relayed);

  ASSERT_TRUE(peer.SendTo(bytes("to the allocation"), relayed));
  auto back = (*alloc)->ReadFrom(buf, in(5s));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(text(std::span(buf, back->size)), "to the allocation");
  EXPECT_EQ(back->from, peer.LocalAddr());

  // Writers racing to a peer address without a permission all get through.
  auto other = bindLoopback(0x7F000002);
  std::vector<std::jthread> writers;
  // Sized before the threads start: each writes its own element and nothing reallocates under
  // them.
  std::vector<base::Result<void>> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    writers.emplace_back(
        [&, i] { results[i] = (*alloc)->WriteTo(bytes(std::to_string(i)), other.LocalAddr(), in(5s)); });
  // Destroying a jthread joins it, so the results are complete and can be read without a lock.
  writers.clear();
  // Datagrams may arrive in any order. Eight receives that leave eight different texts, "0" to
  // "7", show that none was lost or doubled.
  std::set<std::string> seen;
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    auto r = other.ReceiveFrom(buf, in(5s));
    ASSERT_TRUE(r) << r.error().text();
    seen.insert(text(std::span(buf, r->size)));
  }
  EXPECT_EQ(seen.size(), results.size());
  // One CreatePermission for them all (each shows as one line in coturn's log).
  const std::string created = "peer 127.0.0.2 lifetime updated";
  EXPECT_TRUE(server_->wait_for_log(created, 5s)) << server_->log();
  // The last argument asks for a second such line, and the wait for it has to run out.
  EXPECT_FALSE(server_->wait_for_log(created, 300ms, 2)) << server_->log();
}

TEST_F(TurnClientCoturn, WrongPasswordFailsWithTheServersAnswer) {
  auto client = listeningClient(config("not the password"), bindLoopback());
  auto alloc = client->Allocate();
  ASSERT_FALSE(alloc);
  EXPECT_EQ(alloc.error().text(), "TURN Allocate 失败: 401 Unauthorized");
  // The code is found as a payload of the error, so callers can branch on 401 without reading the
  // text.
  const auto* code = base::find<TurnErrorCode>(alloc.error());
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code, 401);
}

// With a server of its own, whose log shows this allocation alone.
TEST(TurnClientClose, WakesTheReaderAndReleasesTheAllocation) {
  testing::CoturnServer server;
  const TurnClientConfig cfg{
      .Server = server.address(), .User = server.options().user, .Password = server.options().password};
  // Outlives the block below, since the second client binds the same port after the first is gone.
  net::Addr4 local;
  {
    auto sock = bindLoopback();
    local = sock.LocalAddr();
    auto client = listeningClient(cfg, std::move(sock));
    auto alloc = client->Allocate();
    ASSERT_TRUE(alloc) << alloc.error().text();
    auto reading = std::async(std::launch::async, [&] {
      std::uint8_t buf[64];
      return (*alloc)->ReadFrom(buf, in(10s));
    });
    (*alloc)->Close();
    // The read's own deadline is 10 s, so being ready within 5 s means that Close ended it and not
    // the time-out.
    ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
    auto r = reading.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), base::ErrClosed)) << r.error().text();
    EXPECT_TRUE(is((*alloc)->WriteTo(bytes("x"), local, in(1s)).error(), base::ErrClosed));
    client->Close();
  }

  // Released, coturn drops it at its next timer tick instead of after 10 minutes; and a
  // new allocation from the same address is no "437 allocation mismatch".
  ASSERT_TRUE(server.wait_for_log("lifetime=0", 5s)) << server.log();
  ASSERT_TRUE(server.wait_for_log("delete: realm", 5s)) << server.log();
  // The same client address and port towards the same server is the same 5-tuple, which TURN
  // allows one allocation. The wait for the delete line must come first.
  auto again = listeningClient(cfg, bindLoopback(kLoopback, local.port));
  auto second = again->Allocate();
  EXPECT_TRUE(second) << second.error().text();
}

// coturn caps the lifetime and lets the nonce go stale within seconds, so the refresh
// has to come early and follow a 438.
TEST(TurnClientRefresh, KeepsTheAllocationPastItsFirstLifetime) {
  testing::CoturnServer::Options o;
  o.extra_args = {"--max-allocate-lifetime=4", "--stale-nonce=1"};
  testing::CoturnServer server(o);
  auto client = listeningClient(
      TurnClientConfig{.Server = server.address(), .User = o.user, .Password = o.password}, bindLoopback());
  auto alloc = client->Allocate();
  ASSERT_TRUE(alloc) << alloc.error().text();
  auto peer = bindLoopback();
  // This datagram stays in the peer's socket buffer until it is read after the refreshes. Sending
  // it also creates the permission that the answer needs.
  ASSERT_TRUE((*alloc)->WriteTo(bytes("hello"), peer.LocalAddr(), in(5s)));

  // Two refreshes, each after a 438: the first lifetime (4 s) has passed.
  ASSERT_TRUE(server.wait_for_log("REFRESH processed, success", 15s, 2)) << server.log();
  // No waiting is needed: each 438 comes before the successful refresh that answers it, and two of
  // those are already logged.
  EXPECT_TRUE(server.wait_for_log("error 438", 0s, 2)) << server.log();
  std::uint8_t buf[64];
  ASSERT_TRUE(peer.ReceiveFrom(buf, in(5s)));
  ASSERT_TRUE(peer.SendTo(bytes("still there"), (*alloc)->RelayedAddr()));
  auto r = (*alloc)->ReadFrom(buf, in(5s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(text(std::span(buf, r->size)), "still there");
}

}  // namespace
}  // namespace orbivane::p2p
