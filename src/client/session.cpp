/*
 * Runs the controlling end of a remote session over a relay connection, with an optional direct
 * peer path beside it. Connect resolves the code, joins the relay and starts the peer; Run then
 * fails at once unless a relay is already in place. Run starts threads that read the relay and the
 * direct path into one bounded queue, and drains that queue itself, so the picture state in run_
 * stays on one thread. Relay writes go through writeWS, which remembers the first failure and
 * closes the relay, and that in turn ends Run. File acknowledgements travel from the Run thread to
 * a waiting SendFile through a slot found by file id.
 */
#include "client/session.hpp"

#include "base/file.hpp"
#include "base/text.hpp"
#include "client/frame_buffer.hpp"
#include "clipboard/sync.hpp"
#include "p2p/stun.hpp"
#include "proto/clipboard.hpp"
#include "proto/h264.hpp"
#include "proto/privacy.hpp"
#include "proto/record.hpp"
#include "proto/vdisplay.hpp"

#include <chrono>
#include <deque>
#include <fstream>

namespace orbivane::client {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kWriteTimeout = 5s;
constexpr base::Duration kTitleEvery = 2s;
// noteSeq and onDirectLoss each keep their own time stamp against this limit, so it applies to
// each of them separately.
constexpr base::Duration kRepairEvery = 1s;
constexpr base::Duration kStragglerWait = 500ms;
constexpr std::size_t kReaderQueue = 16;
// Windows virtual-key codes: Control, Alt (called Menu there) and the letter M.
constexpr std::uint16_t kVKControl = 17, kVKMenu = 18, kVKM = 77;

// One message from the relay reader.
struct wsIn {
  base::Bytes data;
  // Set only on the relay reader's last message, with data left empty.
  std::optional<base::Error> err;
};

// The reader's queue: it runs ahead of the handler by at most kReaderQueue messages.
class inQueue {
 public:
  // False once closed.
  bool push(wsIn m) {
    std::unique_lock lock(mu_);
    // A full queue blocks the reading thread, so a slow handler holds back reading and memory
    // stays bounded. The close flag is part of the condition because a reader may be parked here
    // when the session ends.
    notFull_.wait(lock, [&] { return closed_ || q_.size() < kReaderQueue; });
    if (closed_) return false;
    q_.push_back(std::move(m));
    notEmpty_.notify_one();
    return true;
  }
  // Nothing once closed.
  std::optional<wsIn> pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    // Tests for emptiness, not for closed_: messages queued before the close are still handed out,
    // and nullopt comes only after the last of them.
    if (q_.empty()) return std::nullopt;
    wsIn m = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return m;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Wakes both sides with notify_all because two threads, relay and direct, can be waiting to
    // push at once.
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<wsIn> q_;
  bool closed_ = false;
};

}  // namespace

// Lives for one Run: each call starts with a new one, so counters, sequence tracking and decoder
// state do not carry over.
struct Session::frameState {
  std::unique_ptr<FrameBuffer> fb = std::make_unique<FrameBuffer>();
  std::shared_ptr<clipboard::Sync> clip;  // none: no clipboard sync
  // Shared by missing keyframes and H.264 decode failures and not reset during a Run. It limits
  // the log lines of the first and the downgrade requests of the second to the first three
  // failures.
  int failures = 0;
  int frames = 0;
  base::TimePoint lastTitle;
  // Picture sequence numbers: the next one expected, once a picture arrived.
  bool haveSeq = false;
  // One past the highest picture number seen; it has no meaning until haveSeq is true.
  std::uint32_t nextSeq = 0;
  std::optional<base::TimePoint> lastRepair;
  bool repairPending = false;
  std::uint32_t missingSeq = 0;
  // The second half is when that keepalive arrived, from which kStragglerWait is counted.
  std::optional<std::pair<std::uint32_t, base::TimePoint>> promised;  // a keepalive's next number
};

std::unique_ptr<Session> Controller::NewSession(Presenter* presenter) const {
  // The session gets its own copy of the controller, but the presenter and the clock are held by
  // plain pointer or reference and must outlive it.
  return std::make_unique<Session>(*this, presenter);
}

// clock_ is taken from the member ctrl_, not from the parameter, which has been moved from by
// then. This relies on ctrl_ being declared before clock_.
Session::Session(Controller ctrl, Presenter* presenter, std::shared_ptr<link::Relay> relay)
    : ctrl_(std::move(ctrl)),
      p_(presenter),
      clock_(ctrl_.Clock != nullptr ? *ctrl_.Clock : base::system_clock()),
      relay_(std::move(relay)) {}

// Close does not wait for Run, whose threads use this object, so Run must have returned before the
// session is destroyed.
Session::~Session() { Close(); }

base::Result<void> Session::Connect(const base::Context& ctx, std::string_view code,
                                    std::string_view password) {
  if (p_) p_->SetTitle(fmt::format("正在连接 {} …", code));
  auto res = ctrl_.API.Resolve(ctx, code, password, ctrl_.ClientUID);
  if (!res) {
    // Say what happened: stopped by the user, the server out of reach, or refused.
    if (ctx.done()) return base::fail(base::Error("已取消", res.error()));
    // An APIError is the server's own refusal and gets the authentication wording; other failures,
    // such as an unreachable server, pass through unchanged.
    if (base::find<api::APIError>(res.error()) == nullptr) return base::fail(std::move(res.error()));
    return base::fail(base::wrapf(res.error(), "连接鉴权失败: {}"));
  }
  auto conn = link::RelayController(ctx, ctrl_.Base, res->SessionID, res->Token, res->Device.ID,
                                    ctrl_.ClientUID, ctrl_.Dial);
  if (!conn) {
    if (ctx.done()) return base::fail(base::Error("已取消", conn.error()));
    return base::fail(std::move(conn.error()));
  }
  {
    // The relay is published before startPeer runs, because the peer's signals normally leave
    // through writeWS, which fails while relay_ is empty.
    std::lock_guard lock(mu_);
    relay_ = std::make_shared<link::ConnRelay>(std::move(*conn), clock_);
    remoteOS_ = res->Device.OS;
  }
  if (!res->AgentNotified) logf("[会话] 被控端未收到通知（可能没启动控制通道），等待其主动加入中继");
  const api::Policy& pol = res->Policy;
  const std::string alias = base::printable(res->Device.Alias);
  logf("[会话] 已加入中继，设备 {}，策略 {}（{}x{}@{}，{} kbps）", alias, base::printable(pol.Plan),
       pol.MaxWidth, pol.MaxHeight, pol.MaxFPS, pol.MaxBitrateKbps);
  if (p_) p_->SetTitle(fmt::format("Orbivane - {}（{}）", res->Device.Alias, pol.Plan));
  // Without a key no peer is made, and the session stays on the relay.
  if (!res->P2PKey.empty()) startPeer(*res);
  return {};
}

std::string Session::RemoteOS() const {
  std::lock_guard lock(mu_);
  return remoteOS_;
}

void Session::startPeer(const api::Session& res) {
  std::vector<std::string> stun;
  for (const auto& ice : res.ICEServers) stun.insert(stun.end(), ice.URLs.begin(), ice.URLs.end());
  // The callbacks that send signals and report losses hold a bare pointer to this session, so the
  // path must be closed before the session goes; the destructor does that through Close.
  p2p::Config cfg{.Key = res.P2PKey,
                  .STUN = p2p::PickSTUN(stun),
                  .Role = "controller",
                  .ListenLAN = false,
                  .OnlyTURN = false,
                  .SendSignal = [this](std::span<const std::uint8_t> s) { return SendP2PSignal(s); },
                  .Clock = &clock_,
                  .FrameLost = [this] { onDirectLoss(); }};
  if (ctrl_.Logger) cfg.Log = [l = ctrl_.Logger](const std::string& line) { l->Print(line); };
  for (const auto& ice : res.ICEServers) {
    // The first server with a user name becomes the TURN server and later ones are ignored. With
    // entries [no name, A, B], A is used.
    if (ice.Username.empty()) continue;
    cfg.TURN = ice.URLs;
    cfg.TURNUser = ice.Username;
    cfg.TURNPass = ice.Credential;
    break;
  }
  auto path = std::make_unique<p2p::SessionPath>(ctrl_.NewPeer, std::move(cfg));
  std::shared_ptr<p2p::Peer> peer = path->peer();
  p2p::SessionPath* started = path.get();
  {
    std::lock_guard lock(mu_);
    path_ = std::move(path);
    p2p_ = peer;
    // The handler owns a share of the peer, so a signal being delivered keeps it alive even if
    // Close drops p2p_ meanwhile.
    if (peer) onP2PSignal_ = [peer](std::span<const std::uint8_t> signal) { peer->OnSignal(signal); };
  }
  // Runs after the peer and its handler are published, and outside mu_, because SendP2PSignal
  // takes that mutex.
  if (peer) started->Start();
}

// Hands out a shared copy, so a write or read in progress still has a valid relay after Close has
// emptied relay_.
std::shared_ptr<link::Relay> Session::relay() const {
  std::lock_guard lock(mu_);
  return relay_;
}

base::Result<void> Session::writeWS(std::span<const std::uint8_t> frame) {
  auto r = relay();
  if (!r) return base::fail("会话尚未建立");
  std::lock_guard lock(writeMu_);
  {
    std::lock_guard elock(errMu_);
    // After one failure every later caller gets the same error without touching the relay.
    if (writeErr_) return base::fail(*writeErr_);
  }
  auto written = r->Write(frame, kWriteTimeout);
  if (!written) {
    {
      // The error is stored before the relay is closed. Closing makes the reader fail, and Run
      // then looks here to report the write's error instead of the read error that followed from
      // it.
      std::lock_guard elock(errMu_);
      if (!writeErr_) writeErr_ = written.error();
    }
    r->Close();  // Run's reader then ends the session
  }
  return written;
}

base::Result<void> Session::Run(const base::Context& ctx) {
  std::shared_ptr<link::Relay> conn = relay();
  if (!conn) return base::fail("会话尚未建立");
  run_ = std::make_unique<frameState>();
  run_->lastTitle = clock_.now();

  // A child context lets Run stop its own threads when the relay fails, while ctx.done() still
  // tells whether the caller cancelled.
  const base::Context live = ctx.with_cancel();
  std::jthread clip;
  if (ctrl_.OpenClipboard) {
    if (std::shared_ptr<clipboard::Clipboard> board = ctrl_.OpenClipboard()) {
      run_->clip = std::make_shared<clipboard::Sync>(
          std::move(board), [this](std::string_view text) { return writeWS(proto::EncodeClipboard(text)); });
      clip = std::jthread([sync = run_->clip, live] { sync->Run(live); });
    }
  }
  std::jthread keepalive([this, live] {
    const base::Bytes frame = proto::EncodeKeepalive(0);
    while (!live.wait_for(ctrl_.Waits.KeepaliveEvery)) {
      // The failed write has already closed the relay, so the thread can simply leave.
      if (!writeWS(frame)) return;
    }
  });
  // Declared before the threads that push into it: locals are destroyed in reverse order, so the
  // queue outlives them however the function is left.
  inQueue queue;
  std::jthread reader([conn, &queue, this] {
    for (;;) {
      auto m = conn->Read(ctrl_.Waits.ReadTimeout);
      if (!m) {
        // The error goes through the queue like a frame, so everything read before the failure is
        // handled first.
        queue.push(wsIn{{}, std::move(m.error())});
        return;
      }
      if (!queue.push(wsIn{std::move(*m), std::nullopt})) return;
    }
  });
  // Run blocks in pop, which knows nothing of contexts; closing the queue is what lets a cancel
  // reach it.
  auto wake = live.on_cancel([&queue] { queue.close(); });
  // Shared, so that a Close while Run still runs leaves this loop a closed peer.
  std::shared_ptr<p2p::Peer> peer;
  {
    std::lock_guard lock(mu_);
    peer = p2p_;
  }
  std::jthread direct;
  if (peer) {
    direct = std::jthread([peer, live, &queue] {
      // When the direct path ends, only this thread stops. No error is queued, and the session
      // carries on over the relay.
      while (auto f = peer->NextFrame(live)) {
        if (!queue.push(wsIn{std::move(*f), std::nullopt})) return;
      }
    });
  }

  base::Result<void> result;
  for (;;) {
    auto in = queue.pop();
    if (!in) {
      result = base::fail(ctx.err().value_or(base::Error("会话已结束")));
      break;
    }
    if (in->err) {
      result = base::fail(std::move(*in->err));
      break;
    }
    handleFrame(in->data);
  }
  {
    std::lock_guard elock(errMu_);
    // A failed write usually shows up in the loop as a read error, so the write's own error
    // replaces it, unless the caller cancelled and that is the real cause.
    if (writeErr_ && !ctx.done()) result = base::fail(*writeErr_);
  }

  // Order matters: the cancel stops the waits and closes the queue, which frees blocked pushes,
  // and closing the relay ends a pending read. Joining the reader before that could wait as long
  // as ReadTimeout.
  live.cancel();
  if (keepalive.joinable()) keepalive.join();
  run_->fb->Close();
  conn->Close();  // also ends a clipboard send in progress
  if (clip.joinable()) clip.join();
  run_->clip.reset();
  queue.close();
  if (reader.joinable()) reader.join();
  if (direct.joinable()) direct.join();
  // The cancel callback refers to the local queue, so it is released before the queue is
  // destroyed.
  wake.reset();
  return result;
}

void Session::handleFrame(std::span<const std::uint8_t> frame) {
  const auto type = proto::FrameType(frame);
  // Frames without a readable type are dropped, as unknown types are below; neither ends the
  // session.
  if (!type || !run_) return;
  switch (*type) {
    case proto::TypeFullFrame:
    case proto::TypeTileFrame: return onPicture(frame);
    case proto::TypeH264: return onH264(frame);
    case proto::TypeCaps: return onCaps(frame);
    case proto::TypeKeepalive:
      if (auto seq = proto::KeepaliveSeq(frame)) noteSeq(*seq, true);
      return;
    case proto::TypeP2PSignal: return onSignal(frame);
    case proto::TypeMonitors: return onMonitors(frame);
    case proto::TypeClipboard:
      if (auto text = proto::DecodeClipboard(frame); text && run_->clip) run_->clip->Apply(*text);
      return;
    case proto::TypeFileEnd: return onFileEnd(frame);
    case proto::TypeFileAck: return onFileAck(frame);
    case proto::TypePrivacy: return onPrivacy(frame);
    case proto::TypeRecord: return onRecord(frame);
    case proto::TypeVDisplay: return onVDisplay(frame);
    default: return;
  }
}

void Session::onPicture(std::span<const std::uint8_t> frame) {
  frameState& st = *run_;
  auto decoded = proto::DecodeFrame(frame);
  if (!decoded) {
    logf("[会话] 帧解析失败: {}", decoded.error());
    return;
  }
  // Noted before the picture is applied, so a gap is found even when this picture fails to decode.
  noteSeq(decoded->Seq, false);
  auto changed = st.fb->Apply(*decoded);
  if (!changed) {
    // The buffer has no whole picture to build on yet. Each such frame asks for one; only the log
    // line stops after three.
    if (base::is(changed.error(), ErrMissingKeyframe)) {
      if (++st.failures <= 3) logf("[会话] 缺少关键帧，已向被控端请求整帧");
      (void)writeWS(proto::EncodeKeyframeRequest());  // a failed write ends the session itself
    } else {
      logf("[会话] 解码失败: {}", changed.error());
    }
    return;
  }
  if (*changed) picture();
}

void Session::onH264(std::span<const std::uint8_t> frame) {
  frameState& st = *run_;
  auto decoded = proto::DecodeH264(frame);
  if (!decoded) {
    logf("[会话] H.264 帧解析失败: {}", decoded.error());
    return;
  }
  noteSeq(decoded->Seq, false);
  auto changed = st.fb->ApplyH264(*decoded);
  if (!changed) {
    if (++st.failures <= 3) {
      logf("[会话] H.264 解码失败，已请求降级为 JPEG: {}", changed.error());
      (void)writeWS(proto::EncodeCaps(proto::CodecJPEG, 0, 0, 0, false, true, true));
    }
    // The buffer is replaced after each failure, even once the downgrade requests have stopped, so
    // the next frame meets no state left by the failed decode.
    st.fb->Close();
    st.fb = std::make_unique<FrameBuffer>();
    return;
  }
  if (*changed) picture();
}

// A host that cuts large frames into fragments hears that this side puts them
// together; from then on every picture takes the direct path in order.
void Session::onCaps(std::span<const std::uint8_t> frame) {
  auto caps = proto::DecodeCaps(frame);
  if (!caps || !caps->Frag) return;
  std::shared_ptr<p2p::Peer> peer;
  {
    std::lock_guard lock(mu_);
    peer = p2p_;
  }
  if (peer) peer->OfferReassembly();
}

// The picture after the lost one may be a while coming (the screen went still), so the
// loss asks for a whole picture at once, at most once a second.
void Session::onDirectLoss() {
  const base::TimePoint now = clock_.now();
  {
    std::lock_guard lock(lossMu_);
    // Runs on a peer thread, hence its own lock and time stamp instead of those in run_. A loss
    // within the second is dropped, not held back: losses at 0, 0.4 and 1.2 s send requests at 0
    // and 1.2 s.
    if (lossRepair_ && now - *lossRepair_ < kRepairEvery) return;
    lossRepair_ = now;
  }
  ++repairs_;
  logf("[会话] 直连画面帧未能完整到达，已请求整帧");
  (void)writeWS(proto::EncodeKeyframeRequest());
}

void Session::onSignal(std::span<const std::uint8_t> frame) {
  std::function<void(std::span<const std::uint8_t>)> handler;
  {
    std::lock_guard lock(mu_);
    handler = onP2PSignal_;
  }
  // Called on a copy and outside mu_, since a handler that answers through SendP2PSignal would
  // lock the same mutex again and deadlock. It receives the payload without the frame header.
  if (handler) handler(frame.subspan(proto::kHeaderSize));
}

void Session::onMonitors(std::span<const std::uint8_t> frame) {
  auto list = proto::DecodeMonitors(frame);
  if (!list) {
    logf("[会话] 显示器列表解析失败: {}", list.error());
    return;
  }
  std::size_t count = 0;
  {
    std::lock_guard lock(monMu_);
    monitors_ = list->Monitors;
    curMonitor_ = list->Current;
    // Rebuilt under the same lock as the list and the index, so the title never combines an old
    // hint with a new list.
    setMonitorHintLocked();
    count = monitors_.size();
  }
  logf("[会话] 被控端共 {} 块显示器，当前共享第 {} 块", count, list->Current + 1);
}

void Session::onFileEnd(std::span<const std::uint8_t> frame) {
  proto::FileMeta meta;
  // Only logged: a waiting SendFile is woken by a file acknowledgement, not by this frame.
  if (proto::decodeJSONFrame(frame, proto::TypeFileEnd, meta) && !meta.Error.empty())
    logf("[文件] 接收端中止: {}", base::printable(meta.Error));
}

void Session::onFileAck(std::span<const std::uint8_t> frame) {
  proto::FileAck ack;
  if (proto::decodeJSONFrame(frame, proto::TypeFileAck, ack)) dispatchFileAck(ack.ID, ack.Ack, ack.Fail);
}

void Session::onPrivacy(std::span<const std::uint8_t> frame) {
  if (auto on = proto::DecodePrivacy(frame)) {
    // The host's report overrides whatever SetPrivacy stored locally.
    privOn_.store(*on);
    logf("[会话] 隐私屏状态同步 -> {}", base::bool_text(*on));
  }
}

void Session::onRecord(std::span<const std::uint8_t> frame) {
  auto rec = proto::DecodeRecord(frame);
  if (!rec) return;
  std::string path;
  {
    std::lock_guard lock(recMu_);
    recOn_.store(rec->On);
    // An empty path keeps the last known one, so a stop message without a path still logs the file
    // named at the start. The flag is written under the same lock so that Record returns a
    // matching pair.
    if (!rec->Path.empty()) recPath_ = rec->Path;
    path = recPath_;
  }
  if (rec->On) {
    logf("[会话] 被控端已开始录制");
  } else {
    logf("[会话] 被控端已停止录制: {}", base::printable(path));
  }
}

void Session::onVDisplay(std::span<const std::uint8_t> frame) {
  auto vd = proto::DecodeVDisplay(frame);
  if (!vd) return;
  {
    std::lock_guard lock(vdMu_);
    vdCount_ = vd->Count;
    vdTotal_ = vd->Total;
    // Overwritten even when empty, so a later good report clears an earlier error.
    vdErr_ = vd->Err;
  }
  if (!vd->Err.empty()) {
    logf("[虚拟屏] 被控端回报错误: {}", base::printable(vd->Err));
  } else {
    logf("[虚拟屏] 被控端当前 {}/{} 块已接入", vd->Count, vd->Total);
  }
}

// Frames that took the direct path can be lost, or overtake larger ones on the relay
// (which the frame buffer then drops as stale); a lost tile frame is never sent again.
// A gap or a late picture therefore asks the host for a whole picture, at most once
// a second. A keepalive carries the number of the next picture, so a loss just before
// the screen went still shows as well (confirmed by the next arrival), and it carries
// out a request held back.
void Session::noteSeq(std::uint32_t seq, bool keepalive) {
  frameState& st = *run_;
  const base::TimePoint now = clock_.now();
  bool missing = false;
  if (!keepalive) {
    // With 5 expected, picture 7 is a gap and moves the expectation to 8; picture 6 arriving
    // afterwards also counts as missing but leaves it at 8. The first picture only sets the
    // starting point.
    if (st.haveSeq) missing = seq != st.nextSeq;
    if (!st.haveSeq || seq >= st.nextSeq) st.nextSeq = seq + 1;
    st.haveSeq = true;
  }
  // Pictures sent just before a keepalive may still be on their way over the direct
  // path: what it promises counts as lost only when a later arrival finds it still
  // missing.
  if (st.promised) {
    // Say 8 is expected and a keepalive names 10. Pictures 8 and 9 raise nextSeq to 10 and settle
    // the promise; if an arrival 500 ms or more later still finds it below 10, the pictures count
    // as lost.
    if (st.nextSeq >= st.promised->first) {
      st.promised.reset();
    } else if (now - st.promised->second >= kStragglerWait) {
      missing = true;
      seq = st.promised->first;
      st.promised.reset();
    }
  }
  // A promise still open is not replaced, or each keepalive would restart its wait. When a
  // keepalive finds one overdue, seq now holds the old number, so that promise is set again with a
  // new time until pictures catch up.
  if (keepalive && st.haveSeq && seq > st.nextSeq && !st.promised) st.promised = {seq, now};
  if (missing) {
    // The flag outlives this call. A gap at 0.3 s after a request at 0 s stays pending, and a
    // frame at 1.1 s sends it even though nothing is missing then.
    st.repairPending = true;
    st.missingSeq = seq;
  }
  if (!st.repairPending) return;
  // A request held back by the rate goes out with a later frame or keepalive.
  if (st.lastRepair && now - *st.lastRepair < kRepairEvery) return;
  st.lastRepair = now;
  st.repairPending = false;
  ++repairs_;
  logf("[会话] 画面帧缺失或乱序（序号 {}），已请求整帧", st.missingSeq);
  (void)writeWS(proto::EncodeKeyframeRequest());
}

void Session::picture() {
  frameState& st = *run_;
  ++st.frames;
  st.fb->With([this](const codec::Picture* front, bool gotAny) {
    if (front != nullptr && gotAny && p_) p_->Present(*front);
  });
  const base::TimePoint now = clock_.now();
  const base::Duration elapsed = now - st.lastTitle;
  if (elapsed < kTitleEvery) return;
  // Counts pictures that changed the buffer: 50 in 2.5 s give 20 fps. This runs only when a
  // picture arrives, so a still screen keeps its old title and the next figure averages over the
  // pause.
  const double fps = static_cast<double>(st.frames) / std::chrono::duration<double>(elapsed).count();
  st.frames = 0;
  st.lastTitle = now;
  std::string hint;
  {
    std::lock_guard lock(monMu_);
    hint = monitorHint_;
  }
  if (p_) p_->SetTitle(fmt::format("Orbivane - {:.0f} fps{}{}", fps, hint, pathHint()));
}

std::string Session::pathHint() const {
  std::shared_ptr<p2p::Peer> peer;
  {
    std::lock_guard lock(mu_);
    peer = p2p_;
  }
  // Adds nothing to the title while pictures go over the relay.
  if (!peer || peer->Mode() == p2p::PathMode::Relay) return "";
  return fmt::format(" · {}", p2p::ModeLabel(peer->Mode()));
}

// The caller must hold monMu_; taking it here would deadlock.
void Session::setMonitorHintLocked() {
  if (monitors_.empty()) {
    monitorHint_.clear();
    return;
  }
  int w = 0, h = 0;
  // The index comes from the host and may not fit the list; the size then shows as 0x0 instead of
  // reading out of bounds.
  if (curMonitor_ >= 0 && static_cast<std::size_t>(curMonitor_) < monitors_.size()) {
    w = monitors_[static_cast<std::size_t>(curMonitor_)].W;
    h = monitors_[static_cast<std::size_t>(curMonitor_)].H;
  }
  if (monitors_.size() == 1) {
    monitorHint_ = fmt::format(" · {}x{}", w, h);
  } else {
    monitorHint_ = fmt::format(" · 屏幕 {}/{} {}x{}", curMonitor_ + 1, monitors_.size(), w, h);
  }
}

void Session::Send(const proto::InputEvent& e) {
  if (e.Kind == proto::InputKey) {
    // Modifiers are tracked here but still sent on to the host below.
    if (e.VK == kVKControl) ctrlDown_ = e.Down;
    if (e.VK == kVKMenu) altDown_ = e.Down;
    if (e.VK == kVKM) {
      std::optional<int> next;
      {
        std::lock_guard lock(monMu_);
        // Acts on the press only, with both modifiers held and at least two monitors. The index
        // wraps: with three monitors, 2 goes to (2 + 1) % 3 = 0.
        if (e.Down && ctrlDown_ && altDown_ && monitors_.size() > 1)
          next = (curMonitor_ + 1) % static_cast<int>(monitors_.size());
      }
      if (next) {
        logf("[会话] 请求切换显示器 -> {}", *next + 1);
        // Written without monMu_, so a slow write does not block the monitor getters or the Run
        // thread. If it fails, the current monitor stays as it was.
        if (!writeWS(proto::EncodeMonitorSel(*next))) return;
        std::lock_guard lock(monMu_);
        // Assumed without waiting for the host; its next monitor list overwrites the value.
        // Returning here keeps the M press from the host, while its release is sent as ordinary
        // input.
        curMonitor_ = *next;
        setMonitorHintLocked();
        return;
      }
    }
  }
  if (auto r = writeWS(proto::EncodeInput(e)); !r) logf("[会话] 发送输入失败: {}", r.error());
}

base::Result<void> Session::SetPrivacy(bool on) {
  if (auto r = writeWS(proto::encodeJSONFrame(proto::TypePrivacy, proto::PrivacyState{on})); !r) return r;
  // Changes once the request is written, without waiting for the host to confirm.
  privOn_.store(on);
  logf("[会话] 隐私屏 -> {}", base::bool_text(on));
  return {};
}

base::Result<void> Session::SetRecord(bool on) {
  // Leaves recOn_ alone: Record changes only when the host reports back through onRecord.
  if (auto r = writeWS(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{on, ""})); !r) return r;
  logf("[会话] 录制 -> {}", base::bool_text(on));
  return {};
}

std::pair<bool, std::string> Session::Record() const {
  std::lock_guard lock(recMu_);
  return {recOn_.load(), recPath_};
}

base::Result<void> Session::AddVirtualDisplay() {
  const proto::VDisplayState req{std::string(proto::VDisplayAdd), 0, 0, "", {}};
  // Success means only that the request was written; the resulting count or error arrives later in
  // onVDisplay.
  if (auto r = writeWS(proto::encodeJSONFrame(proto::TypeVDisplay, req)); !r) return r;
  logf("[会话] 请求被控端接入一块虚拟屏");
  return {};
}

base::Result<void> Session::RemoveVirtualDisplay() {
  const proto::VDisplayState req{std::string(proto::VDisplayRemove), 0, 0, "", {}};
  if (auto r = writeWS(proto::encodeJSONFrame(proto::TypeVDisplay, req)); !r) return r;
  logf("[会话] 请求被控端移除一块虚拟屏");
  return {};
}

std::tuple<int, int, std::string> Session::VirtualDisplay() const {
  std::lock_guard lock(vdMu_);
  return {vdCount_, vdTotal_, vdErr_};
}

std::vector<proto::Monitor> Session::Monitors() const {
  std::lock_guard lock(monMu_);
  return monitors_;
}

void Session::SetP2PHandler(std::function<void(std::span<const std::uint8_t>)> inbound,
                            link::SendFrameFn outbound) {
  std::lock_guard lock(mu_);
  // Replaces the handler that startPeer installed, and a later Connect that makes a peer replaces
  // this one in turn. An empty outbound function sends signals over the relay.
  onP2PSignal_ = std::move(inbound);
  sendSignal_ = std::move(outbound);
}

base::Result<void> Session::SendP2PSignal(std::span<const std::uint8_t> signal) {
  link::SendFrameFn send;
  {
    std::lock_guard lock(mu_);
    send = sendSignal_;
  }
  // Called after mu_ is released, because the send may block and writeWS takes mu_ itself to fetch
  // the relay.
  if (send) return send(signal);
  return writeWS(proto::EncodeP2PSignal(signal));
}

void Session::Close() {
  std::unique_ptr<p2p::SessionPath> path;
  std::shared_ptr<link::Relay> conn;
  {
    // Members are moved out under the lock and closed after it, so a second call finds nothing to
    // do and a peer thread that needs mu_ is not held up.
    std::lock_guard lock(mu_);
    path = std::move(path_);
    p2p_.reset();
    onP2PSignal_ = nullptr;
    conn = std::move(relay_);
  }
  // Closing the relay first ends a write in progress; the peer's start thread, which
  // may be sending its offer, then ends promptly.
  if (conn) conn->Close();
  if (path) path->Close();
}

// ---- file upload -------------------------------------------------------------------

void Session::dispatchFileAck(std::uint32_t id, std::int64_t ack, std::string fail) {
  std::shared_ptr<ackSlot> slot;
  {
    std::lock_guard lock(fileMu_);
    auto it = acks_.find(id);
    // No upload is waiting under this id, for example because it has already given up.
    if (it == acks_.end()) return;
    // A shared copy keeps the slot alive if SendFile removes it from the map at this moment.
    slot = it->second;
  }
  std::lock_guard lock(slot->mu);
  if (slot->ack) return;  // the slot is full: dropped
  slot->ack = proto::FileAck{id, ack, std::move(fail)};
  slot->cv.notify_all();
}

base::Result<proto::FileAck> Session::awaitFileAck(const base::Context& ctx, ackSlot& slot) {
  const base::Context limit = ctx.with_timeout(ctrl_.Waits.FileAckTimeout);
  auto wake = limit.on_cancel([&slot] {
    // limit.done() can change without slot.mu, so the callback takes the mutex before notifying.
    // Otherwise the wake-up could fall between the waiter's check and its sleep and be lost.
    std::lock_guard lock(slot.mu);
    slot.cv.notify_all();
  });
  std::unique_lock lock(slot.mu);
  slot.cv.wait(lock, [&] { return slot.ack.has_value() || limit.done(); });
  // An answer wins over a cancel that came at the same time. Emptying the slot makes room for the
  // next one, which dispatchFileAck would otherwise drop.
  if (slot.ack) return *std::exchange(slot.ack, std::nullopt);
  // limit also ends when ctx does, so ctx is checked to tell the caller's cancel from a timeout.
  if (ctx.done()) return base::fail(*ctx.err());
  return base::fail("等待对方确认超时");
}

// Works in lockstep: announce the file, wait for acceptance, then send one chunk at a time, each
// only after the previous one was answered, and finally an end frame.
base::Result<void> Session::SendFile(const base::Context& ctx, const std::filesystem::path& path) {
  std::error_code ec;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved first, because the directory check may overwrite errno.
    const int err = errno;
    // Windows refuses to open a folder at all ("permission denied"): say what it is.
    if (std::filesystem::is_directory(path, ec)) return base::fail("暂不支持发送文件夹，请先压缩");
    return base::fail(base::sys_error("open", path.string(), err));
  }
  const auto status = std::filesystem::status(path, ec);
  if (ec) return base::fail(base::errorf("stat {}: {}", path.string(), ec.message()));
  // Where a folder can be opened like a file, it gets past the first check and is caught here.
  if (std::filesystem::is_directory(status)) return base::fail("暂不支持发送文件夹，请先压缩");
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return base::fail(base::errorf("stat {}: {}", path.string(), ec.message()));

  std::uint32_t id = 0;
  auto slot = std::make_shared<ackSlot>();
  {
    std::lock_guard lock(fileMu_);
    id = ++fileSeq_;
    // Registered before the announcement is sent, or a quick answer would find no slot and be
    // lost.
    acks_[id] = slot;
  }
  struct unregister {
    Session* s;
    std::uint32_t id;
    // Removes the slot on every way out, early error returns included.
    ~unregister() {
      std::lock_guard lock(s->fileMu_);
      s->acks_.erase(id);
    }
  } done{this, id};

  const std::string name = path.filename().string();
  const proto::FileMeta meta{id, name, static_cast<std::int64_t>(size), std::string(proto::FileDirUp), ""};
  if (auto r = writeWS(proto::encodeJSONFrame(proto::TypeFileMeta, meta)); !r) return r;
  auto first = awaitFileAck(ctx, *slot);
  if (!first) return base::fail(std::move(first.error()));
  if (!first->Fail.empty()) return base::fail(first->Fail);

  auto endWith = [&](const std::string& error) {
    (void)writeWS(proto::encodeJSONFrame(proto::TypeFileEnd, proto::FileMeta{id, "", 0, "", error}));
  };
  std::vector<std::uint8_t> buf(proto::kMaxFileChunk);
  std::int64_t total = 0;
  for (;;) {
    in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    // The last read can deliver data and reach the end at once, so data is sent before eof is
    // tested. An empty file sends no chunk at all, only the announcement and the end frame.
    if (n > 0) {
      if (auto r = writeWS(proto::EncodeFileData(id, {buf.data(), n})); !r) {
        endWith(r.error().text());
        return r;
      }
      auto ack = awaitFileAck(ctx, *slot);
      if (!ack) return base::fail(std::move(ack.error()));
      if (!ack->Fail.empty()) return base::fail(ack->Fail);
      total += static_cast<std::int64_t>(n);
    }
    // Tested before the stream state, because a short last read sets the fail bit too and would
    // otherwise be reported as a read error.
    if (in.eof()) break;
    if (!in) {
      const base::Error err = base::sys_error("read", path.string(), errno);
      endWith(err.text());
      return base::fail(err);
    }
  }
  // No answer is awaited for the end frame, so success means it was written after all chunks were
  // acknowledged.
  if (auto r = writeWS(proto::encodeJSONFrame(proto::TypeFileEnd, proto::FileMeta{id, "", 0, "", ""})); !r)
    return r;
  logf("[文件] 已发送 {}（{} 字节）", name, total);
  return {};
}

}  // namespace orbivane::client
