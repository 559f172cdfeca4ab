/*
 * Runs the tunnel over real loopback sockets: the handshake, frames in a row, refused packets,
 * time-outs and the filtering of endpoint lists. The accepting side runs in its own thread,
 * because both sides of a handshake wait for each other. Several tests play one side with a bare
 * TcpConn to send what a proper dialler would not, or nothing at all.
 */
#include "p2p/lan.hpp"

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/encoding.hpp"
#include "p2p/peer.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <optional>
#include <thread>

namespace orbivane::p2p {
namespace {

using namespace std::chrono_literals;

const std::string kKey = base::base64_encode(std::string(32, 'k'));
const std::string kOtherKey = base::base64_encode(std::string(32, 'x'));

// Socket calls wait in real time, so their deadlines come from the steady clock even where a test
// drives the tunnel with a ManualClock.
base::TimePoint in(base::Duration d) { return std::chrono::steady_clock::now() + d; }

// A listener on loopback and what its handshake on the first connection gave.
struct Listener {
  // Loopback with port 0: the system picks a free port, and addr() tells which.
  net::TcpListener ln = net::TcpListener::Listen(net::Addr4{0x7F000001, 0}).value();
  // Must stay declared after ln. The thread starts using ln at once, and on destruction this
  // future goes first and waits for the thread while ln still exists.
  std::future<base::Result<std::unique_ptr<lanTunnel>>> accepted = std::async(std::launch::async, [this] {
    auto c = ln.Accept(in(5s));
    if (!c) return base::Result<std::unique_ptr<lanTunnel>>(base::fail(c.error()));
    return lanAccept(*c, kKey);
  });
  net::Addr4 addr() const { return ln.LocalAddr(); }
};

// done is never set, so this returns only when the loop ends by itself: a failed read, a bad
// length or idle seconds of silence.
std::vector<std::string> collect(lanTunnel& t, base::Duration idle, std::vector<base::Bytes>* frames) {
  std::vector<std::string> lines;
  std::atomic<bool> done{false};
  t.readLoop(
      done, [&](base::Bytes f) { frames->push_back(std::move(f)); },
      [&](const std::string& l) { lines.push_back(l); }, idle);
  return lines;
}

TEST(LanTunnel, HandshakeThenFramesOfAnySizeBothWays) {
  Listener l;
  auto dialled = lanDial(l.addr(), kKey, 1s);
  ASSERT_TRUE(dialled) << dialled.error().text();
  auto accepted = l.accepted.get();
  ASSERT_TRUE(accepted) << accepted.error().text();

  // The largest frame, whose sealed packet is 41 bytes longer.
  const base::Bytes big(kMaxLANFrame, 0x5A), small{1, 2, 3};
  // Sends from a thread of its own, since a frame this large can block until the other side reads.
  std::jthread sender([&] {
    ASSERT_TRUE((*accepted)->Send(big));
    ASSERT_TRUE((*accepted)->SendKeepalive());
    ASSERT_TRUE((*accepted)->Send(small));
    (*accepted)->Close();
  });
  std::vector<base::Bytes> frames;
  auto lines = collect(**dialled, 5s, &frames);
  sender.join();
  ASSERT_EQ(frames.size(), 2u) << "the keepalive carries no frame";
  EXPECT_EQ(frames[0], big);
  EXPECT_EQ(frames[1], small);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[局域网] 隧道读取结束: ", 0), 0u) << lines[0];
  EXPECT_FALSE((*dialled)->Send(small)) << "the reader closed the connection it gave up";
}

TEST(LanTunnel, WrongKeyFailsBothSides) {
  Listener l;
  // The listener cannot open the token and sends no echo, so the dialler fails too. Its error text
  // is left open and only the listener's is compared.
  auto dialled = lanDial(l.addr(), kOtherKey, 1s);
  ASSERT_FALSE(dialled);
  auto accepted = l.accepted.get();
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().text(), "握手包解密失败（密钥不一致）");
}

TEST(LanTunnel, HandshakeChecksTheTokenAndItsLength) {
  struct Case {
    const char* name;
    std::function<base::Bytes(Cipher&)> first;  // what the dialler sends, framed
    std::string want;
  };
  const std::vector<Case> cases = {
      {"announces 5000 bytes",
       [](Cipher&) {
         // 0x1388 is 5000, above the limit of 4096. No packet follows, so the refusal must come
         // from the length alone.
         return base::Bytes{0, 0, 0x13, 0x88};
       },
       "握手包长度异常: 5000"},
      {"announces nothing",
       [](Cipher&) {
         return base::Bytes{0, 0, 0, 0};
       },
       "握手包长度异常: 0"},
      {"wrong type",
       [](Cipher& c) {
         // A well-formed token, refused only because it is sealed as data.
         const std::string t = "OVLAN1:0011223344556677";
         return frameLanPacket(
             *c.Seal(kPacketData, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())));
       },
       "握手包格式不符"},
      {"bare prefix",
       [](Cipher& c) {
         const std::string t = "OVLAN1:";
         return frameLanPacket(
             *c.Seal(kPacketHandshake, std::span(reinterpret_cast<const std::uint8_t*>(t.data()), t.size())));
       },
       "握手包格式不符"},
  };
  for (const auto& tc : cases) {
    Listener l;
    auto conn = net::TcpConn::Dial(l.addr(), 1s).value();
    auto cipher = NewCipher(kKey).value();
    ASSERT_TRUE(conn.WriteAll(tc.first(*cipher), in(2s)));
    auto accepted = l.accepted.get();
    ASSERT_FALSE(accepted) << tc.name;
    EXPECT_EQ(accepted.error().text(), tc.want) << tc.name;
  }
}

// A handshake's deadline is read from its context's clock, and the context's end ends
// it (the peer closing).
TEST(LanTunnel, HandshakeEndsWithItsContext) {
  struct Case {
    const char* name;
    bool cancel;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"deadline on the clock", false, "i/o timeout"},
      {"context ended", true, "use of closed network connection"},
  };
  for (const auto& tc : cases) {
    base::ManualClock clock;
    const base::Context life = base::Context::background(clock).with_cancel();
    auto ln = net::TcpListener::Listen(net::Addr4{0x7F000001, 0}).value();
    auto silent = net::TcpConn::Dial(ln.LocalAddr(), 1s).value();
    // Fixed before the thread starts. Advancing the clock by the same amount then reaches it,
    // whether the handshake is already waiting or has yet to begin.
    const base::TimePoint deadline = clock.now() + kLANHandshakeTimeout;
    auto accepted = std::async(std::launch::async, [&] {
      auto c = ln.Accept(in(5s));
      if (!c) return base::Result<std::unique_ptr<lanTunnel>>(base::fail(c.error()));
      return lanAccept(*c, kKey, life, deadline);
    });
    if (tc.cancel) {
      life.cancel();
    } else {
      clock.advance(kLANHandshakeTimeout);
    }
    // Waits in real time. If the handshake hangs, the silent side must be closed before the test
    // leaves, as the future's destructor would wait for the thread forever.
    const bool ended = accepted.wait_for(5s) == std::future_status::ready;
    if (!ended) silent.Close();  // lets the handshake end
    ASSERT_TRUE(ended) << tc.name;
    auto r = accepted.get();
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().text(), tc.want) << tc.name;
  }
}

TEST(LanTunnel, ReadLoopEndsOnBadLengthsAndSilence) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> length;  // nothing: the other side stays silent
    std::string line;
  };
  // One byte above the longest sealed packet the reader takes.
  const std::uint32_t tooLong = static_cast<std::uint32_t>(kMaxLANFrame + kSealOverhead + 1);
  const std::vector<Case> cases = {
      {"empty frame", 0u, "[局域网] 隧道帧长度异常 0，关闭隧道"},
      {"too long", tooLong, fmt::format("[局域网] 隧道帧长度异常 {}，关闭隧道", tooLong)},
      {"silence", std::nullopt, "[局域网] 隧道读取结束: i/o timeout"},
  };
  for (const auto& tc : cases) {
    auto ln = net::TcpListener::Listen(net::Addr4{0x7F000001, 0}).value();
    auto raw = net::TcpConn::Dial(ln.LocalAddr(), 1s).value();
    lanTunnel t(ln.Accept(in(2s)).value(), NewCipher(kKey).value());
    if (tc.length) {
      std::uint8_t head[4];
      base::store_be32(head, *tc.length);
      ASSERT_TRUE(raw.WriteAll(head, in(2s)));
    }
    std::vector<base::Bytes> frames;
    // Only the silent case waits out the 300 ms; a bad length ends the loop as soon as it is read.
    EXPECT_EQ(collect(t, 300ms, &frames), std::vector<std::string>{tc.line}) << tc.name;
    std::uint8_t one[1];
    // The tunnel object is still alive here, so the EOF comes from readLoop closing the connection
    // and not from the destructor.
    auto r = raw.ReadFull(one, in(2s));
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().text(), "EOF") << tc.name << ": the tunnel is given up";
  }
}

TEST(LanEndpoints, KeepsTheFirstDistinctNumericEndpointsWithAPort) {
  std::vector<std::string> many;
  for (int i = 1; i <= 12; ++i) many.push_back(fmt::format("10.0.0.{}:5", i));
  std::vector<std::string> first8(many.begin(), many.begin() + kMaxLANEndpoints);
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // In the first case port 0, a word, a leading space and a host name are all dropped. In the
  // second, port 05 is re-formatted to 5 and so counts as a repeat. In the third, twelve distinct
  // endpoints are cut to the default maximum, in their order.
  const std::vector<Case> cases = {
      {"numbers only",
       {"192.168.1.5:17366", "10.0.0.1:0", "bad", "10.0.0.2:5", " 1.2.3.4:1", "localhost:80"},
       {"192.168.1.5:17366", "10.0.0.2:5"}},
      {"repeats count once",
       {"10.0.0.2:5", "10.0.0.2:05", "10.0.0.2:5", "10.0.0.3:5"},
       {"10.0.0.2:5", "10.0.0.3:5"}},
      {"the first eight", many, first8},
  };
  for (const auto& tc : cases) EXPECT_EQ(parseLANEndpoints(tc.in), tc.want) << tc.name;
}

}  // namespace
}  // namespace orbivane::p2p
