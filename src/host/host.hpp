// One session on the controlled side: announce the host, read the controller's
// frames, and capture, encode and send the screen until the session ends. Everything
// of the platform (screen, input, folders, services) comes from the desktop.
#pragma once

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "host/desktop.hpp"
#include "link/relay.hpp"
#include "logging/log.hpp"
#include "p2p/peer.hpp"
#include "p2p/session_path.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orbivane::host {

// The session's statistics, reported about every 2 seconds.
struct Stats {
  std::int64_t Frames = 0;   // picture frames sent
  std::int64_t Skipped = 0;  // passes without a frame because nothing changed
  std::int64_t Bytes = 0;    // bytes of picture frames sent
  double FPS = 0;            // over the last report interval
  int Quality = 0;           // JPEG quality, 0 for H.264
  base::Duration Duration{};
  std::string Codec;  // "jpeg" or "h264"
  bool P2P = false;
  p2p::PathMode Mode = p2p::PathMode::Relay;
};

struct HostOptions {
  host::Desktop* Desktop = nullptr;              // required; outlives the session
  std::shared_ptr<logging::Logger> Logger = {};  // absent: standard error, time stamps, no prefix
  int BudgetKbps = 0;
  int MaxFPS = 0;  // <= 0: 20; above 60: 60
  int MaxWidth = 0, MaxHeight = 0;
  std::string Codec = {};  // "jpeg" forces tiles
  std::string P2PKey = {};
  std::vector<std::string> STUNURLs = {};  // empty: the desktop's fallback list
  std::vector<std::string> TURNURLs = {};
  std::string TURNUser = {}, TURNPass = {};
  int MonitorIndex = 0;
  std::function<void(const Stats&)> OnStats = {};
  std::function<void(std::span<const std::uint8_t>)> OnP2PSignal = {};
  link::SendFrameFn SendSignal = {};
  p2p::NewPeerFn NewPeer = p2p::NewPeer;  // empty: no direct path in this build
  // Called once when the session is over, before it releases what it opened.
  std::function<void()> OnEnd = {};
  // The relay is given up when the controller says nothing for this long (its
  // keepalive comes every 5 s).
  base::Duration ReadTimeout = std::chrono::seconds(90);
};

// Serves one session until ctx ends (no error), the relay breaks or falls silent (no
// error) or a send fails (the error). Errors at start: no desktop, no screen, or a
// screen of size 0. Closes the relay when it returns, so that its reader ends with it;
// what the controller sent and was not yet applied is dropped then.
base::Result<void> RunHost(const base::Context& ctx, link::Relay& relay, HostOptions options);

// The frame interval for a frame rate limit (clamped as HostOptions says).
base::Duration frameInterval(int maxFPS);

}  // namespace orbivane::host
