// One session on the controlled side: announce the host, read the controller's
// frames, and capture, encode and send the screen until the session ends.
#pragma once

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "ctrl/frame_encoder.hpp"
#include "ctrl/host_features.hpp"
#include "inject/inject.hpp"
#include "link/conn.hpp"
#include "logging/log.hpp"
#include "screen/capture.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace orbivane::ctrl {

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
  std::string Mode;  // the peer's path mode, or "relay"
};

struct HostOptions {
  std::shared_ptr<logging::Logger> Logger = {};  // absent: standard error, time stamps, no prefix
  int BudgetKbps = 0;
  int MaxFPS = 0;  // <= 0: 20; above 60: 60
  int MaxWidth = 0, MaxHeight = 0;
  std::string Codec = {};  // "jpeg" forces tiles
  std::string P2PKey = {};
  std::vector<std::string> STUNURLs = {};
  std::vector<std::string> TURNURLs = {};
  std::string TURNUser = {}, TURNPass = {};
  int MonitorIndex = 0;
  std::function<void(const Stats&)> OnStats = {};
  std::function<void(std::span<const std::uint8_t>)> OnP2PSignal = {};
  SendFrameFn SendSignal = {};
  // A ready screen source (no monitor switching then); absent: the desktop's.
  std::unique_ptr<screen::Capturer> Capturer = {};
  // A ready input sink; absent: the desktop's.
  std::unique_ptr<inject::Injector> Injector = {};
  HostServices Services = {};
  VideoEncoderFactory NewVideo = {};  // empty: the platform's video encoder
};

// The relay connection as a session uses it.
class Relay {
 public:
  virtual ~Relay() = default;
  // The next whole message.
  virtual base::Result<base::Bytes> Read() = 0;
  virtual base::Result<void> Write(std::span<const std::uint8_t> frame, base::Duration timeout) = 0;
  // Ends the connection; a Read in progress returns with an error.
  virtual void Close() = 0;
};

// A Relay over a WebSocket connection.
class ConnRelay final : public Relay {
 public:
  explicit ConnRelay(link::Conn& conn) : conn_(conn) {}
  base::Result<base::Bytes> Read() override;
  base::Result<void> Write(std::span<const std::uint8_t> frame, base::Duration timeout) override;
  void Close() override { conn_.Close(); }

 private:
  link::Conn& conn_;
};

// Serves one session until ctx ends (no error), the relay breaks (no error) or a send
// fails (the error). Errors at start: no screen, or a screen of size 0. Closes the
// relay when it returns, so that its reader thread ends with it.
base::Result<void> RunHost(const base::Context& ctx, Relay& relay, HostOptions options);
base::Result<void> RunHost(const base::Context& ctx, link::Conn& relay, HostOptions options);

// The frame interval for a frame rate limit (clamped as HostOptions says).
base::Duration frameInterval(int maxFPS);

}  // namespace orbivane::ctrl
