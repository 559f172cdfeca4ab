// The session recorder over a scripted video recorder (what it writes, when, and what a
// stop or a failure in the middle of its work does) and over the real MP4 recorder.
#include "host/recorder.hpp"

#include "host/inbound.hpp"
#include "link/fake_relay.hpp"
#include "proto/proto.hpp"
#include "proto/record.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <ctime>
#include <future>
#include <thread>

namespace orbivane::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// 2025-03-07 14:25:01 UTC.
constexpr base::WallTime kStart{std::chrono::seconds(1741357501)};

// What the fake video recorders of one test did, and hooks that hold them up.
struct videoLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> opened;  // "path WxH@fps"
  int writes = 0, closes = 0;
  bool writing = false;
  bool overlap = false;  // a Close ran while a picture was written
  std::string failOpen, failWrite, failClose;
  std::function<void()> duringOpen, duringWrite;

  void notify() { cv.notify_all(); }
  template <class Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
  }
};

class fakeVideo final : public video::Recorder {
 public:
  fakeVideo(videoLog& log, std::string path) : log_(log), path_(std::move(path)) {}
  base::Result<void> Close() override {
    std::lock_guard lock(log_.mu);
    if (log_.writing) log_.overlap = true;
    ++log_.closes;
    log_.notify();
    if (!log_.failClose.empty()) return base::fail(log_.failClose);
    return {};
  }
  std::string Path() const override { return path_; }
  base::Result<void> WriteFrame(std::span<const std::uint8_t>, int, int, int) override {
    {
      std::lock_guard lock(log_.mu);
      log_.writing = true;
      log_.notify();
    }
    if (log_.duringWrite) log_.duringWrite();
    std::lock_guard lock(log_.mu);
    log_.writing = false;
    ++log_.writes;
    log_.notify();
    if (!log_.failWrite.empty()) return base::fail(log_.failWrite);
    return {};
  }

 private:
  videoLog& log_;
  std::string path_;
};

class SessionRecording : public ::testing::Test {
 protected:
  SessionRecording() {
    env_->set("TZ", "UTC0");
    tzset();
    clock_.set_wall(kStart);
  }
  ~SessionRecording() override {
    env_.reset();
    tzset();
  }

  // A recorder over fake video recorders (over the real one with real = true).
  std::unique_ptr<sessionRecorder> make(bool real = false) {
    sessionRecorder::Options o{.fps = 25,
                               .dir = [this] { return dir_.path() / "Videos" / "Orbivane"; },
                               .notice = [this](std::span<const std::uint8_t> frame) -> base::Result<void> {
                                 auto state = proto::DecodeRecord(frame);
                                 EXPECT_TRUE(state) << state.error().text();
                                 std::lock_guard lock(noticeMu_);
                                 if (state) notices_.push_back(*state);
                                 return {};
                               },
                               .logger = std::make_shared<logging::Logger>(out_, "", clock_),
                               .clock = &clock_,
                               .open = {}};
    if (!real) {
      o.open = [this](const std::string& path, int w, int h,
                      int fps) -> base::Result<std::unique_ptr<video::Recorder>> {
        {
          std::lock_guard lock(video_.mu);
          video_.opened.push_back(fmt::format("{} {}x{}@{}", path, w, h, fps));
          video_.notify();
        }
        if (video_.duringOpen) video_.duringOpen();
        if (!video_.failOpen.empty()) return base::fail(video_.failOpen);
        fs::create_directories(fs::path(path).parent_path());
        orbivane::testing::write_text(path, "");  // the file is there from now on
        return std::unique_ptr<video::Recorder>(std::make_unique<fakeVideo>(video_, path));
      };
    }
    return std::make_unique<sessionRecorder>(std::move(o));
  }

  void feed(SessionRecorder& rec, int w = 64, int h = 48) {
    const std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4, 0x80);
    rec.Feed(pixels, w, h, w * 4);
  }
  std::vector<proto::RecordState> notices() {
    std::lock_guard lock(noticeMu_);
    return notices_;
  }
  std::string file(const std::string& name) { return (dir_.path() / "Videos" / "Orbivane" / name).string(); }
  int writes() {
    std::lock_guard lock(video_.mu);
    return video_.writes;
  }

  std::unique_ptr<orbivane::testing::ScopedEnv> env_ = std::make_unique<orbivane::testing::ScopedEnv>();
  orbivane::testing::TempDir dir_;
  base::ManualClock clock_;
  std::shared_ptr<orbivane::testing::MemoryWriter> out_ = std::make_shared<orbivane::testing::MemoryWriter>();
  videoLog video_;
  std::mutex noticeMu_;
  std::vector<proto::RecordState> notices_;
};

TEST_F(SessionRecording, TheNextPictureStartsTheFileAndAStopSavesIt) {
  auto rec = make();
  EXPECT_EQ(rec->Set(true), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(rec->Set(true), (std::pair<bool, std::string>{true, ""}));  // still waiting for a picture
  EXPECT_THAT(video_.opened, IsEmpty());

  feed(*rec, 1365, 767);
  const std::string path = file("orbivane-20250307-142501.mp4");
  EXPECT_THAT(video_.opened, ElementsAre(path + " 1365x767@25"));  // the capture size
  EXPECT_EQ(writes(), 1);                                          // the first picture at once
  EXPECT_EQ(rec->Set(true), (std::pair<bool, std::string>{true, path}));

  EXPECT_EQ(rec->Set(false), (std::pair<bool, std::string>{false, path}));
  EXPECT_EQ(video_.closes, 1);
  clock_.advance(1s);
  feed(*rec, 1365, 767);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(rec->Set(false), (std::pair<bool, std::string>{false, ""}));
  EXPECT_THAT(notices(), IsEmpty());  // every change was an answer to a request
  const std::string log = out_->text();
  EXPECT_THAT(log, HasSubstr("[录制] 收到开始请求，等待下一帧创建文件\n"));
  EXPECT_EQ(orbivane::testing::count_of(log, "收到开始请求"), 1u);
  EXPECT_THAT(log, HasSubstr("[录制] 开始 -> " + path + "（1365x767@25）\n"));
  EXPECT_THAT(log, HasSubstr("[录制] 已保存 " + path + "\n"));
}

TEST_F(SessionRecording, AStopBeforeThePictureCreatesNothing) {
  auto rec = make();
  rec->Set(true);
  EXPECT_EQ(rec->Set(false), (std::pair<bool, std::string>{false, ""}));
  feed(*rec);
  EXPECT_THAT(video_.opened, IsEmpty());
}

// Pictures at any capture rate become about 25 a second in the file.
TEST_F(SessionRecording, ThinsToTheRecordingRate) {
  for (int rate : {10, 24, 25, 30, 40, 50, 60, 75, 144, 240}) {
    SCOPED_TRACE(rate);
    video_.writes = 0;
    auto rec = make();
    rec->Set(true);
    const int seconds = 10;
    for (int i = 0; i < rate * seconds; ++i) {
      feed(*rec, 32, 32);
      clock_.advance(std::chrono::nanoseconds(1'000'000'000 / rate));
    }
    EXPECT_NEAR(writes(), std::min(rate, 25) * seconds, 2);
    rec->Close();
  }
}

// A stop that comes while the file is being made: the stop answers at once, and the
// new file is closed and removed instead of recording on. A start right after it
// waits for a picture of its own.
TEST_F(SessionRecording, AStopWhileTheFileIsMadeStops) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart);
    video_.opened.clear();
    video_.writes = video_.closes = 0;
    orbivane::testing::Flag release;
    video_.duringOpen = [&] { release.wait(); };
    auto rec = make();
    rec->Set(true);
    std::thread loop([&] { feed(*rec); });
    ASSERT_TRUE(video_.waitUntil([&] { return !video_.opened.empty(); }));
    auto stop = std::async(std::launch::async, [&] { return rec->Set(false); });
    ASSERT_EQ(stop.wait_for(5s), std::future_status::ready) << "the stop waited for the file";
    EXPECT_EQ(stop.get(), (std::pair<bool, std::string>{false, ""}));
    if (restart) {
      EXPECT_EQ(rec->Set(true), (std::pair<bool, std::string>{true, ""}));
    }
    release.set();
    loop.join();
    const std::string made = file("orbivane-20250307-142501.mp4");
    EXPECT_EQ(writes(), 0);
    EXPECT_EQ(video_.closes, 1);
    EXPECT_FALSE(fs::exists(made));
    EXPECT_THAT(notices(), IsEmpty());  // the controller heard "off" from the stop

    video_.duringOpen = nullptr;
    feed(*rec);
    EXPECT_EQ(video_.opened.size(), restart ? 2u : 1u);
    EXPECT_EQ(writes(), restart ? 1 : 0);
    rec->Close();
  }
}

// A stop or the session's end while a picture is being written closes the recorder
// only after the write.
TEST_F(SessionRecording, CloseNeverRunsBesideAWrite) {
  for (bool atSessionEnd : {false, true}) {
    SCOPED_TRACE(atSessionEnd);
    video_.closes = 0;
    video_.overlap = false;
    auto rec = make();
    rec->Set(true);
    feed(*rec);  // the file is open
    orbivane::testing::Flag writing;
    // The write lasts until a close arrives beside it, or a while when none does.
    video_.duringWrite = [&] {
      writing.set();
      video_.waitUntil([&] { return video_.closes > 0; }, 300ms);
    };
    clock_.advance(40ms);
    std::thread loop([&] { feed(*rec); });
    ASSERT_TRUE(writing.wait());
    if (atSessionEnd) {
      rec->Close();
    } else {
      EXPECT_EQ(rec->Set(false).second, file("orbivane-20250307-142501.mp4"));
    }
    loop.join();
    video_.duringWrite = nullptr;
    EXPECT_EQ(video_.closes, 1);
    EXPECT_FALSE(video_.overlap);
    EXPECT_THAT(notices(), IsEmpty());
    fs::remove_all(dir_.path() / "Videos");
  }
}

TEST_F(SessionRecording, AStartInTheSameSecondKeepsTheLastFile) {
  auto rec = make();
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    rec->Set(true);
    feed(*rec);
    paths.push_back(rec->Set(false).second);
  }
  EXPECT_THAT(paths,
              ElementsAre(file("orbivane-20250307-142501.mp4"), file("orbivane-20250307-142501 (1).mp4"),
                          file("orbivane-20250307-142501 (2).mp4")));
  for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p;
  clock_.set_wall(kStart + 1s);
  rec->Set(true);
  feed(*rec);
  EXPECT_EQ(rec->Set(false).second, file("orbivane-20250307-142502.mp4"));
}

// Once told "on", the controller hears "off" when the file cannot be made or written;
// a new start then tries again.
TEST_F(SessionRecording, FailuresAfterOnAreToldToTheController) {
  auto rec = make();
  video_.failOpen = "没有空间";
  rec->Set(true);
  feed(*rec);
  EXPECT_THAT(out_->text(), HasSubstr("[录制] 启动失败: 没有空间\n"));
  EXPECT_THAT(notices(), ElementsAre(proto::RecordState{false, ""}));
  EXPECT_EQ(rec->Set(false), (std::pair<bool, std::string>{false, ""}));
  feed(*rec);
  EXPECT_EQ(video_.opened.size(), 1u);  // idle: no second try on its own

  video_.failOpen.clear();
  EXPECT_EQ(rec->Set(true), (std::pair<bool, std::string>{true, ""}));
  feed(*rec);
  const std::string path = file("orbivane-20250307-142501.mp4");
  EXPECT_EQ(video_.opened.size(), 2u);
  video_.failWrite = "磁盘已满";
  clock_.advance(40ms);
  feed(*rec);
  EXPECT_THAT(out_->text(), HasSubstr("[录制] 写入失败，已停止（" + path + "）: 磁盘已满\n"));
  EXPECT_THAT(notices(), ElementsAre(proto::RecordState{false, ""}, proto::RecordState{false, path}));
  EXPECT_EQ(video_.closes, 1);
  EXPECT_TRUE(fs::exists(path));  // what was written is kept
  EXPECT_EQ(rec->Set(false), (std::pair<bool, std::string>{false, ""}));
}

TEST_F(SessionRecording, TheSessionsEndSavesTheRecording) {
  struct Case {
    std::string failClose, line;
  };
  const std::string path = file("orbivane-20250307-142501.mp4");
  for (const Case& c : {Case{"", "[录制] 会话结束，已保存 " + path + "\n"},
                        Case{"写尾失败", "[录制] 会话结束收尾失败: 写尾失败\n"}}) {
    video_.failClose = c.failClose;
    auto rec = make();
    rec->Set(true);
    feed(*rec);
    rec->Close();
    EXPECT_THAT(out_->text(), HasSubstr(c.line));
    // Nothing starts again once the session is over.
    EXPECT_EQ(rec->Set(true), (std::pair<bool, std::string>{false, ""}));
    feed(*rec);
    EXPECT_EQ(writes(), 1);
    rec.reset();
    EXPECT_EQ(video_.closes, 1);
    video_.writes = video_.closes = 0;
    fs::remove_all(dir_.path() / "Videos");
  }
}

// Over the real MP4 recorder: a picture of another size (a switch to another monitor)
// stops the recording; the file so far stays playable.
#ifndef _WIN32  // a real MP4 checked with ffprobe; wine has no MP4 sink
TEST_F(SessionRecording, APictureOfAnotherSizeStopsTheRealRecording) {
  auto rec = make(true);
  rec->Set(true);
  for (int i = 0; i < 10; ++i) {
    feed(*rec, 97, 64);
    clock_.advance(40ms);
  }
  const std::string path = file("orbivane-20250307-142501.mp4");
  if (out_->text().find("[录制] 启动失败") != std::string::npos) GTEST_SKIP() << out_->text();
  feed(*rec, 128, 64);
  EXPECT_THAT(out_->text(),
              HasSubstr("[录制] 写入失败，已停止（" + path + "）: 录制中分辨率发生变化，已停止录制\n"));
  EXPECT_THAT(notices(), ElementsAre(proto::RecordState{false, path}));
  EXPECT_EQ(rec->Set(false), (std::pair<bool, std::string>{false, ""}));

  auto probe = orbivane::testing::run_process(
      {"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-count_frames", "-of", "json", path}, 60s);
  if (probe.exit_code == -1 && probe.out.empty()) GTEST_SKIP() << "ffprobe is needed";
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("\"codec_name\": \"h264\""));
  EXPECT_THAT(probe.out, HasSubstr("\"width\": 96,"));
  EXPECT_THAT(probe.out, HasSubstr("\"height\": 64,"));
  EXPECT_THAT(probe.out, HasSubstr("\"nb_read_frames\": \"10\""));
}

// The loop may take a start before the reader has answered it: a start that fails at
// once is still told after the answer, so "off" is what the controller ends up with.
#endif

TEST(RecordRequests, AFailedStartIsToldAfterTheAnswer) {
  link::testing::FakeRelay relay;
  hostShared shared(relay, nullptr);
  sessionRecorder inner(
      {.fps = 25,
       .dir = {},
       .notice = [&](std::span<const std::uint8_t> f) { return shared.relaySend(f); },
       .logger = nullptr,
       .clock = nullptr,
       .open = [](const std::string&, int, int, int) -> base::Result<std::unique_ptr<video::Recorder>> {
         return base::fail("不能写");
       }});
  // The loop's next picture comes right with the start.
  struct eager final : SessionRecorder {
    explicit eager(SessionRecorder& r) : rec(r) {}
    std::pair<bool, std::string> Set(bool on) override {
      auto state = rec.Set(on);
      const std::vector<std::uint8_t> pixels(32 * 32 * 4);
      rec.Feed(pixels, 32, 32, 32 * 4);
      return state;
    }
    void Feed(std::span<const std::uint8_t>, int, int, int) override {}
    void Close() override { rec.Close(); }
    SessionRecorder& rec;
  } rec(inner);
  shared.recorder = &rec;
  dispatchInbound(shared, proto::encodeJSONFrame(proto::TypeRecord, proto::RecordState{true, ""}));
  const auto sent = relay.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(*proto::DecodeRecord(sent[0]), (proto::RecordState{true, ""}));
  EXPECT_EQ(*proto::DecodeRecord(sent[1]), (proto::RecordState{false, ""}));
}

TEST(RecordingPath, NamesTheFileAfterTheLocalTime) {
  orbivane::testing::TempDir dir;
  {
    orbivane::testing::ScopedEnv env;
    // A fixed zone that needs no zone files: eight hours east of UTC.
    for (auto [tz, name] : {std::pair{"UTC0", "orbivane-20250307-142501.mp4"},
                            std::pair{"CST-8", "orbivane-20250307-222501.mp4"}}) {
      env.set("TZ", tz);
      tzset();
      EXPECT_EQ(recordingPath(dir.path(), kStart), dir.path() / name);
    }
  }
  tzset();
}

}  // namespace
}  // namespace orbivane::host
