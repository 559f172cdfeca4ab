#include "host/host.hpp"

#include "host/inbound.hpp"
#include "host/testing/fakes.hpp"
#include "proto/h264.hpp"
#include "proto/monitor.hpp"
#include "proto/privacy.hpp"
#include "proto/record.hpp"
#include "proto/vdisplay.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/pictures.hpp"
#include "tests/support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

namespace orbivane::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeDesktop;
using testing::FakeInjector;
using testing::FakeRelay;
using ::testing::HasSubstr;

// A screen-like picture; seeds other than 1 also invert the top-left pixels, so every
// seed gives a different picture whatever the size.
std::vector<std::uint8_t> picture(int w, int h, std::uint32_t seed = 1) {
  auto px = orbivane::testing::ScreenLikePicture(w, h, w * 4, seed);
  if (seed != 1)
    for (std::size_t i = 0; i < std::min<std::size_t>(px.size(), 64 * seed); ++i)
      px[i] = static_cast<std::uint8_t>(~px[i]);
  return px;
}

HostOptions jpegOptions() {
  HostOptions o;
  o.Codec = "jpeg";
  return o;
}

// A session on a desktop of fakes (w×h, one picture), run on its own thread; setup
// changes the desktop before the session starts; the test drives it and ends it.
struct Session {
  Session(int w, int h, HostOptions opts = jpegOptions(), std::function<void(FakeDesktop&)> setup = {},
          base::Clock& clock = base::system_clock())
      : desktop(w, h, {picture(w, h)}), ctx(base::Context::background(clock).with_cancel()) {
    if (setup) setup(desktop);
    log = std::make_shared<orbivane::testing::MemoryWriter>();
    opts.Logger = std::make_shared<logging::Logger>(log, "");
    opts.Desktop = &desktop;
    thread = std::jthread([this, o = std::move(opts)]() mutable {
      result = RunHost(ctx, relay, std::move(o));
      finished = true;
    });
  }
  ~Session() { stop(); }
  void stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }

  // Keeps HOME out of the user's files.
  orbivane::testing::TempHome home;
  FakeDesktop desktop;
  base::Context ctx;
  FakeRelay relay;
  std::shared_ptr<orbivane::testing::MemoryWriter> log;
  base::Result<void> result;
  std::atomic<bool> finished{false};
  std::jthread thread;
};

TEST(RunHost, AnnouncesThenSendsAFullPicture) {
  Session s(320, 200);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  const auto sent = s.relay.sent();
  ASSERT_GE(sent.size(), 3u);
  auto caps = proto::DecodeCaps(sent[0]);
  ASSERT_TRUE(caps);
  EXPECT_EQ(*caps, (proto::Caps{"jpeg", 320, 200, 20, true, true, true, true}));  // frag too
  // A given capturer means no monitor list; the virtual displays come next.
  EXPECT_EQ(proto::FrameType(sent[1]), proto::TypeVDisplay);
  auto full = proto::DecodeFrame(sent[2]);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Seq, 0u);
  EXPECT_TRUE(full->Frame.Full);
  s.stop();
  EXPECT_TRUE(s.result) << s.result.error().text();
}

TEST(RunHost, ScreenOfSizeZeroFailsAtStart) {
  Session s(0, 0);
  s.thread.join();
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().text(), "抓屏尺寸为 0，可能没有桌面会话");
}

TEST(RunHost, StaticScreenKeepsTheRelayAliveEveryFiveSeconds) {
  base::ManualClock clock;
  Session s(128, 128, jpegOptions(), {}, clock);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  const base::TimePoint start = clock.now();
  while (clock.now() - start < 12s) {
    ASSERT_TRUE(clock.await_pending(1));
    clock.advance(4ms);
  }
  s.stop();
  std::vector<std::uint32_t> seqs;
  for (const auto& f : s.relay.sent())
    if (auto seq = proto::KeepaliveSeq(f)) seqs.push_back(*seq);
  // After 5 and 10 seconds, each with the number the next picture will get.
  EXPECT_THAT(seqs, ElementsAre(1u, 1u));
  EXPECT_EQ(s.relay.count(proto::TypeFullFrame) + s.relay.count(proto::TypeTileFrame), 1u);
}

// Passes start one interval apart whatever each takes: with every pass taking 40 % of
// the interval, the frame-rate limit is still reached (interval-after-work gave 7 of 10).
TEST(RunHost, PacingReachesTheLimitWhenPassesTakeTime) {
  base::ManualClock clock;
  HostOptions o = jpegOptions();
  o.MaxFPS = 10;
  Session s(
      128, 128, std::move(o),
      [&clock](FakeDesktop& d) {
        d.screen().cycle({picture(128, 128, 1), picture(128, 128, 2)});
        d.screen().whenGrabbing([&clock] { clock.advance(40ms); });
      },
      clock);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  const base::TimePoint start = clock.now();
  while (clock.now() - start < 3s) {
    ASSERT_TRUE(clock.await_pending(1));
    clock.advance(5ms);
  }
  s.stop();
  const auto pictures = s.relay.count(proto::TypeFullFrame) + s.relay.count(proto::TypeTileFrame);
  EXPECT_GE(pictures, 29u);
  EXPECT_LE(pictures, 32u);
}

// With change notices a still screen is not even grabbed; a change is, and sent.
TEST(RunHost, NothingDrawnMeansNoGrab) {
  base::ManualClock clock;
  Session s(
      128, 128, jpegOptions(), [](FakeDesktop& d) { d.screen().tellChanges(true); }, clock);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  auto run = [&](base::Duration d) {
    const base::TimePoint until = clock.now() + d;
    while (clock.now() < until) {
      if (!clock.await_pending(1)) return false;
      clock.advance(4ms);
    }
    return true;
  };
  ASSERT_TRUE(run(100ms));
  const int grabs = s.desktop.screen().grabs();
  EXPECT_LE(grabs, 3);  // the first picture, and the pass that found it unchanged
  ASSERT_TRUE(run(6s));
  EXPECT_EQ(s.desktop.screen().grabs(), grabs);
  EXPECT_EQ(s.relay.count(proto::TypeKeepalive), 1u);  // the relay still hears from us
  s.desktop.screen().draw(picture(128, 128, 5));
  ASSERT_TRUE(run(50ms));
  // The grab that finds the change, and perhaps the one after it that finds none.
  EXPECT_GE(s.desktop.screen().grabs(), grabs + 1);
  EXPECT_LE(s.desktop.screen().grabs(), grabs + 2);
  EXPECT_EQ(s.relay.count(proto::TypeFullFrame) + s.relay.count(proto::TypeTileFrame), 2u);
  s.stop();
}

// With change notices an idle loop sleeps until something is drawn or asked for, or
// the keepalive is due; a drawing is captured at once, not at the next tick.
TEST(RunHost, AnIdleLoopWakesOnADrawingOrARequest) {
  base::ManualClock clock;
  Session s(
      128, 128, jpegOptions(),
      [](FakeDesktop& d) {
        d.screen().tellChanges(true);
        d.screen().sendNotices(true);
      },
      clock);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  auto pictures = [&] { return s.relay.count(proto::TypeFullFrame) + s.relay.count(proto::TypeTileFrame); };
  // The pass once the picture has stood still for a moment finds nothing; then the one
  // wait left is the keepalive's, 5 s after the picture.
  ASSERT_TRUE(clock.await_pending(1));
  clock.advance(100ms);
  ASSERT_TRUE(clock.await_pending(1));
  const int grabs = s.desktop.screen().grabs();
  clock.advance(4899ms);
  EXPECT_EQ(s.relay.count(proto::TypeKeepalive), 0u);
  clock.advance(1ms);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeKeepalive, 1));
  ASSERT_TRUE(clock.await_pending(1));
  EXPECT_EQ(s.desktop.screen().grabs(), grabs);

  // Drawn: the next picture goes out with the clock standing still.
  s.desktop.screen().draw(picture(128, 128, 5));
  EXPECT_TRUE(orbivane::testing::eventually([&] { return pictures() == 2u; }));

  // Asked for: a whole picture, also at once.
  ASSERT_TRUE(clock.await_pending(1));
  clock.advance(100ms);
  ASSERT_TRUE(clock.await_pending(1));
  s.relay.push(proto::EncodeKeyframeRequest());
  EXPECT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 2));
  s.stop();
}

// A recorder that is not recording does not keep an idle loop grabbing; a start
// rouses it, and then every interval has a picture for the recording.
TEST(RunHost, OnlyARunningRecordingKeepsTheLoopGrabbing) {
  struct fakeRecorder final : SessionRecorder {
    std::atomic<bool> on{false};
    std::atomic<int> fed{0};
    std::pair<bool, std::string> Set(bool v) override {
      on = v;
      return {v, ""};
    }
    void Feed(std::span<const std::uint8_t>, int, int, int) override { ++fed; }
    void Close() override {}
    bool Recording() const override { return on; }
  };
  base::ManualClock clock;
  fakeRecorder* rec = nullptr;
  Session s(
      128, 128, jpegOptions(),
      [&](FakeDesktop& d) {
        d.screen().tellChanges(true);
        d.screen().sendNotices(true);
        d.recorder = [&](int, SendFrameFn, std::shared_ptr<logging::Logger>, base::Clock&) {
          auto r = std::make_unique<fakeRecorder>();
          rec = r.get();
          return std::unique_ptr<SessionRecorder>(std::move(r));
        };
      },
      clock);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  ASSERT_TRUE(clock.await_pending(1));
  clock.advance(100ms);
  ASSERT_TRUE(clock.await_pending(1));
  const int grabs = s.desktop.screen().grabs();
  clock.advance(1s);
  ASSERT_TRUE(clock.await_pending(1));
  EXPECT_EQ(s.desktop.screen().grabs(), grabs);

  s.relay.push(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{.On = true, .Path = ""}));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeRecord, 1));
  EXPECT_TRUE(orbivane::testing::eventually([&] { return s.desktop.screen().grabs() > grabs; }));
  const int fed = rec->fed.load();
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clock.await_pending(1));
    clock.advance(frameInterval(0));
  }
  EXPECT_GE(rec->fed.load() - fed, 9);
  s.stop();
}

TEST(RunHost, StatisticsEveryTwoSecondsOnlyWithFrames) {
  base::ManualClock clock;
  std::mutex mu;
  std::vector<Stats> reports;
  HostOptions o = jpegOptions();
  o.MaxFPS = 10;
  o.OnStats = [&](const Stats& st) {
    std::lock_guard lock(mu);
    reports.push_back(st);
  };
  // A screen that changes on every grab.
  Session s(
      128, 128, std::move(o),
      [](FakeDesktop& d) {
        d.screen().cycle({picture(128, 128, 1), picture(128, 128, 2)});
      },
      clock);
  const base::TimePoint start = clock.now();
  while (clock.now() - start < 1900ms) {
    ASSERT_TRUE(clock.await_pending(1));
    clock.advance(10ms);
  }
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(reports.empty());
  }
  while (clock.now() - start < 4100ms) {
    ASSERT_TRUE(clock.await_pending(1));
    clock.advance(10ms);
  }
  s.stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].Codec, "jpeg");
  EXPECT_EQ(reports[0].Mode, p2p::PathMode::Relay);
  EXPECT_FALSE(reports[0].P2P);
  EXPECT_EQ(reports[0].Quality, 60);
  // 10 frames a second at most: about 20 in the first two seconds.
  EXPECT_NEAR(reports[0].FPS, 10.0, 1.0);
  EXPECT_GE(reports[0].Duration, 2s);
  EXPECT_GT(reports[1].Frames, reports[0].Frames);
  EXPECT_GT(reports[1].Bytes, reports[0].Bytes);
}

TEST(RunHost, InputIsScaledToTheCapturedScreen) {
  HostOptions o = jpegOptions();
  o.MaxWidth = 1280;
  o.MaxHeight = 720;
  Session s(1920, 1080, std::move(o));
  FakeInjector* inj = &s.desktop.injector;
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  s.relay.push(proto::EncodeInput(proto::InputMouseMove, 100, 50, 0, false, 0, 0));
  s.relay.push(proto::EncodeInput(proto::InputMouseButton, 3, 3, 2, true, 0, 0));
  s.relay.push(proto::EncodeInput(proto::InputWheel, 10, 10, 0, false, -1, 0));
  s.relay.push(proto::EncodeInput(proto::InputKey, 0, 0, 0, false, 0, 65));
  s.relay.push(proto::EncodeInput(9, 1, 1, 0, false, 0, 0));  // unknown kind: nothing
  ASSERT_TRUE(inj->waitCalls(5));
  EXPECT_THAT(inj->calls(),
              ElementsAre("origin 0 0", "move 150 75", "button 2 down 4 4", "wheel -1 15 15", "key 65 up"));
}

TEST(RunHost, KeyframeRequestGivesAFullPicture) {
  Session s(256, 256);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  s.relay.push(proto::EncodeKeyframeRequest());
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 2));
  std::vector<std::uint32_t> seqs;
  for (const auto& f : s.relay.sent())
    if (auto d = proto::DecodeFrame(f)) seqs.push_back(d->Seq);
  EXPECT_THAT(seqs, ElementsAre(0u, 1u));
}

TEST(RunHost, ChangedTilesAfterTheFirstPicture) {
  Session s(256, 256);
  testing::FakeCapturer* cap = &s.desktop.screen();
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  auto px = picture(256, 256);
  for (int y = 70; y < 100; ++y)
    for (int x = 10; x < 40; ++x) px[static_cast<std::size_t>(y * 256 + x) * 4] ^= 0xFF;
  cap->set(px);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeTileFrame, 1));
  for (const auto& f : s.relay.sent()) {
    if (proto::FrameType(f) != proto::TypeTileFrame) continue;
    auto d = proto::DecodeFrame(f);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->Frame.Tiles.size(), 1u);
    EXPECT_EQ(d->Frame.Tiles[0].X, 0);
    EXPECT_EQ(d->Frame.Tiles[0].Y, 64);
  }
}

// A direct path as the session sees it: connected once started; what it takes is up
// to the test. What it saw outlives it (the session drops its peer at the end).
struct peerTrace {
  std::atomic<bool> started{false}, closed{false};
  std::mutex mu;
  p2p::Config cfg;
  std::vector<std::string> signals;
  std::size_t direct = 0;
};

class fakePeer final : public p2p::Peer {
 public:
  fakePeer(std::shared_ptr<peerTrace> t, std::function<base::Result<void>(std::size_t)> send)
      : t_(std::move(t)), send_(std::move(send)) {}
  base::Result<void> Start() override {
    t_->started = true;
    return {};
  }
  void OnSignal(std::span<const std::uint8_t> s) override {
    std::lock_guard lock(t_->mu);
    t_->signals.emplace_back(reinterpret_cast<const char*>(s.data()), s.size());
  }
  base::Result<void> SendFrame(std::span<const std::uint8_t> frame) override {
    auto r = send_(frame.size());
    std::lock_guard lock(t_->mu);
    if (r) ++t_->direct;
    return r;
  }
  std::optional<base::Bytes> NextFrame(const base::Context&) override { return std::nullopt; }
  void Close() override { t_->closed = true; }
  bool Connected() const override { return t_->started.load(); }
  std::vector<std::string> Candidates() const override { return {"10.0.0.5:4000"}; }
  p2p::PathMode Mode() const override { return t_->started ? p2p::PathMode::Direct : p2p::PathMode::Relay; }
  std::string Remote() const override { return "10.0.0.5:4000"; }

 private:
  std::shared_ptr<peerTrace> t_;
  std::function<base::Result<void>(std::size_t)> send_;
};

// Pictures take the direct path when it is up; what it refuses goes over the relay,
// with a log line unless the frame was merely too large for it.
TEST(RunHost, PicturesTakeTheDirectPathWhenItIsUp) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(std::size_t)> send;
    bool onRelay;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"takes all", [](std::size_t) { return base::Result<void>{}; }, false, false},
      {"too large",
       [](std::size_t) -> base::Result<void> {
         return base::fail(base::Error("big").with_id(p2p::ErrFrameTooLarge));
       },
       true, false},
      {"fails", [](std::size_t) -> base::Result<void> { return base::fail("boom"); }, true, true},
  };
  for (const auto& tc : cases) {
    auto trace = std::make_shared<peerTrace>();
    HostOptions o = jpegOptions();
    o.P2PKey = "key";
    o.NewPeer = [&](p2p::Config cfg) -> base::Result<std::unique_ptr<p2p::Peer>> {
      {
        std::lock_guard lock(trace->mu);
        trace->cfg = cfg;
      }
      return std::unique_ptr<p2p::Peer>(std::make_unique<fakePeer>(trace, tc.send));
    };
    Session s(256, 256, std::move(o), [](FakeDesktop& d) { d.stun = {"stun:127.0.0.1:9"}; });
    ASSERT_TRUE(s.log->waitFor("P2P 打洞已启动")) << tc.name;
    ASSERT_TRUE(trace->started) << tc.name;
    s.relay.push(proto::EncodeP2PSignal(std::vector<std::uint8_t>{'h', 'i'}));
    ASSERT_TRUE(s.relay.waitFor(proto::TypeCaps, 1)) << tc.name;
    const auto pictures = [&] {
      std::lock_guard lock(trace->mu);
      return s.relay.count(proto::TypeFullFrame) + trace->direct;
    };
    // The first picture, then the requested one (a request read before the first
    // picture went out would be answered by it, on a slow machine).
    ASSERT_TRUE(orbivane::testing::eventually([&] { return pictures() >= 1; })) << tc.name;
    s.relay.push(proto::EncodeKeyframeRequest());
    ASSERT_TRUE(orbivane::testing::eventually([&] { return pictures() >= 2; })) << tc.name;
    s.stop();

    std::lock_guard lock(trace->mu);
    EXPECT_EQ(trace->cfg.Role, "host") << tc.name;
    EXPECT_TRUE(trace->cfg.ListenLAN) << tc.name;
    EXPECT_EQ(trace->cfg.STUN, std::vector<std::string>{"stun:127.0.0.1:9"})
        << "the desktop's fallback list: " << tc.name;
    EXPECT_TRUE(trace->closed) << tc.name;
    EXPECT_THAT(s.log->text(), HasSubstr("[会话] P2P 打洞已启动，候选 [10.0.0.5:4000]")) << tc.name;
    EXPECT_EQ(trace->signals, std::vector<std::string>{"hi"}) << tc.name;
    EXPECT_EQ(trace->direct == 0, tc.onRelay) << tc.name;
    // The first picture may go out before the peer is up.
    const std::size_t relayed = s.relay.count(proto::TypeFullFrame) + s.relay.count(proto::TypeTileFrame);
    EXPECT_EQ(relayed > 1, tc.onRelay) << tc.name << ": " << relayed;
    EXPECT_EQ(s.log->text().find("[会话] P2P 发送失败，临时改用中继: boom") != std::string::npos, tc.logged)
        << tc.name;
  }
}

TEST(RunHost, RelayReadFailureEndsTheSessionWithoutError) {
  Session s(64, 64);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  s.relay.breakReads();
  s.thread.join();
  EXPECT_TRUE(s.result) << s.result.error().text();
}

TEST(RunHost, SendFailureEndsTheSessionWithTheError) {
  Session s(64, 64);
  testing::FakeCapturer* cap = &s.desktop.screen();
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  s.relay.failWrites();
  cap->set(picture(64, 64, 9));
  s.thread.join();
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().text(), "write failed");
  EXPECT_THAT(s.log->text(), HasSubstr("[会话] 发送失败，结束会话: write failed"));
}

// An H.264 encoder whose behaviour the test picks.
class fakeVideo final : public video::Encoder {
 public:
  explicit fakeVideo(bool failing) : failing_(failing) {}
  void Close() override {}
  base::Result<video::EncodedPicture> Encode(std::span<const std::uint8_t>, int, bool) override {
    if (failing_) return base::fail("硬件编码器掉线");
    return video::EncodedPicture{.AU = {0, 0, 0, 1, 0x65, 1}, .Key = true};
  }
  bool Hardware() const override { return false; }
  std::string Name() const override { return "fake"; }
  base::Bytes SequenceHeader() const override { return {0, 0, 0, 1, 0x67}; }
  void SetBitrate(int) override {}
  void SetMaxSize(int, int) override {}
  std::pair<int, int> Size() const override { return {64, 64}; }

 private:
  bool failing_;
};

// Counts its pictures; every one a small P-frame but the first.
class countingVideo final : public video::Encoder {
 public:
  explicit countingVideo(std::atomic<int>& count) : count_(count) {}
  void Close() override {}
  base::Result<video::EncodedPicture> Encode(std::span<const std::uint8_t>, int, bool key) override {
    const bool first = count_++ == 0;
    return video::EncodedPicture{.AU = {0, 0, 0, 1, static_cast<std::uint8_t>(first || key ? 0x65 : 0x41), 1},
                                 .Key = first || key};
  }
  bool Hardware() const override { return false; }
  std::string Name() const override { return "counting"; }
  base::Bytes SequenceHeader() const override { return {0, 0, 0, 1, 0x67}; }
  void SetBitrate(int) override {}
  void SetMaxSize(int, int) override {}
  std::pair<int, int> Size() const override { return {64, 64}; }

 private:
  std::atomic<int>& count_;
};

// A desktop whose H.264 encoder counts its pictures; with notices its screen tells
// changes and sends change notices.
std::function<void(FakeDesktop&)> countingH264(std::atomic<int>& encodes, bool notices) {
  return [&encodes, notices](FakeDesktop& d) {
    d.video = [&encodes](int, int, int, int) -> base::Result<std::unique_ptr<video::Encoder>> {
      return std::make_unique<countingVideo>(encodes);
    };
    d.screen().tellChanges(notices);
    d.screen().sendNotices(notices);
  };
}

// Moves the clock on in small steps until the encoder has made n pictures.
bool untilEncoded(base::ManualClock& clock, const std::atomic<int>& encodes, int n) {
  while (encodes.load() < n) {
    if (!clock.await_pending(1)) return false;
    clock.advance(5ms);
  }
  return true;
}

// A still screen: its picture is refined a few times, then nothing is encoded or sent;
// keepalives carry the next picture's number; a change resumes with a P-frame.
TEST(RunHost, AStillH264ScreenCostsNothingOnceRefined) {
  base::ManualClock clock;
  std::atomic<int> encodes{0};
  Session s(
      64, 64, HostOptions{},
      countingH264(encodes, false),
      clock);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeH264, 1));
  auto run = [&](base::Duration d) {
    const base::TimePoint until = clock.now() + d;
    while (clock.now() < until) {
      if (!clock.await_pending(1)) return false;
      clock.advance(5ms);
    }
    return true;
  };
  ASSERT_TRUE(run(3s));
  EXPECT_EQ(encodes.load(), h264FrameEncoder::kWarmup + h264FrameEncoder::kRefinements);
  const auto pictures = s.relay.count(proto::TypeH264);
  ASSERT_TRUE(run(6s));
  EXPECT_EQ(encodes.load(), h264FrameEncoder::kWarmup + h264FrameEncoder::kRefinements);
  EXPECT_EQ(s.relay.count(proto::TypeH264), pictures);
  std::vector<std::uint32_t> keepalives;
  for (const auto& f : s.relay.sent())
    if (auto seq = proto::KeepaliveSeq(f)) keepalives.push_back(*seq);
  EXPECT_THAT(keepalives, ElementsAre(static_cast<std::uint32_t>(pictures)));

  s.desktop.screen().set(picture(64, 64, 7));
  ASSERT_TRUE(run(200ms));
  ASSERT_GT(s.relay.count(proto::TypeH264), pictures);
  std::optional<proto::H264Frame> next;
  for (const auto& f : s.relay.sent()) {
    if (proto::FrameType(f) != proto::TypeH264) continue;
    if (auto h = proto::DecodeH264(f); h && h->Seq == pictures) next = *h;
  }
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->Key);
  s.stop();
}

// While a still picture is being sharpened, a change does not wait for the interval;
// after a changed picture it does, so the rate limit holds for real changes.
TEST(RunHost, AChangeCutsTheWaitAfterARefinementShort) {
  base::ManualClock clock;
  std::atomic<int> encodes{0};
  Session s(
      64, 64, HostOptions{},
      countingH264(encodes, true),
      clock);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeH264, 1));
  // Past the warm-up, into the refinements.
  ASSERT_TRUE(untilEncoded(clock, encodes, h264FrameEncoder::kWarmup + 2));
  ASSERT_TRUE(clock.await_pending(1));
  const auto refined = s.relay.count(proto::TypeH264);
  s.desktop.screen().draw(picture(64, 64, 7));
  EXPECT_TRUE(s.relay.waitFor(proto::TypeH264, refined + 1));

  ASSERT_TRUE(clock.await_pending(1));
  s.desktop.screen().draw(picture(64, 64, 8));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(s.relay.count(proto::TypeH264), refined + 1) << "a changed picture is followed by the interval";
  clock.advance(frameInterval(0));
  EXPECT_TRUE(s.relay.waitFor(proto::TypeH264, refined + 2));
  s.stop();
}

// A picture that keeps changing is encoded once per change, not sharpened between its
// changes; once it stands still for a moment the sharpening starts.
TEST(RunHost, AScreenThatKeepsChangingIsNotSharpenedBetweenChanges) {
  base::ManualClock clock;
  std::atomic<int> encodes{0};
  Session s(
      64, 64, HostOptions{},
      countingH264(encodes, true),
      clock);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeH264, 1));
  const int settled = h264FrameEncoder::kWarmup + h264FrameEncoder::kRefinements;
  ASSERT_TRUE(untilEncoded(clock, encodes, settled));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clock.await_pending(1));
    s.desktop.screen().draw(picture(64, 64, 10 + i));
    ASSERT_TRUE(orbivane::testing::eventually([&] { return encodes.load() == settled + i + 1; })) << i;
    ASSERT_TRUE(clock.await_pending(1));
    clock.advance(frameInterval(0));  // the next change comes one interval later
  }
  EXPECT_EQ(encodes.load(), settled + 10);
  ASSERT_TRUE(clock.await_pending(1));
  clock.advance(50ms);  // still for 100 ms: sharpening
  EXPECT_TRUE(orbivane::testing::eventually([&] { return encodes.load() == settled + 11; }));
  s.stop();
}

TEST(RunHost, ControllerWithoutH264GetsTiles) {
  Session s(64, 64, HostOptions{}, [](FakeDesktop& d) {
    d.video = [](int, int, int, int) -> base::Result<std::unique_ptr<video::Encoder>> {
      return std::make_unique<fakeVideo>(false);
    };
  });
  ASSERT_TRUE(s.relay.waitFor(proto::TypeH264, 1));
  EXPECT_EQ(proto::DecodeCaps(s.relay.sent()[0])->Codec, "h264");
  s.relay.push(proto::EncodeCaps("jpeg", 0, 0, 0, false, false, false));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  EXPECT_THAT(s.log->text(), HasSubstr("[会话] 对端不支持 H.264，切换为分块 JPEG"));
  // Once on tiles, the same request changes nothing and says nothing.
  s.relay.push(proto::EncodeCaps("jpeg", 0, 0, 0, false, false, false));
  s.relay.push(proto::EncodeKeyframeRequest());
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 2));
  s.stop();
  const std::string log = s.log->text();
  EXPECT_EQ(log.find("对端不支持"), log.rfind("对端不支持"));
}

TEST(RunHost, H264RuntimeFailureFallsBackToTilesForGood) {
  Session s(64, 64, HostOptions{}, [](FakeDesktop& d) {
    d.video = [](int, int, int, int) -> base::Result<std::unique_ptr<video::Encoder>> {
      return std::make_unique<fakeVideo>(true);
    };
  });
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  s.stop();
  EXPECT_THAT(s.log->text(), HasSubstr("[会话] 编码失败: 硬件编码器掉线\n"));
  EXPECT_THAT(s.log->text(), HasSubstr("[会话] H.264 运行期失败，切换为分块 JPEG"));
  EXPECT_EQ(s.relay.count(proto::TypeH264), 0u);
}

// A controller that went silent (no keepalive for the read limit) ends the session.
TEST(RunHost, ASilentRelayEndsTheSession) {
  Session s(64, 64);
  ASSERT_EQ(s.relay.awaitReader(), 90s);
  s.relay.expireReads();
  s.thread.join();
  EXPECT_TRUE(s.result) << s.result.error().text();
  EXPECT_TRUE(s.relay.closed());
}

// A reply of the reader that cannot be sent ends the session with that error.
TEST(RunHost, AFailedReplyEndsTheSession) {
  Session s(64, 64);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  s.relay.failWrites();
  s.relay.push(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{true, ""}));
  s.thread.join();
  ASSERT_FALSE(s.result);
  EXPECT_EQ(s.result.error().text(), "write failed");
  EXPECT_THAT(s.log->text(), HasSubstr("[会话] 发送失败，结束会话: write failed"));
}

// Input waiting behind a slow desktop is dropped when the relay ends: the session ends
// at once instead of working through what a gone controller sent.
TEST(RunHost, QueuedInputIsDroppedWhenTheRelayEnds) {
  Session s(64, 64);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  s.desktop.injector.hold();
  for (int i = 0; i < 2000; ++i)
    s.relay.push(
        proto::EncodeInput(proto::InputKey, 0, 0, 0, i % 2 == 0, 0, static_cast<std::uint16_t>(65 + i % 20)));
  ASSERT_TRUE(s.desktop.injector.entered());
  s.relay.breakReads();
  // The session is over (it closes the relay) while the desktop still holds the input.
  ASSERT_TRUE(orbivane::testing::eventually([&] { return s.relay.closed(); }));
  s.desktop.injector.open();
  s.thread.join();
  EXPECT_TRUE(s.result);
  // The origin and at most the event in progress when the relay ended.
  EXPECT_LE(s.desktop.injector.calls().size(), 2u);
}

TEST(RunHost, SwitchesBetweenMonitors) {
  HostOptions o = jpegOptions();
  o.MonitorIndex = 5;  // out of range: the primary one
  Session s(8, 8, std::move(o), [](FakeDesktop& d) {
    d.addMonitor({.Name = "A", .X = 0, .Y = 0, .W = 320, .H = 200, .Primary = false}, {picture(320, 200)});
    d.addMonitor({.Name = "B", .X = 320, .Y = 0, .W = 160, .H = 96, .Primary = true}, {picture(160, 96)});
  });
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  auto monitors = [&] {
    std::vector<int> current;
    for (const auto& f : s.relay.sent())
      if (auto m = proto::DecodeMonitors(f); proto::FrameType(f) == proto::TypeMonitors && m)
        current.push_back(m->Current);
    return current;
  };
  EXPECT_THAT(monitors(), ElementsAre(1));
  EXPECT_EQ(proto::DecodeCaps(s.relay.sent()[0])->Width, 160);

  s.relay.push(proto::EncodeMonitorSel(0));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 2));
  EXPECT_THAT(monitors(), ElementsAre(1, 0));
  EXPECT_THAT(s.desktop.opened(), ElementsAre(std::optional<int>(1), std::optional<int>(0)));
  EXPECT_TRUE(s.log->waitFor("[会话] 已切换到显示器 1（320x200）"));
  // Input lands on the monitor now shared.
  s.relay.push(proto::EncodeInput(proto::InputMouseMove, 10, 20, 0, false, 0, 0));
  ASSERT_TRUE(s.desktop.injector.waitCalls(2));
  EXPECT_THAT(s.desktop.injector.calls(), ElementsAre("origin 0 0", "move 10 20"));
  // A position outside the list opens the first monitor.
  s.relay.push(proto::EncodeMonitorSel(7));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 3));
  EXPECT_THAT(s.desktop.opened(),
              ElementsAre(std::optional<int>(1), std::optional<int>(0), std::optional<int>(0)));
}

// Virtual displays that come and go as monitors of the fake desktop.
class fakeVirtualDisplays final : public VirtualDisplays {
 public:
  explicit fakeVirtualDisplays(FakeDesktop& d) : desktop_(d) {}
  proto::VDisplayState Snapshot() override {
    std::lock_guard lock(mu_);
    return state();
  }
  VDisplayChange Apply(std::string_view op, logging::Logger*) override {
    std::lock_guard lock(mu_);
    VDisplayChange c;
    if (op == proto::VDisplayAdd && !on_) {
      desktop_.addMonitor({.Name = "VIRTUAL1", .X = 320, .Y = 0, .W = 160, .H = 96}, {picture(160, 96, 3)});
      on_ = true;
      c.Attached = "VIRTUAL1";
    } else if (op == proto::VDisplayRemove && on_) {
      off();
      c.Detached = "VIRTUAL1";
    }
    c.State = state();
    return c;
  }
  base::Result<void> Detach(std::string_view name) override {
    std::lock_guard lock(mu_);
    detached_.emplace_back(name);
    if (!on_) return base::fail(base::errorf("{} 当前没有接入桌面", name));
    off();
    return {};
  }
  std::vector<std::string> detached() {
    std::lock_guard lock(mu_);
    return detached_;
  }

 private:
  proto::VDisplayState state() const {
    return on_ ? proto::VDisplayState{"", 1, 1, "", {"VIRTUAL1"}} : proto::VDisplayState{"", 0, 1, "", {}};
  }
  void off() {
    desktop_.removeMonitor("VIRTUAL1");
    on_ = false;
  }
  FakeDesktop& desktop_;
  std::mutex mu_;
  bool on_ = false;
  std::vector<std::string> detached_;
};

// Attaching and detaching a virtual display sends the new monitor list; capture and
// input follow it; what the session attached goes with the session.
TEST(RunHost, VirtualDisplaysChangeTheMonitorsAndLeaveWithTheSession) {
  std::unique_ptr<fakeVirtualDisplays> vd;
  Session s(8, 8, jpegOptions(), [&](FakeDesktop& d) {
    d.addMonitor({.Name = "A", .X = 0, .Y = 0, .W = 320, .H = 200, .Primary = true}, {picture(320, 200)});
    vd = std::make_unique<fakeVirtualDisplays>(d);
    d.vdisplays = vd.get();
  });
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 1));
  auto lists = [&] {
    std::vector<proto::MonitorList> out;
    for (const auto& f : s.relay.sent())
      if (proto::FrameType(f) == proto::TypeMonitors) out.push_back(*proto::DecodeMonitors(f));
    return out;
  };
  auto reports = [&] {
    std::vector<proto::VDisplayState> out;
    for (const auto& f : s.relay.sent())
      if (proto::FrameType(f) == proto::TypeVDisplay) out.push_back(*proto::DecodeVDisplay(f));
    return out;
  };
  auto lastFullWidth = [&] {
    int w = 0;
    for (const auto& f : s.relay.sent())
      if (proto::FrameType(f) == proto::TypeFullFrame) w = proto::DecodeFrame(f)->Frame.W;
    return w;
  };
  ASSERT_EQ(lists().size(), 1u);
  EXPECT_EQ(reports().at(0), (proto::VDisplayState{"", 0, 1, "", {}}));

  const auto add = proto::encodeJSONFrame(proto::TypeVDisplay, proto::VDisplayState{"add", 0, 0, "", {}});
  const auto remove =
      proto::encodeJSONFrame(proto::TypeVDisplay, proto::VDisplayState{"remove", 0, 0, "", {}});
  s.relay.push(add);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeMonitors, 2));
  EXPECT_EQ(reports().at(1), (proto::VDisplayState{"", 1, 1, "", {"VIRTUAL1"}}));
  const proto::MonitorList two = lists().at(1);
  EXPECT_EQ(two.Current, 0);
  ASSERT_EQ(two.Monitors.size(), 2u);
  EXPECT_EQ(two.Monitors[1], (proto::Monitor{1, "VIRTUAL1", 320, 0, 160, 96, false}));

  // The new monitor can be shown, and input lands on it.
  s.relay.push(proto::EncodeMonitorSel(1));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeMonitors, 3));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 2));
  EXPECT_EQ(lastFullWidth(), 160);
  s.relay.push(proto::EncodeInput(proto::InputMouseMove, 5, 6, 0, false, 0, 0));
  ASSERT_TRUE(s.desktop.injector.waitCalls(2));
  EXPECT_THAT(s.desktop.injector.calls(), ElementsAre("origin 320 0", "move 5 6"));

  // Detaching the monitor shown goes back to the primary one, capture and input both.
  s.relay.push(remove);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeMonitors, 4));
  ASSERT_TRUE(s.relay.waitFor(proto::TypeFullFrame, 3));
  const proto::MonitorList one = lists().at(3);
  EXPECT_EQ(one.Current, 0);
  EXPECT_EQ(one.Monitors.size(), 1u);
  EXPECT_EQ(lastFullWidth(), 320);
  s.relay.push(proto::EncodeInput(proto::InputMouseMove, 7, 8, 0, false, 0, 0));
  ASSERT_TRUE(s.desktop.injector.waitCalls(4));
  EXPECT_THAT(s.desktop.injector.calls(), ElementsAre("origin 320 0", "move 5 6", "origin 0 0", "move 7 8"));
  EXPECT_THAT(vd->detached(), ::testing::IsEmpty());  // the controller took it back itself

  // Attached again and left behind by the controller: the session's end detaches it.
  s.relay.push(add);
  ASSERT_TRUE(s.relay.waitFor(proto::TypeMonitors, 5));
  s.stop();
  EXPECT_THAT(vd->detached(), ElementsAre("VIRTUAL1"));
  EXPECT_EQ(s.desktop.Monitors().size(), 1u);
  EXPECT_TRUE(s.log->waitFor("[虚拟屏] 会话结束，已移除 VIRTUAL1"));
}

TEST(HostInbound, InputQueueMergesMovesAndIsBounded) {
  inputQueue q;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(q.push({.Kind = proto::InputMouseMove, .X = i, .Y = i}));
  EXPECT_TRUE(q.push({.Kind = proto::InputKey, .Down = true, .VK = 65}));
  EXPECT_TRUE(q.push({.Kind = proto::InputMouseMove, .X = 7, .Y = 7}));
  auto got = q.take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].X, 99);
  EXPECT_EQ(got[2].X, 7);
  for (std::size_t i = 0; i < inputQueue::kLimit; ++i)
    ASSERT_TRUE(q.push({.Kind = proto::InputKey, .VK = 66}));
  EXPECT_FALSE(q.push({.Kind = proto::InputKey, .VK = 67}));
  EXPECT_EQ(q.dropped(), 1u);
  q.close();
  EXPECT_TRUE(q.take().empty());
  EXPECT_FALSE(q.push({.Kind = proto::InputKey, .VK = 68}));
}

TEST(HostInbound, MonitorRequestsWaitInOneSlot) {
  FakeRelay relay;
  hostShared shared(relay, nullptr);
  dispatchInbound(shared, proto::EncodeMonitorSel(1));
  dispatchInbound(shared, proto::EncodeMonitorSel(2));
  EXPECT_EQ(shared.takeMonitor(), 1);
  EXPECT_EQ(shared.takeMonitor(), std::nullopt);
}

// The controller's offer can be read before the session has made its peer.
TEST(HostInbound, EarlySignalsWaitForThePeer) {
  FakeRelay relay;
  hostShared shared(relay, nullptr);
  auto signal = [](std::string_view s) {
    return proto::EncodeP2PSignal(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  dispatchInbound(shared, signal("dropped"));  // no peer coming
  shared.holdSignals(true);
  dispatchInbound(shared, signal("offer"));
  dispatchInbound(shared, signal("relays"));
  std::vector<std::string> got;
  shared.setSignalHandler([&](std::span<const std::uint8_t> b) { got.emplace_back(b.begin(), b.end()); });
  dispatchInbound(shared, signal("later"));
  EXPECT_THAT(got, ElementsAre("offer", "relays", "later"));
}

TEST(HostInbound, FeatureRequestsAreAnswered) {
  struct recorder final : SessionRecorder {
    std::pair<bool, std::string> Set(bool on) override {
      if (on) {
        running = true;
        return {true, ""};
      }
      const bool was = std::exchange(running, false);
      return {false, was ? "/tmp/rec.mp4" : ""};
    }
    void Feed(std::span<const std::uint8_t>, int, int, int) override {}
    void Close() override {}
    bool running = false;
  } rec;
  struct shield final : PrivacyShield {
    void Set(bool on) override { calls.push_back(on); }
    void Close() override {}
    std::vector<bool> calls;
  } privacy;
  FakeRelay relay;
  auto out = std::make_shared<orbivane::testing::MemoryWriter>();
  hostShared shared(relay, std::make_shared<logging::Logger>(out, ""));
  shared.recorder = &rec;
  shared.privacy = &privacy;

  dispatchInbound(shared, proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{true, ""}));
  dispatchInbound(shared, proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{true, ""}));
  dispatchInbound(shared, proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{false, ""}));
  dispatchInbound(shared, proto::encodeJSONFrame(proto::TypePrivacy, proto::PrivacyState{.On = true}));
  dispatchInbound(shared,
                  proto::encodeJSONFrame(proto::TypeVDisplay, proto::VDisplayState{"add", 0, 0, "", {}}));
  auto bad = proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{});
  bad.resize(proto::kHeaderSize + 3);
  dispatchInbound(shared, bad);

  const auto sent = relay.sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(*proto::DecodeRecord(sent[0]), (proto::RecordState{true, ""}));
  EXPECT_EQ(*proto::DecodeRecord(sent[1]), (proto::RecordState{true, ""}));
  EXPECT_EQ(*proto::DecodeRecord(sent[2]), (proto::RecordState{false, "/tmp/rec.mp4"}));
  auto vd = proto::DecodeVDisplay(sent[3]);
  ASSERT_TRUE(vd);
  EXPECT_FALSE(vd->Err.empty());  // this build has no virtual displays
  EXPECT_THAT(privacy.calls, ElementsAre(true));
  EXPECT_THAT(out->text(), HasSubstr("[隐私屏] 请求 -> true"));
  EXPECT_THAT(out->text(), HasSubstr("[录制] 解析失败: "));
}

TEST(HostInbound, ScalingTruncatesAndIgnoresJunk) {
  FakeRelay relay;
  FakeInjector inj;
  hostShared shared(relay, nullptr);
  shared.injector = &inj;
  shared.setScale(0.5, 0.5);
  dispatchInbound(shared, proto::EncodeInput(proto::InputMouseMove, 3, 3, 0, false, 0, 0));
  shared.applyQueuedInput();
  shared.setScale(1e12, -1e12);
  dispatchInbound(shared, proto::EncodeInput(proto::InputMouseMove, 5, 5, 0, false, 0, 0));
  base::Bytes junk = proto::EncodeInput(proto::InputMouseMove, 1, 1, 0, false, 0, 0);
  junk.resize(18);  // too short: dropped
  dispatchInbound(shared, junk);
  dispatchInbound(shared, proto::EncodeKeepalive(0));
  shared.applyQueuedInput();
  EXPECT_THAT(inj.calls(), ElementsAre("move 1 1", "move 2147483647 -2147483648"));
}

TEST(FrameInterval, FollowsTheRateLimit) {
  EXPECT_EQ(frameInterval(0), 50ms);
  EXPECT_EQ(frameInterval(100), base::Duration(16666666));
  EXPECT_EQ(frameInterval(25), 40ms);
}

}  // namespace
}  // namespace orbivane::host
