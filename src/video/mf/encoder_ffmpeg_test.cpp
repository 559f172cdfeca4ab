// The H.264 encoder with real libx264 through FFmpeg: the choice, the stream's shape,
// GOP, forced keyframes and rebuilds, checked by FFmpeg's own tools.
#include "video/mf/encoder.hpp"

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "video/mf/annexb.hpp"
#include "video/mf/encoder_test_util.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace orbivane::video::mf {
namespace {

using ::testing::HasSubstr;
using testutil::Log;
using testutil::picture;

// Rounding comes before the size check, so the error text shows the rounded values: 15 × 15 fails
// as 14x14, and a height of 1 as 0.
TEST(H264Encoder, SizeRoundingAndDefaults) {
  auto small = NewEncoder(15, 15, 10, 100000);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().text(), "编码尺寸过小: 14x14");
  EXPECT_EQ(NewEncoder(200, 1, 10, 100000).error().text(), "编码尺寸过小: 200x0");

  auto e = NewEncoder(17, 17, 0, 0);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ((*e)->Size(), std::pair(16, 16));
  EXPECT_EQ((*e)->Fps(), 20);
  EXPECT_EQ((*e)->Bitrate(), 1500000);
  // The picture keeps its 17 × 17 layout with rows of 68 bytes, while the encoder works on 16 × 16
  // of it.
  const base::Bytes pic = picture(17, 17, 0);
  std::vector<std::int64_t> times;
  for (int i = 0; i < 3; ++i) {
    auto out = (*e)->Encode(pic, 17 * 4, false);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_FALSE(out->data.empty());
    times.push_back((*e)->LastOutputTime());
  }
  // At the default 20 fps each picture lasts 10,000,000 / 20 = 500,000 units. The first is at 0
  // because the self-test ran on a separate encoder with its own clock.
  EXPECT_EQ(times, (std::vector<std::int64_t>{0, 500000, 1000000}));
}

// Real libx264: the choice, the stream's shape, GOP and forced keyframes, rebuilds.
class RealEncoder : public ::testing::Test {
 protected:
  static constexpr int kW = 320, kH = 240;
  void SetUp() override {
    EncoderOptions o;
    o.log = log.func();
    auto e = NewEncoder(kW, kH, 20, 400000, o);
    ASSERT_TRUE(e) << e.error().text();
    enc = std::move(*e);
  }
  // Moves the picture 3 pixels a call, wrapping at 288. Uses EXPECT and returns an empty result on
  // failure, since ASSERT needs a function that returns void.
  Encoded encode(int i, bool force = false) {
    auto out = enc->Encode(picture(kW, kH, (i * 3) % (kW - 32)), kW * 4, force);
    EXPECT_TRUE(out) << out.error().text();
    return out ? *out : Encoded{};
  }
  // Declared before enc and so destroyed after it, which keeps the log alive while the encoder
  // closes.
  Log log;
  std::unique_ptr<Encoder> enc;
};

TEST_F(RealEncoder, ChoosesLibx264AfterItsSelfTestAndStartsWithAFullKeyframe) {
  EXPECT_EQ(enc->Name(), "FFmpeg libx264");
  EXPECT_FALSE(enc->Hardware());
  EXPECT_FALSE(enc->Async());
  EXPECT_TRUE(log.has("[H264] 尝试编码器 \"FFmpeg libx264\"（硬件=false）"));
  EXPECT_TRUE(log.has("[H264]   MF_LOW_LATENCY 已写入 MFT 属性存储"));
  // The default phase 2 applies the settings twice, hence this list and the one below.
  // EncCommonLowLatency is in neither, being only a fallback for a refused LowLatencyMode.
  EXPECT_TRUE(
      log.has("[H264]   低延迟参数（设类型前）生效: [LowLatencyMode BPictureCount=0 RateControlMode "
              "MeanBitRate GOPSize]"));
  EXPECT_TRUE(
      log.has("[H264]   低延迟参数生效: [LowLatencyMode BPictureCount=0 RateControlMode MeanBitRate "
              "GOPSize]"));
  // Matched by its start because the byte count depends on the encoder.
  EXPECT_TRUE(std::ranges::any_of(
      log.lines, [](const std::string& l) { return l.starts_with("[H264] 自检通过: 第 0 帧开始产出（"); }));
  EXPECT_TRUE(log.has("[H264]   采用 \"FFmpeg libx264\""));

  // Read before any Encode(), so it can only come from the output type during setup.
  const base::Bytes seq = enc->SequenceHeader();
  ASSERT_TRUE(hasNALType(seq, 7) && hasNALType(seq, 8));
  Encoded first = encode(0);
  EXPECT_TRUE(first.keyframe);
  EXPECT_TRUE(hasNALType(first.data, 7));
  EXPECT_TRUE(hasNALType(first.data, 8));
  EXPECT_TRUE(hasNALType(first.data, 5));
  EXPECT_EQ(parameterSets(first.data), seq);
  EXPECT_EQ(first.data[0], 0);
  Encoded second = encode(1);
  EXPECT_FALSE(second.keyframe);  // low latency: a P-picture right away, no B-pictures held back
  EXPECT_FALSE(second.data.empty());
  // Pictures of the self-test are not counted.
  EXPECT_EQ(enc->Frames(), 2);
}

TEST_F(RealEncoder, KeyframesEveryTwoSecondsAndWhenForced) {
  std::vector<int> keys;
  for (int i = 0; i < 45; ++i) {
    Encoded out = encode(i);
    ASSERT_FALSE(out.data.empty()) << i;
    if (out.keyframe) keys.push_back(i);
  }
  // 45 pictures are enough to show the second keyframe at 40 but not a third, due at 80.
  EXPECT_EQ(keys, (std::vector<int>{0, 40}));  // 20 fps × 2 s

  const std::int64_t before = enc->LastOutputTime();
  // The choice made in SetUp() logged the same line; clearing it proves that the forced keyframe
  // caused a new one.
  log.lines.clear();
  Encoded forced = encode(45, true);
  EXPECT_TRUE(forced.keyframe);
  EXPECT_TRUE(hasNALType(forced.data, 7));
  EXPECT_TRUE(hasNALType(forced.data, 5));
  EXPECT_TRUE(log.has("[H264]   采用 \"FFmpeg libx264\""));  // a full new choice
  EXPECT_EQ(enc->LastOutputTime(), before + 500000);         // time goes on across it
  EXPECT_FALSE(encode(46).keyframe);
}

TEST_F(RealEncoder, BitrateChangesRebuildOnlyForANewValue) {
  encode(0);
  encode(1);
  // The current rate, zero and a negative value must all leave the stream alone, so picture 2 is
  // no keyframe.
  ASSERT_TRUE(enc->SetBitrate(400000));
  ASSERT_TRUE(enc->SetBitrate(0));
  ASSERT_TRUE(enc->SetBitrate(-5));
  EXPECT_FALSE(encode(2).keyframe);
  ASSERT_TRUE(enc->SetBitrate(800000));
  EXPECT_EQ(enc->Bitrate(), 800000);
  // Far from the regular distance of 40 pictures, so only the rebuild explains this keyframe.
  EXPECT_TRUE(encode(3).keyframe);
  EXPECT_FALSE(encode(4).keyframe);
  ASSERT_TRUE(enc->ForceKeyframe());
  EXPECT_TRUE(encode(5).keyframe);
}

TEST_F(RealEncoder, BadPicturesAreErrorsAndTheEncoderGoesOn) {
  const base::Bytes pic = picture(kW, kH, 0);
  // 1276 bytes a row, where 320 pixels need 1280.
  EXPECT_FALSE(enc->Encode(pic, kW * 4 - 4, false));                               // stride too small
  EXPECT_FALSE(enc->Encode(std::span(pic).first(pic.size() - 1), kW * 4, false));  // short
  EXPECT_FALSE(enc->Encode({}, kW * 4, false));
  EXPECT_EQ(enc->Frames(), 0);
  auto out = enc->Encode(pic, kW * 4, false);
  ASSERT_TRUE(out) << out.error().text();
  // The refused pictures never reached the transform, so this one still opens the stream.
  EXPECT_TRUE(out->keyframe);
  enc->Close();
  enc->Close();
  EXPECT_EQ(enc->Encode(pic, kW * 4, false).error().text(), "编码器已关闭");
  // Forcing a keyframe must not bring a closed encoder back through a rebuild.
  EXPECT_EQ(enc->Encode(pic, kW * 4, true).error().text(), "编码器已关闭");
}

TEST(H264Encoder, FFmpegsOwnToolsReadOurStream) {
  constexpr int kW = 640, kH = 360, kFrames = 25;
  auto e = NewEncoder(kW, kH, 20, 1000000);
  ASSERT_TRUE(e) << e.error().text();
  ::orbivane::testing::TempDir dir;
  const auto file = dir.path() / "ours.h264";
  {
    // The inner block closes the file, so everything is written out before the tools read it.
    std::ofstream f(file, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      // Rows carry 64 bytes of padding (2560 + 64 = 2624) to test the stride. The forced keyframe
      // at 12 puts a rebuild in the middle of the file, which must still read as one stream.
      auto out = (*e)->Encode(picture(kW, kH, i * 7, kW * 4 + 64), kW * 4 + 64, i == 12);
      ASSERT_TRUE(out) << out.error().text();
      f.write(reinterpret_cast<const char*>(out->data.data()),
              static_cast<std::streamsize>(out->data.size()));
    }
  }
  auto probe = ::orbivane::testing::run_process(
      {"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=codec_name,profile,width,height,nb_read_frames,r_frame_rate", "-of", "default=nw=1", "-f",
       "h264", file.string()},
      std::chrono::seconds(60));
  // Exit code -1 with no output is taken to mean that the tool couldn't be started, so the test is
  // skipped.
  if (probe.exit_code == -1 && probe.out.empty()) GTEST_SKIP() << "ffprobe is needed";
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_THAT(probe.out, HasSubstr("codec_name=h264\n"));
  EXPECT_THAT(probe.out, HasSubstr("Baseline"));
  EXPECT_THAT(probe.out, HasSubstr("width=640\nheight=360\n"));
  EXPECT_THAT(probe.out, HasSubstr("r_frame_rate=20/1\n"));
  EXPECT_THAT(probe.out, HasSubstr("nb_read_frames=25\n"));
  // And a full decode without a single complaint.
  auto dec = ::orbivane::testing::run_process(
      {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i", file.string(), "-f", "null", "-"},
      std::chrono::seconds(60));
  EXPECT_EQ(dec.exit_code, 0);
  // ffmpeg can report damaged data and still exit with 0, so its error output has to be empty as
  // well.
  EXPECT_EQ(dec.err, "");
}

}  // namespace
}  // namespace orbivane::video::mf
