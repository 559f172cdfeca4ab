/*
 * Carries sealed packets over one TCP connection, each behind its 4-byte length. The dialler sends
 * a random token, the listener opens it and sends it back sealed anew, and only then does either
 * side get a lanTunnel. From there sends are serialised by a mutex, while reading takes no lock
 * and so belongs to one thread at a time: readFirst, if used, comes before readLoop. Blocking
 * calls have no socket deadline of their own after the connect; a context that ends closes the
 * connection, which wakes them.
 */
#include "p2p/lan.hpp"

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/random.hpp"
#include "p2p/peer.hpp"
#include "p2p/stun.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace orbivane::p2p {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kWriteTimeout = 10s;

base::Error handshakeLengthError(std::uint32_t n) { return base::errorf("握手包长度异常: {}", n); }

// Ends blocking calls on one connection when a context ends. The socket layer waits
// in real time, so a deadline on the peer's clock, or the peer closing, reaches a call
// that waits by closing the connection; check() then says why.
class connWatch {
 public:
  connWatch(base::Context ctx, const net::TcpConn& conn)
      : ctx_(std::move(ctx)), reg_(ctx_.on_cancel([conn] { conn.Close(); })) {}

  // r, or when the context has ended, its reason: a deadline reads as a time-out.
  template <class T>
  base::Result<T> check(base::Result<T> r) const {
    // A success is passed on even if the context has ended meanwhile, which is why a handshake
    // calls finish() as its last step.
    if (r) return r;
    return base::fail(reason(r.error()));
  }
  // Success only while the context lives: a deadline that passed after the last call
  // may have closed the connection already.
  base::Result<void> finish() {
    // The registration goes first. Were the context asked first, an end between the two steps
    // could close a connection just reported as good.
    reg_.reset();
    if (ctx_.done()) return base::fail(reason(base::closed_error()));
    return {};
  }

 private:
  // Closing the socket makes the waiting call fail with a plain socket error. Only a passed
  // deadline replaces it with net::ErrTimeout; after a cancel, or with the context still alive,
  // the socket's own error stays.
  base::Error reason(base::Error e) const {
    auto err = ctx_.err();
    if (err && base::is(*err, base::ErrDeadlineExceeded)) return base::identified(net::ErrTimeout);
    return e;
  }

  // Must stay declared before reg_, whose initialiser already uses it.
  base::Context ctx_;
  base::CancelRegistration reg_;
};

}  // namespace

// The length is big-endian: 00 00 13 88 announces 5000 bytes and is refused under kHandshakeLimit
// (4096). After a failure the stream may stand inside a packet, so the connection cannot be used
// for another one.
base::Result<base::Bytes> readLanPacket(const ReadFullFn& read, std::size_t limit) {
  std::uint8_t head[4];
  if (auto r = read(head); !r) return base::fail(r.error());
  const std::uint32_t n = base::load_be32(head);
  if (n == 0 || n > limit) return base::fail(handshakeLengthError(n));
  base::Bytes packet(n);
  if (auto r = read(packet); !r) return base::fail(r.error());
  return packet;
}

base::Bytes frameLanPacket(std::span<const std::uint8_t> packet) {
  base::Bytes out(4 + packet.size());
  base::store_be32(out.data(), static_cast<std::uint32_t>(packet.size()));
  std::copy(packet.begin(), packet.end(), out.begin() + 4);
  return out;
}

// Length and packet are two writes, so a second writer could slip in between; sendPacket holds
// wmu_ around this call, and during a handshake there is only one user.
base::Result<void> writeLanPacket(const net::TcpConn& conn, std::span<const std::uint8_t> packet,
                                  base::TimePoint deadline) {
  std::uint8_t head[4];
  base::store_be32(head, static_cast<std::uint32_t>(packet.size()));
  if (auto r = conn.WriteAll(head, deadline); !r) return r;
  return conn.WriteAll(packet, deadline);
}

// The strict > refuses the bare prefix, and as it is tested first, std::equal has enough bytes to
// read. What follows the prefix is not examined, only echoed.
bool isLanToken(const Opened& opened) {
  const auto& p = opened.payload;
  return opened.type == kPacketHandshake && p.size() > kLANTokenPrefix.size() &&
         std::equal(kLANTokenPrefix.begin(), kLANTokenPrefix.end(), p.begin());
}

// The callback holds its own copy of the connection and not this, so it does not depend on the
// tunnel's lifetime.
lanTunnel::lanTunnel(net::TcpConn conn, std::unique_ptr<Cipher> cipher, base::Context life)
    : conn_(std::move(conn)),
      cipher_(std::move(cipher)),
      life_(std::move(life)),
      closeOnEnd_(life_.on_cancel([c = conn_] { c.Close(); })),
      peer_(conn_.RemoteAddr().String()) {}

lanTunnel::~lanTunnel() { Close(); }

base::Result<void> lanTunnel::sendPacket(std::uint8_t type, std::span<const std::uint8_t> payload) {
  auto packet = cipher_->Seal(type, payload);
  if (!packet) return base::fail(packet.error());
  std::lock_guard lock(wmu_);
  // Made after the lock is taken, so waiting for another sender does not use up the 10 seconds.
  // When they run out the whole connection is closed, not just this send given up: a packet
  // written in part would put the reader out of step.
  const connWatch watch(life_.with_timeout(kWriteTimeout), conn_);
  return watch.check(writeLanPacket(conn_, *packet, net::kNoDeadline));
}

base::Result<void> lanTunnel::Send(std::span<const std::uint8_t> frame) {
  if (frame.size() > kMaxLANFrame) return base::fail(base::identified(ErrFrameTooLarge));
  return sendPacket(kPacketData, frame);
}

base::Result<void> lanTunnel::SendKeepalive() { return sendPacket(kPacketKeepalive, {}); }

// One timeout covers the length and the packet together. A data packet gives its payload; any
// other type that opens gives an empty optional, which is a success and not an error.
base::Result<std::optional<base::Bytes>> lanTunnel::readFirst(base::Duration timeout) {
  const connWatch watch(life_.with_timeout(timeout), conn_);
  std::uint8_t head[4];
  if (auto r = watch.check(conn_.ReadFull(head)); !r) return base::fail(r.error());
  const std::uint32_t n = base::load_be32(head);
  if (n == 0 || n > kMaxLANFrame + kSealOverhead) return base::fail(base::errorf("隧道帧长度异常 {}", n));
  base::Bytes packet(n);
  if (auto r = watch.check(conn_.ReadFull(packet)); !r) return base::fail(r.error());
  auto opened = cipher_->Open(packet);
  if (!opened) return base::fail(opened.error());
  if (opened->type == kPacketData) return std::optional<base::Bytes>(std::move(opened->payload));
  return std::optional<base::Bytes>();
}

void lanReadFrames(const ReadFullFn& read, Cipher& cipher, const std::atomic<bool>& done,
                   const std::function<void(base::Bytes)>& deliver,
                   const std::function<void(const std::string&)>& log) {
  for (;;) {
    // Setting done does not wake a read that is waiting; it is noticed between frames, or once the
    // connection is closed, and then the failed read is not logged.
    if (done.load()) return;
    std::uint8_t head[4];
    if (auto r = read(head); !r) {
      if (!done.load()) log(fmt::format("[局域网] 隧道读取结束: {}", r.error()));
      return;
    }
    const std::uint32_t n = base::load_be32(head);
    // A frame of the largest size is this much longer once sealed.
    if (n == 0 || n > kMaxLANFrame + kSealOverhead) {
      log(fmt::format("[局域网] 隧道帧长度异常 {}，关闭隧道", n));
      return;
    }
    base::Bytes packet(n);
    if (auto r = read(packet); !r) {
      if (!done.load()) log(fmt::format("[局域网] 隧道读取结束: {}", r.error()));
      return;
    }
    auto opened = cipher.Open(packet);
    // A packet that does not open is skipped, since its length has already told where the next one
    // starts. A bad length above offers no such point, so it ends the loop.
    if (!opened || opened->type != kPacketData) continue;
    deliver(std::move(opened->payload));
  }
}

void lanTunnel::readLoop(const std::atomic<bool>& done, const std::function<void(base::Bytes)>& deliver,
                         const std::function<void(const std::string&)>& log, base::Duration idleTimeout) {
  std::optional<connWatch> frame;
  bool inFrame = false;
  lanReadFrames(
      [&](std::span<std::uint8_t> buf) {
        // Each frame (its length, then its packet) has idleTimeout to arrive.
        if (!inFrame) {
          frame.reset();
          frame.emplace(life_.with_timeout(idleTimeout), conn_);
        }
        inFrame = !inFrame;
        return frame->check(conn_.ReadFull(buf));
      },
      *cipher_, done, deliver, log);
  // Nobody reads what the other side writes any more: let its sends fail.
  conn_.Close();
}

void lanTunnel::Close() {
  // Counts only calls made through this method; connWatch, closeOnEnd_ and readLoop close the
  // connection directly.
  std::call_once(once_, [this] { conn_.Close(); });
}

base::Result<std::unique_ptr<lanTunnel>> lanAccept(net::TcpConn conn, std::string_view key,
                                                   const base::Context& life, base::TimePoint deadline) {
  auto cipher = NewCipher(key);
  if (!cipher) return base::fail(cipher.error());
  connWatch watch(life.with_deadline(deadline), conn);
  auto packet = readLanPacket([&](std::span<std::uint8_t> b) { return watch.check(conn.ReadFull(b)); },
                              kHandshakeLimit);
  if (!packet) return base::fail(packet.error());
  auto opened = (*cipher)->Open(*packet);
  if (!opened) return base::fail("握手包解密失败（密钥不一致）");
  if (!isLanToken(*opened)) return base::fail("握手包格式不符");
  // Sealing the payload anew shows the dialler that this side could open it, and so holds the same
  // key.
  auto echo = (*cipher)->Seal(kPacketHandshake, opened->payload);
  if (!echo) return base::fail(echo.error());
  if (auto r = watch.check(writeLanPacket(conn, *echo, net::kNoDeadline)); !r) return base::fail(r.error());
  if (auto r = watch.finish(); !r) return base::fail(r.error());
  return std::make_unique<lanTunnel>(std::move(conn), std::move(*cipher), life);
}

base::Result<std::unique_ptr<lanTunnel>> lanAccept(net::TcpConn conn, std::string_view key) {
  const base::Context life = base::Context::background();
  return lanAccept(std::move(conn), key, life, life.clock().now() + kLANHandshakeTimeout);
}

base::Result<std::unique_ptr<lanTunnel>> lanHandshake(net::TcpConn conn, std::string_view key,
                                                      const base::Context& life, base::TimePoint deadline) {
  // Every failure closes the connection here; conn is moved from only on the success path at the
  // end.
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<lanTunnel>> {
    conn.Close();
    return base::fail(std::move(e));
  };
  auto cipher = NewCipher(key);
  if (!cipher) return fail(cipher.error());
  connWatch watch(life.with_deadline(deadline), conn);
  std::uint8_t rnd[8];
  if (auto r = base::random_bytes(rnd); !r) return fail(r.error());
  // The 8 random bytes become 16 hex digits, 23 characters with the prefix. The token is new each
  // time, so an echo of an earlier handshake does not match.
  const std::string token =
      std::string(kLANTokenPrefix) + base::hex_lower(std::span<const std::uint8_t>(rnd));
  auto hello = (*cipher)->Seal(kPacketHandshake,
                               std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
  if (!hello) return fail(hello.error());
  if (auto r = watch.check(writeLanPacket(conn, *hello, net::kNoDeadline)); !r) return fail(r.error());
  auto packet = readLanPacket([&](std::span<std::uint8_t> b) { return watch.check(conn.ReadFull(b)); },
                              kHandshakeLimit);
  if (!packet) return fail(packet.error());
  auto opened = (*cipher)->Open(*packet);
  if (!opened || opened->type != kPacketHandshake ||
      !std::equal(opened->payload.begin(), opened->payload.end(), token.begin(), token.end())) {
    return fail(base::Error("隧道握手应答校验失败"));
  }
  if (auto r = watch.finish(); !r) return fail(r.error());
  return std::make_unique<lanTunnel>(std::move(conn), std::move(*cipher), life);
}

base::Result<std::unique_ptr<lanTunnel>> lanDial(const net::Addr4& endpoint, std::string_view key,
                                                 base::Duration timeout, const base::Context& life) {
  auto conn = net::TcpConn::Dial(endpoint, timeout);
  if (!conn) return base::fail(conn.error());
  return lanHandshake(std::move(*conn), key, life, life.clock().now() + kLANHandshakeTimeout);
}

std::vector<std::string> parseLANEndpoints(const std::vector<std::string>& entries, std::size_t max) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (out.size() >= max) break;
    // Numbers only: the other side's offer never makes this side ask a name server.
    auto a = net::ParseAddr4(e);
    if (!a || a->port == 0) continue;
    std::string text = a->String();
    if (std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

lanTargets splitLANEndpoints(const std::vector<std::string>& endpoints) {
  lanTargets out;
  const auto addrs = listIfaceAddrs();
  for (const auto& e : endpoints) {
    auto a = net::ParseAddr4(e);
    // An entry that does not parse lands in other, so none is dropped.
    if (a && physicalSubnet(a->ip, addrs)) {
      out.physical.push_back(e);
    } else {
      out.other.push_back(e);
    }
  }
  return out;
}

}  // namespace orbivane::p2p
