#include "video/video.hpp"

#include "tests/support/env.hpp"
#include "video/mf/h264_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace orbivane::video {
namespace {

namespace fs = std::filesystem;

// The SPS and PPS NAL units of an access unit, with their start codes.
base::Bytes parameterSets(const base::Bytes& au) {
  std::vector<std::size_t> starts;  // offsets of the NAL headers
  for (std::size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) starts.push_back(i + 3);
  base::Bytes out;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : au.size();
    const int type = au[starts[k]] & 0x1F;
    if (type != 7 && type != 8) continue;
    std::size_t stop = end;
    while (stop > starts[k] && au[stop - 1] == 0) --stop;  // the next start code's leading zero
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(starts[k]),
               au.begin() + static_cast<std::ptrdiff_t>(stop));
  }
  return out;
}

double psnr(const base::Bytes& a, const base::Bytes& b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i % 4 == 3) continue;  // alpha
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
    ++n;
  }
  return sum == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

struct Stream {
  std::vector<base::Bytes> aus;
  base::Bytes seq;
  std::vector<base::Bytes> reference;  // ffmpeg's own RGBA pictures
};

// A 320×240 stream from the ffmpeg tool (libx264, low latency), and ffmpeg's decode of it.
std::optional<Stream> makeStream(const fs::path& dir) {
  auto bytes = testutil::makeTestStream(dir, 320, 240, 10);
  if (!bytes) return std::nullopt;
  const fs::path rgba = dir / "reference.rgba";
  if (!testutil::runFFmpeg({"-f", "h264", "-i", (dir / "stream_320x240.h264").string(), "-f", "rawvideo",
                            "-pix_fmt", "rgba", rgba.string()}))
    return std::nullopt;
  Stream s;
  s.aus = testutil::splitAccessUnits(*bytes);
  s.seq = parameterSets(s.aus.at(0));
  const base::Bytes all = testutil::readFile(rgba);
  const std::size_t frame = 320 * 240 * 4;
  for (std::size_t at = 0; at + frame <= all.size(); at += frame)
    s.reference.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                             all.begin() + static_cast<std::ptrdiff_t>(at + frame));
  return s;
}

TEST(H264Decoder, DecodesAStreamMadeByFFmpegCloseToFFmpegsOwnPictures) {
  testing::TempDir dir;
  auto s = makeStream(dir.path());
  if (!s) GTEST_SKIP() << "ffmpeg with libx264 is needed to make the test stream";
  ASSERT_EQ(s->aus.size(), 10u);
  ASSERT_EQ(s->reference.size(), 10u);
  ASSERT_FALSE(s->seq.empty());

  auto dec = NewDecoder(s->seq, 320, 240);
  ASSERT_TRUE(dec) << dec.error().text();
  for (std::size_t i = 0; i < s->aus.size(); ++i) {
    auto pic = (*dec)->Decode(s->aus[i], s->seq, 320, 240);
    ASSERT_TRUE(pic) << pic.error().text();
    ASSERT_TRUE(*pic) << "no picture for access unit " << i;  // low latency: one per access unit
    ASSERT_EQ((*pic)->W, 320);
    ASSERT_EQ((*pic)->H, 240);
    ASSERT_EQ((*pic)->RGBA.size(), s->reference[i].size());
    EXPECT_EQ((*pic)->RGBA[3], 255);
    EXPECT_GT(psnr((*pic)->RGBA, s->reference[i]), 45.0) << "picture " << i;
  }
  (*dec)->Close();
  (*dec)->Close();
  EXPECT_EQ((*dec)->Decode(s->aus[0], s->seq, 320, 240).error().text(), "H.264 解码器未初始化");
}

TEST(H264Decoder, RebuildsOnlyForANewHeaderOrSize) {
  testing::TempDir dir;
  auto s = makeStream(dir.path());
  if (!s) GTEST_SKIP() << "ffmpeg with libx264 is needed to make the test stream";
  auto made = NewDecoder(s->seq, 320, 240);
  ASSERT_TRUE(made) << made.error().text();
  Decoder& dec = **made;
  // A P-frame on a freshly built decoder has nothing to refer to and gives no picture;
  // on the running decoder it does. That tells whether a call rebuilt.
  auto pictureFor = [&](std::size_t au, const base::Bytes& seq, int w, int h) {
    auto pic = dec.Decode(s->aus[au], seq, w, h);
    EXPECT_TRUE(pic) << pic.error().text();
    return pic && pic->has_value();
  };
  ASSERT_TRUE(pictureFor(0, s->seq, 320, 240));
  EXPECT_TRUE(pictureFor(1, s->seq, 320, 240));  // the same header
  EXPECT_TRUE(pictureFor(2, {}, 320, 240));      // no header never rebuilds
  EXPECT_TRUE(pictureFor(3, {}, 321, 241));      // rounds to the same even size
  EXPECT_FALSE(pictureFor(4, {}, 322, 240));     // a new size rebuilds
  ASSERT_TRUE(pictureFor(0, {}, 322, 240));      // (the stream starts again at its keyframe)
  EXPECT_TRUE(pictureFor(1, {}, 322, 240));
  base::Bytes other = s->seq;
  other.push_back(0);  // the same parameter sets with a trailing zero byte: another header
  EXPECT_FALSE(pictureFor(2, other, 322, 240));
  EXPECT_TRUE(pictureFor(0, other, 322, 240));
  EXPECT_TRUE(pictureFor(1, other, 322, 240));
}

TEST(H264Decoder, FailedRebuildLeavesItWithoutADecoder) {
  testing::TempDir dir;
  auto s = makeStream(dir.path());
  if (!s) GTEST_SKIP() << "ffmpeg with libx264 is needed to make the test stream";
  auto made = NewDecoder(s->seq, 320, 240);
  ASSERT_TRUE(made) << made.error().text();
  const base::Bytes garbage = {0, 0, 0, 1, 0x67, 0xFF, 0xFF, 0xFF};  // an SPS that does not parse
  auto r = (*made)->Decode(s->aus[0], garbage, 320, 240);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "设置 H.264 输入类型失败（seqHeader=8 字节）: FFmpeg SetInputType 失败: HRESULT "
            "0xC00D36B4（媒体类型不被支持）");
  EXPECT_EQ((*made)->Decode(s->aus[0], garbage, 320, 240).error().text(), "H.264 解码器未初始化");
  // Without a decoder nothing is rebuilt any more, not even for another header.
  EXPECT_EQ((*made)->Decode(s->aus[0], s->seq, 320, 240).error().text(), "H.264 解码器未初始化");
}

TEST(H264Decoder, GarbageIsAnErrorOrNoPicture) {
  auto made = NewDecoder({}, 64, 64);
  ASSERT_TRUE(made) << made.error().text();
  const std::vector<base::Bytes> inputs = {
      {0, 0, 0, 1, 0x65, 0x88},  // a slice without parameter sets
      {0, 0, 1, 0x67, 0x42, 0, 0x1E, 0xFF, 0xFF},
      base::Bytes(1000, 0xFF),
      {0, 0, 0, 1},
  };
  for (const auto& in : inputs) {
    auto pic = (*made)->Decode(in, {}, 64, 64);
    if (pic) {
      EXPECT_FALSE(*pic);
    }
  }
}

}  // namespace
}  // namespace orbivane::video
