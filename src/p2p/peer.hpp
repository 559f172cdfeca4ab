// One side's end of the direct connection of one session: gathers candidates,
// exchanges them through the session's signalling, punches UDP holes, answers the
// other side's probes and keeps track of the best working path — the LAN tunnel, a
// direct UDP path, a TURN relay, or none (the server relay stays in use).
#pragma once

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orbivane::p2p {

extern const base::ErrorId ErrFrameTooLarge;  // "帧超过 UDP 单包上限，应交由中继发送"
extern const base::ErrorId ErrNotConnected;   // "P2P 直连尚未建立"

// Largest session frame for one UDP datagram (sealed: 1200 bytes), and for the tunnel.
inline constexpr std::size_t kMaxUDPFrame = 1159;
inline constexpr std::size_t kMaxLANFrame = std::size_t{8} << 20;
inline constexpr std::uint16_t kLANPort = 17366;

// What one session takes from the other side's signals: distinct punch targets (direct
// and TURN together) and LAN endpoints, per message and in all; extras are ignored.
inline constexpr std::size_t kMaxTargetsPerOffer = 8;
inline constexpr std::size_t kMaxTargets = 16;
inline constexpr std::size_t kMaxLANEndpoints = 8;
// LAN handshakes the listener serves at once; further connections are closed at once.
inline constexpr std::size_t kMaxLANHandshakes = 4;

// The path frames currently take.
enum class PathMode { Relay, TURN, Direct, DirectLAN, LAN };
// "relay", "turn", "direct", "direct-lan", "lan" (the log/wire word)
std::string_view ModeName(PathMode m);
// The user-facing label: "中继", "TURN中继", "P2P直连", "局域网直连", "局域网隧道"
std::string_view ModeLabel(PathMode m);

struct Config {
  std::string Key = {};                // the session's p2p_key
  std::vector<std::string> STUN = {};  // tried in order, at most the first two
  std::vector<std::string> TURN = {};
  std::string TURNUser = {};
  std::string TURNPass = {};
  std::string Role = {};  // "host" or "controller"; the controller dials the LAN tunnel
  bool ListenLAN = false;
  bool OnlyTURN = false;
  std::function<base::Result<void>(std::span<const std::uint8_t>)> SendSignal = {};  // absent: no signalling
  std::function<void(const std::string&)> Log = {};                                  // one finished line
  base::Duration Timeout{};          // punching window; 0: 5 s
  std::uint16_t LANPort = kLANPort;  // 0: any free port
  // nullptr: the system clock. Every deadline/interval in the peer reads this clock
  // (punching, keepalives, the LAN accept window, handshakes and tunnel time-outs).
  // The layers below keep their own: the TCP connect, the STUN query, the TURN client.
  base::Clock* Clock = nullptr;
  // A frame that came in fragments could not be completed in time and was dropped
  // (the receiving session then asks for a whole picture). Runs on a thread of the peer.
  std::function<void()> FrameLost = {};
};

// Every call may come from any thread; the peer's own work runs on its threads.
class Peer {
 public:
  virtual ~Peer() = default;  // the real one closes and joins its threads
  // Gathers candidates, sends the offer and starts the loops. Call once.
  virtual base::Result<void> Start() = 0;
  // One signalling message from the other side. Never blocks on network work: a LAN
  // attempt it starts runs on a thread of the peer.
  virtual void OnSignal(std::span<const std::uint8_t> signal) = 0;
  // One session frame to the other side over the best path (ErrFrameTooLarge: too big
  // for a datagram, take the relay; ErrNotConnected: no direct path yet). Once the
  // other side said that it puts fragments together, every frame up to kMaxLANFrame
  // takes the UDP or TURN path, cut into fragments where it must.
  virtual base::Result<void> SendFrame(std::span<const std::uint8_t> frame) = 0;
  // Tells the other side, once, that this side puts fragmented frames together. The
  // controller calls it when the host announced that it cuts them; a peer that does
  // not know the message ignores it.
  virtual void OfferReassembly() {}
  // The next frame received on any direct path; nothing once ctx ends or the peer closes.
  virtual std::optional<base::Bytes> NextFrame(const base::Context& ctx) = 0;
  virtual PathMode Mode() const = 0;
  virtual bool Connected() const = 0;      // a direct path has been up at some time
  virtual std::string Remote() const = 0;  // "ip:port" of the other side, "" before
  virtual std::vector<std::string> Candidates() const = 0;
  // Ends every loop (within about 2 s) and closes every socket. Later calls do nothing.
  virtual void Close() = 0;
};

// The real direct path.
base::Result<std::unique_ptr<Peer>> NewPeer(Config cfg);

}  // namespace orbivane::p2p
