/*
 * Runs a real controller session against a scripted host over a test server's connection and
 * checks what each side sees. A test queues frames on the fake host, whose handler thread writes
 * them out between reads, and the session answers on a thread of its own. Results come back as
 * presented pictures, log text and the frames the host received, all read under locks. Because
 * everything is asynchronous, tests first wait for a sign that a step has happened and only then
 * check exact counts. The fake host is declared before the running session, so the session is
 * stopped first.
 */
#include "ctrl/controller.hpp"

#include "codec/codec.hpp"
#include "link/test_server.hpp"
#include "proto/h264.hpp"
#include "proto/monitor.hpp"
#include "proto/record.hpp"
#include "proto/vdisplay.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/pictures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

namespace orbivane::ctrl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using link::testing::Peer;
using link::testing::TestServer;

// Stores what the session shows. The session adds from its own thread while the test waits or
// reads, so a test that reads the vectors directly must hold mu, as the tile test does.
class recordingPresenter final : public Presenter {
 public:
  void Present(const codec::Picture& p) override {
    std::lock_guard lock(mu);
    pictures.push_back(p);
    cv.notify_all();
  }
  void SetTitle(std::string_view t) override {
    std::lock_guard lock(mu);
    titles.emplace_back(t);
  }
  // Waits for n pictures in total since the start, not n new ones, and returns false after ten
  // seconds.
  bool waitPictures(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pictures.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<codec::Picture> pictures;
  std::vector<std::string> titles;
};

// The host's side of the relay, scripted by the test: frames to send, and everything
// the controller writes collected. The test server's connection belongs to its
// handler's thread, so the handler writes what is queued between its reads; the
// controller's keepalive (every few milliseconds here) keeps it reading.
struct FakeHost {
  FakeHost()
      : server([this](Peer& peer) {
          if (!peer.accept()) return;
          for (;;) {
            {
              std::unique_lock lock(mu);
              // Checked ahead of the queue, so frames still queued when hangup is called are not
              // sent. The lock is released before the close so that the test's thread is not held
              // up by network work.
              if (hangUp) {
                lock.unlock();
                peer.close(1000, "bye");
                return;
              }
              while (!outbound.empty()) {
                base::Bytes f = std::move(outbound.front());
                outbound.pop_front();
                // The write runs without the lock so that the test can go on queueing; the loop
                // looks at the queue again after relocking, so frames added meanwhile go out in
                // the same pass.
                lock.unlock();
                peer.write({link::MessageKind::Binary, std::move(f)});
                lock.lock();
              }
            }
            auto m = peer.read();
            if (!m) return;
            std::lock_guard lock(mu);
            received.push_back(std::move(m->data));
            cv.notify_all();
          }
        }) {}

  void send(base::Bytes f) {
    std::lock_guard lock(mu);
    outbound.push_back(std::move(f));
    cv.notify_all();
  }
  void hangup() {
    std::lock_guard lock(mu);
    hangUp = true;
    cv.notify_all();
  }
  // Counts what has arrived up to now without waiting. A check for zero or for an exact number
  // therefore means something only after waiting for a later event.
  std::size_t count(std::uint8_t type) {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (const auto& f : received)
      if (proto::FrameType(f) == type) ++n;
    return n;
  }
  // Waits until at least n frames of this type have arrived since the connection began, earlier
  // ones included; false after ten seconds.
  bool waitFor(std::uint8_t type, std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      std::size_t c = 0;
      for (const auto& f : received)
        if (proto::FrameType(f) == type) ++c;
      return c >= n;
    });
  }
  std::vector<base::Bytes> all() {
    std::lock_guard lock(mu);
    return received;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Bytes> outbound;
  std::vector<base::Bytes> received;
  bool hangUp = false;
  // Declared last: its handler uses the members above, so it has to be built after them and
  // destroyed before them.
  TestServer server;
};

// One session connected to a fake host, running from construction until stop. Destruction cancels
// and joins, so the thread never outlives the presenter, log or result it uses.
struct Running {
  explicit Running(FakeHost& host) {
    Controller c;
    c.Logger = std::make_shared<logging::Logger>(log, "");
    session = c.NewSession(&presenter);
    // The fake host sends queued frames only when a read returns, so this short period bounds how
    // long a queued frame waits. It is set before Run starts.
    session->KeepaliveEvery = 5ms;
    auto conn = link::Dial(base::Context::background(), host.server.url("/relay"), "t");
    EXPECT_TRUE(conn.conn);
    // The relay must be attached before the thread starts, since Run on a session without one
    // returns an error at once.
    session->attachRelay(std::move(*conn.conn));
    // The thread writes result without a lock, so it may be read only after the thread has been
    // joined.
    thread = std::jthread([this] { result = session->Run(ctx); });
  }
  ~Running() { stop(); }
  void stop() {
    ctx.cancel();
    // A test may have joined the thread itself already, and joining twice would throw.
    if (thread.joinable()) thread.join();
  }
  // Polls every 5 ms for up to ten seconds, because the line is written by another thread;
  // logCount looks once and does not wait.
  bool logHas(std::string_view text) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (log->text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::size_t logCount(std::string_view text) {
    const std::string t = log->text();
    std::size_t n = 0;
    for (auto pos = t.find(text); pos != std::string::npos; pos = t.find(text, pos + 1)) ++n;
    return n;
  }

  base::Context ctx = base::Context::background().with_cancel();
  std::shared_ptr<orbivane::testing::MemoryWriter> log = std::make_shared<orbivane::testing::MemoryWriter>();
  recordingPresenter presenter;
  std::unique_ptr<Session> session;
  base::Result<void> result;
  std::jthread thread;
};

// The frames a host's tile codec makes for a picture and a change of it.
std::pair<base::Bytes, base::Bytes> fullAndTile(int w, int h) {
  auto px = orbivane::testing::ScreenLikePicture(w, h, w * 4);
  codec::Encoder enc(80, 0.35, w, h);
  auto full = enc.Encode(px.data(), w, h, w * 4);
  // Inverts the green byte of the top left 16x16 pixels: a value of 20 becomes 235. At width 256,
  // pixel (1, 1) has its green byte at (256 + 1) * 4 + 1 = 1029.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) px[static_cast<std::size_t>(y * w + x) * 4 + 1] ^= 0xFF;
  // The same encoder must be used again, because a tile frame holds the change since its previous
  // picture. The two results get the sequence numbers 1 and 2, in the order a host would send
  // them.
  auto tile = enc.Encode(px.data(), w, h, w * 4);
  return {proto::EncodeFrame(**full, 1), proto::EncodeFrame(**tile, 2)};
}

// Without a relay both running and writing report that the session is not established, instead of
// blocking or touching a missing connection.
TEST(ControllerSession, RunBeforeConnectStartsNothing) {
  Controller c;
  recordingPresenter p;
  auto s = c.NewSession(&p);
  auto r = s->Run(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "会话尚未建立");
  EXPECT_EQ(s->writeWS(proto::EncodeKeepalive(0)).error().text(), "会话尚未建立");
}

TEST(ControllerSession, TilesBeforeAPictureAskForAKeyframe) {
  FakeHost host;
  Running r(host);
  auto [full, tile] = fullAndTile(256, 256);
  ASSERT_EQ(proto::FrameType(tile), proto::TypeTileFrame);
  ASSERT_TRUE(proto::DecodeFrame(tile));
  // With no whole picture to draw on, each of the four tiles brings a keyframe request, while the
  // log line is written for only three of them.
  for (int i = 0; i < 4; ++i) host.send(tile);
  ASSERT_TRUE(host.waitFor(proto::TypeKeyframeRequest, 4)) << r.log->text();
  EXPECT_EQ(r.logCount("[会话] 缺少关键帧，已向被控端请求整帧"), 3u);
  host.send(full);
  host.send(tile);
  ASSERT_TRUE(r.presenter.waitPictures(2));
  std::lock_guard lock(r.presenter.mu);
  EXPECT_EQ(r.presenter.pictures[1].W, 256);
  // The tile's change shows in the second picture, the rest is the first.
  EXPECT_GT(std::abs(r.presenter.pictures[1].RGBA[1] - r.presenter.pictures[0].RGBA[1]), 100);
}

// A picture that never came (lost on the direct path) or came late (overtaken by
// smaller ones) asks the host for a whole picture, at most once a second.
TEST(ControllerSession, GapsAndLatePicturesAskForAWholePicture) {
  auto [full, tile] = fullAndTile(256, 256);
  // Wraps the same tile under any sequence number, so the test can make gaps and late arrivals
  // without encoding new pictures.
  auto withSeq = [t = tile](std::uint32_t seq) { return proto::EncodeFrame(proto::DecodeFrame(t)->Frame, seq); };
  {
    FakeHost host;
    Running r(host);
    host.send(full);
    host.send(withSeq(2));
    ASSERT_TRUE(r.presenter.waitPictures(2));
    EXPECT_EQ(host.count(proto::TypeKeyframeRequest), 0u);
    host.send(withSeq(4));  // 3 is missing
    host.send(withSeq(3));  // and arrives late
    // The jump from 2 to 4 and the late 3 are two reasons to ask, but they fall within one second
    // and so share one request.
    ASSERT_TRUE(host.waitFor(proto::TypeKeyframeRequest, 1));
    ASSERT_TRUE(r.logHas("[会话] 画面帧缺失或乱序（序号 4），已请求整帧"));
    host.send(withSeq(5));
    // Five pictures were sent and four are awaited, so this holds whether or not the late one is
    // presented.
    ASSERT_TRUE(r.presenter.waitPictures(4));
    EXPECT_EQ(host.count(proto::TypeKeyframeRequest), 1u) << "one request per second";
    EXPECT_EQ(r.session->Repairs(), 1);
  }
  {
    // The last picture before the screen went still was lost: the keepalive tells.
    FakeHost host;
    Running r(host);
    host.send(full);
    // A keepalive carries the number the next picture would have: N says that pictures up to N - 1
    // have been sent.
    host.send(proto::EncodeKeepalive(2));  // picture 1 was the last: nothing missing
    host.send(proto::EncodeKeepalive(4));  // pictures 2 and 3 may still be on their way…
    host.send(withSeq(2));
    host.send(withSeq(3));                 // …and they come
    ASSERT_TRUE(r.presenter.waitPictures(3));
    host.send(proto::EncodeKeepalive(5));  // picture 4 never comes:
    // One keepalive showing a gap is not enough, as the picture may still be under way; the pause
    // gives it time to arrive before the second one asks.
    std::this_thread::sleep_for(600ms);
    host.send(proto::EncodeKeepalive(5));  // the next keepalive finds it still missing
    ASSERT_TRUE(host.waitFor(proto::TypeKeyframeRequest, 1)) << r.log->text();
    EXPECT_TRUE(r.logHas("（序号 5）"));
    EXPECT_EQ(r.session->Repairs(), 1);
  }
}

TEST(ControllerSession, H264FailuresFallBackToTiles) {
  FakeHost host;
  Running r(host);
  // A start code and an IDR slice header with one byte behind it. There are no parameter sets, so
  // no decoder can make a picture of it.
  const base::Bytes au = {0, 0, 0, 1, 0x65, 0x88};
  for (int i = 0; i < 4; ++i) host.send(proto::EncodeH264(au, {}, 64, 64, static_cast<std::uint32_t>(i + 1), true));
  ASSERT_TRUE(host.waitFor(proto::TypeCaps, 3));
  ASSERT_TRUE(r.logHas("[会话] H.264 解码失败，已请求降级为 JPEG: "));
  // Four failures were sent but three requests are expected. The pause, about twenty keepalive
  // periods, gives an unwanted fourth time to show up before the exact count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.count(proto::TypeCaps), 3u);
  EXPECT_EQ(r.logCount("已请求降级为 JPEG"), 3u);
  for (const auto& f : host.all()) {
    if (proto::FrameType(f) != proto::TypeCaps) continue;
    auto caps = proto::DecodeCaps(f);
    ASSERT_TRUE(caps);
    EXPECT_EQ(*caps, (proto::Caps{"jpeg", 0, 0, 0, false, true, true}));
  }
}

TEST(ControllerSession, CtrlAltMSwitchesTheMonitor) {
  FakeHost host;
  Running r(host);
  host.send(proto::EncodeMonitors(1, std::vector<proto::Monitor>{{0, "A", 0, 0, 1920, 1080, true},
                                                                 {1, "B", 1920, 0, 1280, 1024, false}}));
  // The session has to know the monitor list before the keys are sent, or there would be nothing
  // to switch to.
  ASSERT_TRUE(r.logHas("[会话] 被控端共 2 块显示器，当前共享第 2 块"));
  auto key = [](std::uint16_t vk, bool down) { return proto::InputEvent{.Kind = 4, .Down = down, .VK = vk}; };
  r.session->Send(key(17, true));
  r.session->Send(key(18, true));
  r.session->Send(key(77, true));
  r.session->Send(key(77, false));
  // Three input frames are expected from four key events: both modifiers going down and the
  // release of M. With monitor 1 of 0 and 1 shared, the next one wraps round to 0, which the log
  // shows counted from one.
  ASSERT_TRUE(host.waitFor(proto::TypeInput, 3));
  std::vector<std::string> seen;
  for (const auto& f : host.all()) {
    if (auto sel = proto::DecodeMonitorSel(f); proto::FrameType(f) == proto::TypeMonitorSelect && sel)
      seen.push_back(fmt::format("select {}", *sel));
    if (auto in = proto::DecodeInput(f); proto::FrameType(f) == proto::TypeInput && in)
      seen.push_back(fmt::format("key {} {}", in->VK, in->Down));
  }
  // The M that switched is not sent; its release is.
  EXPECT_THAT(seen, ElementsAre("key 17 true", "key 18 true", "select 0", "key 77 false"));
  EXPECT_TRUE(r.logHas("[会话] 请求切换显示器 -> 1"));
}

TEST(ControllerSession, HostReportsUpdateTheState) {
  FakeHost host;
  Running r(host);
  ASSERT_TRUE(r.session->SetRecord(true));
  EXPECT_FALSE(r.session->Record().first);  // only the host's report changes it
  // The stop report brings a path and the start report after it has none; the state checked below
  // shows that an empty path does not erase the last one.
  host.send(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{false, "/v/a.mp4"}));
  host.send(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{true, ""}));
  host.send(proto::encodeJSONFrame(proto::TypeVDisplay, proto::VDisplayState{"", 1, 2, "坏了", {}}));
  host.send(proto::encodeJSONFrame(proto::TypeVDisplay, proto::VDisplayState{"", 2, 2, "", {}}));
  base::Bytes junk = {'R', 'X', 1, 1};
  host.send(junk);
  // Frames are handled in order, so once the last display report is logged the earlier reports
  // have been applied too. That report also clears the error of the one before it.
  ASSERT_TRUE(r.logHas("[虚拟屏] 被控端当前 2/2 块已接入"));
  EXPECT_EQ(r.session->Record(), (std::pair<bool, std::string>{true, "/v/a.mp4"}));
  EXPECT_EQ(r.session->VirtualDisplay(), (std::tuple<int, int, std::string>{2, 2, ""}));
  EXPECT_TRUE(r.logHas("[虚拟屏] 被控端回报错误: 坏了"));
  EXPECT_TRUE(r.logHas("[会话] 被控端已停止录制: /v/a.mp4"));
}

TEST(ControllerSession, RelayEndEndsRunWithItsError) {
  FakeHost host;
  Running r(host);
  host.hangup();
  // Joined directly rather than through stop, which would cancel the context and hide whether the
  // closed relay alone ends Run. Even a normal close counts as a failure of the session.
  r.thread.join();
  EXPECT_FALSE(r.result);
}

TEST(ControllerSession, FileUploadChunkByChunk) {
  orbivane::testing::TempDir dir;
  const auto path = dir.path() / "data.bin";
  std::string content(150000, '\0');
  // The cast keeps the low byte: i = 37 gives 259, stored as 3. The file thus holds all byte
  // values, zeros included.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  orbivane::testing::write_text(path, content);

  FakeHost host;
  Running r(host);
  // The host acknowledges every frame it gets with the running total.
  std::jthread acker([&](std::stop_token stop) {
    std::size_t seen = 0;
    std::int64_t total = 0;
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(2ms);
      auto all = host.all();
      for (; seen < all.size(); ++seen) {
        const auto& f = all[seen];
        // The announcement is acknowledged with zero bytes, and the data frames with the sum so
        // far: 65536, then 131072, then 150000.
        if (proto::FrameType(f) == proto::TypeFileMeta) {
          host.send(proto::encodeJSONFrame(proto::TypeFileAck, proto::FileAck{1, 0, ""}));
        } else if (auto d = proto::ReadFileData(f)) {
          total += static_cast<std::int64_t>(d->Data.size());
          host.send(proto::encodeJSONFrame(proto::TypeFileAck, proto::FileAck{d->ID, total, ""}));
        }
      }
    }
  });
  auto sent = r.session->SendFile(base::Context::background(), path);
  ASSERT_TRUE(sent) << sent.error().text();
  std::string got;
  std::vector<std::size_t> chunks;
  proto::FileMeta meta;
  for (const auto& f : host.all()) {
    if (auto d = proto::ReadFileData(f)) {
      got.append(d->Data.begin(), d->Data.end());
      chunks.push_back(d->Data.size());
    }
    if (proto::FrameType(f) == proto::TypeFileMeta) {
      ASSERT_TRUE(proto::decodeJSONFrame(f, proto::TypeFileMeta, meta));
    }
  }
  EXPECT_EQ(got, content);
  EXPECT_THAT(chunks, ElementsAre(65536u, 65536u, 150000u - 131072u));
  EXPECT_EQ(meta, (proto::FileMeta{1, "data.bin", 150000, "up", ""}));
  EXPECT_TRUE(r.logHas("[文件] 已发送 data.bin（150000 字节）"));

  // A host that stops answering: the upload gives up.
  acker.request_stop();
  // Once this thread has ended nobody acknowledges anything, so the next upload must run into its
  // timeout.
  acker.join();
  r.session->FileAckTimeout = 200ms;
  auto stalled = r.session->SendFile(base::Context::background(), path);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "等待对方确认超时");
  // The refusal comes back instead of the timeout although no one answers, so a folder is turned
  // down without waiting for the host.
  EXPECT_EQ(r.session->SendFile(base::Context::background(), dir.path()).error().text(), "暂不支持发送文件夹，请先压缩");
}

}  // namespace
}  // namespace orbivane::ctrl
