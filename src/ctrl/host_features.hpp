// The parts of a host session that live beside the capture loop: clipboard sync,
// privacy screen, recording, virtual displays and the direct path. Each is a small
// interface the session drives; a session without one of them runs without that
// feature.
#pragma once

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/bytes.hpp"
#include "logging/log.hpp"
#include "p2p/peer.hpp"
#include "proto/vdisplay.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbivane::ctrl {

// Sends one frame to the controller through the session's relay writer.
using SendFrameFn = std::function<base::Result<void>(std::span<const std::uint8_t>)>;

// Keeps the two clipboards in step for one session.
class ClipboardSync {
 public:
  virtual ~ClipboardSync() = default;
  // Polls the local clipboard and sends changes until ctx ends (on its own thread).
  virtual void Run(const base::Context& ctx) = 0;
  // Text the controller copied (inbound reader thread).
  virtual void Apply(std::string_view text) = 0;
};

// The privacy screen over the host's monitors.
class PrivacyShield {
 public:
  virtual ~PrivacyShield() = default;
  virtual void Set(bool on) = 0;
  virtual void Close() = 0;
};

// Recording of the shared screen on the host.
class SessionRecorder {
 public:
  virtual ~SessionRecorder() = default;
  // Starts or stops; the state afterwards and, when stopping, the finished file.
  virtual std::pair<bool, std::string> Set(bool on) = 0;
  // Every captured picture while the session runs (loop thread).
  virtual void Feed(std::span<const std::uint8_t> pixels, int width, int height, int stride) = 0;
  virtual void Close() = 0;
};

// The virtual displays of the host.
class VirtualDisplays {
 public:
  virtual ~VirtualDisplays() = default;
  virtual proto::VDisplayState Snapshot() = 0;
  virtual proto::VDisplayState Apply(std::string_view op, logging::Logger* logger) = 0;
};

// The peer-to-peer path of a session.
inline const base::ErrorId& ErrFrameTooLarge = p2p::ErrFrameTooLarge;  // the frame must take the relay; not worth a log line

class Peer {
 public:
  virtual ~Peer() = default;
  // Gathers candidates and starts punching (own thread); fails when nothing can start.
  virtual base::Result<void> Start() = 0;
  // Signalling bytes from the other side.
  virtual void OnSignal(std::span<const std::uint8_t> signal) = 0;
  // One session frame over the direct path (ErrFrameTooLarge: use the relay).
  virtual base::Result<void> SendFrame(std::span<const std::uint8_t> frame) = 0;
  // The next frame that arrived over a direct path; nothing once ctx ends or the peer closes.
  virtual std::optional<base::Bytes> NextFrame(const base::Context& ctx) = 0;
  virtual void Close() = 0;
  virtual bool Connected() const = 0;
  virtual std::vector<std::string> Candidates() const = 0;
  // "lan", "direct-lan", "direct", "turn" or "relay".
  virtual std::string Mode() const = 0;
};

struct PeerConfig {
  std::string Key;
  std::vector<std::string> STUNURLs;  // empty: the default list
  std::vector<std::string> TURNURLs;
  std::string TURNUser;
  std::string TURNPass;
  std::string Role;  // "host" or "controller"
  bool LAN = true;   // listen for the LAN tunnel (the host)
  bool TURNOnly = false;
  base::Duration Timeout{};  // 0: the peer's default
  std::uint16_t LANPort = p2p::kLANPort;
  SendFrameFn SendSignal;
  std::shared_ptr<logging::Logger> Logger;
};

// The real direct path.
base::Result<std::unique_ptr<Peer>> NewDirectPeer(PeerConfig cfg);

// Makes the features of one session; an empty member means the session goes without.
struct HostServices {
  std::function<std::unique_ptr<ClipboardSync>(std::function<base::Result<void>(std::string_view)> send)>
      NewClipboard;
  std::function<std::unique_ptr<PrivacyShield>(SendFrameFn notice, std::shared_ptr<logging::Logger>)> NewPrivacy;
  std::function<std::unique_ptr<SessionRecorder>(int fps, std::shared_ptr<logging::Logger>)> NewRecorder;
  std::shared_ptr<VirtualDisplays> VDisplays;
  std::function<base::Result<std::unique_ptr<Peer>>(PeerConfig)> NewPeer = NewDirectPeer;
};

}  // namespace orbivane::ctrl
