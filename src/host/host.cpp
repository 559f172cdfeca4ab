#include "host/host.hpp"

#include "base/text.hpp"
#include "host/file_receiver.hpp"
#include "host/frame_encoder.hpp"
#include "host/inbound.hpp"
#include "proto/clipboard.hpp"
#include "proto/monitor.hpp"
#include "proto/proto.hpp"
#include "proto/vdisplay.hpp"

#include <chrono>
#include <mutex>
#include <thread>

namespace orbivane::host {

using namespace std::chrono_literals;

base::Duration frameInterval(int maxFPS) {
  return base::Duration(std::chrono::seconds(1)) / clampFPS(maxFPS);
}

namespace {

constexpr base::Duration kKeepaliveEvery = 5s;
constexpr base::Duration kStatsEvery = 2s;
constexpr base::Duration kIdlePoll = 4ms;
constexpr base::Duration kSettle = 100ms;
constexpr base::Duration kGrabRetry = 200ms;
constexpr base::Duration kEncodeRetry = 100ms;
constexpr int kRecordFPS = 25;

// Stands in for the desktop's injector when there is none: every event fails with why.
class unavailableInjector final : public inject::Injector {
 public:
  explicit unavailableInjector(base::Error why) : why_(std::move(why)) {}
  base::Result<void> Button(int, bool, int, int) override { return base::fail(why_); }
  base::Result<void> Key(std::uint16_t, bool) override { return base::fail(why_); }
  base::Result<void> Move(int, int) override { return base::fail(why_); }
  void Refresh() override {}
  base::Result<void> Wheel(int, int, int) override { return base::fail(why_); }
  void SetOrigin(int, int) override {}

 private:
  base::Error why_;
};

class hostSession {
 public:
  hostSession(const base::Context& ctx, link::Relay& relay, HostOptions options)
      : ctx_(ctx), relay_(relay), opts_(std::move(options)), desktop_(*opts_.Desktop) {}

  ~hostSession() { release(); }

  base::Result<void> run() {
    auto r = start();
    if (r) r = loop();
    // A reply or a notice of the reader that could not be sent ended the session.
    if (r && shared_) {
      if (auto err = shared_->sendError()) {
        if (!controllerLeft()) logf("[会话] 发送失败，结束会话: {}", *err);
        r = base::fail(std::move(*err));
      }
    }
    // The controller closing its side is how a session normally ends.
    if (!r && controllerLeft()) r = {};
    if (opts_.OnEnd) opts_.OnEnd();
    return r;
  }

 private:
  // Whether the controller closed the relay; a failed write waits a moment for the
  // reader to tell.
  bool controllerLeft() const {
    return shared_ && reader_.joinable() && shared_->controllerLeft(std::chrono::seconds(1));
  }

  // Everything before the loop, in order; an error ends the session before it began.
  base::Result<void> start() {
    // No logger (the quiet switch): the session says nothing.
    logger_ = opts_.Logger ? opts_.Logger : std::make_shared<logging::Logger>(base::discard_writer(), "");
    shared_ = std::make_unique<hostShared>(relay_, logger_);
    if (auto r = openScreen(); !r) return r;
    if (auto inj = desktop_.NewInjector()) {
      injector_ = std::move(*inj);
    } else {
      injector_ = std::make_unique<unavailableInjector>(std::move(inj.error()));
    }
    shared_->injector = injector_.get();
    shared_->setOrigin(origin_.first, origin_.second);

    size_ = capturer_->Size();
    if (size_.width == 0 || size_.height == 0) return base::fail("抓屏尺寸为 0，可能没有桌面会话");
    changeEncoder(pickEncoder(size_.width, size_.height, logger_.get(), encoderOptions()));

    session_ = ctx_.with_cancel();
    shared_->setSession(session_);
    if (opts_.OnP2PSignal) shared_->setSignalHandler(opts_.OnP2PSignal);
    if (!opts_.P2PKey.empty()) shared_->holdSignals(true);

    if (auto r = announce(); !r) {
      if (!controllerLeft()) logf("[会话] 发送失败，结束会话: {}", r.error());
      return r;
    }
    startServices();
    reader_ = std::jthread([this] { runInbound(*shared_, session_, opts_.ReadTimeout); });
    input_ = std::jthread([this] { runInput(*shared_); });
    if (!opts_.SendSignal) {
      opts_.SendSignal = [this](std::span<const std::uint8_t> signal) {
        return send(proto::EncodeP2PSignal(signal));
      };
    }
    if (!opts_.P2PKey.empty()) startPeer();
    return {};
  }

  base::Result<void> send(std::span<const std::uint8_t> frame) { return shared_->relaySend(frame); }

  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) {
    logger_->Printf(f, std::forward<A>(a)...);
  }

  EncoderOptions encoderOptions() const {
    return {.Codec = opts_.Codec,
            .BudgetKbps = opts_.BudgetKbps,
            .MaxFPS = opts_.MaxFPS,
            .MaxWidth = opts_.MaxWidth,
            .MaxHeight = opts_.MaxHeight,
            .NewVideo = [d = &desktop_](int w, int h, int fps, int kbps) {
              return d->NewVideoEncoder(w, h, fps, kbps);
            }};
  }

  base::Result<void> openScreen() {
    monitors_ = desktop_.Monitors();
    int index = opts_.MonitorIndex;
    if (!monitors_.empty() && (index < 0 || index >= static_cast<int>(monitors_.size()))) {
      const int primary = screen::PrimaryIndex(monitors_);
      index = monitors_[static_cast<std::size_t>(primary)].Index;
    }
    auto cap = openCapturer(index);
    if (!cap) return base::fail(std::move(cap.error()));
    capturer_ = std::move(*cap);
    watchCapturer();
    std::lock_guard lock(monitorMu_);
    monitorIndex_ = index;
    return {};
  }

  // Change notices of the capturer rouse the loop; without them it polls.
  void watchCapturer() {
    watching_ = capturer_->WatchChanges([s = shared_.get()] { s->wake.notify(); });
  }

  // The capturer for a position in the monitor list; remembers that monitor's corner
  // for the injector.
  base::Result<std::unique_ptr<screen::Capturer>> openCapturer(int index) {
    if (monitors_.size() < 2) {
      origin_ = {0, 0};
      if (!monitors_.empty()) {
        const auto& m = monitors_[static_cast<std::size_t>(screen::PrimaryIndex(monitors_))];
        origin_ = {m.X, m.Y};
      }
      return desktop_.OpenCapturer(std::nullopt);
    }
    if (index < 0 || index >= static_cast<int>(monitors_.size())) index = 0;
    auto cap = desktop_.OpenCapturer(index);
    if (cap)
      origin_ = {monitors_[static_cast<std::size_t>(index)].X, monitors_[static_cast<std::size_t>(index)].Y};
    return cap;
  }

  // Capabilities, monitors and virtual displays, before anything else.
  base::Result<void> announce() {
    const int fps = clampFPS(opts_.MaxFPS);
    const proto::Caps caps{.Codec = std::string(encoder_->Codec()),
                           .Width = size_.width,
                           .Height = size_.height,
                           .FPS = fps,
                           .Hardware = true,
                           .P2P = true,
                           .Relay = true,
                           .Frag = true};
    if (auto r = send(proto::EncodeCaps(caps)); !r) return r;
    if (auto r = sendMonitors(); !r) return r;
    VirtualDisplays* vd = desktop_.VDisplays();
    const proto::VDisplayState snapshot = vd != nullptr ? vd->Snapshot() : proto::VDisplayState{};
    return send(proto::encodeJSONFrame(proto::TypeVDisplay, snapshot));
  }

  base::Result<void> sendMonitors() {
    if (monitors_.empty()) return {};
    std::vector<proto::Monitor> list;
    list.reserve(monitors_.size());
    for (const auto& m : monitors_)
      list.push_back(
          {.Index = m.Index, .Name = m.Name, .X = m.X, .Y = m.Y, .W = m.W, .H = m.H, .Primary = m.Primary});
    int current = 0;
    {
      std::lock_guard lock(monitorMu_);
      current = monitorIndex_;
    }
    return send(proto::EncodeMonitors(current, list));
  }

  void changeEncoder(std::unique_ptr<frameEncoder> next) {
    if (encoder_) encoder_->Close();
    encoder_ = std::move(next);
    stats_.Codec = encoder_->Codec();
    shared_->setCodec(encoder_->Codec());
    const auto [tw, th] = encoder_->TargetSize();
    if (tw > 0 && th > 0)
      shared_->setScale(static_cast<double>(size_.width) / tw, static_cast<double>(size_.height) / th);
  }

  // Tiles from now on, also for every later rebuild.
  void fallBackToTiles() {
    opts_.Codec = "jpeg";
    changeEncoder(newJPEGFrameEncoder(size_.width, size_.height, encoderOptions()));
  }

  void startServices() {
    auto sendFrame = [this](std::span<const std::uint8_t> f) { return send(f); };
    clipboard_ =
        desktop_.NewClipboard([this](std::string_view text) { return send(proto::EncodeClipboard(text)); });
    if (clipboard_) clipboardThread_ = std::jthread([this] { clipboard_->Run(session_); });
    files_ = std::make_unique<fileReceiver>(desktop_.DownloadDir(), logger_, sendFrame);
    privacy_ = desktop_.NewPrivacy(sendFrame, logger_);
    recorder_ = desktop_.NewRecorder(kRecordFPS, sendFrame, logger_, session_.clock());
    shared_->files = files_.get();
    shared_->clipboard = clipboard_.get();
    shared_->privacy = privacy_.get();
    shared_->recorder = recorder_.get();
    shared_->vdisplays = desktop_.VDisplays();
  }

  void startPeer() {
    auto log = [l = logger_](const std::string& line) { l->Print(line); };
    path_ = std::make_unique<p2p::SessionPath>(
        opts_.NewPeer, p2p::Config{.Key = opts_.P2PKey,
                                   .STUN = opts_.STUNURLs.empty() ? desktop_.FallbackSTUN() : opts_.STUNURLs,
                                   .TURN = opts_.TURNURLs,
                                   .TURNUser = opts_.TURNUser,
                                   .TURNPass = opts_.TURNPass,
                                   .Role = "host",
                                   .ListenLAN = true,
                                   .OnlyTURN = false,
                                   .SendSignal = opts_.SendSignal,
                                   .Log = log,
                                   .Timeout = {},
                                   .Clock = &session_.clock()});
    peer_ = path_->peer();
    if (!peer_) {
      shared_->holdSignals(false);
      return;
    }
    shared_->setSignalHandler([p = peer_](std::span<const std::uint8_t> signal) { p->OnSignal(signal); });
    path_->Start();
  }

  bool peerUp() const { return peer_ && peer_->Connected(); }
  bool recording() const { return recorder_ && recorder_->Recording(); }

  // ---- the loop ----------------------------------------------------------------------

  struct loopState {
    base::TimePoint start, lastActivity, lastKeepalive, lastReport;
    std::int64_t framesSinceReport = 0;
    std::uint32_t seq = 0;
    bool idle = false;   // the last pass had nothing to send
    bool woken = false;  // a notice ended the last wait: look at once
  };

  base::Result<void> loop() {
    base::Clock& clock = session_.clock();
    const base::Duration interval = frameInterval(opts_.MaxFPS);
    const base::TimePoint start = clock.now();
    loopState st{start, start, start, start};

    // An idle pass sleeps until something is drawn or asked for, or the keepalive is
    // due, when the capturer tells changes; else tiles look again soon (their hashes are
    // cheap) and a still H.264 picture once per interval, as often as it would be sent.
    // A recording is fed at the capture rate. True when the session ended.
    auto idleWait = [&](base::TimePoint passStart) {
      base::TimePoint until = st.lastActivity + kKeepaliveEvery;
      if (!watching_ || recording()) {
        // (A recording takes pictures at most once per interval.)
        const base::Duration poll = encoder_->Codec() == "h264" || recording() ? interval : kIdlePoll;
        until = std::max(passStart + poll, clock.now() + kIdlePoll);
      }
      st.woken = shared_->wake.wait_until(session_, until);
      return session_.done();
    };
    while (!session_.done()) {
      const bool force = takeRequests();
      const base::TimePoint captureStart = clock.now();
      const bool woken = std::exchange(st.woken, false);
      // Nothing drawn since a pass that had nothing to send: not even a grab. (A
      // recording is fed on every pass.)
      if (st.idle && !force && !woken && !recording() && !capturer_->MayHaveChanged()) {
        if (auto r = keepaliveWhenIdle(st, captureStart); !r) return r;
        ++stats_.Skipped;
        if (idleWait(captureStart)) break;
        continue;
      }
      auto frames = grabAndEncode(st.seq, force);
      if (!frames) {
        if (session_.wait_for(frames.error())) break;
        continue;
      }
      const base::TimePoint t = clock.now();
      st.idle = frames->empty();
      if (frames->empty()) {
        if (auto r = keepaliveWhenIdle(st, t); !r) return r;
        ++stats_.Skipped;
        if (idleWait(captureStart)) break;
        continue;
      }
      auto sent = sendFrames(*frames, st.seq);
      if (!sent) return base::fail(std::move(sent.error()));
      if (auto r = keepaliveBesideDirect(st, t); !r) return r;
      encoder_->Observe(
          *sent, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - captureStart).count());
      report(st, t, static_cast<std::int64_t>(frames->size()), *sent);
      if (!encoder_->Warming() && pace(st, captureStart, interval)) break;
      st.lastActivity = t;
    }
    return {};
  }

  // The wait after a pass that sent something; true when the session ended. Passes start
  // one interval apart, whatever capture and encoding took, so the limit is reached when
  // the screen changes that fast. With change notices: after a changed picture the next
  // look comes with the next change, or once the picture has stood still for kSettle
  // (so a picture that keeps changing is not sharpened between its changes); after a
  // pass that only sharpened a still picture, a change is taken at once.
  bool pace(loopState& st, base::TimePoint passStart, base::Duration interval) {
    if (!watching_ || recording()) {
      const base::Duration wait = interval - (session_.clock().now() - passStart);
      return wait > base::Duration::zero() && session_.wait_for(wait);
    }
    if (encoder_->Refining()) {
      st.woken = shared_->wake.wait_until(session_, passStart + interval);
      return session_.done();
    }
    st.woken = shared_->wake.wait_until(session_, passStart + std::max(interval, kSettle));
    if (session_.done()) return true;
    return st.woken && session_.wait_until(passStart + interval);
  }

  // Monitor switch, downgrade, keyframe request and size change; true when the next
  // picture must be whole.
  bool takeRequests() {
    bool force = false;
    if (auto req = shared_->takeMonitor(); req && monitors_.size() > 1) force = switchMonitor(*req);
    if (shared_->takeMonitorsChanged() && reloadMonitors()) force = true;
    if (shared_->h264Refused.exchange(false)) {
      fallBackToTiles();
      force = true;
    }
    if (shared_->takeKeyframeRequest()) force = true;
    if (const screen::PixelSize now = capturer_->Size();
        now.width != size_.width || now.height != size_.height) {
      size_ = now;
      changeEncoder(pickEncoder(size_.width, size_.height, logger_.get(), encoderOptions()));
      logf("[会话] 屏幕尺寸变化为 {}x{}，已重建编码器（{}）", size_.width, size_.height, encoder_->Codec());
    }
    return force;
  }

  // The frames of one picture, or how long to pause before the next try.
  std::expected<std::vector<base::Bytes>, base::Duration> grabAndEncode(std::uint32_t seq, bool force) {
    auto pixels = capturer_->Grab();
    if (!pixels) {
      logf("[会话] 抓屏失败: {}", pixels.error());
      return std::unexpected(kGrabRetry);
    }
    // The capturer's damage in the codec's terms: only those tiles are looked at.
    std::optional<std::vector<codec::Rect>> damage;
    if (auto rects = capturer_->Damaged()) {
      damage.emplace();
      damage->reserve(rects->size());
      for (const screen::Rect& r : *rects) damage->push_back({r.x, r.y, r.w, r.h});
    }
    auto frames = encoder_->Step(*pixels, size_.width, size_.height, capturer_->Stride(), seq, force,
                                 damage ? Damage(*damage) : std::nullopt);
    if (!frames) {
      logf("[会话] 编码失败: {}", frames.error());
      if (encoder_->Codec() == "h264") {
        logf("[会话] H.264 运行期失败，切换为分块 JPEG");
        fallBackToTiles();
      }
      return std::unexpected(kEncodeRetry);
    }
    if (recorder_) recorder_->Feed(*pixels, size_.width, size_.height, capturer_->Stride());
    return std::move(*frames);
  }

  // Each frame over the direct path when it takes it, else over the relay; the bytes
  // sent.
  base::Result<std::int64_t> sendFrames(const std::vector<base::Bytes>& frames, std::uint32_t& seq) {
    std::int64_t bytes = 0;
    for (const base::Bytes& frame : frames) {
      bool direct = false;
      if (peerUp()) {
        if (auto r = peer_->SendFrame(frame)) {
          direct = true;
        } else if (!base::is(r.error(), p2p::ErrFrameTooLarge) && !base::is(r.error(), p2p::ErrNotConnected)) {
          // Not for a path that is down: the peer said so once.
          logf("[会话] P2P 发送失败，临时改用中继: {}", r.error());
        }
      }
      if (!direct) {
        if (auto r = send(frame); !r) {
          if (!controllerLeft()) logf("[会话] 发送失败，结束会话: {}", r.error());
          return base::fail(std::move(r.error()));
        }
      }
      ++seq;
      bytes += static_cast<std::int64_t>(frame.size());
    }
    return bytes;
  }

  // A still screen keeps the relay alive, carrying the next picture's number.
  base::Result<void> keepaliveWhenIdle(loopState& st, base::TimePoint t) {
    if (t - st.lastActivity < kKeepaliveEvery) return {};
    if (auto r = send(proto::EncodeKeepalive(st.seq)); !r) {
      if (!controllerLeft()) logf("[会话] 保活失败，结束会话: {}", r.error());
      return r;
    }
    st.lastActivity = t;
    return {};
  }

  // While pictures take the direct path, the relay still hears from us.
  base::Result<void> keepaliveBesideDirect(loopState& st, base::TimePoint t) {
    if (!peerUp() || t - st.lastKeepalive < kKeepaliveEvery) return {};
    if (auto r = send(proto::EncodeKeepalive(st.seq)); !r) {
      if (!controllerLeft()) logf("[会话] 中继保活失败，结束会话: {}", r.error());
      return r;
    }
    st.lastKeepalive = t;
    return {};
  }

  void report(loopState& st, base::TimePoint t, std::int64_t frames, std::int64_t bytes) {
    stats_.Frames += frames;
    stats_.Bytes += bytes;
    stats_.P2P = peerUp();
    stats_.Mode = peer_ ? peer_->Mode() : p2p::PathMode::Relay;
    st.framesSinceReport += frames;
    if (t - st.lastReport < kStatsEvery) return;
    stats_.FPS =
        static_cast<double>(st.framesSinceReport) / std::chrono::duration<double>(t - st.lastReport).count();
    stats_.Quality = encoder_->QualityLabel();
    stats_.Duration = t - st.start;
    if (opts_.OnStats) opts_.OnStats(Stats(stats_));
    st.lastReport = t;
    st.framesSinceReport = 0;
  }

  // True when the switch happened.
  bool switchMonitor(int requested) {
    const auto oldOrigin = origin_;
    auto cap = openCapturer(requested);
    if (!cap) {
      origin_ = oldOrigin;
      logf("[会话] 切换显示器失败: {}", cap.error());
      return false;
    }
    const int pos = requested < 0 || requested >= static_cast<int>(monitors_.size()) ? 0 : requested;
    capturer_->Close();
    capturer_ = std::move(*cap);
    watchCapturer();
    size_ = capturer_->Size();
    {
      std::lock_guard lock(monitorMu_);
      monitorIndex_ = pos;
    }
    shared_->setOrigin(origin_.first, origin_.second);
    changeEncoder(pickEncoder(size_.width, size_.height, logger_.get(), encoderOptions()));
    // A failure here ends the session at the loop's next send.
    (void)sendMonitors();
    logf("[会话] 已切换到显示器 {}（{}x{}）", pos + 1, size_.width, size_.height);
    return true;
  }

  // The monitor shown now: the primary one while there is nothing to switch between.
  std::optional<screen::Monitor> shownMonitor() {
    if (monitors_.empty()) return std::nullopt;
    if (monitors_.size() < 2) return monitors_[static_cast<std::size_t>(screen::PrimaryIndex(monitors_))];
    std::lock_guard lock(monitorMu_);
    const bool inRange = monitorIndex_ >= 0 && monitorIndex_ < static_cast<int>(monitors_.size());
    return monitors_[inRange ? static_cast<std::size_t>(monitorIndex_) : 0];
  }

  // A virtual display came or went: the monitors are read again and sent, and capture
  // and input take their place from the new list. The monitor shown stays when it is
  // still there as it was; else the primary one is shown. True when the next picture
  // must be whole. A list that cannot be read leaves everything as it is.
  bool reloadMonitors() {
    const std::optional<screen::Monitor> shown = shownMonitor();
    std::vector<screen::Monitor> list = desktop_.Monitors();
    if (list.empty()) return false;
    monitors_ = std::move(list);
    for (const screen::Monitor& m : monitors_) {
      if (!shown || m.Name != shown->Name || m.X != shown->X || m.Y != shown->Y || m.W != shown->W ||
          m.H != shown->H)
        continue;
      {
        std::lock_guard lock(monitorMu_);
        monitorIndex_ = m.Index;
      }
      origin_ = {m.X, m.Y};
      shared_->setOrigin(m.X, m.Y);
      // A failure here ends the session at the loop's next send.
      (void)sendMonitors();
      return false;
    }
    if (switchMonitor(screen::PrimaryIndex(monitors_))) return true;
    (void)sendMonitors();
    return false;
  }

  // The virtual displays this session attached go with it.
  void detachVirtualDisplays() {
    VirtualDisplays* vd = desktop_.VDisplays();
    if (vd == nullptr || !shared_) return;
    for (const std::string& name : shared_->takeAttachedDisplays()) {
      if (auto r = vd->Detach(name); !r)
        logf("[虚拟屏] 会话结束移除 {} 失败: {}", name, r.error());
      else
        logf("[虚拟屏] 会话结束，已移除 {}", name);
    }
  }

  // Everything in the order a session ends; harmless when repeated.
  void release() {
    if (path_) path_->Close();
    if (recorder_) recorder_->Close();
    if (privacy_) privacy_->Close();
    session_.cancel();
    if (clipboardThread_.joinable()) clipboardThread_.join();
    if (encoder_) encoder_->Close();
    if (capturer_) capturer_->Close();
    // A read in progress ends with the connection; input not yet applied is dropped.
    relay_.Close();
    if (shared_) shared_->input.close();
    if (reader_.joinable()) reader_.join();
    if (input_.joinable()) input_.join();
    // Once the reader is gone no request attaches another one.
    detachVirtualDisplays();
  }

  const base::Context ctx_;
  link::Relay& relay_;
  HostOptions opts_;
  Desktop& desktop_;
  std::shared_ptr<logging::Logger> logger_;
  std::unique_ptr<hostShared> shared_;
  base::Context session_ = base::Context::background().with_cancel();

  std::vector<screen::Monitor> monitors_;
  std::mutex monitorMu_;
  int monitorIndex_ = 0;  // under monitorMu_
  std::pair<int, int> origin_{0, 0};
  std::unique_ptr<screen::Capturer> capturer_;
  bool watching_ = false;  // the capturer sends change notices
  screen::PixelSize size_;
  std::unique_ptr<inject::Injector> injector_;
  std::unique_ptr<frameEncoder> encoder_;
  Stats stats_;

  std::unique_ptr<ClipboardSync> clipboard_;
  std::unique_ptr<fileReceiver> files_;
  std::unique_ptr<PrivacyShield> privacy_;
  std::unique_ptr<SessionRecorder> recorder_;
  std::unique_ptr<p2p::SessionPath> path_;
  std::shared_ptr<p2p::Peer> peer_;
  std::jthread clipboardThread_;
  std::jthread reader_;
  std::jthread input_;
};

}  // namespace

base::Result<void> RunHost(const base::Context& ctx, link::Relay& relay, HostOptions options) {
  if (options.Desktop == nullptr) return base::fail("没有桌面");
  hostSession session(ctx, relay, std::move(options));
  return session.run();
}

}  // namespace orbivane::host
