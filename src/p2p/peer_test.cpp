// One peer against a hand-driven other side on loopback: a UDP socket with its own
// cipher that answers, probes and sends what a test wants. The peer sends only where
// the test's signals point it (no STUN servers, no LAN listener).
#include "p2p/peer.hpp"

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "net/socket.hpp"
#include "p2p/aead.hpp"
#include "p2p/fragment.hpp"
#include "p2p/lan.hpp"
#include "p2p/secure.hpp"

#include "p2p/peer_fixture.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <ostream>
#include <thread>

namespace orbivane::p2p {

void PrintTo(PathMode m, std::ostream* os) { *os << ModeName(m); }

namespace {

using namespace std::chrono_literals;

using peertest::Fixture;
using peertest::in;
using peertest::kKey;
using peertest::kKeyBytes;
using peertest::kLoopback;

// The other side of the direct path.
struct Remote {
  Remote() = default;
  // Another address of the same side (its packets numbered by the same cipher).
  explicit Remote(const Remote& same) : cipher(same.cipher) {}

  net::UdpSocket sock = net::UdpSocket::Bind(net::Addr4{kLoopback, 0}).value();
  std::shared_ptr<Cipher> cipher = NewCipher(kKey).value();

  std::string addr() const { return sock.LocalAddr().String(); }
  // The next packet that opens, within limit.
  std::optional<std::pair<Opened, net::Addr4>> next(base::Duration limit = 3s) {
    const auto until = in(limit);
    std::uint8_t buf[2048];
    for (;;) {
      auto r = sock.ReceiveFrom(buf, until);
      if (!r) return std::nullopt;
      auto o = cipher->Open(std::span<const std::uint8_t>(buf, r->size));
      if (o) return std::pair{std::move(*o), r->from};
    }
  }
  std::optional<std::pair<Opened, net::Addr4>> nextOf(std::uint8_t type, base::Duration limit = 3s) {
    const auto until = in(limit);
    while (std::chrono::steady_clock::now() < until) {
      auto p = next(until - std::chrono::steady_clock::now());
      if (!p) return std::nullopt;
      if (p->first.type == type) return p;
    }
    return std::nullopt;
  }
  void send(std::uint8_t type, std::span<const std::uint8_t> payload, const net::Addr4& to) {
    ASSERT_TRUE(sock.SendTo(cipher->Seal(type, payload).value(), to));
  }
};

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

std::string offerOf(const std::vector<std::string>& addrs) {
  return R"({"t":"offer","addrs":)" + jsonList(addrs) + "}";
}

std::string lanOfferOf(const std::vector<std::string>& endpoints) {
  return R"({"t":"offer","addrs":null,"lan":)" + jsonList(endpoints) + "}";
}

TEST(Peer, OffersItsCandidatesAndStartsOnTheRelay) {
  Fixture f;
  ASSERT_EQ(f.signals.size(), 1u);
  auto msg = base::json::parse(
      std::string_view(reinterpret_cast<const char*>(f.signals[0].data()), f.signals[0].size()));
  ASSERT_TRUE(msg);
  const std::string text = base::json::serialize(*msg);
  EXPECT_TRUE(text.starts_with(R"({"t":"offer","addrs":[)")) << text;
  EXPECT_EQ(text.find("relays"), std::string::npos) << text;
  EXPECT_EQ(text.find("lan"), std::string::npos) << "the host listens only when told: " << text;
  EXPECT_NE(f.local().port, 0) << text;
  EXPECT_EQ(f.peer->Mode(), PathMode::Relay);
  EXPECT_FALSE(f.peer->Connected());
  EXPECT_EQ(f.log.count("[P2P] host 候选: ["), 1u) << f.log.all();

  // An offer without any address starts nothing and says nothing.
  f.offer(R"({"t":"offer","addrs":null})");
  f.offer(R"({"t":"relays","addrs":null,"relays":[]})");
  f.offer("not json");
  EXPECT_EQ(f.log.count("开始打洞"), 0u);
  auto r = f.peer->SendFrame(base::Bytes(10));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::is(r.error(), ErrNotConnected));
}

TEST(Peer, ProbesAnAnswerBringsTheDirectPathUp) {
  Fixture f;
  Remote other;
  f.offer(offerOf({other.addr(), other.addr()}));  // a repeat within one offer counts once
  EXPECT_EQ(f.log.count("[P2P] host 收到对端候选（直连 1 / TURN 0），开始打洞"), 1u) << f.log.all();
  auto probe = other.nextOf(kPacketPunch);
  ASSERT_TRUE(probe) << f.log.all();
  EXPECT_TRUE(probe->first.payload.empty());
  other.send(kPacketAnswer, {}, probe->second);

  const auto until = in(3s);
  while (f.peer->Mode() != PathMode::DirectLAN && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.peer->Mode(), PathMode::DirectLAN) << "loopback counts as this machine's network";
  EXPECT_TRUE(f.peer->Connected());
  EXPECT_EQ(f.peer->Remote(), other.addr());
  EXPECT_EQ(f.log.count("[P2P] 对端 " + other.addr() + " 与本机同网段（局域网直连）"), 1u);
  EXPECT_EQ(f.log.count("[P2P] host 直连已建立 -> " + other.addr()), 1u);
  EXPECT_EQ(f.log.count("[P2P] host 通路切换: relay -> direct-lan"), 1u);

  // Frames up to one datagram go direct; larger ones are refused for the relay.
  const base::Bytes frame(kMaxUDPFrame, 7);
  ASSERT_TRUE(f.peer->SendFrame(frame));
  auto data = other.nextOf(kPacketData);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->first.payload, frame);
  auto big = f.peer->SendFrame(base::Bytes(kMaxUDPFrame + 1));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::is(big.error(), ErrFrameTooLarge));

  // A probe from a second address is answered there; the path stays with the first.
  Remote second(other);
  second.send(kPacketPunch, {}, f.local());
  auto answer = second.nextOf(kPacketAnswer);
  ASSERT_TRUE(answer);
  EXPECT_EQ(f.peer->Remote(), other.addr());
  EXPECT_EQ(f.log.count("与本机同网段"), 1u);
}

TEST(Peer, DeliversDataAndNeverOpensWhatLooksLikeSTUN) {
  Fixture f;
  Remote other;
  // Sealed by hand with a sequence number whose top half is the STUN cookie: were it
  // opened, every later packet of the sender would count as a replay.
  auto gcm = detail::Gcm::New(std::span<const std::uint8_t, 32>(
                                  reinterpret_cast<const std::uint8_t*>(kKeyBytes.data()), 32))
                 .value();
  base::Bytes stunLike(kSealOverhead + 3);
  const std::uint8_t magic[4] = {'R', 'D', 'P', '2'};
  std::copy(magic, magic + 4, stunLike.begin());
  base::store_be64(stunLike.data() + 4, (std::uint64_t{0x2112A442} << 32) | 1);
  const std::uint8_t plain[4] = {kPacketData, 1, 2, 3};
  ASSERT_TRUE(gcm.Seal(std::span<const std::uint8_t, 12>(stunLike.data() + 12, 12),
                       std::span(stunLike.data(), 12), plain, std::span(stunLike.data() + 24, 4 + 16)));
  ASSERT_TRUE(other.sock.SendTo(stunLike, f.local()));
  const base::Bytes frame = {9, 8, 7};
  other.send(kPacketData, frame, f.local());
  auto got = f.peer->NextFrame(base::Context::background().with_timeout(3s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, frame) << "the STUN-looking packet was skipped, the next one opened";

  // After Close nothing more arrives and every loop has ended.
  const auto t0 = std::chrono::steady_clock::now();
  f.peer->Close();
  other.send(kPacketData, frame, f.local());
  EXPECT_FALSE(f.peer->NextFrame(base::Context::background().with_timeout(300ms)));
  f.peer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
}

TEST(Peer, ASecondOfferExtendsTheOnePunchingWindow) {
  Fixture f(600ms);
  Remote first, second;
  const auto t0 = std::chrono::steady_clock::now();
  f.offer(offerOf({first.addr()}));
  std::this_thread::sleep_for(400ms);
  f.offer(offerOf({second.addr()}));
  // Both offers' targets are probed until the window that the second one opened ends.
  base::TimePoint last{};
  while (auto p = first.nextOf(kPacketPunch, 1s)) last = std::chrono::steady_clock::now();
  EXPECT_GT(last - t0, 850ms);
  EXPECT_TRUE(second.nextOf(kPacketPunch, 100ms)) << "the second offer's target is probed too";
  const auto until = in(2s);
  while (f.log.count("打洞超时") == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(f.log.count("[P2P] host 打洞超时，继续使用中继"), 1u) << "one loop: " << f.log.all();
  EXPECT_EQ(f.log.count("开始打洞"), 2u);
}

// The port of the LAN listener that the peer's offer names.
std::uint16_t lanPortOf(Fixture& f) {
  const auto texts = f.signalTexts();
  constexpr std::string_view kLan = R"("lan":[")";
  const auto at = texts.empty() ? std::string::npos : texts[0].find(kLan);
  if (at == std::string::npos) return 0;
  const auto from = at + kLan.size();
  auto a = net::ParseAddr4(std::string_view(texts[0]).substr(from, texts[0].find('"', from) - from));
  return a ? a->port : 0;
}

// True once the other end has closed c (within a bound that only a fault reaches).
bool closedByPeer(const net::TcpConn& c) {
  std::uint8_t b[1];
  auto r = c.ReadFull(b, in(5s));
  return !r && r.error().text() == "EOF";
}

// Neighbours on the LAN that connect to the host's tunnel port and say nothing hold at
// most a few handshakes, each until its time-out; more are closed at once, and honest
// diallers get through beside them and after them.
TEST(PeerLan, ListenerServesFewHandshakesAtOnce) {
  base::ManualClock clock;
  Fixture f({}, [&](Config& c) {
    c.ListenLAN = true;
    c.LANPort = 0;
    c.Clock = &clock;
  });
  const net::Addr4 at{kLoopback, lanPortOf(f)};
  ASSERT_NE(at.port, 0) << f.signalTexts()[0];
  auto connect = [&] { return net::TcpConn::Dial(at, 1s).value(); };

  std::vector<net::TcpConn> silent = {connect(), connect(), connect()};
  auto honest = lanDial(at, kKey, 1s);
  ASSERT_TRUE(honest) << "a free slot serves an honest dialler: " << honest.error().text();
  // Every slot is busy now (the honest tunnel waits to be confirmed).
  EXPECT_TRUE(closedByPeer(connect())) << "a fifth connection is closed at once";
  EXPECT_EQ(f.log.count("[局域网] 同时握手的连接已达 4 个，关闭来自 127.0.0.1:"), 1u) << f.log.all();
  // A silent one was kept open: it can still shake hands.
  ASSERT_TRUE(lanHandshake(silent[0], kKey, base::Context::background(), in(3s)));

  // The handshake time-out passes on the peer's clock: the other two are dropped.
  clock.advance(kLANHandshakeTimeout);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(closedByPeer(silent[i])) << i;
    EXPECT_TRUE(
        f.log.waitFor("[局域网] 拨入握手失败 " + silent[i].LocalAddr().String() + ": i/o timeout", 5s))
        << f.log.all();
  }
  // Their slots are free again: an honest dialler gets through and its tunnel is kept.
  const net::TcpConn again = connect();
  auto second = lanHandshake(again, kKey, base::Context::background(), in(3s));
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE((*second)->SendKeepalive());
  ASSERT_TRUE(f.log.waitFor("[局域网] 直连隧道已建立 -> " + again.LocalAddr().String(), 5s)) << f.log.all();
  ASSERT_TRUE(f.log.waitFor("通路切换: relay -> lan", 5s)) << f.log.all();
  EXPECT_EQ(f.peer->Mode(), PathMode::LAN);
}

// A LAN tunnel that ends is marked down once: later frames take the other paths (here
// none is up: not connected) without a line each.
TEST(PeerLan, AnEndedTunnelIsMarkedDownOnce) {
  Fixture f({}, [&](Config& c) {
    c.ListenLAN = true;
    c.LANPort = 0;
  });
  const net::Addr4 at{kLoopback, lanPortOf(f)};
  ASSERT_NE(at.port, 0) << f.signalTexts()[0];
  auto tunnel = lanDial(at, kKey, 1s);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  ASSERT_TRUE((*tunnel)->SendKeepalive());
  ASSERT_TRUE(f.log.waitFor("通路切换: relay -> lan", 5s)) << f.log.all();
  const base::Bytes frame(100'000, 7);
  ASSERT_TRUE(f.peer->SendFrame(frame));

  (*tunnel)->Close();
  ASSERT_TRUE(f.log.waitFor("[局域网] 隧道已断开（", 5s)) << f.log.all();
  for (int i = 0; i < 5; ++i) {
    auto r = f.peer->SendFrame(frame);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::is(r.error(), ErrFrameTooLarge) || base::is(r.error(), ErrNotConnected))
        << r.error().text();
  }
  EXPECT_EQ(f.log.count("[局域网] 隧道已断开（"), 1u) << f.log.all();
  EXPECT_TRUE(orbivane::testing::eventually([&] { return f.peer->Mode() != PathMode::LAN; }));
}

std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// An offer naming LAN endpoints returns at once; the attempt runs on a thread of the
// peer, one at a time, each endpoint dialled once however often it is named.
TEST(PeerLan, SignalsNeverWaitForALanAttempt) {
  base::ManualClock clock;
  Fixture f({}, [&](Config& c) {
    c.Role = "controller";
    c.Clock = &clock;
  });
  // The kernel takes their connections; nobody answers until the test does.
  auto first = net::TcpListener::Listen(net::Addr4{kLoopback, 0}).value();
  auto second = net::TcpListener::Listen(net::Addr4{kLoopback, 0}).value();
  const std::string firstAt = first.LocalAddr().String(), secondAt = second.LocalAddr().String();
  const std::size_t threadsBefore = threadCount();

  auto call = std::async(std::launch::async, [&] { f.offer(lanOfferOf({firstAt})); });
  const bool returned = call.wait_for(5s) == std::future_status::ready;
  auto dialled = first.Accept(in(5s));
  ASSERT_TRUE(dialled) << f.log.all();
  if (!returned) dialled->Close();  // lets the attempt, and the call, end
  ASSERT_TRUE(returned) << "OnSignal waited for the LAN attempt";

  // The attempt still waits for its answer; more offers meanwhile start no threads.
  for (int i = 0; i < 20; ++i) f.offer(lanOfferOf({firstAt, secondAt, firstAt}));
  EXPECT_LE(threadCount(), threadsBefore + 2) << "one attempt and its one dial";

  // The first attempt fails; the endpoint that waited is dialled next.
  dialled->Close();
  auto next = second.Accept(in(5s));
  ASSERT_TRUE(next) << f.log.all();
  EXPECT_TRUE(f.log.waitFor("[局域网] " + firstAt + " 不可达: ", 5s)) << f.log.all();
  auto tunnel = lanAccept(*next, kKey);
  ASSERT_TRUE(tunnel) << tunnel.error().text();
  ASSERT_TRUE((*tunnel)->readFirst(3s)) << "the controller confirms the tunnel it keeps";
  ASSERT_TRUE(f.log.waitFor("[局域网] 直连隧道已建立 -> " + secondAt, 5s)) << f.log.all();
  ASSERT_TRUE(f.log.waitFor("通路切换: relay -> lan", 5s)) << f.log.all();
  EXPECT_EQ(f.peer->Mode(), PathMode::LAN);
  EXPECT_FALSE(first.Accept(in(0s))) << "dialled once";
  EXPECT_FALSE(second.Accept(in(0s))) << "dialled once";
}

// How many probes reached r before the marker the test sent after them.
std::size_t probesBefore(Remote& r, const net::UdpSocket& marker) {
  const std::uint8_t end[] = {'e', 'n', 'd'};
  if (!marker.SendTo(end, r.sock.LocalAddr())) return SIZE_MAX;
  std::size_t n = 0;
  std::uint8_t buf[2048];
  for (;;) {
    auto got = r.sock.ReceiveFrom(buf, in(3s));
    if (!got) return SIZE_MAX;
    if (got->size == 3 && std::equal(end, end + 3, buf)) return n;
    auto o = r.cipher->Open(std::span<const std::uint8_t>(buf, got->size));
    if (o && o->type == kPacketPunch) ++n;
  }
}

// However many offers come and however long they are, one loop probes a bounded set
// of distinct targets, each once a period.
TEST(Peer, OffersCannotWidenOrQuickenPunching) {
  base::ManualClock clock;
  Fixture f(1s, [&](Config& c) { c.Clock = &clock; });
  std::vector<std::unique_ptr<Remote>> sinks;
  std::vector<std::string> addrs;
  for (int i = 0; i < 20; ++i) {
    sinks.push_back(std::make_unique<Remote>());
    addrs.push_back(sinks.back()->addr());
  }
  // One offer of 2000 entries takes its first 8 distinct (sinks 0-7); the first 8 of
  // 500 offers of 10 fill the session's 16 (sinks 19-12); later ones add nothing.
  std::vector<std::string> huge, tail;
  for (std::size_t i = 0; i < 2000; ++i) huge.push_back(addrs[i % addrs.size()]);
  for (std::size_t i = 19; i >= 10; --i) tail.push_back(addrs[i]);
  f.offer(offerOf(huge));
  for (int i = 0; i < 500; ++i) f.offer(offerOf(tail));
  for (int i = 0; i < 500; ++i) f.offer(offerOf({addrs[8], addrs[9], addrs[10], addrs[11]}));
  EXPECT_EQ(f.log.count("[P2P] 对端候选过多，忽略 "), 1u) << f.log.all();
  auto target = [](std::size_t i) { return i < 8 || i >= 12; };

  // Periods on the peer's clock (its punch loop and keepalive loop wait on it), with
  // offers between the first three: they refresh the window and add no round.
  constexpr std::size_t kRounds = 8;  // the window ends 1 s after the offers of the third period
  for (std::size_t period = 1; period <= kRounds + 1; ++period) {
    if (period <= 3)
      for (std::size_t i = 0; i < 100; ++i) f.offer(offerOf({addrs[i % 8], addrs[12 + i % 8]}));
    ASSERT_TRUE(clock.await_pending(2)) << period;
    clock.advance(150ms);
  }
  ASSERT_TRUE(f.log.waitFor("[P2P] host 打洞超时，继续使用中继", 5s)) << f.log.all();
  EXPECT_EQ(f.log.count("打洞超时"), 1u) << "one loop";

  const auto marker = net::UdpSocket::Bind(net::Addr4{kLoopback, 0}).value();
  for (std::size_t i = 0; i < sinks.size(); ++i) {
    EXPECT_EQ(probesBefore(*sinks[i], marker), target(i) ? kRounds : 0) << "sink " << i;
  }
}

// Text from the other side reaches the log only as the numbers it was parsed into.
TEST(Peer, ForeignTextNeverCarriesControlCharactersIntoTheLog) {
  Fixture f({}, [](Config& c) { c.Role = "controller"; });
  const std::vector<std::string> hostile = {
      R"(127.0.0.1:5\n[P2P] host 直连已建立 -> 6.6.6.6:6)",
      R"(127.0.0.1:5\u001b[2J)",
      R"(\u0007127.0.0.1:5)",
      R"(127.0.0.1\r:5)",
      R"(127.0.0.1:5\u0000)",
      R"(127.0.0.1:\t5)",
  };
  for (const auto& h : hostile) {
    f.offer(R"({"t":"offer","addrs":[")" + h + R"("],"relays":[")" + h + R"("],"lan":[")" + h + R"("]})");
    f.offer(R"({"t":"relays","addrs":null,"relays":[")" + h + R"("]})");
  }
  EXPECT_EQ(f.log.count("开始打洞"), 0u) << f.log.all();
  const std::string all = f.log.all();
  for (char c : all) {
    if (c == '\n') continue;  // between lines
    EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << ::testing::PrintToString(all);
  }
}

// Both sides of one session on loopback, each signalling straight into the other.
struct Both {
  explicit Both(bool offer) {
    host = make("host", hostLog, ctrl);
    ctrl = make("controller", ctrlLog, host);
    EXPECT_TRUE(ctrl->Start());
    EXPECT_TRUE(host->Start());
    const auto until = in(5s);
    while ((!host->Connected() || !ctrl->Connected()) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(host->Connected() && ctrl->Connected()) << hostLog.all() << ctrlLog.all();
    if (offer) {
      ctrl->OfferReassembly();
      ctrl->OfferReassembly();  // once is enough
      EXPECT_TRUE(hostLog.waitFor("[P2P] host 对端可重组分片，大帧也走直连", 3000ms)) << hostLog.all();
    }
  }
  std::unique_ptr<Peer> make(const std::string& role, testing::Lines& log, std::unique_ptr<Peer>& other) {
    Config cfg{.Key = kKey,
               .Role = role,
               .SendSignal =
                   [this, &other, role](std::span<const std::uint8_t> s) {
                     std::lock_guard lock(mu);
                     if (role == "controller") ++ctrlSignals;
                     if (other) other->OnSignal(s);
                     return base::Result<void>{};
                   },
               .Log = [&log](const std::string& l) { log.add(l); },
               .FrameLost = [this] { ++lost; }};
    return NewPeer(std::move(cfg)).value();
  }
  ~Both() {
    for (auto* p : {&host, &ctrl}) (*p)->Close();
  }
  // Generous: 8 MiB in 7289 datagrams takes a while in a sanitizer build on a busy machine.
  std::optional<base::Bytes> next() { return ctrl->NextFrame(base::Context::background().with_timeout(20s)); }

  std::mutex mu;
  int ctrlSignals = 0;
  std::atomic<int> lost{0};
  testing::Lines hostLog, ctrlLog;
  std::unique_ptr<Peer> host, ctrl;
};

base::Bytes patterned(std::size_t size, std::uint8_t seed) {
  base::Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
  return b;
}

TEST(PeerFragments, LargeFramesArriveWholeAndInOrderWhenTheControllerPutsThemTogether) {
  Both b(true);
  EXPECT_EQ(b.ctrlSignals, 2) << "the offer and one fragment message";
  // A keyframe-sized frame, a small one, the largest and one of exactly one datagram.
  const std::vector<base::Bytes> sent = {patterned(300'000, 1), patterned(40, 2), patterned(kMaxLANFrame, 3),
                                         patterned(kMaxUDPFrame, 4), patterned(kFragmentSlice + 1, 5)};
  for (const auto& f : sent) {
    ASSERT_TRUE(b.host->SendFrame(f)) << f.size();
    // One at a time: the controller's queue, not the path, is what holds 32 frames.
    auto got = b.next();
    ASSERT_TRUE(got) << f.size() << b.ctrlLog.all();
    EXPECT_EQ(got->size(), f.size());
    EXPECT_TRUE(*got == f) << f.size();
  }
  // Sent back to back, they come out in the order they went.
  for (const auto& f : sent) {
    if (f.size() < kMaxLANFrame) {
      ASSERT_TRUE(b.host->SendFrame(f));
    }
  }
  for (const auto& f : sent) {
    if (f.size() == kMaxLANFrame) continue;
    auto got = b.next();
    ASSERT_TRUE(got) << f.size();
    EXPECT_TRUE(*got == f) << f.size();
  }
  auto huge = b.host->SendFrame(base::Bytes(kMaxLANFrame + 1));
  ASSERT_FALSE(huge);
  EXPECT_TRUE(base::is(huge.error(), ErrFrameTooLarge));
  EXPECT_EQ(b.lost.load(), 0);
}

TEST(PeerFragments, WithoutTheControllersWordLargeFramesAreLeftToTheRelay) {
  Both b(false);
  auto big = b.host->SendFrame(patterned(kMaxUDPFrame + 1, 1));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::is(big.error(), ErrFrameTooLarge));
  ASSERT_TRUE(b.host->SendFrame(patterned(kMaxUDPFrame, 2)));
  auto got = b.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, patterned(kMaxUDPFrame, 2));
  EXPECT_EQ(b.hostLog.count("可重组分片"), 0u);
}

// The controller's side against a hand-driven host: a lost fragment is asked for
// again and the frame completes; one that never comes is given up and reported.
TEST(PeerFragments, ALostFragmentIsAskedForAgainAndAFrameNeverCompletedIsReported) {
  std::atomic<int> lost{0};
  Fixture f({}, [&](Config& c) {
    c.Role = "controller";
    c.FrameLost = [&] { ++lost; };
  });
  Remote host;
  const net::Addr4 to = f.local();
  const base::Bytes frame = patterned(3 * kFragmentSlice + 7, 9);
  host.send(kPacketFragment, EncodeFragment(1, frame, 0), to);
  host.send(kPacketFragment, EncodeFragment(1, frame, 2), to);
  auto ask = host.nextOf(kPacketResend);
  ASSERT_TRUE(ask);
  auto req = ParseResend(ask->first.payload);
  ASSERT_TRUE(req);
  EXPECT_EQ(*req, (ResendRequest{1, {1}}));
  host.send(kPacketFragment, EncodeFragment(1, frame, 1), to);
  // The tail was never sent: asked for by the clock.
  auto tail = host.nextOf(kPacketResend);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*ParseResend(tail->first.payload), (ResendRequest{1, {3}}));
  host.send(kPacketFragment, EncodeFragment(1, frame, 3), to);
  auto got = f.peer->NextFrame(base::Context::background().with_timeout(3s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, frame);

  // Frame 2 loses a fragment for good; frame 3, whole, waits for it, then comes out.
  const base::Bytes next = patterned(2 * kFragmentSlice, 3);
  host.send(kPacketFragment, EncodeFragment(2, frame, 0), to);
  for (std::size_t i = 0; i < 2; ++i) host.send(kPacketFragment, EncodeFragment(3, next, i), to);
  EXPECT_FALSE(f.peer->NextFrame(base::Context::background().with_timeout(150ms)));
  auto late = f.peer->NextFrame(base::Context::background().with_timeout(3s));
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, next);
  EXPECT_EQ(lost.load(), 1);
}

}  // namespace
}  // namespace orbivane::p2p
