/*
 * Serves one session as host: it grabs the screen, encodes what changed and sends each frame over
 * the direct path when that is up, otherwise over the relay. A reader thread handles what the
 * controller sends and leaves requests in a shared object; the loop picks them up at the start of
 * a turn, so only the loop's thread changes the capturer and encoder. Setup fills that shared
 * object before the reader starts. Teardown runs from the destructor and closes the relay to free
 * the reader.
 */
#include "ctrl/host.hpp"

#include "base/text.hpp"
#include "ctrl/file_receiver.hpp"
#include "ctrl/host_inbound.hpp"
#include "p2p/stun.hpp"
#include "proto/clipboard.hpp"
#include "proto/monitor.hpp"
#include "proto/proto.hpp"
#include "proto/vdisplay.hpp"

#include <chrono>
#include <mutex>
#include <thread>

namespace orbivane::ctrl {

using namespace std::chrono_literals;

base::Result<base::Bytes> ConnRelay::Read() {
  auto msg = conn_.Read();
  if (!msg) return base::fail(std::move(msg.error()));
  return std::move(msg->data);
}

// The timeout becomes a fixed moment counted from this call, since the connection takes a
// deadline.
base::Result<void> ConnRelay::Write(std::span<const std::uint8_t> frame, base::Duration timeout) {
  return conn_.WriteBinary(frame, base::system_clock().now() + timeout);
}

// The rate is clamped before it divides; a clamped rate of 25 gives 40 ms.
base::Duration frameInterval(int maxFPS) { return base::Duration(std::chrono::seconds(1)) / clampFPS(maxFPS); }

namespace {

constexpr base::Duration kKeepaliveEvery = 5s;
constexpr base::Duration kStatsEvery = 2s;
constexpr base::Duration kIdlePoll = 4ms;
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

// One session, to be run once, because run moves parts out of the options. The destructor releases
// everything, so each early return in run is covered.
class hostSession {
 public:
  hostSession(const base::Context& ctx, Relay& relay, HostOptions options)
      : ctx_(ctx), relay_(relay), opts_(std::move(options)) {}

  ~hostSession() { release(); }

  base::Result<void> run() {
    logger_ = opts_.Logger ? opts_.Logger : std::make_shared<logging::Logger>(base::standard_error(), "");
    shared_ = std::make_unique<hostShared>(relay_, logger_);
    if (auto r = openScreen(); !r) return r;
    if (opts_.Injector) {
      injector_ = std::move(opts_.Injector);
    } else if (auto inj = inject::New()) {
      injector_ = std::move(*inj);
    } else {
      // A missing injector does not stop the session: the screen is still shown, and input events
      // fail with the reason kept here.
      injector_ = std::make_unique<unavailableInjector>(std::move(inj.error()));
    }
    shared_->injector = injector_.get();
    shared_->setOrigin(origin_.first, origin_.second);

    size_ = capturer_->Size();
    if (size_.width == 0 || size_.height == 0) return base::fail("抓屏尺寸为 0，可能没有桌面会话");
    changeEncoder(pickEncoder(size_.width, size_.height, logger_.get(), encoderOptions()));

    session_ = ctx_.with_cancel();
    if (opts_.OnP2PSignal) shared_->setSignalHandler(opts_.OnP2PSignal);
    // Set before the reader starts, so that signals arriving before there is a peer are held back;
    // startPeer installs the handler or lifts the hold.
    if (!opts_.P2PKey.empty()) shared_->holdSignals(true);

    // The results of these opening sends are ignored on purpose: if the relay is gone, a later
    // send in the loop fails and ends the session.
    const int fps = clampFPS(opts_.MaxFPS);
    (void)send(proto::EncodeCaps(encoder_->Codec(), size_.width, size_.height, fps, true, true, true));
    sendMonitors();
    const proto::VDisplayState snapshot =
        opts_.Services.VDisplays ? opts_.Services.VDisplays->Snapshot() : proto::VDisplayState{};
    (void)send(proto::encodeJSONFrame(proto::TypeVDisplay, snapshot));

    // Has to come before the reader, which reaches the features through plain pointers in the
    // shared object.
    startFeatures();
    reader_ = std::jthread([this] { runInbound(*shared_, session_); });
    // Without a signal channel of the caller's, signals travel over the relay. The default must be
    // in place before startPeer copies it into the peer's settings.
    if (!opts_.SendSignal) {
      opts_.SendSignal = [this](std::span<const std::uint8_t> signal) { return send(proto::EncodeP2PSignal(signal)); };
    }
    if (!opts_.P2PKey.empty()) startPeer();

    return loop(frameInterval(opts_.MaxFPS));
  }

 private:
  // Goes by the relay even when the direct path is up; only picture frames in the loop try the
  // peer first.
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
            .NewVideo = opts_.NewVideo};
  }

  base::Result<void> openScreen() {
    // A supplied capturer leaves the monitor list empty, so no list is sent and switch requests
    // have no effect.
    if (opts_.Capturer) {
      capturer_ = std::move(opts_.Capturer);
      return {};
    }
    if (auto list = screen::ListMonitors()) monitors_ = std::move(*list);
    int index = opts_.MonitorIndex;
    // An index outside the list, such as -1, or 5 with two monitors, selects the primary one.
    if (!monitors_.empty() && (index < 0 || index >= static_cast<int>(monitors_.size()))) {
      const int primary = screen::PrimaryIndex(monitors_);
      index = monitors_[static_cast<std::size_t>(primary)].Index;
    }
    auto cap = openCapturer(index);
    if (!cap) return base::fail(std::move(cap.error()));
    capturer_ = std::move(*cap);
    std::lock_guard lock(monitorMu_);
    monitorIndex_ = index;
    return {};
  }

  // The capturer for a position in the monitor list; remembers that monitor's corner
  // for the injector.
  base::Result<std::unique_ptr<screen::Capturer>> openCapturer(int index) {
    // With one monitor or none there is nothing to choose, so the index is ignored and the default
    // capturer is used.
    if (monitors_.size() < 2) {
      origin_ = {0, 0};
      if (!monitors_.empty()) {
        const auto& m = monitors_[static_cast<std::size_t>(screen::PrimaryIndex(monitors_))];
        origin_ = {m.X, m.Y};
      }
      return screen::New();
    }
    // A bad index means the first monitor here; switchMonitor works out the reported position by
    // the same rule, and the two must agree.
    if (index < 0 || index >= static_cast<int>(monitors_.size())) index = 0;
    auto cap = screen::NewMonitor(index);
    if (cap) origin_ = {monitors_[static_cast<std::size_t>(index)].X, monitors_[static_cast<std::size_t>(index)].Y};
    return cap;
  }

  void sendMonitors() {
    if (monitors_.empty()) return;
    std::vector<proto::Monitor> list;
    list.reserve(monitors_.size());
    for (const auto& m : monitors_)
      list.push_back({.Index = m.Index, .Name = m.Name, .X = m.X, .Y = m.Y, .W = m.W, .H = m.H, .Primary = m.Primary});
    int current = 0;
    {
      // The index is copied under the lock so that the send happens without it.
      std::lock_guard lock(monitorMu_);
      current = monitorIndex_;
    }
    (void)send(proto::EncodeMonitors(current, list));
  }

  // Every change of encoder goes through here so that the statistics, the shared codec name and
  // the scale follow it. Callers must update size_ first: a screen 2560 wide encoded 1280 wide
  // gives a horizontal scale of 2.0. An empty target size leaves the previous scale in place.
  void changeEncoder(std::unique_ptr<frameEncoder> next) {
    if (encoder_) encoder_->Close();
    encoder_ = std::move(next);
    stats_.Codec = encoder_->Codec();
    shared_->setCodec(encoder_->Codec());
    const auto [tw, th] = encoder_->TargetSize();
    if (tw > 0 && th > 0)
      shared_->setScale(static_cast<double>(size_.width) / tw, static_cast<double>(size_.height) / th);
  }

  void startFeatures() {
    const HostServices& services = opts_.Services;
    if (services.NewClipboard) {
      clipboard_ = services.NewClipboard(
          [this](std::string_view text) { return send(proto::EncodeClipboard(text)); });
      // The factory may return nothing, and then no thread is started. The thread runs until
      // session_ is cancelled.
      if (clipboard_) clipboardThread_ = std::jthread([this] { clipboard_->Run(session_); });
    }
    files_ = std::make_unique<fileReceiver>(DefaultDownloadDir(), logger_,
                                            [this](std::span<const std::uint8_t> f) { return send(f); });
    if (services.NewPrivacy)
      privacy_ = services.NewPrivacy([this](std::span<const std::uint8_t> f) { return send(f); }, logger_);
    if (services.NewRecorder) recorder_ = services.NewRecorder(kRecordFPS, logger_);
    // These are borrowed pointers; release joins the reader before the members that own the
    // objects are destroyed.
    shared_->files = files_.get();
    shared_->clipboard = clipboard_.get();
    shared_->privacy = privacy_.get();
    shared_->recorder = recorder_.get();
    shared_->vdisplays = services.VDisplays.get();
  }

  // Tries to set up the direct path. No failure here ends the session, which simply goes on over
  // the relay.
  void startPeer() {
    if (!opts_.Services.NewPeer) {
      logf("[会话] P2P 初始化失败，继续使用中继: {}", "此版本未包含 P2P 直连");
      shared_->holdSignals(false);
      return;
    }
    auto peer = opts_.Services.NewPeer(PeerConfig{.Key = opts_.P2PKey,
                                                  .STUNURLs = opts_.STUNURLs.empty() ? p2p::fallbackSTUN() : opts_.STUNURLs,
                                                  .TURNURLs = opts_.TURNURLs,
                                                  .TURNUser = opts_.TURNUser,
                                                  .TURNPass = opts_.TURNPass,
                                                  .Role = "host",
                                                  .LAN = true,
                                                  .TURNOnly = false,
                                                  .Timeout = {},
                                                  .SendSignal = opts_.SendSignal,
                                                  .Logger = logger_});
    if (!peer) {
      logf("[会话] P2P 初始化失败，继续使用中继: {}", peer.error());
      shared_->holdSignals(false);
      return;
    }
    peer_ = std::move(*peer);
    Peer* p = peer_.get();
    // Installed before Start, so the peer can receive the other side's signals while it is
    // connecting.
    shared_->setSignalHandler([p](std::span<const std::uint8_t> signal) { p->OnSignal(signal); });
    // Start has its own thread so that the loop can send the first pictures over the relay
    // meanwhile.
    peerThread_ = std::jthread([this, p] {
      if (auto r = p->Start(); !r) {
        logf("[会话] P2P 启动失败，继续使用中继: {}", r.error());
        p->Close();
        return;
      }
      logf("[会话] P2P 打洞已启动，候选 {}", base::list_text(p->Candidates()));
    });
  }

  bool peerUp() const { return peer_ && peer_->Connected(); }

  base::Result<void> loop(base::Duration interval) {
    base::Clock& clock = session_.clock();
    const base::TimePoint start = clock.now();
    base::TimePoint lastActivity = start, lastKeepalive = start, lastReport = start;
    std::int64_t framesSinceReport = 0;
    std::uint32_t seq = 0;

    while (!session_.done()) {
      bool force = false;
      // The request is taken even with a single monitor, so it is dropped rather than left
      // pending.
      if (auto req = shared_->takeMonitor(); req && monitors_.size() > 1) force = switchMonitor(*req);
      if (shared_->h264Refused.exchange(false)) {
        // Writing the codec into the options makes later rebuilds, after a size change or a
        // monitor switch, keep to JPEG as well.
        opts_.Codec = "jpeg";
        changeEncoder(newJPEGFrameEncoder(size_.width, size_.height, encoderOptions()));
        force = true;
      }
      // Called even when force is already set, so that one whole picture also settles a pending
      // request.
      if (shared_->takeKeyframeRequest()) force = true;
      // Compared before the grab, because the encoder and the recorder are given size_ along with
      // the pixels.
      if (const screen::PixelSize now = capturer_->Size();
          now.width != size_.width || now.height != size_.height) {
        size_ = now;
        changeEncoder(pickEncoder(size_.width, size_.height, logger_.get(), encoderOptions()));
        logf("[会话] 屏幕尺寸变化为 {}x{}，已重建编码器（{}）", size_.width, size_.height, encoder_->Codec());
      }

      const base::TimePoint captureStart = clock.now();
      auto pixels = capturer_->Grab();
      if (!pixels) {
        logf("[会话] 抓屏失败: {}", pixels.error());
        // wait_for returns true when the session ended during the wait; otherwise a failed grab is
        // simply tried again.
        if (session_.wait_for(kGrabRetry)) break;
        continue;
      }
      auto frames = encoder_->Step(*pixels, size_.width, size_.height, capturer_->Stride(), seq, force);
      if (!frames) {
        logf("[会话] 编码失败: {}", frames.error());
        if (encoder_->Codec() == "h264") {
          logf("[会话] H.264 运行期失败，切换为分块 JPEG");
          opts_.Codec = "jpeg";
          changeEncoder(newJPEGFrameEncoder(size_.width, size_.height, encoderOptions()));
        }
        if (session_.wait_for(kEncodeRetry)) break;
        continue;
      }
      // The recorder is fed even when the picture did not change, but not after a failed encode.
      if (recorder_) recorder_->Feed(*pixels, size_.width, size_.height, capturer_->Stride());
      const base::TimePoint t = clock.now();

      if (frames->empty()) {
        // On a still screen the relay gets a keepalive every five seconds. It carries the current
        // sequence number, from which the controller can tell that the last picture was lost.
        if (t - lastActivity >= kKeepaliveEvery) {
          if (auto r = send(proto::EncodeKeepalive(seq)); !r) {
            logf("[会话] 保活失败，结束会话: {}", r.error());
            return r;
          }
          lastActivity = t;
        }
        ++stats_.Skipped;
        if (session_.wait_for(kIdlePoll)) break;
        continue;
      }

      std::int64_t stepBytes = 0;
      for (const base::Bytes& frame : *frames) {
        bool direct = false;
        if (peerUp()) {
          if (auto r = peer_->SendFrame(frame)) {
            direct = true;
          } else if (!base::is(r.error(), ErrFrameTooLarge)) {
            // A frame too large for the direct path takes the relay without a log line; any other
            // failure is logged, and the relay carries that frame too.
            logf("[会话] P2P 发送失败，临时改用中继: {}", r.error());
          }
        }
        if (!direct) {
          if (auto r = send(frame); !r) {
            logf("[会话] 发送失败，结束会话: {}", r.error());
            return r;
          }
        }
        // Counts frames whichever path they took, so the controller sees one unbroken numbering.
        ++seq;
        stepBytes += static_cast<std::int64_t>(frame.size());
      }
      const bool p2p = peerUp();
      // While pictures go direct the relay carries none, so it needs its own keepalive.
      // lastKeepalive moves only here, so one is due at once when the path comes up after more
      // than five seconds.
      if (p2p && t - lastKeepalive >= kKeepaliveEvery) {
        if (auto r = send(proto::EncodeKeepalive(seq)); !r) {
          logf("[会话] 中继保活失败，结束会话: {}", r.error());
          return r;
        }
        lastKeepalive = t;
      }

      const auto stepFrames = static_cast<std::int64_t>(frames->size());
      stats_.Frames += stepFrames;
      stats_.Bytes += stepBytes;
      stats_.P2P = p2p;
      stats_.Mode = "relay";
      if (peer_) {
        if (std::string mode = peer_->Mode(); !mode.empty()) stats_.Mode = std::move(mode);
      }
      // The time runs from before the grab to after the last send, so a slow link counts as well
      // as slow encoding.
      encoder_->Observe(stepBytes,
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - captureStart).count());
      framesSinceReport += stepFrames;

      if (t - lastReport >= kStatsEvery) {
        // Divides by the real time passed: 50 frames in 2.5 s make 20. Turns without frames never
        // get here, so a still screen stretches the period.
        stats_.FPS = static_cast<double>(framesSinceReport) / std::chrono::duration<double>(t - lastReport).count();
        stats_.Quality = encoder_->QualityLabel();
        stats_.Duration = t - start;
        if (opts_.OnStats) opts_.OnStats(Stats(stats_));
        lastReport = t;
        framesSinceReport = 0;
      }

      if (!encoder_->Warming()) {
        // Waits for what is left of the interval since encoding ended: at 40 ms, sending for 15 ms
        // leaves 25. A warming encoder gets its next picture without the wait.
        const base::Duration wait = interval - (clock.now() - t);
        if (wait > base::Duration::zero() && session_.wait_for(wait)) break;
      }
      lastActivity = t;
    }
    return {};
  }

  // True when the switch happened.
  bool switchMonitor(int requested) {
    // Opening the new capturer may change the origin, so it is put back on failure. The old
    // capturer is closed only once the new one is open, so a failed switch leaves the picture
    // running.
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
    size_ = capturer_->Size();
    {
      std::lock_guard lock(monitorMu_);
      monitorIndex_ = pos;
    }
    shared_->setOrigin(origin_.first, origin_.second);
    changeEncoder(pickEncoder(size_.width, size_.height, logger_.get(), encoderOptions()));
    sendMonitors();
    logf("[会话] 已切换到显示器 {}（{}x{}）", pos + 1, size_.width, size_.height);
    return true;
  }

  // Everything in the order a session ends; harmless when repeated.
  void release() {
    if (peer_) peer_->Close();
    if (peerThread_.joinable()) peerThread_.join();
    if (recorder_) recorder_->Close();
    if (privacy_) privacy_->Close();
    // Must come before the clipboard thread is joined, as its Run gets this context to tell it
    // when to stop.
    session_.cancel();
    if (clipboardThread_.joinable()) clipboardThread_.join();
    if (encoder_) encoder_->Close();
    if (capturer_) capturer_->Close();
    // The reader blocks in a read without deadline; only the end of the connection
    // lets it go, and it must not outlive what it uses.
    relay_.Close();
    if (reader_.joinable()) reader_.join();
  }

  const base::Context ctx_;
  Relay& relay_;
  HostOptions opts_;
  std::shared_ptr<logging::Logger> logger_;
  std::unique_ptr<hostShared> shared_;
  // Cancellable from the start, so that release works even when run returns before it derives the
  // real one from ctx_.
  base::Context session_ = base::Context::background().with_cancel();

  std::vector<screen::Monitor> monitors_;
  std::mutex monitorMu_;
  int monitorIndex_ = 0;  // under monitorMu_
  std::pair<int, int> origin_{0, 0};
  std::unique_ptr<screen::Capturer> capturer_;
  screen::PixelSize size_;
  std::unique_ptr<inject::Injector> injector_;
  std::unique_ptr<frameEncoder> encoder_;
  Stats stats_;

  std::unique_ptr<ClipboardSync> clipboard_;
  std::unique_ptr<fileReceiver> files_;
  std::unique_ptr<PrivacyShield> privacy_;
  std::unique_ptr<SessionRecorder> recorder_;
  std::unique_ptr<Peer> peer_;
  std::jthread clipboardThread_;
  std::jthread peerThread_;
  std::jthread reader_;
};

}  // namespace

// The session is destroyed before this returns, so the relay is closed and its threads have ended
// by then, on failure too.
base::Result<void> RunHost(const base::Context& ctx, Relay& relay, HostOptions options) {
  hostSession session(ctx, relay, std::move(options));
  return session.run();
}

base::Result<void> RunHost(const base::Context& ctx, link::Conn& relay, HostOptions options) {
  ConnRelay r(relay);
  return RunHost(ctx, r, std::move(options));
}

}  // namespace orbivane::ctrl
