/*
 * Moves the controller's frames from the relay to the part of the host that acts on them.
 * runInbound reads a message at a time and dispatchInbound routes it: input is scaled and queued
 * for runInput on its own thread, while other requests are left in hostShared for the session
 * loop, answered through relaySend, or passed to an optional feature. Each group of shared fields
 * has its own mutex, and the take methods read and clear in one step, so a request is consumed
 * once. When reading stops, the reason is recorded, the session is cancelled and the input queue
 * is closed, which ends runInput.
 */
#include "host/inbound.hpp"
#include "link/conn.hpp"

#include "base/text.hpp"
#include "proto/clipboard.hpp"
#include "proto/monitor.hpp"
#include "proto/privacy.hpp"
#include "proto/proto.hpp"
#include "proto/record.hpp"
#include "proto/vdisplay.hpp"

#include <cmath>
#include <limits>

namespace orbivane::host {

namespace {

template <class... A>
void logf(hostShared& s, fmt::format_string<A...> f, A&&... a) {
  if (s.logger) s.logger->Printf(f, std::forward<A>(a)...);
}

}  // namespace

// Signals kept for a peer still being made: an offer and a few relay lists.
constexpr std::size_t kHeldSignals = 16;

bool inputQueue::push(const proto::InputEvent& e) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // A move replaces a move still waiting at the end: only where the pointer is matters.
  if (e.Kind == proto::InputMouseMove && !q_.empty() && q_.back().Kind == proto::InputMouseMove) {
    q_.back() = e;
    return true;
  }
  // Tested after the merge, so with 4096 events waiting a move can still update a move at the end,
  // while anything that needs a new entry is counted as dropped.
  if (q_.size() >= kLimit) {
    ++dropped_;
    return false;
  }
  q_.push_back(e);
  cv_.notify_one();
  return true;
}

std::vector<proto::InputEvent> inputQueue::wait() {
  std::unique_lock lock(mu_);
  // The predicate covers a close or a push that came before the wait began, as well as spurious
  // wakeups.
  cv_.wait(lock, [&] { return closed_ || !q_.empty(); });
  std::vector<proto::InputEvent> out(q_.begin(), q_.end());
  q_.clear();
  return out;
}

std::vector<proto::InputEvent> inputQueue::take() {
  std::lock_guard lock(mu_);
  std::vector<proto::InputEvent> out(q_.begin(), q_.end());
  q_.clear();
  return out;
}

void inputQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // Clearing along with closing is what lets wait() return an empty batch, the signal runInput
  // stops on.
  q_.clear();
  cv_.notify_all();
}

bool inputQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::uint64_t inputQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

base::Result<void> hostShared::relaySend(std::span<const std::uint8_t> frame) {
  // Held across the whole write so that frames from different threads cannot interleave. A sender
  // that queued up behind a failing write finds the kept error next and returns it without
  // touching the relay.
  std::lock_guard lock(writeMu_);
  if (auto err = sendError()) return base::fail(std::move(*err));
  auto r = relay.Write(frame, kWriteTimeout);
  if (!r) {
    std::optional<base::Context> session;
    {
      // The error has a lock of its own, so sendError() can be asked while another thread is still
      // inside a write.
      std::lock_guard elock(errMu_);
      sendError_ = r.error();
      session = session_;
    }
    // Cancelled on a copy after errMu_ is released, so code that reacts to the cancel can call
    // sendError() or controllerLeft().
    if (session) session->cancel();
  }
  return r;
}

std::optional<base::Error> hostShared::sendError() const {
  std::lock_guard lock(errMu_);
  return sendError_;
}

void hostShared::readerEnded(bool peerClosed) {
  {
    std::lock_guard lock(errMu_);
    readerDone_ = true;
    peerClosed_ = peerClosed;
  }
  readerCv_.notify_all();
}

bool hostShared::controllerLeft(base::Duration wait) const {
  std::unique_lock lock(errMu_);
  // Returns at once when the reader has already ended. A timeout gives false, the same as an end
  // for another reason.
  readerCv_.wait_for(lock, wait, [this] { return readerDone_; });
  return readerDone_ && peerClosed_;
}

void hostShared::setSession(base::Context session) {
  std::lock_guard lock(errMu_);
  session_ = std::move(session);
}

void hostShared::setCodec(std::string_view codec) {
  std::lock_guard lock(codecMu_);
  codec_ = codec;
}

bool hostShared::codecIs(std::string_view codec) const {
  std::lock_guard lock(codecMu_);
  return codec_ == codec;
}

void hostShared::setScale(double x, double y) {
  std::unique_lock lock(scaleMu_);
  scaleX_ = x;
  scaleY_ = y;
}

std::pair<double, double> hostShared::scale() const {
  std::shared_lock lock(scaleMu_);
  return {scaleX_, scaleY_};
}

void hostShared::setOrigin(int x, int y) {
  std::lock_guard lock(originMu_);
  origin_ = std::pair{x, y};
}

std::optional<std::pair<int, int>> hostShared::takeOrigin() {
  std::lock_guard lock(originMu_);
  return std::exchange(origin_, std::nullopt);
}

bool hostShared::offerMonitor(int index) {
  std::lock_guard lock(monitorMu_);
  // The first request wins until the loop takes it; an origin, by contrast, is overwritten by a
  // newer one.
  if (monitorRequest_) return false;
  monitorRequest_ = index;
  return true;
}

std::optional<int> hostShared::takeMonitor() {
  std::lock_guard lock(monitorMu_);
  return std::exchange(monitorRequest_, std::nullopt);
}

void hostShared::virtualDisplayChanged(const VDisplayChange& change) {
  if (change.Attached.empty() && change.Detached.empty()) return;
  {
    std::lock_guard lock(monitorMu_);
    if (!change.Attached.empty()) vdAttached_.push_back(change.Attached);
    // Runs after the attach, so a name present in both fields ends up off the list.
    if (!change.Detached.empty()) std::erase(vdAttached_, change.Detached);
    monitorsChanged_ = true;
  }
  wake.notify();
}

bool hostShared::takeMonitorsChanged() {
  std::lock_guard lock(monitorMu_);
  return std::exchange(monitorsChanged_, false);
}

std::vector<std::string> hostShared::takeAttachedDisplays() {
  std::lock_guard lock(monitorMu_);
  return std::exchange(vdAttached_, {});
}

bool hostShared::takeKeyframeRequest() {
  std::lock_guard lock(writeMu_);
  return std::exchange(keyframeRequested_, false);
}

void hostShared::setSignalHandler(std::function<void(std::span<const std::uint8_t>)> handler) {
  std::vector<base::Bytes> held;
  {
    std::lock_guard lock(signalMu_);
    signal_ = handler;
    // Clearing the handler leaves the held signals in place for the next one. They are replayed
    // below without the lock, so the handler may call back into these methods.
    if (signal_) held.swap(heldSignals_);
  }
  for (const auto& s : held) handler(s);
}

void hostShared::holdSignals(bool on) {
  std::lock_guard lock(signalMu_);
  holdSignals_ = on;
  if (!on) heldSignals_.clear();
}

void hostShared::deliverSignal(std::span<const std::uint8_t> signal) {
  std::function<void(std::span<const std::uint8_t>)> handler;
  {
    std::lock_guard lock(signalMu_);
    // The copy is called after unlocking, so a call under way can outlast a replacement of the
    // handler; what it captures must live that long.
    handler = signal_;
    if (!handler) {
      // Once 16 are held, later signals are discarded and the oldest stay.
      if (holdSignals_ && heldSignals_.size() < kHeldSignals)
        heldSignals_.emplace_back(signal.begin(), signal.end());
      return;
    }
  }
  handler(signal);
}

base::Result<void> applyInput(inject::Injector& injector, const proto::InputEvent& e) {
  switch (e.Kind) {
    case proto::InputMouseMove: return injector.Move(e.X, e.Y);
    case proto::InputMouseButton: return injector.Button(e.Button, e.Down, e.X, e.Y);
    case proto::InputWheel: return injector.Wheel(e.Delta, e.X, e.Y);
    case proto::InputKey: return injector.Key(e.VK, e.Down);
    default: return {};
  }
}

namespace {

// truncate(v × factor) as a signed 32-bit value; out-of-range products saturate
// instead of being undefined.
std::int32_t scaled(std::int32_t v, double factor) {
  // Truncation goes toward zero: 101 × 1.5 = 151.5 gives 151, and -101 gives -151.
  const double p = std::trunc(static_cast<double>(v) * factor);
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(p)) return 0;
  if (p >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (p <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(p);
}

// Scaled at arrival, applied on the input thread.
void onInput(hostShared& s, std::span<const std::uint8_t> frame) {
  auto e = proto::DecodeInput(frame);
  if (!e) return;
  // Both factors are read under one lock, so a change of scale cannot mix old and new. Events
  // already queued keep the scale they arrived under.
  const auto [fx, fy] = s.scale();
  e->X = scaled(e->X, fx);
  e->Y = scaled(e->Y, fy);
  s.input.push(*e);
}

void onCaps(hostShared& s, std::span<const std::uint8_t> frame) {
  auto caps = proto::DecodeCaps(frame);
  if (!caps) return;
  if (caps->Codec == proto::CodecJPEG && !s.codecIs(proto::CodecJPEG)) {
    logf(s, "[会话] 对端不支持 H.264，切换为分块 JPEG");
    // Set before the notify, so the woken loop sees it.
    s.h264Refused.store(true);
    s.wake.notify();
  }
}

void onPrivacy(hostShared& s, std::span<const std::uint8_t> frame) {
  auto on = proto::DecodePrivacy(frame);
  if (!on) {
    logf(s, "[隐私屏] 解析失败: {}", on.error());
    return;
  }
  logf(s, "[隐私屏] 请求 -> {}", base::bool_text(*on));
  if (s.privacy != nullptr) s.privacy->Set(*on);
}

void onRecord(hostShared& s, std::span<const std::uint8_t> frame) {
  auto req = proto::DecodeRecord(frame);
  if (!req) {
    logf(s, "[录制] 解析失败: {}", req.error());
    return;
  }
  // A failed reply ends the session inside relaySend.
  if (s.recorder != nullptr && req->On) {
    // Answered before the start is armed: a start that then fails is reported after
    // this answer, so the controller ends up with the true state.
    (void)s.relaySend(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{.On = true, .Path = ""}));
    s.recorder->Set(true);
    s.wake.notify();  // an idle loop takes pictures again
    return;
  }
  // Reached by a stop, and by a start when there is no recorder; either way the controller gets an
  // answer.
  proto::RecordState reply;
  if (s.recorder != nullptr) std::tie(reply.On, reply.Path) = s.recorder->Set(false);
  (void)s.relaySend(proto::encodeJSONFrame(proto::TypeRecord, reply));
}

void onVDisplay(hostShared& s, std::span<const std::uint8_t> frame) {
  auto req = proto::DecodeVDisplay(frame);
  if (!req) {
    logf(s, "[虚拟屏] 解析失败: {}", req.error());
    return;
  }
  VDisplayChange change;
  if (s.vdisplays != nullptr) {
    change = s.vdisplays->Apply(req->Op, s.logger.get());
  } else {
    change.State.Err = "此版本尚未提供虚拟显示器";
  }
  (void)s.relaySend(proto::encodeJSONFrame(proto::TypeVDisplay, change.State));
  // Without a display service the change names no display, and this call does nothing.
  s.virtualDisplayChanged(change);
}

}  // namespace

void dispatchInbound(hostShared& s, std::span<const std::uint8_t> message) {
  const auto type = proto::FrameType(message);
  // A message without a readable type is skipped and the session goes on.
  if (!type) return;
  switch (*type) {
    case proto::TypeInput: onInput(s, message); break;
    case proto::TypeKeyframeRequest: {
      // The flag shares the send lock, so setting it waits for a write in progress.
      std::lock_guard lock(s.writeMu_);
      s.keyframeRequested_ = true;
      s.wake.notify();
      break;
    }
    case proto::TypeCaps: onCaps(s, message); break;
    case proto::TypeP2PSignal: s.deliverSignal(message.subspan(proto::kHeaderSize)); break;
    case proto::TypeMonitorSelect:
      // Wakes the loop only if the slot was free; a request already waiting has given its own
      // wakeup.
      if (auto index = proto::DecodeMonitorSel(message); index && s.offerMonitor(*index)) s.wake.notify();
      break;
    case proto::TypeClipboard:
      if (auto text = proto::DecodeClipboard(message); text && s.clipboard != nullptr)
        s.clipboard->Apply(*text);
      break;
    case proto::TypeFileMeta:
    case proto::TypeFileData:
    case proto::TypeFileEnd:
      if (s.files != nullptr) s.files->Handle(message);
      break;
    case proto::TypePrivacy: onPrivacy(s, message); break;
    case proto::TypeRecord: onRecord(s, message); break;
    case proto::TypeVDisplay: onVDisplay(s, message); break;
    default: break;
  }
}

void hostShared::applyInputs(const std::vector<proto::InputEvent>& events) {
  if (injector == nullptr) return;
  for (const auto& e : events) {
    // Checked for each event because this batch has already left the queue, where close() can no
    // longer clear it.
    if (input.closed()) return;  // the session is over: the rest is dropped
    if (auto origin = takeOrigin()) injector->SetOrigin(origin->first, origin->second);
    // A failed event is logged and the rest of the batch still runs.
    if (auto r = applyInput(*injector, e); !r) logf(*this, "[会话] 注入输入失败: {}", r.error());
  }
}

void hostShared::applyQueuedInput() { applyInputs(input.take()); }

void runInbound(hostShared& shared, const base::Context& session, base::Duration readTimeout) {
  bool peerClosed = false;
  while (!session.done()) {
    auto message = shared.relay.Read(readTimeout);
    if (!message) {
      // Other read errors, a timeout included, leave this false, as does a session cancelled from
      // elsewhere.
      peerClosed = base::is(message.error(), link::ErrPeerClosed);
      break;
    }
    dispatchInbound(shared, *message);
  }
  // Recorded before the cancel, so whoever the cancel wakes can already learn from
  // controllerLeft() why reading ended.
  shared.readerEnded(peerClosed);
  session.cancel();
  shared.input.close();
}

void runInput(hostShared& shared) {
  for (;;) {
    auto events = shared.input.wait();
    if (events.empty()) return;
    shared.applyInputs(events);
  }
}

}  // namespace orbivane::host
