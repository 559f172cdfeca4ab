#include "p2p/peer.hpp"

#include "base/bytes.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "net/socket.hpp"
#include "p2p/fragment.hpp"
#include "p2p/lan.hpp"
#include "p2p/secure.hpp"
#include "p2p/stun.hpp"
#include "p2p/turn.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace orbivane::p2p {

const base::ErrorId ErrFrameTooLarge("帧超过 UDP 单包上限，应交由中继发送");
const base::ErrorId ErrNotConnected("P2P 直连尚未建立");

std::string_view ModeName(PathMode m) {
  switch (m) {
    case PathMode::Relay: return "relay";
    case PathMode::TURN: return "turn";
    case PathMode::Direct: return "direct";
    case PathMode::DirectLAN: return "direct-lan";
    case PathMode::LAN: return "lan";
  }
  return "relay";
}

std::string_view ModeLabel(PathMode m) {
  switch (m) {
    case PathMode::Relay: return "中继";
    case PathMode::TURN: return "TURN中继";
    case PathMode::Direct: return "P2P直连";
    case PathMode::DirectLAN: return "局域网直连";
    case PathMode::LAN: return "局域网隧道";
  }
  return "中继";
}

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kDefaultWindow = 5s;
constexpr base::Duration kPunchEvery = 150ms;
constexpr base::Duration kKeepaliveEvery = 10s;
constexpr base::Duration kSTUNTimeout = 1500ms;
constexpr base::Duration kTURNTimeout = 6s;
constexpr base::Duration kLANAcceptWindow = 90s;
constexpr base::Duration kLANDialTimeout = 700ms;
// How long the listener waits for the dialler to confirm a tunnel: the dialler decides
// once every dial has ended (0.7 s to connect, 3 s to shake hands).
constexpr base::Duration kLANConfirmWait = 5s;
// The keepalive loop sends through the tunnel every 10 s, so a tunnel silent for this
// long has lost its other side.
constexpr base::Duration kLANIdleTimeout = 30s;
constexpr std::size_t kFrameQueue = 32;
// How often incomplete fragmented frames are looked at (only while there are any).
constexpr base::Duration kFragmentTick = 15ms;
// After the last frame of a burst its id follows, a few times (a keepalive packet with
// a payload; peers that do not fragment ignore keepalives), so that the receiver can
// ask for frames lost whole at the end of a burst.
constexpr base::Duration kTailAfter[] = {20ms, 60ms, 150ms};
constexpr int kTails = 3;
// The signal that says "this side puts fragmented frames together".
constexpr std::string_view kSignalFragments = "frag";
constexpr std::size_t kReadBuffer = 65536;

// An optional address in one atomic word: bit 48 marks it present.
class atomicAddr {
 public:
  std::optional<net::Addr4> load() const {
    const std::uint64_t v = v_.load();
    if (v == 0) return std::nullopt;
    return net::Addr4{static_cast<std::uint32_t>(v >> 16), static_cast<std::uint16_t>(v)};
  }
  // Stores a when nothing is stored yet.
  void setOnce(const net::Addr4& a) {
    std::uint64_t expected = 0;
    v_.compare_exchange_strong(expected, (std::uint64_t{1} << 48) | (std::uint64_t{a.ip} << 16) | a.port);
  }

 private:
  std::atomic<std::uint64_t> v_{0};
};

struct signalMsg {
  std::string t;
  std::optional<std::vector<std::string>> addrs;
  std::vector<std::string> relays;
  std::vector<std::string> lan;
};
constexpr auto json_fields(std::type_identity<signalMsg>) {
  using namespace base::json;
  return std::tuple{field("t", &signalMsg::t), field("addrs", &signalMsg::addrs),
                    field("relays", &signalMsg::relays, kOmitEmpty),
                    field("lan", &signalMsg::lan, kOmitEmpty)};
}

std::string marshalSignal(const std::string& t, const std::vector<std::string>& addrs,
                          const std::vector<std::string>& relays, const std::vector<std::string>& lan) {
  signalMsg m{
      .t = t, .addrs = addrs.empty() ? std::nullopt : std::optional(addrs), .relays = relays, .lan = lan};
  return base::json::marshal(m);
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Received session frames; the readers never wait on it.
class frameQueue {
 public:
  void tryPush(base::Bytes f) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= kFrameQueue) return;
    q_.push_back(std::move(f));
    cv_.notify_one();
  }
  std::optional<base::Bytes> pop(const base::Context& ctx) {
    auto wake = ctx.on_cancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !q_.empty() || ctx.done(); });
    if (closed_ || q_.empty()) return std::nullopt;
    base::Bytes f = std::move(q_.front());
    q_.pop_front();
    return f;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    q_.clear();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Bytes> q_;
  bool closed_ = false;
};

enum class Path { Direct, Turn };

struct punchTarget {
  net::Addr4 addr;
  Path path;
  friend bool operator==(const punchTarget&, const punchTarget&) = default;
};

// Runs fn once: at release(), or at the latest when it goes.
class releaser {
 public:
  explicit releaser(std::function<void()> fn) : fn_(std::move(fn)) {}
  releaser(const releaser&) = delete;
  releaser& operator=(const releaser&) = delete;
  ~releaser() { release(); }
  void release() {
    if (fn_) std::exchange(fn_, nullptr)();
  }

 private:
  std::function<void()> fn_;
};

class peer final : public Peer {
 public:
  peer(Config c, net::UdpSocket s, std::unique_ptr<Cipher> ci)
      : cfg(std::move(c)),
        clock(cfg.Clock ? *cfg.Clock : base::system_clock()),
        conn(std::move(s)),
        cipher(std::move(ci)) {}
  ~peer() override;

  base::Result<void> Start() override;
  void OnSignal(std::span<const std::uint8_t> signal) override;
  base::Result<void> SendFrame(std::span<const std::uint8_t> frame) override;
  std::optional<base::Bytes> NextFrame(const base::Context& ctx) override { return frames.pop(ctx); }
  PathMode Mode() const override { return mode.load(); }
  bool Connected() const override { return connected.load(); }
  std::string Remote() const override;
  std::vector<std::string> Candidates() const override;
  void OfferReassembly() override;
  void Close() override;

 private:
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) {
    if (cfg.Log) cfg.Log(fmt::format(f, std::forward<A>(a)...));
  }

  // Runs fn on a thread of the peer, unless the peer is closing. Threads that have
  // ended are joined here, so that only the running ones are kept.
  template <class F>
  bool spawn(F&& fn) {
    std::vector<std::jthread> ended;  // joined after the lock is released
    std::lock_guard lock(threadsMu);
    if (stopped || doneFlag.load()) return false;
    for (auto it = threads.begin(); it != threads.end();) {
      if (it->finished->load()) {
        ended.push_back(std::move(it->thread));
        it = threads.erase(it);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    threads.push_back(task{std::jthread([fn = std::forward<F>(fn), finished]() mutable {
                             fn();
                             finished->store(true);
                           }),
                           finished});
    return true;
  }

  void addPunchTargets(const std::vector<std::string>& direct, const std::vector<std::string>& relayTexts);
  void punchLoop();
  void readLoop();
  void keepaliveLoop();
  void handlePacket(std::uint8_t type, base::Bytes payload, const net::Addr4& from, Path path);
  void markDirectUp(const net::Addr4& from);
  void refreshMode();
  bool lanActive() const { return lanUp.load() && !lanDown.load(); }
  void markLANDown(const std::string& why);

  base::Result<void> sendFragments(std::span<const std::uint8_t> frame);
  void onFragment(std::span<const std::uint8_t> payload, const net::Addr4& from, Path path);
  void onResend(std::span<const std::uint8_t> payload, const net::Addr4& from, Path path);
  void onSentMark(std::uint32_t last, const net::Addr4& from, Path path);
  // Starts the tick loop unless it runs; call with fragMu held, spawn after it.
  bool wantTick();
  void startTick();
  void fragmentTick();
  void finishFragments(Reassembler::Output& out, const std::optional<net::Addr4>& from, Path path);
  base::Result<void> sendOn(Path path, std::uint8_t type, std::span<const std::uint8_t> payload,
                            const net::Addr4& to) {
    return path == Path::Direct ? sendDirect(type, payload, to) : sendTurn(type, payload, to);
  }

  base::Result<void> sendDirect(std::uint8_t type, std::span<const std::uint8_t> payload,
                                const net::Addr4& to);
  base::Result<void> sendTurn(std::uint8_t type, std::span<const std::uint8_t> payload, const net::Addr4& to);

  void startLANListener();
  void acceptLAN(net::TcpListener ln, base::Context window);
  void serveLAN(net::TcpConn conn, base::TimePoint deadline);
  void queueLAN(const std::vector<std::string>& entries);
  void lanWorker();
  void tryLAN(const std::vector<net::Addr4>& endpoints);
  void adoptLAN(std::unique_ptr<lanTunnel> t);

  void startTURN();
  void turnReadLoop(std::shared_ptr<turnPath> path, std::shared_ptr<Cipher> c);

  Config cfg;
  base::Clock& clock;
  net::UdpSocket conn;
  std::unique_ptr<Cipher> cipher;

  std::mutex turnMu;
  std::shared_ptr<turnPath> turn;
  std::shared_ptr<Cipher> turnCipher;

  std::mutex lanMu;
  std::shared_ptr<lanTunnel> lan;
  std::optional<net::TcpListener> lanLn;
  std::size_t lanHandshakes = 0;  // connections the listener serves now
  bool lanBusyLogged = false;
  // The dialling side: one attempt at a time; endpoints named meanwhile wait for it.
  bool lanDialling = false;
  std::vector<net::Addr4> lanQueued;
  std::vector<net::Addr4> lanNamed;  // every endpoint taken from the other side

  mutable std::mutex candidatesMu;
  std::vector<std::string> candidates;
  std::vector<std::string> relays;
  std::vector<std::string> lanAddrs;

  atomicAddr remote;
  atomicAddr turnRemote;
  std::atomic<bool> remoteLAN{false}, directUp{false}, turnUp{false}, lanUp{false}, connected{false};
  // The tunnel failed or went silent: frames take the other paths from then on.
  std::atomic<bool> lanDown{false};

  // Fragmented frames: the other side puts them together (remoteFrag), this side
  // offered to (offeredFrag). One lock for both directions' state.
  std::atomic<bool> remoteFrag{false}, offeredFrag{false};
  std::mutex fragMu;
  Reassembler reassembler;
  SentFrames sentFrames;
  std::uint32_t nextFragId = 1;
  std::optional<net::Addr4> fragFrom;  // where the latest fragment came from
  Path fragPath = Path::Direct;
  bool fragTicking = false;
  // The sending side's last frame, whose id follows it a few times.
  std::uint32_t tailId = 0;
  base::TimePoint tailAt{};
  int tailsSent = kTails;
  Path tailPath = Path::Direct;
  net::Addr4 tailTo{};
  // Seal and send together, so that packets leave in the order of their numbers (the
  // other side drops one overtaken by a later one).
  std::mutex sendMu;
  std::atomic<PathMode> mode{PathMode::Relay};
  std::mutex modeMu;  // keeps each mode change and its log line together

  std::mutex punchMu;
  bool punching = false;
  base::TimePoint punchUntil{};
  std::vector<punchTarget> punchTargets;  // distinct, at most kMaxTargets
  std::atomic<bool> extrasLogged{false};

  std::once_flag closeOnce;
  frameQueue frames;
  base::Context done = base::Context::background(clock).with_cancel();
  std::atomic<bool> doneFlag{false};

  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex threadsMu;
  std::vector<task> threads;
  bool stopped = false;
};

peer::~peer() {
  Close();
  std::vector<task> all;
  {
    std::lock_guard lock(threadsMu);
    stopped = true;
    all.swap(threads);
  }
  all.clear();  // joins
}

std::string peer::Remote() const {
  if (auto r = remote.load()) return r->String();
  if (auto r = turnRemote.load()) return r->String();
  return "";
}

std::vector<std::string> peer::Candidates() const {
  std::lock_guard lock(candidatesMu);
  return candidates;
}

base::Result<void> peer::Start() {
  const std::uint16_t port = conn.LocalAddr().port;
  std::vector<std::string> found;
  if (!cfg.OnlyTURN) {
    for (std::size_t i = 0; i < cfg.STUN.size() && i < 2; ++i) {
      const std::string& url = cfg.STUN[i];
      auto r = querySTUN(conn, url, kSTUNTimeout);
      if (r) {
        found.insert(found.begin(), r->String());
        logf("[P2P] STUN {} -> 反射地址 {}", url, r->String());
        break;
      }
      logf("[P2P] STUN {} 不可用: {}", url, r.error());
    }
    for (auto& c : localCandidates(port)) found.push_back(std::move(c));
  }
  {
    std::lock_guard lock(candidatesMu);
    candidates = found;
  }
  if (found.empty() && cfg.TURN.empty()) return base::fail("没有任何可用的 P2P 候选地址");
  logf("[P2P] {} 候选: {}", cfg.Role, base::list_text(found));
  if (cfg.ListenLAN) startLANListener();
  if (cfg.SendSignal) {
    const std::string offer = marshalSignal("offer", found, {}, lanAddrs);
    if (auto r = cfg.SendSignal(asBytes(offer)); !r) logf("[P2P] 发送候选失败: {}", r.error());
  }
  spawn([this] { readLoop(); });
  spawn([this] { keepaliveLoop(); });
  if (!cfg.TURN.empty() && !cfg.TURNUser.empty()) spawn([this] { startTURN(); });
  return {};
}

void peer::OnSignal(std::span<const std::uint8_t> bytes) {
  auto msg = base::json::unmarshal<signalMsg>(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!msg) return;
  if (msg->t == "offer") {
    addPunchTargets(msg->addrs.value_or(std::vector<std::string>{}), msg->relays);
    if (cfg.Role != "host") queueLAN(msg->lan);
  } else if (msg->t == "relays") {
    addPunchTargets({}, msg->relays);
  } else if (msg->t == kSignalFragments) {
    if (!remoteFrag.exchange(true)) logf("[P2P] {} 对端可重组分片，大帧也走直连", cfg.Role);
  }
}

void peer::OfferReassembly() {
  if (!cfg.SendSignal || offeredFrag.exchange(true)) return;
  if (auto r = cfg.SendSignal(asBytes(marshalSignal(std::string(kSignalFragments), {}, {}, {}))); !r)
    logf("[P2P] 发送分片能力失败: {}", r.error());
}

void peer::addPunchTargets(const std::vector<std::string>& direct,
                           const std::vector<std::string>& relayTexts) {
  // The first few distinct targets of this message; the rest are ignored.
  std::vector<punchTarget> named;
  std::size_t extra = 0;
  auto take = [&](const std::string& text, Path path) {
    // Numbers only: the other side's offer never makes this side ask a name server.
    auto a = net::ParseAddr4(text);
    if (!a || a->port == 0) return;
    const punchTarget t{*a, path};
    if (std::ranges::find(named, t) != named.end()) return;
    if (named.size() >= kMaxTargetsPerOffer) {
      ++extra;
      return;
    }
    named.push_back(t);
  };
  for (const auto& text : direct) take(text, Path::Direct);
  for (const auto& text : relayTexts) take(text, Path::Turn);
  if (named.empty()) return;

  std::size_t nDirect = 0, nTurn = 0, added = 0;
  bool start = false;
  {
    std::lock_guard lock(punchMu);
    for (const auto& t : named) {
      if (std::ranges::find(punchTargets, t) == punchTargets.end()) {
        if (punchTargets.size() >= kMaxTargets) {
          ++extra;
          continue;
        }
        punchTargets.push_back(t);
        ++added;
      }
      ++(t.path == Path::Direct ? nDirect : nTurn);
    }
    if (nDirect + nTurn > 0) {
      // A later offer refreshes the one window; it never starts a second loop.
      punchUntil = clock.now() + cfg.Timeout;
      start = !punching;
      punching = true;
    }
  }
  if (extra > 0 && !extrasLogged.exchange(true))
    logf("[P2P] 对端候选过多，忽略 {} 个（每条至多 {} 个，每次会话至多 {} 个）", extra, kMaxTargetsPerOffer,
         kMaxTargets);
  if (start || added > 0)
    logf("[P2P] {} 收到对端候选（直连 {} / TURN {}），开始打洞", cfg.Role, nDirect, nTurn);
  if (start && !spawn([this] { punchLoop(); })) {
    std::lock_guard lock(punchMu);
    punching = false;
  }
}

void peer::punchLoop() {
  for (;;) {
    if (done.wait_for(kPunchEvery)) return;
    std::vector<punchTarget> targets;
    {
      std::lock_guard lock(punchMu);
      // Leaving is decided under the lock, so that an offer arriving now either
      // extends this window or starts a loop of its own.
      if (clock.now() > punchUntil || lanActive()) {
        punching = false;
        break;
      }
      targets = punchTargets;
    }
    for (const auto& t : targets) {
      (void)(t.path == Path::Direct ? sendDirect(kPacketPunch, {}, t.addr)
                                    : sendTurn(kPacketPunch, {}, t.addr));
    }
  }
  if (!connected.load()) logf("[P2P] {} 打洞超时，继续使用中继", cfg.Role);
}

void peer::readLoop() {
  std::vector<std::uint8_t> buf(kReadBuffer);
  while (!doneFlag.load()) {
    // No deadline: Close wakes the call.
    auto r = conn.ReceiveFrom(buf);
    if (!r) {
      if (!doneFlag.load()) logf("[P2P] 读 UDP 失败: {}", r.error());
      return;
    }
    const std::span<const std::uint8_t> dgram(buf.data(), r->size);
    if (dgram.size() >= 20 && base::load_be32(dgram.data() + 4) == kSTUNMagicCookie) continue;
    auto opened = cipher->Open(dgram);
    if (!opened) continue;
    handlePacket(opened->type, std::move(opened->payload), r->from, Path::Direct);
  }
}

void peer::handlePacket(std::uint8_t type, base::Bytes payload, const net::Addr4& from, Path path) {
  switch (type) {
    case kPacketData: frames.tryPush(std::move(payload)); return;
    case kPacketFragment: onFragment(payload, from, path); return;
    case kPacketResend: onResend(payload, from, path); return;
    case kPacketKeepalive:
      if (payload.size() == 4) onSentMark(base::load_be32(payload.data()), from, path);
      return;
    case kPacketPunch:
    case kPacketAnswer:
      if (path == Path::Direct) {
        remote.setOnce(from);
        if (type == kPacketPunch) (void)sendDirect(kPacketAnswer, {}, from);
        markDirectUp(from);
      } else {
        turnRemote.setOnce(from);
        if (type == kPacketPunch) (void)sendTurn(kPacketAnswer, {}, from);
        if (!turnUp.exchange(true)) {
          logf("[P2P] TURN 通路已打通 -> {}", from.String());
          refreshMode();
        }
      }
      return;
    default: return;  // keepalives only keep the mappings alive
  }
}

void peer::markDirectUp(const net::Addr4& from) {
  if (!remoteLAN.load() && InLocalSubnet(from.ip)) {
    if (!remoteLAN.exchange(true)) logf("[P2P] 对端 {} 与本机同网段（局域网直连）", from.String());
  }
  if (!directUp.exchange(true)) logf("[P2P] {} 直连已建立 -> {}", cfg.Role, from.String());
  refreshMode();
}

void peer::refreshMode() {
  PathMode next = PathMode::Relay;
  if (lanActive()) {
    next = PathMode::LAN;
  } else if (directUp.load() && remoteLAN.load()) {
    next = PathMode::DirectLAN;
  } else if (directUp.load()) {
    next = PathMode::Direct;
  } else if (turnUp.load()) {
    next = PathMode::TURN;
  }
  std::lock_guard lock(modeMu);
  const PathMode old = mode.load();
  if (next == old) return;
  mode.store(next);
  if (next != PathMode::Relay) connected.store(true);
  logf("[P2P] {} 通路切换: {} -> {}", cfg.Role, ModeName(old), ModeName(next));
}

void peer::keepaliveLoop() {
  while (!done.wait_for(kKeepaliveEvery)) {
    if (directUp.load()) {
      if (auto r = remote.load()) (void)sendDirect(kPacketKeepalive, {}, *r);
    }
    if (turnUp.load()) {
      if (auto r = turnRemote.load()) (void)sendTurn(kPacketKeepalive, {}, *r);
    }
    std::shared_ptr<lanTunnel> t;
    {
      std::lock_guard lock(lanMu);
      t = lan;
    }
    if (t) (void)t->SendKeepalive();
  }
}

base::Result<void> peer::sendDirect(std::uint8_t type, std::span<const std::uint8_t> payload,
                                    const net::Addr4& to) {
  std::lock_guard lock(sendMu);
  auto packet = cipher->Seal(type, payload);
  if (!packet) return base::fail(packet.error());
  return conn.SendTo(*packet, to);
}

base::Result<void> peer::sendTurn(std::uint8_t type, std::span<const std::uint8_t> payload,
                                  const net::Addr4& to) {
  std::shared_ptr<turnPath> path;
  std::shared_ptr<Cipher> c;
  {
    std::lock_guard lock(turnMu);
    path = turn;
    c = turnCipher;
  }
  if (!path || !c) return base::fail(base::identified(ErrNotConnected));
  std::lock_guard lock(sendMu);
  auto packet = c->Seal(type, payload);
  if (!packet) return base::fail(packet.error());
  return path->SendTo(*packet, to);
}

base::Result<void> peer::SendFrame(std::span<const std::uint8_t> frame) {
  std::shared_ptr<lanTunnel> t;
  {
    std::lock_guard lock(lanMu);
    t = lan;
  }
  if (t && lanActive()) {
    auto r = t->Send(frame);
    if (r || base::is(r.error(), ErrFrameTooLarge)) return r;
    markLANDown(r.error().text());  // this frame and the later ones take the other paths
  }
  if (remoteFrag.load()) return sendFragments(frame);
  if (frame.size() > kMaxUDPFrame) return base::fail(base::identified(ErrFrameTooLarge));
  if (directUp.load()) {
    if (auto r = remote.load()) {
      if (sendDirect(kPacketData, frame, *r)) return {};
    }
  }
  if (turnUp.load()) {
    auto r = turnRemote.load();
    if (!r) return base::fail(base::identified(ErrNotConnected));
    return sendTurn(kPacketData, frame, *r);
  }
  return base::fail(base::identified(ErrNotConnected));
}

// Fragments.

base::Result<void> peer::sendFragments(std::span<const std::uint8_t> frame) {
  if (frame.size() > kMaxFragmentedFrame) return base::fail(base::identified(ErrFrameTooLarge));
  auto whole = std::make_shared<const base::Bytes>(frame.begin(), frame.end());
  std::uint32_t id = 0;
  {
    // Remembered before it goes out: a request for a lost fragment may come back
    // before the last one is sent.
    std::lock_guard lock(fragMu);
    id = nextFragId;
    sentFrames.Remember(id, whole, clock.now());
  }
  const std::size_t count = FragmentCount(whole->size());
  auto sendAll = [&](Path path, const net::Addr4& to) -> base::Result<void> {
    for (std::size_t i = 0; i < count; ++i) {
      auto r = sendOn(path, kPacketFragment, EncodeFragment(id, *whole, i), to);
      // Once the first is out the frame counts as sent: the receiver asks for the rest.
      if (!r && i == 0) return r;
    }
    return {};
  };
  base::Result<void> r = base::fail(base::identified(ErrNotConnected));
  Path used = Path::Direct;
  net::Addr4 usedTo{};
  if (directUp.load()) {
    if (auto to = remote.load()) {
      r = sendAll(Path::Direct, *to);
      usedTo = *to;
    }
  }
  if (!r && turnUp.load()) {
    if (auto to = turnRemote.load()) {
      r = sendAll(Path::Turn, *to);
      used = Path::Turn;
      usedTo = *to;
    }
  }
  bool tick = false;
  {
    std::lock_guard lock(fragMu);
    if (!r) {
      sentFrames.Forget(id);  // the relay takes it; its id goes to the next frame
      return r;
    }
    sentFrames.Sent(id, clock.now());
    nextFragId = id + 1;
    tailId = id;
    tailAt = clock.now();
    tailsSent = 0;
    tailPath = used;
    tailTo = usedTo;
    tick = wantTick();
  }
  if (tick) startTick();
  return r;
}

void peer::onFragment(std::span<const std::uint8_t> payload, const net::Addr4& from, Path path) {
  Reassembler::Output out;
  bool tick = false;
  {
    std::lock_guard lock(fragMu);
    if (!reassembler.Add(payload, clock.now(), out)) return;
    fragFrom = from;
    fragPath = path;
    tick = reassembler.Pending() && wantTick();
  }
  finishFragments(out, from, path);
  if (tick) startTick();
}

void peer::onSentMark(std::uint32_t last, const net::Addr4& from, Path path) {
  Reassembler::Output out;
  bool tick = false;
  {
    std::lock_guard lock(fragMu);
    reassembler.NoteSent(last, clock.now(), out);
    fragFrom = from;
    fragPath = path;
    tick = reassembler.Pending() && wantTick();
  }
  finishFragments(out, from, path);
  if (tick) startTick();
}

bool peer::wantTick() {
  if (fragTicking) return false;
  fragTicking = true;
  return true;
}

void peer::startTick() {
  if (!spawn([this] { fragmentTick(); })) {
    std::lock_guard lock(fragMu);
    fragTicking = false;
  }
}

// Runs while incomplete frames wait, or the id of the last frame sent is still to
// follow it: gives incomplete frames up in time and asks again for what is missing
// (the tail of a frame has no later packet that would show it lost).
void peer::fragmentTick() {
  for (;;) {
    if (done.wait_for(kFragmentTick)) return;
    Reassembler::Output out;
    std::optional<net::Addr4> from;
    Path path = Path::Direct;
    bool last = false;
    std::optional<std::pair<Path, net::Addr4>> tail;
    std::uint8_t mark[4];
    {
      std::lock_guard lock(fragMu);
      const base::TimePoint now = clock.now();
      if (reassembler.Pending()) reassembler.Poll(now, out);
      from = fragFrom;
      path = fragPath;
      if (tailsSent < kTails && now - tailAt >= kTailAfter[tailsSent]) {
        ++tailsSent;
        base::store_be32(mark, tailId);
        tail = {tailPath, tailTo};
      }
      last = !reassembler.Pending() && tailsSent >= kTails;
      if (last) fragTicking = false;
    }
    if (tail) (void)sendOn(tail->first, kPacketKeepalive, mark, tail->second);
    finishFragments(out, from, path);
    if (last) return;
  }
}

void peer::finishFragments(Reassembler::Output& out, const std::optional<net::Addr4>& from, Path path) {
  // The loss first: the session hears of it before the frames that waited behind it.
  if (out.lost > 0 && cfg.FrameLost && !doneFlag.load()) cfg.FrameLost();
  for (auto& f : out.frames) frames.tryPush(std::move(f));
  if (from) {
    for (const auto& r : out.resend) (void)sendOn(path, kPacketResend, EncodeResend(r), *from);
  }
}

void peer::onResend(std::span<const std::uint8_t> payload, const net::Addr4& from, Path path) {
  auto req = ParseResend(payload);
  if (!req) return;
  std::vector<base::Bytes> again;
  {
    std::lock_guard lock(fragMu);
    again = sentFrames.Resend(*req, clock.now());
  }
  for (const auto& f : again) (void)sendOn(path, kPacketFragment, f, from);
}

// LAN tunnel down: one line, then the other paths; a new punching window opens in case
// the punching ended when the tunnel came up.
void peer::markLANDown(const std::string& why) {
  if (!lanUp.load() || lanDown.exchange(true)) return;
  logf("[局域网] 隧道已断开（{}），之后改走 UDP/中继", why);
  refreshMode();
  bool start = false;
  {
    std::lock_guard lock(punchMu);
    if (punchTargets.empty()) return;
    punchUntil = clock.now() + cfg.Timeout;
    start = !punching;
    punching = true;
  }
  if (start && !spawn([this] { punchLoop(); })) {
    std::lock_guard lock(punchMu);
    punching = false;
  }
}

void peer::Close() {
  std::call_once(closeOnce, [this] {
    doneFlag.store(true);
    // Ends every wait on the clock, and every LAN handshake and tunnel with it.
    done.cancel();
    conn.Close();
    {
      std::lock_guard lock(turnMu);
      if (turn) turn->Close();
    }
    {
      std::lock_guard lock(lanMu);
      if (lan) lan->Close();
      if (lanLn) lanLn->Close();
    }
    frames.close();
  });
}

// LAN tunnel.

void peer::startLANListener() {
  auto ln = net::TcpListener::Listen(net::Addr4{0, cfg.LANPort});
  if (!ln) {
    ln = net::TcpListener::Listen(net::Addr4{0, 0});
    if (ln) logf("[局域网] 端口 {} 被占用，本次改用随机端口", cfg.LANPort);
  }
  if (!ln) {
    logf("[局域网] 监听失败（本次不用本地隧道）: {}", ln.error());
    return;
  }
  const std::uint16_t port = ln->LocalAddr().port;
  {
    std::lock_guard lock(lanMu);
    lanLn = *ln;
  }
  // The other side dials at most this many.
  for (std::uint32_t ip : localPrivateAddrs()) {
    if (lanAddrs.size() >= kMaxLANEndpoints) break;
    lanAddrs.push_back(net::Addr4{ip, port}.String());
  }
  if (lanAddrs.empty()) lanAddrs.push_back(net::Addr4{0x7F000001, port}.String());
  logf("[局域网] 已监听本地隧道 {}", base::list_text(lanAddrs));
  spawn([this, l = *ln, window = done.with_timeout(kLANAcceptWindow)] { acceptLAN(l, window); });
}

void peer::acceptLAN(net::TcpListener ln, base::Context window) {
  // The window ends on the peer's clock; its end closes the listener.
  auto closeAtEnd = window.on_cancel([ln] { ln.Close(); });
  for (;;) {
    auto c = ln.Accept();
    if (!c) return;
    bool take = false, say = false;
    {
      std::lock_guard lock(lanMu);
      take = lanHandshakes < kMaxLANHandshakes;
      if (take) {
        ++lanHandshakes;
      } else {
        say = !std::exchange(lanBusyLogged, true);
      }
    }
    if (!take) {
      // Someone on the LAN holds every slot: this one goes at once, without a thread.
      if (say)
        logf("[局域网] 同时握手的连接已达 {} 个，关闭来自 {} 的连接", kMaxLANHandshakes,
             c->RemoteAddr().String());
      c->Close();
      continue;
    }
    const base::TimePoint deadline = clock.now() + kLANHandshakeTimeout;
    if (!spawn([this, conn = *c, deadline] { serveLAN(conn, deadline); })) {
      c->Close();
      std::lock_guard lock(lanMu);
      --lanHandshakes;
      return;
    }
  }
}

void peer::serveLAN(net::TcpConn conn, base::TimePoint deadline) {
  releaser slot([this] {
    std::lock_guard lock(lanMu);
    --lanHandshakes;
  });
  {
    std::lock_guard lock(lanMu);
    if (lan) {
      conn.Close();
      return;
    }
  }
  const std::string who = conn.RemoteAddr().String();
  auto t = lanAccept(conn, cfg.Key, done, deadline);
  if (!t) {
    conn.Close();
    slot.release();
    logf("[局域网] 拨入握手失败 {}: {}", who, t.error());
    return;
  }
  logf("[局域网] 隧道握手成功，对端 {}", who);
  // The dialler may reach this side on several addresses at once and keeps one of
  // the tunnels; its first packet says which, so both sides adopt the same one.
  auto first = (*t)->readFirst(kLANConfirmWait);
  slot.release();
  if (!first) {
    (*t)->Close();
    return;
  }
  adoptLAN(std::move(*t));
  if (*first) frames.tryPush(std::move(**first));
}

void peer::queueLAN(const std::vector<std::string>& entries) {
  const auto endpoints = parseLANEndpoints(entries);
  if (endpoints.empty()) return;
  {
    std::lock_guard lock(lanMu);
    if (lan || doneFlag.load()) return;
    for (const auto& text : endpoints) {
      auto a = net::ParseAddr4(text);
      if (!a || std::ranges::find(lanNamed, *a) != lanNamed.end()) continue;
      if (lanNamed.size() >= kMaxLANEndpoints) break;
      lanNamed.push_back(*a);
      lanQueued.push_back(*a);
    }
    // A running attempt takes up what waits once it ends.
    if (lanQueued.empty() || lanDialling) return;
    lanDialling = true;
  }
  if (!spawn([this] { lanWorker(); })) {
    std::lock_guard lock(lanMu);
    lanDialling = false;
  }
}

void peer::lanWorker() {
  for (;;) {
    std::vector<net::Addr4> batch;
    {
      std::lock_guard lock(lanMu);
      if (lan || lanQueued.empty() || doneFlag.load()) {
        lanDialling = false;
        lanQueued.clear();
        return;
      }
      batch.swap(lanQueued);
    }
    tryLAN(batch);
  }
}

void peer::tryLAN(const std::vector<net::Addr4>& endpoints) {
  std::vector<std::string> texts;
  for (const auto& a : endpoints) texts.push_back(a.String());
  const lanTargets split = splitLANEndpoints(texts);
  const std::vector<std::string>& targets = split.physical.empty() ? split.other : split.physical;

  struct result {
    std::string endpoint;
    base::Result<std::unique_ptr<lanTunnel>> tunnel;
  };
  std::vector<result> results;
  {
    std::mutex mu;
    std::vector<std::jthread> dials;
    for (const auto& ep : targets) {
      dials.emplace_back([&, ep] {
        base::Result<std::unique_ptr<lanTunnel>> t = base::fail("地址无效");
        if (auto a = net::ParseAddr4(ep)) t = lanDial(*a, cfg.Key, kLANDialTimeout, done);
        std::lock_guard lock(mu);
        results.push_back(result{ep, std::move(t)});
      });
    }
  }  // all dials joined
  std::unique_ptr<lanTunnel> kept;
  for (auto& r : results) {
    if (!r.tunnel) {
      if (!doneFlag.load()) logf("[局域网] {} 不可达: {}", r.endpoint, r.tunnel.error());
    } else if (!kept) {
      logf("[局域网] {} 握手成功", r.endpoint);
      kept = std::move(*r.tunnel);
    } else {
      (*r.tunnel)->Close();
    }
  }
  if (kept) {
    (void)kept->SendKeepalive();  // tells the listener which tunnel is kept
    adoptLAN(std::move(kept));
  } else if (!doneFlag.load()) {
    logf("[局域网] 对端不在同一局域网或防火墙拦截，继续用 UDP/中继");
  }
}

void peer::adoptLAN(std::unique_ptr<lanTunnel> t) {
  std::shared_ptr<lanTunnel> tunnel;
  {
    std::lock_guard lock(lanMu);
    if (lan || doneFlag.load()) {
      t->Close();
      return;
    }
    lan = std::move(t);
    tunnel = lan;
    if (lanLn) {
      lanLn->Close();
      lanLn.reset();
    }
  }
  lanUp.store(true);
  logf("[局域网] 直连隧道已建立 -> {}（大帧不再经过公网）", tunnel->peer());
  spawn([this, tunnel] {
    tunnel->readLoop(
        doneFlag, [this](base::Bytes f) { frames.tryPush(std::move(f)); },
        [this](const std::string& line) {
          if (cfg.Log) cfg.Log(line);
        },
        kLANIdleTimeout);
    if (!doneFlag.load()) markLANDown("读取结束");
  });
  refreshMode();
}

// TURN.

void peer::startTURN() {
  auto path =
      newTURNPath(cfg.TURN, cfg.TURNUser, cfg.TURNPass, kTURNTimeout, [this](const std::string& line) {
        if (cfg.Log) cfg.Log(line);
      });
  if (!path) {
    logf("[P2P] TURN 不可用（不影响直连/中继）: {}", path.error());
    return;
  }
  auto c = NewCipher(cfg.Key);
  if (!c) {
    (*path)->Close();
    return;
  }
  std::shared_ptr<turnPath> p = std::move(*path);
  std::shared_ptr<Cipher> pc = std::move(*c);
  {
    std::lock_guard lock(turnMu);
    if (doneFlag.load()) {
      p->Close();
      return;
    }
    turn = p;
    turnCipher = pc;
  }
  relays.push_back(p->Relayed());
  if (cfg.SendSignal) (void)cfg.SendSignal(asBytes(marshalSignal("relays", {}, relays, {})));
  spawn([this, p, pc] { turnReadLoop(p, pc); });
  logf("[P2P] {} TURN 候选: {}", cfg.Role, p->Relayed());
}

void peer::turnReadLoop(std::shared_ptr<turnPath> path, std::shared_ptr<Cipher> c) {
  std::vector<std::uint8_t> buf(kReadBuffer);
  while (!doneFlag.load()) {
    auto r = path->Read(buf);
    if (!r) {
      if (!doneFlag.load()) logf("[P2P] TURN 读取结束: {}", r.error());
      return;
    }
    auto opened = c->Open(std::span<const std::uint8_t>(buf.data(), r->size));
    if (!opened) continue;
    handlePacket(opened->type, std::move(opened->payload), r->from, Path::Turn);
  }
}

}  // namespace

base::Result<std::unique_ptr<Peer>> NewPeer(Config cfg) {
  auto cipher = NewCipher(cfg.Key);
  if (!cipher) return base::fail(cipher.error());
  auto sock = net::UdpSocket::Bind();
  if (!sock) return base::fail(base::wrapf(sock.error(), "绑定 UDP 端口失败: {}"));
  if (cfg.Timeout <= base::Duration::zero()) cfg.Timeout = kDefaultWindow;
  return std::unique_ptr<Peer>(std::make_unique<peer>(std::move(cfg), std::move(*sock), std::move(*cipher)));
}

}  // namespace orbivane::p2p
