// What the host's inbound reader shares with the session loop, and the reader itself:
// every frame the controller sends arrives here and is applied, queued for the loop
// or handed to the feature it belongs to.
#pragma once

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "ctrl/file_receiver.hpp"
#include "ctrl/host.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orbivane::ctrl {

struct hostShared {
  static constexpr base::Duration kWriteTimeout = std::chrono::seconds(15);

  hostShared(Relay& relay, std::shared_ptr<logging::Logger> logger) : relay(relay), logger(std::move(logger)) {}

  // Every frame of the session goes out through here, one at a time.
  base::Result<void> relaySend(std::span<const std::uint8_t> frame);

  void setCodec(std::string_view codec);
  bool codecIs(std::string_view codec) const;

  void setScale(double x, double y);
  std::pair<double, double> scale() const;

  // The loop moves the injector's origin; the reader applies it before the next input,
  // so the injector stays on one thread.
  void setOrigin(int x, int y);
  std::optional<std::pair<int, int>> takeOrigin();

  // The one-slot monitor-switch queue.
  bool offerMonitor(int index);
  std::optional<int> takeMonitor();

  // Read and cleared by the loop, under the write lock.
  bool takeKeyframeRequest();

  // The current P2P signalling handler. Signals that arrive while there is none are
  // kept (a few) once holdSignals() was called, and handed to the next handler set: the
  // controller's offer can be read before the session has made its peer.
  void setSignalHandler(std::function<void(std::span<const std::uint8_t>)> handler);
  void holdSignals(bool on);
  void deliverSignal(std::span<const std::uint8_t> signal);

  Relay& relay;
  std::shared_ptr<logging::Logger> logger;
  std::atomic<bool> h264Refused{false};

  // Owned by the session; set before the reader starts, absent when not built.
  inject::Injector* injector = nullptr;
  fileReceiver* files = nullptr;
  ClipboardSync* clipboard = nullptr;
  PrivacyShield* privacy = nullptr;
  SessionRecorder* recorder = nullptr;
  VirtualDisplays* vdisplays = nullptr;

 private:
  friend void dispatchInbound(hostShared&, std::span<const std::uint8_t>);

  std::mutex writeMu_;
  bool keyframeRequested_ = false;  // under writeMu_
  mutable std::mutex codecMu_;
  std::string codec_;
  mutable std::shared_mutex scaleMu_;
  double scaleX_ = 1, scaleY_ = 1;
  std::mutex originMu_;
  std::optional<std::pair<int, int>> origin_;
  std::mutex monitorMu_;
  std::optional<int> monitorRequest_;
  mutable std::mutex signalMu_;
  std::function<void(std::span<const std::uint8_t>)> signal_;
  bool holdSignals_ = false;
  std::vector<base::Bytes> heldSignals_;
};

// Input kinds 1–4 to the injector's calls; other kinds do nothing.
base::Result<void> applyInput(inject::Injector& injector, const proto::InputEvent& e);

// One message from the controller.
void dispatchInbound(hostShared& shared, std::span<const std::uint8_t> message);

// Reads and dispatches until the relay read fails, then cancels session.
void runInbound(hostShared& shared, const base::Context& session);

}  // namespace orbivane::ctrl
