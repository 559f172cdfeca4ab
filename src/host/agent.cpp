/*
 * Holds the control connection and turns its messages into state reports, pongs and hosted
 * sessions. Run dials, leaves the connection to controlLoop until a read fails, and dials again
 * until ctx ends. onIncoming admits a request under busyMu_ and serves it on a task of its own, so
 * the loop goes on answering pings meanwhile. The flags busy_, ending_ and queued_ decide whether
 * a request starts at once, waits in awaitIdle or is turned away.
 */
#include "host/agent.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace orbivane::host {

using namespace std::chrono_literals;

namespace {

constexpr base::Duration kFirstDelay = 1s;
constexpr base::Duration kMaxDelay = 30s;
constexpr base::Duration kPongTimeout = 5s;

// How long a request that arrives while the last session is still ending waits for it.
constexpr base::Duration kHandOver = 10s;

std::string seconds(base::Duration d) { return base::format_duration(base::round_duration(d, 1s)); }

}  // namespace

// Session tasks capture this, so they are joined before the members go.
Agent::~Agent() { sessions_.JoinAll(); }

std::string Agent::DeviceCode() const {
  std::lock_guard lock(codeMu_);
  return deviceCode_;
}

std::string Agent::statsLine(const Stats& s) {
  return fmt::format(
      "[会话] {:.0f} fps，平均每帧 {:.1f} KB，{}/{}，已发送 {:.1f} MB，时长 {}", s.FPS,
      static_cast<double>(s.Bytes) / static_cast<double>(std::max<std::int64_t>(s.Frames, 1)) / 1024, s.Codec,
      p2p::ModeLabel(s.Mode), static_cast<double>(s.Bytes) / 1048576, seconds(s.Duration));
}

void Agent::state(std::string_view word, std::string_view text) const {
  if (OnState) OnState(word, text);
}

base::Result<void> Agent::Run(const base::Context& ctx) {
  base::Duration delay = kFirstDelay;
  for (;;) {
    if (ctx.done()) break;
    auto conn = link::Agent(ctx, Base, DeviceToken, Dial);
    if (!conn) {
      if (ctx.done()) break;
      state(kOffline, conn.error().text());
      logf("[控制] 连接失败: {}（{} 后重试）", conn.error(), base::format_duration(delay));
      if (ctx.wait_for(delay)) break;
      // Failures in a row wait 1, 2, 4, 8 and 16 s, then 30 s, since 32 is cut to the maximum.
      delay = std::min(delay * 2, kMaxDelay);
      continue;
    }
    state(kOnline, "已连接服务端，等待连接");
    logf("[控制] 已连上服务端");
    {
      // The loop itself does not watch ctx: ending the connection ends its read.
      auto closeOnCancel = ctx.on_cancel([&conn] { conn->Close(); });
      controlLoop(*conn, ctx);
    }
    conn->Close();
    state(kOffline, "与服务器断开");
    logf("[控制] 连接断开，准备重连");
    if (ctx.wait_for(kFirstDelay)) break;
    delay = kFirstDelay;
  }
  sessions_.JoinAll();
  // Every way out of the loop follows the end of ctx, so its error is set here.
  return base::fail(*ctx.err());
}

void Agent::controlLoop(link::Conn& conn, const base::Context& ctx) {
  for (;;) {
    // The deadline is set anew for each read, so any message, even one skipped below, keeps the
    // connection.
    auto msg = conn.Read(ctx.clock().now() + ReadTimeout);
    if (!msg) return;
    const std::string_view text = msg->text();
    auto kind = wire::Kind(text);
    if (!kind) continue;
    if (*kind == wire::kKindHello) {
      auto hello = wire::DecodeHello(text);
      if (!hello) continue;
      {
        std::lock_guard lock(codeMu_);
        deviceCode_ = hello->device_code;
      }
      logf("[控制] 服务端确认在线：设备码 {}，别名 {}", hello->device_code, hello->alias);
      state(kOnline, fmt::format("设备码 {}", hello->device_code));
    } else if (*kind == wire::kKindIncoming) {
      auto notice = wire::DecodeIncoming(text);
      if (!notice) continue;
      onIncoming(ctx, std::move(*notice));
    } else if (*kind == wire::kKindPing) {
      // Write errors show up at the next read.
      (void)conn.Pong(wire::kPongPayload, ctx.clock().now() + kPongTimeout);
      (void)conn.WriteText(wire::kPongMessage, ctx.clock().now() + kPongTimeout);
    }
  }
}

void Agent::onIncoming(const base::Context& ctx, wire::Incoming notice) {
  // Idle takes busy_, a session that is ending takes queued_, and anything else is refused. The
  // flag is set here on the control loop, before the task starts, so the next message already sees
  // it.
  bool handOver = false;
  {
    std::lock_guard lock(busyMu_);
    // One session at a time; one more may wait for a session that is only ending.
    if (queued_ || (busy_ && !ending_)) {
      logf("[会话] 已有会话进行中，忽略来自 {} 的新请求", base::printable(notice.controller_ip));
      return;
    }
    handOver = busy_;
    (handOver ? queued_ : busy_) = true;
  }
  if (handOver)
    logf("[会话] 上一个会话正在结束，稍候接入来自 {} 的请求", base::printable(notice.controller_ip));
  sessions_.Spawn([this, ctx, n = std::move(notice), handOver] {
    if (handOver && !awaitIdle(ctx)) {
      if (!ctx.done()) logf("[会话] 已有会话进行中，忽略来自 {} 的新请求", base::printable(n.controller_ip));
      // busy_ is left alone here: it may belong to the other session.
      return;
    }
    serve(ctx, n);
    {
      std::lock_guard lock(busyMu_);
      // ending_ must go too, or the next session would look as if it were ending from its start.
      busy_ = ending_ = false;
    }
    idle_.notify_all();
  });
}

bool Agent::awaitIdle(const base::Context& ctx) {
  // Taking the mutex keeps the wake-up from falling between the waiter's check and its sleep.
  auto wake = ctx.on_cancel([this] {
    std::lock_guard lock(busyMu_);
    idle_.notify_all();
  });
  std::unique_lock lock(busyMu_);
  const bool idle = idle_.wait_for(lock, kHandOver, [&] { return !busy_ || ctx.done(); }) && !ctx.done();
  // Cleared on both outcomes. Taking busy_ under the same lock leaves no gap for another request.
  queued_ = false;
  if (idle) busy_ = true;
  return idle;
}

void Agent::sessionEnding() {
  std::lock_guard lock(busyMu_);
  ending_ = true;
}

void Agent::serve(const base::Context& ctx, const wire::Incoming& n) {
  logf("[会话] {} 请求连接，会话 {}", base::printable(n.controller_ip), base::printable(n.session_id));
  state(kSession, "正在建立连接…");
  auto relay = link::RelayHost(ctx, Base, n.session_id, DeviceToken, Dial);
  if (!relay) {
    logf("[会话] 加入中继失败: {}", relay.error());
    state(kOnline, "对方连接失败，等待新的请求");
    return;
  }
  state(kSession, "正在共享本机屏幕");
  const base::TimePoint start = ctx.clock().now();
  link::ConnRelay conn(std::move(*relay), ctx.clock());
  HostOptions opts;
  opts.Desktop = Desktop;
  opts.Logger = Logger;
  // Clamped before narrowing to int: 5000000000 becomes 1073741824. Only MaxFPS lets -1 through.
  opts.BudgetKbps = static_cast<int>(std::clamp<std::int64_t>(n.bitrate_kbps, 0, 1 << 30));
  opts.MaxFPS = static_cast<int>(std::clamp<std::int64_t>(n.max_fps, -1, 1 << 30));
  opts.MaxWidth = static_cast<int>(std::clamp<std::int64_t>(n.max_width, 0, 1 << 30));
  opts.MaxHeight = static_cast<int>(std::clamp<std::int64_t>(n.max_height, 0, 1 << 30));
  opts.P2PKey = n.p2p_key;
  opts.STUNURLs = n.stun_urls;
  opts.TURNURLs = n.turn_urls;
  opts.TURNUser = n.turn_user;
  opts.TURNPass = n.turn_pass;
  opts.OnStats = [this](const Stats& s) {
    if (Logger) Logger->Print(statsLine(s));
  };
  opts.OnEnd = [this] { sessionEnding(); };
  // Runs last, so it can override any option set above.
  if (Prepare) Prepare(opts);
  auto result = RunHost(ctx, conn, std::move(opts));
  const base::Duration took = ctx.clock().now() - start;
  if (!result) {
    logf("[会话] 结束（异常）: {}，持续 {}", result.error(), seconds(took));
  } else {
    logf("[会话] 结束，持续 {}", seconds(took));
  }
  state(kOnline, "会话已结束，等待新的连接");
}

}  // namespace orbivane::host
