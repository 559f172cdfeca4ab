// The LAN tunnel: a TCP connection between the two sides of one session that carries
// sealed session frames of any size up to 8 MiB, each behind a 4-byte big-endian
// length. A sealed handshake proves that the dialler holds the session key.
#pragma once

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "net/socket.hpp"
#include "p2p/peer.hpp"
#include "p2p/secure.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::p2p {

inline constexpr std::size_t kHandshakeLimit = 4096;
inline constexpr std::string_view kLANTokenPrefix = "OVLAN1:";
inline constexpr base::Duration kLANHandshakeTimeout = std::chrono::seconds(3);

// Reads exactly buf.size() bytes or fails.
using ReadFullFn = std::function<base::Result<void>(std::span<std::uint8_t> buf)>;

// One framed packet of 1 to limit bytes; the length is checked before anything is allocated.
base::Result<base::Bytes> readLanPacket(const ReadFullFn& read, std::size_t limit);
base::Bytes frameLanPacket(std::span<const std::uint8_t> packet);
base::Result<void> writeLanPacket(const net::TcpConn& conn, std::span<const std::uint8_t> packet,
                                  base::TimePoint deadline);

// The tunnel's frames from read until it fails, done is set, or a length is out of
// range; each data payload goes to deliver, everything else is skipped.
void lanReadFrames(const ReadFullFn& read, Cipher& cipher, const std::atomic<bool>& done,
                   const std::function<void(base::Bytes)>& deliver,
                   const std::function<void(const std::string&)>& log);

// What the listener accepts as the dialler's handshake packet.
bool isLanToken(const Opened& opened);

// Every deadline of a tunnel is read from its life's clock, and the end of its life
// (the peer closing) closes it.
class lanTunnel {
 public:
  lanTunnel(net::TcpConn conn, std::unique_ptr<Cipher> cipher,
            base::Context life = base::Context::background());
  ~lanTunnel();
  lanTunnel(const lanTunnel&) = delete;
  lanTunnel& operator=(const lanTunnel&) = delete;

  const std::string& peer() const { return peer_; }
  // One session frame (at most 8 MiB), or a keepalive packet without payload.
  base::Result<void> Send(std::span<const std::uint8_t> frame);
  base::Result<void> SendKeepalive();
  // The first packet the dialler sends on a tunnel it keeps (a keepalive, or a frame
  // whose payload comes back), within timeout.
  base::Result<std::optional<base::Bytes>> readFirst(base::Duration timeout);
  // Reads frames until done is set or the connection ends; each data payload goes to
  // deliver. A connection silent for idleTimeout is closed (the other side is gone).
  void readLoop(const std::atomic<bool>& done, const std::function<void(base::Bytes)>& deliver,
                const std::function<void(const std::string&)>& log, base::Duration idleTimeout);
  void Close();

 private:
  base::Result<void> sendPacket(std::uint8_t type, std::span<const std::uint8_t> payload);

  net::TcpConn conn_;
  std::unique_ptr<Cipher> cipher_;
  base::Context life_;
  base::CancelRegistration closeOnEnd_;
  std::mutex wmu_;
  std::once_flag once_;
  std::string peer_;
};

// Listener side: the handshake on an accepted connection, by deadline on life's clock.
// The end of life ends the handshake and later the tunnel.
base::Result<std::unique_ptr<lanTunnel>> lanAccept(net::TcpConn conn, std::string_view key,
                                                   const base::Context& life, base::TimePoint deadline);
// The same on the system clock, within kLANHandshakeTimeout.
base::Result<std::unique_ptr<lanTunnel>> lanAccept(net::TcpConn conn, std::string_view key);
// Dialling side: the handshake over a connection already made, by deadline on life's clock.
base::Result<std::unique_ptr<lanTunnel>> lanHandshake(net::TcpConn conn, std::string_view key,
                                                      const base::Context& life, base::TimePoint deadline);
// Connect within timeout (real time: the socket layer's), then the handshake within
// kLANHandshakeTimeout on life's clock.
base::Result<std::unique_ptr<lanTunnel>> lanDial(const net::Addr4& endpoint, std::string_view key,
                                                 base::Duration timeout,
                                                 const base::Context& life = base::Context::background());

// The first max distinct entries that are ip:port (numbers only) with a port above 0,
// re-formatted; the rest are ignored.
std::vector<std::string> parseLANEndpoints(const std::vector<std::string>& entries,
                                           std::size_t max = kMaxLANEndpoints);
struct lanTargets {
  std::vector<std::string> physical;  // inside a subnet of a physical adapter
  std::vector<std::string> other;
};
lanTargets splitLANEndpoints(const std::vector<std::string>& endpoints);

}  // namespace orbivane::p2p
