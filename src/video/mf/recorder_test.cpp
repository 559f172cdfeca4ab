// The MP4 recorder with a scripted sink writer and a scripted clock: the declared
// types, time stamps and failures. Real files are written in recorder_ffmpeg_test.cpp
// and backend_mf_test.cpp.
#include "video/mf/recorder.hpp"

#include "tests/support/env.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace orbivane::video::mf {
namespace {

// The text of a failed call of this build's backend: "<backend> <rest>".
std::string named(std::string_view rest) { return fmt::format("{} {}", BackendName(), rest); }


using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// A moving bar on a gradient, so that every picture differs.
base::Bytes picture(int w, int h, int stride, int frame) {
  // Rows are stride bytes apart, and whatever lies beyond w * 4 in a row stays zero as padding.
  base::Bytes b(static_cast<std::size_t>(stride) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &b[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
      // The bar is 24 pixels wide and moves 8 per frame: columns 0 to 23 in frame 0, 8 to 31 in
      // frame 1.
      const bool bar = (x - frame * 8) >= 0 && (x - frame * 8) < 24;
      p[0] = bar ? 250 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = bar ? 20 : 128;
      p[3] = 255;
    }
  return b;
}

// Each case fails before a sink writer is created, so no scripted one is needed: the size check
// comes first, then the folder. In the last case "file" is a regular file, so making "file/sub"
// below it fails. Only the start of the text is compared because the rest comes from the system
// error.
TEST(Recorder, RefusesWhatItCannotRecord) {
  ::orbivane::testing::TempDir dir;
  ::orbivane::testing::write_text(dir.path() / "file", "x");
  struct Case {
    std::string path;
    int w, h;
    std::string error;  // the start of the error text
  };
  const std::vector<Case> cases = {
      {(dir.path() / "ok.mp4").string(), 15, 100, "录制尺寸过小: 15x100"},
      {(dir.path() / "ok.mp4").string(), 100, 8, "录制尺寸过小: 100x8"},
      {(dir.path() / "file" / "sub" / "x.mp4").string(), 64, 64, "创建录制目录失败: "},
  };
  for (const Case& c : cases) {
    auto rec = NewRecorder(c.path, c.w, c.h, 25);
    ASSERT_FALSE(rec) << c.path;
    EXPECT_THAT(rec.error().text(), StartsWith(c.error)) << c.path;
  }
}

// ---- scripted sink writer -----------------------------------------------------------

struct Script {
  // Compared anew at each call, so a test can let the set-up pass and choose a failing call
  // afterwards.
  std::string failOp;  // the call that fails with kFail
  std::vector<MediaType> outputs, inputs;
  std::vector<std::pair<std::int64_t, std::int64_t>> stamps;  // (time, duration) per sample
  std::vector<std::size_t> lengths;
  // alive goes up in the sink's constructor and down in its destructor, so 0 after a run shows
  // that the recorder let go of its writer.
  int begun = 0, finalized = 0, alive = 0;
};

// Stands in for the platform writer and records what it is handed in a Script owned by the test.
// It holds only a reference, so the Script must outlive it.
class ScriptedSink final : public SinkWriter {
 public:
  explicit ScriptedSink(Script& s) : s_(s) { ++s_.alive; }
  ~ScriptedSink() override { --s_.alive; }
  HResult<std::uint32_t> AddStream(const MediaType& t) override {
    if (s_.failOp == "AddStream") return hr(kFail);
    s_.outputs.push_back(t);
    // Not 0, the initial value of the recorder's stream_: the later calls accept only 3, so a
    // recorder that dropped the returned index would fail.
    return 3u;
  }
  HResult<void> SetInputMediaType(std::uint32_t stream, const MediaType& t) override {
    if (s_.failOp == "SetInputMediaType" || stream != 3) return hr(kFail);
    s_.inputs.push_back(t);
    return {};
  }
  HResult<void> BeginWriting() override {
    if (s_.failOp == "BeginWriting") return hr(kFail);
    ++s_.begun;
    return {};
  }
  HResult<void> WriteSample(std::uint32_t stream, const SamplePtr& sample) override {
    if (s_.failOp == "WriteSample" || stream != 3) return hr(kFail);
    // -1 marks a time or duration that was never set, which no expected stamp can match.
    s_.stamps.emplace_back(sample->SampleTime().value_or(-1), sample->SampleDuration().value_or(-1));
    s_.lengths.push_back(sample->GetTotalLength());
    return {};
  }
  HResult<void> Finalize() override {
    // Counted before the scripted failure, so failed attempts show up too.
    ++s_.finalized;
    if (s_.failOp == "Finalize") return hr(kFail);
    return {};
  }

 private:
  Script& s_;
};

// Both callbacks capture this, so a Scripted must stay in place and outlive the recorder made from
// its options. The tests declare it before the recorder, which is therefore destroyed first.
struct Scripted {
  Script script;
  // An arbitrary start far from zero: stamps come out right only if the recorder subtracts its own
  // start time.
  Clock::time_point now = Clock::time_point(std::chrono::seconds(1000));
  std::string openedPath;
  RecorderOptions options() {
    return {[this](const std::string& path) -> HResult<SinkWriterPtr> {
              openedPath = path;
              return std::make_unique<ScriptedSink>(script);
            },
            [this] { return now; }};
  }
};

// Checks the types handed to the writer. The third case rounds odd sides down and replaces fps 0
// with 25; its computed 391,809 is raised to the 800,000 floor. The last shows that the rate
// follows the rounded size: 3840x2160 at 60 gives 7,464,960, where 3841x2161 would give 7,470,360.
TEST(Recorder, DeclaresTheStream) {
  struct Case {
    int w, h, fps;
    std::uint32_t bitrate;
    int recW, recH, recFps;
  };
  for (const Case& c : std::vector<Case>{{1920, 1080, 25, 800'000, 1920, 1080, 25},
                                         {2560, 1440, 25, 1'382'400, 2560, 1440, 25},
                                         {1365, 767, 0, 800'000, 1364, 766, 25},
                                         {3841, 2161, 60, 7'464'960, 3840, 2160, 60}}) {
    Scripted s;
    ::orbivane::testing::TempDir dir;
    auto rec = NewRecorder((dir.path() / "r.mp4").string(), c.w, c.h, c.fps, s.options());
    ASSERT_TRUE(rec) << rec.error().text();
    EXPECT_EQ((*rec)->Size(), std::make_pair(c.recW, c.recH));
    ASSERT_EQ(s.script.outputs.size(), 1u);
    ASSERT_EQ(s.script.inputs.size(), 1u);
    EXPECT_EQ(s.script.begun, 1);
    const MediaType& out = s.script.outputs[0];
    const MediaType& in = s.script.inputs[0];
    EXPECT_EQ(out.GetGUID(kMTSubtype).value(), kVideoFormatH264);
    EXPECT_EQ(in.GetGUID(kMTSubtype).value(), kVideoFormatNV12);
    EXPECT_EQ(out.GetUINT32(kMTAvgBitrate).value(), c.bitrate) << c.w << "x" << c.h;
    EXPECT_EQ(out.GetUINT32(kMTMpeg2Profile).value(), 100u);
    // Width in the upper 32 bits and height in the lower; the frame rate below packs numerator and
    // denominator the same way.
    const std::uint64_t size = std::uint64_t(c.recW) << 32 | std::uint32_t(c.recH);
    const std::uint64_t rate = std::uint64_t(c.recFps) << 32 | 1;
    for (const MediaType* t : {&out, &in}) {
      EXPECT_EQ(t->GetGUID(kMTMajorType).value(), kMediaTypeVideo);
      EXPECT_EQ(t->GetUINT64(kMTFrameSize).value(), size);
      EXPECT_EQ(t->GetUINT64(kMTFrameRate).value(), rate);
      EXPECT_EQ(t->GetUINT32(kMTInterlaceMode).value(), 2u);
    }
  }
}

// Drives the clock by hand and follows the stamps step by step, each depending on the one before.
// At 100 ms the reading is 1,000,000 units and the previous stamp 70,000, hence a duration of
// 930,000. The steps must therefore stay in this order.
TEST(Recorder, StampsPicturesWithTheWallClock) {
  Scripted s;
  ::orbivane::testing::TempDir dir;
  auto rec = NewRecorder((dir.path() / "r.mp4").string(), 32, 16, 0, s.options());
  ASSERT_TRUE(rec) << rec.error().text();
  const base::Bytes pic = picture(32, 16, 128, 0);
  const Clock::time_point t0 = s.now;
  // (time of the write after the start, expected time stamp, expected duration)
  struct Step {
    std::chrono::nanoseconds at;
    std::int64_t time, duration;
  };
  for (const Step& st : std::vector<Step>{
           {std::chrono::milliseconds(5), 50'000, 400'000},        // first: one picture at 25 fps
           {std::chrono::milliseconds(5), 60'000, 10'000},         // same instant: 1 ms later
           {std::chrono::nanoseconds(5'000'050), 70'000, 10'000},  // within 100 ns of it
           {std::chrono::milliseconds(100), 1'000'000, 930'000},
           {std::chrono::milliseconds(50), 1'010'000, 10'000},  // a clock going back
       }) {
    s.now = t0 + st.at;
    ASSERT_TRUE((*rec)->WriteFrame(pic, 128));
    EXPECT_EQ(s.script.stamps.back(), std::make_pair(st.time, st.duration)) << st.at.count();
  }
  // NV12 takes 12 bits a pixel, so 32x16 gives 768 bytes.
  EXPECT_EQ(s.script.lengths.back(), 32u * 16 * 3 / 2);

  // Pictures too short are refused and the recording goes on.
  auto tiny = (*rec)->WriteFrame(base::Bytes(10), 0);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().text(), "帧数据过小: 10");
  EXPECT_FALSE((*rec)->WriteFrame(base::Bytes(128 * 15), 128));  // one row short
  EXPECT_FALSE((*rec)->WriteFrame(pic, 64));                     // stride below a row
  EXPECT_EQ(s.script.stamps.size(), 5u);
  // The refused pictures left no sample behind, so this one is the sixth.
  EXPECT_TRUE((*rec)->WriteFrame(pic, 128));

  ASSERT_TRUE((*rec)->Close());
  // The recorder object still exists here; Close alone has destroyed the sink.
  EXPECT_EQ(s.script.alive, 0);
  EXPECT_TRUE((*rec)->Close());
  EXPECT_EQ(s.script.finalized, 1);
  EXPECT_TRUE((*rec)->WriteFrame(pic, 128));  // does nothing
  EXPECT_EQ(s.script.stamps.size(), 6u);
}

// Failures during set-up must come out of NewRecorder with the name of the failing call and leave
// no sink alive. Later ones come from WriteFrame and Close, on one recorder whose script is
// changed between the calls.
TEST(Recorder, ReportsSinkWriterFailures) {
  for (const std::string op : {"AddStream", "SetInputMediaType", "BeginWriting"}) {
    Scripted s;
    s.script.failOp = op;
    ::orbivane::testing::TempDir dir;
    auto rec = NewRecorder((dir.path() / "r.mp4").string(), 64, 64, 25, s.options());
    ASSERT_FALSE(rec) << op;
    EXPECT_EQ(rec.error().text(), named("IMFSinkWriter::") + op + " 失败: HRESULT 0x80004005");
    EXPECT_EQ(s.script.alive, 0) << op;  // released
  }

  Scripted s;
  ::orbivane::testing::TempDir dir;
  auto rec = NewRecorder((dir.path() / "r.mp4").string(), 64, 64, 25, s.options());
  ASSERT_TRUE(rec);
  const base::Bytes pic = picture(64, 64, 256, 0);
  s.script.failOp = "WriteSample";
  auto w = (*rec)->WriteFrame(pic, 256);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), named("IMFSinkWriter::WriteSample 失败: HRESULT 0x80004005"));
  // The platform error can still be found in what WriteFrame returns, not just its text.
  ASSERT_TRUE(AsError(w.error()));
  s.script.failOp = "Finalize";
  auto c = (*rec)->Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), named("IMFSinkWriter::Finalize 失败: HRESULT 0x80004005"));
  EXPECT_EQ(s.script.alive, 0);  // released all the same
  // The first Close failed, yet the second succeeds without calling Finalize again.
  EXPECT_TRUE((*rec)->Close());
  EXPECT_EQ(s.script.finalized, 1);
}

}  // namespace
}  // namespace orbivane::video::mf
