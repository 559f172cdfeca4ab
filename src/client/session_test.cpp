#include "client/session.hpp"

#include "clipboard/sync.hpp"
#include "clipboard/testing/fake_clipboard.hpp"
#include "codec/codec.hpp"
#include "link/fake_relay.hpp"
#include "proto/clipboard.hpp"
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

namespace orbivane::client {
namespace {

using namespace std::chrono_literals;
using link::testing::FakeRelay;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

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
  bool waitPictures(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pictures.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<codec::Picture> pictures;
  std::vector<std::string> titles;
};

// A session on a fake relay: the test plays the host, pushing frames and reading what
// the controller wrote.
struct Running {
  explicit Running(base::Clock* clock = nullptr,
                   std::shared_ptr<clipboard::testing::FakeClipboard> board = nullptr) {
    Controller c;
    c.Logger = std::make_shared<logging::Logger>(log, "");
    c.Clock = clock;
    if (board) c.OpenClipboard = [board] { return board; };
    session = std::make_unique<Session>(c, &presenter, host);
    if (clock != nullptr) ctx = base::Context::background(*clock).with_cancel();
    thread = std::jthread([this] { result = session->Run(ctx); });
  }
  ~Running() { stop(); }
  void stop() {
    ctx.cancel();
    if (thread.joinable()) thread.join();
  }
  std::size_t logCount(std::string_view text) {
    const std::string t = log->text();
    std::size_t n = 0;
    for (auto pos = t.find(text); pos != std::string::npos; pos = t.find(text, pos + 1)) ++n;
    return n;
  }

  std::shared_ptr<FakeRelay> host = std::make_shared<FakeRelay>();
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
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) px[static_cast<std::size_t>(y * w + x) * 4 + 1] ^= 0xFF;
  auto tile = enc.Encode(px.data(), w, h, w * 4);
  return {proto::EncodeFrame(**full, 1), proto::EncodeFrame(**tile, 2)};
}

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
  Running r;
  auto [full, tile] = fullAndTile(256, 256);
  ASSERT_EQ(proto::FrameType(tile), proto::TypeTileFrame);
  ASSERT_TRUE(proto::DecodeFrame(tile));
  for (int i = 0; i < 4; ++i) r.host->push(tile);
  ASSERT_TRUE(r.host->waitFor(proto::TypeKeyframeRequest, 4)) << r.log->text();
  EXPECT_EQ(r.logCount("[会话] 缺少关键帧，已向被控端请求整帧"), 3u);
  r.host->push(full);
  r.host->push(tile);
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
  auto withSeq = [t = tile](std::uint32_t seq) {
    return proto::EncodeFrame(proto::DecodeFrame(t)->Frame, seq);
  };
  {
    Running r;
    r.host->push(full);
    r.host->push(withSeq(2));
    ASSERT_TRUE(r.presenter.waitPictures(2));
    EXPECT_EQ(r.host->count(proto::TypeKeyframeRequest), 0u);
    r.host->push(withSeq(4));  // 3 is missing
    r.host->push(withSeq(3));  // and arrives late
    ASSERT_TRUE(r.host->waitFor(proto::TypeKeyframeRequest, 1));
    ASSERT_TRUE(r.log->waitFor("[会话] 画面帧缺失或乱序（序号 4），已请求整帧"));
    r.host->push(withSeq(5));
    ASSERT_TRUE(r.presenter.waitPictures(4));
    EXPECT_EQ(r.host->count(proto::TypeKeyframeRequest), 1u) << "one request per second";
    EXPECT_EQ(r.session->Repairs(), 1);
  }
  {
    // The last picture before the screen went still was lost: the keepalive tells.
    base::ManualClock clock;
    Running r(&clock);
    r.host->push(full);
    r.host->push(proto::EncodeKeepalive(2));  // picture 1 was the last: nothing missing
    r.host->push(proto::EncodeKeepalive(4));  // pictures 2 and 3 may still be on their way…
    r.host->push(withSeq(2));
    r.host->push(withSeq(3));  // …and they come
    ASSERT_TRUE(r.presenter.waitPictures(3));
    r.host->push(proto::EncodeKeepalive(5));  // picture 4 never comes:
    r.host->push(proto::EncodeMonitors(0, std::vector<proto::Monitor>{{0, "A", 0, 0, 64, 64, true}}));
    ASSERT_TRUE(r.log->waitFor("被控端共 1 块显示器"));  // the keepalive before it was handled
    clock.advance(600ms);
    r.host->push(proto::EncodeKeepalive(5));  // the next keepalive finds it still missing
    ASSERT_TRUE(r.host->waitFor(proto::TypeKeyframeRequest, 1)) << r.log->text();
    EXPECT_TRUE(r.log->waitFor("（序号 5）"));
    EXPECT_EQ(r.session->Repairs(), 1);
  }
}

TEST(ControllerSession, H264FailuresFallBackToTiles) {
  Running r;
  // An IDR slice without even its header: FFmpeg and Media Foundation both fail on it
  // (other garbage Media Foundation only takes as needing more input).
  const base::Bytes au = {0, 0, 0, 1, 0x65};
  for (int i = 0; i < 4; ++i)
    r.host->push(proto::EncodeH264(au, {}, 64, 64, static_cast<std::uint32_t>(i + 1), true));
  ASSERT_TRUE(r.host->waitFor(proto::TypeCaps, 3)) << r.log->text();
  ASSERT_TRUE(r.log->waitFor("[会话] H.264 解码失败，已请求降级为 JPEG: "));
  // Frames are handled in order: once this one is, all four pictures were.
  r.host->push(proto::EncodeMonitors(0, std::vector<proto::Monitor>{{0, "A", 0, 0, 64, 64, true}}));
  ASSERT_TRUE(r.log->waitFor("被控端共 1 块显示器"));
  EXPECT_EQ(r.host->count(proto::TypeCaps), 3u);
  EXPECT_EQ(r.logCount("已请求降级为 JPEG"), 3u);
  for (const auto& f : r.host->sent()) {
    if (proto::FrameType(f) != proto::TypeCaps) continue;
    auto caps = proto::DecodeCaps(f);
    ASSERT_TRUE(caps);
    EXPECT_EQ(*caps, (proto::Caps{"jpeg", 0, 0, 0, false, true, true}));
  }
}

TEST(ControllerSession, CtrlAltMSwitchesTheMonitor) {
  Running r;
  r.host->push(proto::EncodeMonitors(1, std::vector<proto::Monitor>{{0, "A", 0, 0, 1920, 1080, true},
                                                                    {1, "B", 1920, 0, 1280, 1024, false}}));
  ASSERT_TRUE(r.log->waitFor("[会话] 被控端共 2 块显示器，当前共享第 2 块"));
  auto key = [](std::uint16_t vk, bool down) { return proto::InputEvent{.Kind = 4, .Down = down, .VK = vk}; };
  r.session->Send(key(17, true));
  r.session->Send(key(18, true));
  r.session->Send(key(77, true));
  r.session->Send(key(77, false));
  ASSERT_TRUE(r.host->waitFor(proto::TypeInput, 3));
  std::vector<std::string> seen;
  for (const auto& f : r.host->sent()) {
    if (auto sel = proto::DecodeMonitorSel(f); proto::FrameType(f) == proto::TypeMonitorSelect && sel)
      seen.push_back(fmt::format("select {}", *sel));
    if (auto in = proto::DecodeInput(f); proto::FrameType(f) == proto::TypeInput && in)
      seen.push_back(fmt::format("key {} {}", in->VK, in->Down));
  }
  // The M that switched is not sent; its release is.
  EXPECT_THAT(seen, ElementsAre("key 17 true", "key 18 true", "select 0", "key 77 false"));
  EXPECT_TRUE(r.log->waitFor("[会话] 请求切换显示器 -> 1"));
}

TEST(ControllerSession, HostReportsUpdateTheState) {
  Running r;
  ASSERT_TRUE(r.session->SetRecord(true));
  EXPECT_FALSE(r.session->Record().first);  // only the host's report changes it
  r.host->push(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{false, "/v/a.mp4"}));
  r.host->push(proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{true, ""}));
  r.host->push(proto::encodeJSONFrame(proto::TypeVDisplay, proto::VDisplayState{"", 1, 2, "坏了", {}}));
  r.host->push(proto::encodeJSONFrame(proto::TypeVDisplay, proto::VDisplayState{"", 2, 2, "", {}}));
  base::Bytes junk = {'R', 'X', 1, 1};
  r.host->push(junk);
  ASSERT_TRUE(r.log->waitFor("[虚拟屏] 被控端当前 2/2 块已接入"));
  EXPECT_EQ(r.session->Record(), (std::pair<bool, std::string>{true, "/v/a.mp4"}));
  EXPECT_EQ(r.session->VirtualDisplay(), (std::tuple<int, int, std::string>{2, 2, ""}));
  EXPECT_TRUE(r.log->waitFor("[虚拟屏] 被控端回报错误: 坏了"));
  EXPECT_TRUE(r.log->waitFor("[会话] 被控端已停止录制: /v/a.mp4"));
}

// The session's clipboard sync: the host's text lands on the local clipboard, what is
// copied here goes to the host once, and the host's text is not sent back.
TEST(ControllerSession, ClipboardTextBothWays) {
  base::ManualClock clock;
  auto board = std::make_shared<clipboard::testing::FakeClipboard>();
  board->copy("on the clipboard before the session");
  Running r(&clock, board);
  const auto tick = [&] {
    const int reads = board->reads();
    ASSERT_TRUE(clock.await_pending(2));  // the keepalive and the clipboard wait
    clock.advance(clipboard::kPollEvery);
    ASSERT_TRUE(board->waitReads(reads + 1));
    ASSERT_TRUE(clock.await_pending(2));
  };
  const auto texts = [&] {
    std::vector<std::string> out;
    for (const auto& f : r.host->sent())
      if (proto::FrameType(f) == proto::TypeClipboard)
        out.push_back(proto::DecodeClipboard(f).value_or("<bad>"));
    return out;
  };

  r.host->push(proto::EncodeClipboard("被控端复制的文字"));
  ASSERT_TRUE(board->waitText("被控端复制的文字"));
  tick();
  tick();
  board->copy("copied here");
  tick();
  ASSERT_TRUE(r.host->waitFor(proto::TypeClipboard, 1));
  tick();
  EXPECT_EQ(texts(), std::vector<std::string>{"copied here"});

  // A broken clipboard frame is dropped.
  auto bad = proto::EncodeClipboard("xy");
  bad.back() = 0xFF;
  r.host->push(bad);
  r.host->push(proto::EncodeClipboard("after the bad one"));
  ASSERT_TRUE(board->waitText("after the bad one"));
  r.stop();
  EXPECT_EQ(clock.pending(), 0u) << "the clipboard sync ended with the session";
}

TEST(ControllerSession, RelayEndEndsRunWithItsError) {
  Running r;
  r.host->breakReads();
  r.thread.join();
  EXPECT_FALSE(r.result);
}

TEST(ControllerSession, AFailedWriteEndsRunWithItsError) {
  Running r;
  r.host->failWrites();
  r.session->Send(proto::InputEvent{.Kind = 1, .X = 5, .Y = 5});
  r.thread.join();
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "write failed");
  EXPECT_TRUE(r.log->waitFor("[会话] 发送输入失败: write failed"));
}

// A write stuck behind a host that stopped reading holds up neither the getters nor
// Close; Close ends the write.
TEST(ControllerSession, CloseDoesNotWaitBehindAStalledWrite) {
  Running r;
  r.host->stallWrites();
  std::jthread writer([&] { EXPECT_FALSE(r.session->SetPrivacy(true)); });
  ASSERT_TRUE(r.host->awaitStalledWrite());
  EXPECT_TRUE(r.session->Monitors().empty());
  EXPECT_FALSE(r.session->Privacy());
  r.session->Close();
  writer.join();
  r.thread.join();
  EXPECT_FALSE(r.result);
}

TEST(ControllerSession, FileUploadChunkByChunk) {
  orbivane::testing::TempDir dir;
  const auto path = dir.path() / "data.bin";
  std::string content(150000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  orbivane::testing::write_text(path, content);

  Running r;
  // The host acknowledges every frame it gets with the running total.
  std::int64_t total = 0;
  r.host->onWrite([&](std::span<const std::uint8_t> f) {
    if (proto::FrameType(f) == proto::TypeFileMeta) {
      r.host->push(proto::encodeJSONFrame(proto::TypeFileAck, proto::FileAck{1, 0, ""}));
    } else if (auto d = proto::ReadFileData(f)) {
      total += static_cast<std::int64_t>(d->Data.size());
      r.host->push(proto::encodeJSONFrame(proto::TypeFileAck, proto::FileAck{d->ID, total, ""}));
    }
  });
  auto sent = r.session->SendFile(base::Context::background(), path);
  ASSERT_TRUE(sent) << sent.error().text();
  std::string got;
  std::vector<std::size_t> chunks;
  proto::FileMeta meta;
  for (const auto& f : r.host->sent()) {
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
  EXPECT_TRUE(r.log->waitFor("[文件] 已发送 data.bin（150000 字节）"));

  // A host that stops answering: the upload gives up.
  r.host->onWrite(nullptr);
  base::ManualClock clock;
  std::jthread stall([&] {
    ASSERT_TRUE(clock.await_pending(1));
    clock.advance(30s);
  });
  auto stalled = r.session->SendFile(base::Context::background(clock), path);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().text(), "等待对方确认超时");
  EXPECT_EQ(r.session->SendFile(base::Context::background(), dir.path()).error().text(),
            "暂不支持发送文件夹，请先压缩");
}

}  // namespace
}  // namespace orbivane::client
