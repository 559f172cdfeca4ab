// What the host's inbound reader shares with the session loop, and the reader itself:
// every frame the controller sends arrives here and is applied, queued for the loop
// or handed to the feature it belongs to. Input goes through a queue of its own to the
// session's input thread, so that the reader keeps reading while injection is slow and
// the end of the relay is seen at once; what is still queued then is dropped.
#pragma once

#include "base/bytes.hpp"
#include "base/context.hpp"
#include "base/wakeup.hpp"
#include "host/file_receiver.hpp"
#include "host/services.hpp"
#include "inject/inject.hpp"
#include "link/relay.hpp"
#include "proto/proto.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace orbivane::host {

// Input events waiting for the input thread. Bounded: a controller that sends faster
// than the desktop takes input has its moves merged, and past the bound its events
// are dropped (keys still held are let go when the session ends).
class inputQueue {
 public:
  static constexpr std::size_t kLimit = 4096;

  // False when the event was dropped.
  bool push(const proto::InputEvent& e);
  // Waits for events until the queue is closed; empty then.
  std::vector<proto::InputEvent> wait();
  // Takes what is queued without waiting.
  std::vector<proto::InputEvent> take();
  // Drops what is queued; later pushes are dropped too.
  void close();
  bool closed() const;
  std::uint64_t dropped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<proto::InputEvent> q_;
  bool closed_ = false;
  std::uint64_t dropped_ = 0;
};

struct hostShared {
  static constexpr base::Duration kWriteTimeout = std::chrono::seconds(15);

  hostShared(link::Relay& relay, std::shared_ptr<logging::Logger> logger)
      : relay(relay), logger(std::move(logger)) {}

  // Every frame of the session goes out through here, one at a time. The first failure
  // is kept and ends the session: the relay is broken for every writer.
  base::Result<void> relaySend(std::span<const std::uint8_t> frame);
  // The first failed send, if any.
  std::optional<base::Error> sendError() const;
  // The reader's end: whether the controller closed the relay (a normal end).
  void readerEnded(bool peerClosed);
  // Waits up to wait for the reader's end; true when the controller closed the relay,
  // so that a write failing beside it is no fault.
  bool controllerLeft(base::Duration wait) const;
  // The context the session runs under, cancelled by a failed send or read.
  void setSession(base::Context session);

  void setCodec(std::string_view codec);
  bool codecIs(std::string_view codec) const;

  void setScale(double x, double y);
  std::pair<double, double> scale() const;

  // The loop moves the injector's origin; the input thread applies it before the next
  // input, so the injector stays on one thread.
  void setOrigin(int x, int y);
  std::optional<std::pair<int, int>> takeOrigin();

  // The one-slot monitor-switch queue.
  bool offerMonitor(int index);
  std::optional<int> takeMonitor();

  // Read and cleared by the loop, under the write lock.
  bool takeKeyframeRequest();

  // A virtual display this session attached or detached: the session keeps the names
  // of those it attached and still has, and the loop reads the monitors again.
  void virtualDisplayChanged(const VDisplayChange& change);
  bool takeMonitorsChanged();
  // The displays to detach when the session ends; taken once.
  std::vector<std::string> takeAttachedDisplays();

  // The current P2P signalling handler. Signals that arrive while there is none are
  // kept (a few) once holdSignals() was called, and handed to the next handler set: the
  // controller's offer can be read before the session has made its peer.
  void setSignalHandler(std::function<void(std::span<const std::uint8_t>)> handler);
  void holdSignals(bool on);
  void deliverSignal(std::span<const std::uint8_t> signal);

  // Input thread: applies what is queued now (tests call it directly), or these.
  void applyQueuedInput();
  void applyInputs(const std::vector<proto::InputEvent>& events);

  link::Relay& relay;
  std::shared_ptr<logging::Logger> logger;
  std::atomic<bool> h264Refused{false};
  inputQueue input;
  // Rouses the session loop from an idle wait: a request above, or the capturer's
  // change notice.
  base::Wakeup wake;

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
  mutable std::mutex errMu_;        // never held across a write
  std::optional<base::Error> sendError_;
  mutable std::condition_variable readerCv_;  // under errMu_
  bool readerDone_ = false, peerClosed_ = false;
  std::optional<base::Context> session_;
  mutable std::mutex codecMu_;
  std::string codec_;
  mutable std::shared_mutex scaleMu_;
  double scaleX_ = 1, scaleY_ = 1;
  std::mutex originMu_;
  std::optional<std::pair<int, int>> origin_;
  std::mutex monitorMu_;
  std::optional<int> monitorRequest_;
  bool monitorsChanged_ = false;         // under monitorMu_
  std::vector<std::string> vdAttached_;  // under monitorMu_
  mutable std::mutex signalMu_;
  std::function<void(std::span<const std::uint8_t>)> signal_;
  bool holdSignals_ = false;
  std::vector<base::Bytes> heldSignals_;
};

// Input kinds 1–4 to the injector's calls; other kinds do nothing.
base::Result<void> applyInput(inject::Injector& injector, const proto::InputEvent& e);

// One message from the controller.
void dispatchInbound(hostShared& shared, std::span<const std::uint8_t> message);

// Reads (each read bounded by readTimeout) and dispatches until the relay read fails
// or the session ends, then cancels session and drops the queued input.
void runInbound(hostShared& shared, const base::Context& session, base::Duration readTimeout);

// Applies queued input until the queue is closed.
void runInput(hostShared& shared);

}  // namespace orbivane::host
