/*
 * Drives a real agent against a scripted server whose handler plays the control channel or a
 * relay, depending on the request's target. Running bundles the agent with a fake desktop, a log
 * in memory and a record of its states, and runs it on a thread of its own. The tests wait for
 * states and log lines with a time limit, since handler, control loop and sessions run side by
 * side. Where the order matters, flags and condition variables hold one side back until the other
 * has got there.
 */
#include "host/agent.hpp"

#include "host/testing/fakes.hpp"
#include "link/test_server.hpp"
#include "proto/proto.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/wait.hpp"
#include "wire/wire.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace orbivane::host {
namespace {

using namespace std::chrono_literals;
using link::testing::Peer;
using link::testing::TestServer;
using ::testing::HasSubstr;

// Collects the agent's state reports.
struct States {
  void add(std::string_view word, std::string_view text) {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{}: {}", word, text));
    cv.notify_all();
  }
  // Searches the whole history, so a state that has already been replaced still counts and a late
  // caller misses nothing.
  bool waitFor(const std::string& entry, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return std::find(seen.begin(), seen.end(), entry) != seen.end(); });
  }
  // Returns a copy, because the agent's threads may go on adding entries.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return seen;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
};

// Waits (bounded) until the log holds text.
bool logHas(const orbivane::testing::MemoryWriter& log, std::string_view text,
            std::chrono::milliseconds limit = 10s) {
  return log.waitFor(text, limit);
}

struct Running {
  // The agent reads time from its context, so a ManualClock passed here controls the retry delays.
  Running(std::string base, base::Clock& clock = base::system_clock())
      : ctx(base::Context::background(clock).with_cancel()) {
    agent.Base = std::move(base);
    agent.DeviceToken = "device-token";
    agent.Logger = std::make_shared<logging::Logger>(log, "");
    agent.OnState = [this](std::string_view w, std::string_view t) { states.add(w, t); };
    agent.Desktop = &desktop;
    agent.Prepare = [](HostOptions& o) { o.Codec = "jpeg"; };
  }
  ~Running() { stop(); }
  // Kept apart from the constructor so that a test can change the agent's fields before the thread
  // reads them.
  void start() {
    thread = std::jthread([this] { result = agent.Run(ctx); });
  }
  void stop() {
    // Must come before the join, because Run returns only once its context ends. The joinable test
    // lets the destructor call stop again after a test has done so.
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }

  orbivane::testing::TempHome home;
  testing::FakeDesktop desktop{64, 64, {orbivane::testing::ScreenLikePicture(64, 64, 256)}};
  base::Context ctx;
  std::shared_ptr<orbivane::testing::MemoryWriter> log = std::make_shared<orbivane::testing::MemoryWriter>();
  // Declared before agent, as are desktop and log, so that it outlives the agent that reports to
  // it.
  States states;
  Agent agent;
  base::Result<void> result;
  std::jthread thread;
};

TEST(Agent, GreetingGivesTheCodeAndPingGetsTheExactPong) {
  std::mutex mu;
  std::vector<std::string> seenByServer;
  orbivane::testing::Flag answered;
  TestServer server([&](Peer& peer) {
    EXPECT_EQ(peer.request().target, "/api/v1/ws/agent");
    EXPECT_EQ(peer.request().headers.at("authorization"), "Bearer device-token");
    if (!peer.accept()) return;
    peer.write({link::MessageKind::Text, base::Bytes{}});  // not JSON: skipped
    const std::string hello = R"({"t":"hello","device_id":7,"device_code":"123456789","alias":"desk"})";
    peer.write({link::MessageKind::Text, base::Bytes(hello.begin(), hello.end())});
    const std::string ping(wire::kPingMessage);
    peer.write({link::MessageKind::Text, base::Bytes(ping.begin(), ping.end())});
    // The agent sends the control frame before this text, so the frame has arrived by the time the
    // read returns. The text is stored first all the same, hence the order expected below.
    auto answer = peer.read();
    {
      std::lock_guard lock(mu);
      if (answer) seenByServer.emplace_back(answer->text());
      for (const auto& c : peer.controls()) seenByServer.push_back(c);
    }
    answered.set();
    // Holds the channel open until the agent closes it; returning would end the connection and
    // start a redial in the middle of the checks.
    while (peer.read()) {
    }
  });
  Running r(server.base());
  r.start();
  ASSERT_TRUE(r.states.waitFor("online: 设备码 123456789"));
  EXPECT_EQ(r.agent.DeviceCode(), "123456789");
  EXPECT_TRUE(logHas(*r.log, "[控制] 服务端确认在线：设备码 123456789，别名 desk"));
  ASSERT_TRUE(answered.wait());
  {
    std::lock_guard lock(mu);
#ifndef _WIN32
    // The control frame comes first, then the 12-byte text.
    EXPECT_EQ(seenByServer, (std::vector<std::string>{R"({"t":"pong"})", "pong:pong"}));
#else
    // WinHTTP cannot send pong frames: the text alone answers.
    EXPECT_EQ(seenByServer, (std::vector<std::string>{R"({"t":"pong"})"}));
#endif
  }
  // Joins the thread that writes result, so the reads below do not race with it.
  r.stop();
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(base::is(r.result.error(), base::ErrCanceled));
  EXPECT_EQ(r.agent.DeviceCode(), "123456789");  // kept after the connection is gone
  EXPECT_EQ(r.states.all().front(), "online: 已连接服务端，等待连接");
}

// Nothing listens on the port, so each dial fails and logs the delay that follows it.
TEST(Agent, RetryDelaysDoubleUpToThirtySeconds) {
  base::ManualClock clock;
  Running r("http://127.0.0.1:" + std::to_string(link::testing::closedPort()), clock);
  r.start();
  // Doubling 16 s would give 32 s, which is cut to 30 s; the second 30 s shows that the delay
  // stays there.
  for (const char* delay : {"1s", "2s", "4s", "8s", "16s", "30s", "30s"}) {
    // Step the clock a second at a time until the next failure is logged.
    const std::size_t before = r.log->writes();
    while (r.log->writes() == before) {
      // Time may move only when the agent is already waiting on the clock; an earlier step would
      // be lost to a wait that has not begun.
      ASSERT_TRUE(clock.await_pending(1));
      // The failure may have been logged during the wait above, and another step would then
      // already use up part of the next delay.
      if (r.log->writes() != before) break;
      clock.advance(1s);
    }
    const std::string text = r.log->text();
    // Cuts the log down to its last entry, so that earlier delays cannot satisfy the check.
    const std::string last = text.substr(text.rfind("[控制]"));
    EXPECT_THAT(last, HasSubstr(fmt::format("（{} 后重试）", delay)));
  }
  EXPECT_THAT(r.states.all().front(), HasSubstr("offline: "));
  r.stop();
}

TEST(Agent, ASilentServerIsRedialledAndALostConnectionRetriesAfterASecond) {
  // Connections 1 and 2 are accepted and stay silent, and the third is refused. The refusal's
  // delay must read 1s, which shows that a connection that once stood does not lengthen the wait.
  std::atomic<int> connections{0};
  TestServer server([&](Peer& peer) {
    const int n = ++connections;
    if (n >= 3) {
      peer.refuse(503, "busy");
      return;
    }
    if (!peer.accept()) return;
    // Silence: the agent has to give up on its own.
    while (peer.read()) {
    }
  });
  Running r(server.base());
  r.agent.ReadTimeout = 300ms;
  r.start();
  // Only a failed dial logs this text, so it cannot appear before the third connection. Two
  // silences of 300 ms and two pauses of 1 s come first, well within the 20 s.
  ASSERT_TRUE(logHas(*r.log, "（1s 后重试）", 20s));
  EXPECT_GE(connections.load(), 3);
  const std::string text = r.log->text();
  EXPECT_NE(text.find("[控制] 连接断开，准备重连"), std::string::npos);
  EXPECT_TRUE(r.states.waitFor("offline: 与服务器断开"));
}

std::string incoming(const std::string& session, const std::string& ip) {
  wire::Incoming n;
  n.session_id = session;
  n.controller_ip = ip;
  n.max_fps = 10;
  return wire::Encode(n);
}

// The relay handler keeps the first session open until the test has seen the second request
// refused, then lets it end.
TEST(Agent, ServesOneSessionAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  bool releaseFirst = false;
  std::atomic<int> relays{0};
  orbivane::testing::Flag gotPicture;
  TestServer server([&](Peer& peer) {
    const std::string target = peer.request().target;
    if (target.starts_with("/api/v1/ws/relay")) {
      if (target.find("session_id=refused") != std::string::npos) {
        peer.refuse(403, R"({"code":"forbidden","message":"不是你的会话"})");
        return;
      }
      ++relays;
      if (!peer.accept()) return;
      // The host announces itself and sends its picture; then the session is held
      // open until the test lets it end.
      while (auto m = peer.read()) {
        // Reading up to a full frame proves that the session got as far as sending a picture, not
        // just as far as joining.
        if (proto::FrameType(m->data) == proto::TypeFullFrame) break;
      }
      gotPicture.set();
      std::unique_lock lock(mu);
      // The limit lets a failed test finish instead of leaving this handler waiting.
      cv.wait_for(lock, 20s, [&] { return releaseFirst; });
      return;  // leaving closes the relay
    }
    if (!peer.accept()) return;
    // Both requests go out back to back. The agent marks itself busy before it reads the next
    // message, so the second is refused however far the first session has got.
    for (const std::string& m : {incoming("s1", "10.0.0.1"), incoming("s2", "10.0.0.2")})
      peer.write({link::MessageKind::Text, base::Bytes(m.begin(), m.end())});
    while (peer.read()) {
    }
  });
  Running r(server.base());
  r.start();
  ASSERT_TRUE(r.states.waitFor("session: 正在共享本机屏幕"));
  EXPECT_TRUE(logHas(*r.log, "[会话] 已有会话进行中，忽略来自 10.0.0.2 的新请求"));
  EXPECT_TRUE(gotPicture.wait());
  {
    std::lock_guard lock(mu);
    releaseFirst = true;
  }
  cv.notify_all();
  ASSERT_TRUE(r.states.waitFor("online: 会话已结束，等待新的连接"));
  // The relay's close reaches the host on a read (a plain end) or, when it is sending
  // just then, on that send (an end with the send's error): both are the session's end.
  EXPECT_TRUE(logHas(*r.log, "[会话] 结束，持续 ") || logHas(*r.log, "[会话] 结束（异常）: 连接已关闭，持续 "))
      << r.log->text();
  EXPECT_THAT(r.log->text(), HasSubstr("[会话] 10.0.0.1 请求连接，会话 s1"));
  // The refused request must not have opened a relay of its own.
  EXPECT_EQ(relays.load(), 1);
}

// A request that comes while the last session is still releasing what it opened waits
// for it instead of being turned away (its controller would wait out the pair time-out).
TEST(Agent, ARequestRightAfterASessionEndedIsServed) {
  std::mutex mu;
  std::condition_variable cv;
  bool firstEnding = false;
  std::atomic<int> relays{0};
  TestServer server([&](Peer& peer) {
    const std::string target = peer.request().target;
    if (target.starts_with("/api/v1/ws/relay")) {
      ++relays;
      if (!peer.accept()) return;
      while (auto m = peer.read()) {
        if (proto::FrameType(m->data) == proto::TypeFullFrame) break;
      }
      return;  // the controller leaves at once: the relay closes
    }
    if (!peer.accept()) return;
    const std::string first = incoming("s1", "10.0.0.1"), second = incoming("s2", "10.0.0.2");
    peer.write({link::MessageKind::Text, base::Bytes(first.begin(), first.end())});
    {
      std::unique_lock lock(mu);
      // The second request is held back until the first session closes its capturer. Sent sooner,
      // it could meet a session still in full use and be refused.
      cv.wait_for(lock, 20s, [&] { return firstEnding; });
    }
    peer.write({link::MessageKind::Text, base::Bytes(second.begin(), second.end())});
    while (peer.read()) {
    }
  });
  Running r(server.base());
  // The first session's end is held up until the second request has come.
  bool once = false;
  r.desktop.onCapturerClose = [&] {
    // Only the first close is held up; the second session's close passes straight through.
    if (std::exchange(once, true)) return;
    {
      std::lock_guard lock(mu);
      firstEnding = true;
    }
    cv.notify_all();
    // Blocks the first session inside its own clean-up, so busy_ stays set until the agent has
    // logged that the second request is waiting.
    EXPECT_TRUE(r.log->waitFor("[会话] 上一个会话正在结束，稍候接入来自 10.0.0.2 的请求"));
  };
  r.start();
  ASSERT_TRUE(r.log->waitFor("[会话] 10.0.0.2 请求连接，会话 s2")) << r.log->text();
  // serve logs the request before it dials the relay, so the count can lag behind the log line and
  // is waited for.
  EXPECT_TRUE(orbivane::testing::eventually([&] { return relays.load() == 2; }));
  // Both refusals, the immediate one and the one after a wait that ran out, contain this text.
  EXPECT_THAT(r.log->text(), ::testing::Not(HasSubstr("已有会话进行中")));
}

// A refused join has to bring the agent back to its online state with the control channel still
// up.
TEST(Agent, RefusedRelayJoinWaitsForTheNextRequest) {
  TestServer server([&](Peer& peer) {
    if (peer.request().target.starts_with("/api/v1/ws/relay")) {
      peer.refuse(403, R"({"code":"forbidden","message":"不是你的会话"})");
      return;
    }
    if (!peer.accept()) return;
    const std::string m = incoming("refused", "10.0.0.3");
    peer.write({link::MessageKind::Text, base::Bytes(m.begin(), m.end())});
    while (peer.read()) {
    }
  });
  Running r(server.base());
  r.start();
  ASSERT_TRUE(r.states.waitFor("online: 对方连接失败，等待新的请求"));
  EXPECT_TRUE(logHas(*r.log, "[会话] 加入中继失败: "));
  // The connecting state has been replaced by now, so it is looked up in the history.
  const auto states = r.states.all();
  EXPECT_NE(std::find(states.begin(), states.end(), "session: 正在建立连接…"), states.end());
}

TEST(Agent, StatisticsLine) {
  struct Case {
    Stats s;
    const char* want;
  };
  // The first case has no frames: 2048 bytes count as one frame of 2.0 KB, their 0.002 MB prints
  // as 0.0, and 1500 ms rounds up to 2s. In the second, 29.6 fps prints as 30. The cases together
  // cover five path modes with their labels.
  const Case cases[] = {
      {{.Frames = 0,
        .Bytes = 2048,
        .FPS = 0,
        .Duration = 1500ms,
        .Codec = "jpeg",
        .Mode = p2p::PathMode::Relay},
       "[会话] 0 fps，平均每帧 2.0 KB，jpeg/中继，已发送 0.0 MB，时长 2s"},
      {{.Frames = 100,
        .Bytes = 10485760,
        .FPS = 29.6,
        .Duration = 125s,
        .Codec = "h264",
        .Mode = p2p::PathMode::DirectLAN},
       "[会话] 30 fps，平均每帧 102.4 KB，h264/局域网直连，已发送 10.0 MB，时长 2m5s"},
      {{.Frames = 1,
        .Bytes = 1024,
        .FPS = 1,
        .Duration = 3607s,
        .Codec = "jpeg",
        .Mode = p2p::PathMode::TURN},
       "[会话] 1 fps，平均每帧 1.0 KB，jpeg/TURN中继，已发送 0.0 MB，时长 1h0m7s"},
      {{.Frames = 1, .Bytes = 1024, .FPS = 1, .Duration = 1s, .Codec = "jpeg", .Mode = p2p::PathMode::LAN},
       "[会话] 1 fps，平均每帧 1.0 KB，jpeg/局域网隧道，已发送 0.0 MB，时长 1s"},
      {{.Frames = 1, .Bytes = 1024, .FPS = 1, .Duration = 1s, .Codec = "jpeg", .Mode = p2p::PathMode::Direct},
       "[会话] 1 fps，平均每帧 1.0 KB，jpeg/P2P直连，已发送 0.0 MB，时长 1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Agent::statsLine(c.s), c.want);
}

}  // namespace
}  // namespace orbivane::host
