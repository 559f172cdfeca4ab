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
  base::Duration Timeout{};  // punching window; 0: 5 s
  std::uint16_t LANPort = kLANPort;
};

class Peer {
 public:
  static base::Result<std::unique_ptr<Peer>> New(Config cfg);
  // Closes the peer and waits for all of its threads.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Gathers candidates, sends the offer and starts the loops. Call once, on a thread
  // of the caller.
  base::Result<void> Start();
  // One signalling message from the other side (blocks during a LAN attempt).
  void OnSignal(std::span<const std::uint8_t> signal);
  // One session frame to the other side over the best path.
  base::Result<void> SendFrame(std::span<const std::uint8_t> frame);
  // The next frame received on any direct path; nothing once ctx ends or the peer closes.
  std::optional<base::Bytes> NextFrame(const base::Context& ctx);

  std::string Mode() const;  // "lan", "direct-lan", "direct", "turn" or "relay"
  bool Connected() const;
  std::string Remote() const;
  std::vector<std::string> Candidates() const;
  // Ends every loop (within about 2 s) and closes every socket. Later calls do nothing.
  void Close();

  struct Impl;

 private:
  explicit Peer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbivane::p2p
