// The session adapters with FFmpeg: streams made by the ffmpeg tool and decoded by it
// for reference, and real libx264 encoding.
#include "video/video.hpp"

#include "codec/codec.hpp"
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

// ---- the encoder adapter ------------------------------------------------------------

// A screen-like BGRA picture: a gradient with a moving block and a few bars.
base::Bytes screen(int w, int h, int t, int stride = 0) {
  if (stride == 0) stride = w * 4;
  base::Bytes b(static_cast<std::size_t>(stride) * static_cast<std::size_t>(h), 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &b[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
      const bool block = x >= 40 + t * 8 && x < 140 + t * 8 && y >= 40 && y < 120;
      const bool bar = (y / 24) % 5 == 0 && x > w / 2;
      p[0] = block ? 20 : bar ? 250 : static_cast<std::uint8_t>(x * 255 / w);
      p[1] = block ? 200 : bar ? 250 : static_cast<std::uint8_t>(y * 255 / h);
      p[2] = block ? 240 : bar ? 250 : 90;
      p[3] = 255;
    }
  return b;
}

// The w×h corner of a BGRA picture as packed RGBA, to compare with a decoded one.
base::Bytes cornerRGBA(const base::Bytes& bgra, int stride, int w, int h) {
  base::Bytes out(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* s = &bgra[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
      std::uint8_t* d = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  return out;
}

// Encodes `frames` pictures and decodes them with our own decoder; the PSNR of each
// decoded picture against expect(i), and whether each access unit was a keyframe.
struct RoundTrip {
  std::vector<double> psnr;
  std::vector<bool> keys;
};
template <class Make, class Expect>
RoundTrip roundTrip(Encoder& enc, int frames, int stride, Make make, Expect expect) {
  RoundTrip rt;
  const auto [w, h] = enc.Size();
  std::unique_ptr<Decoder> dec;
  for (int i = 0; i < frames; ++i) {
    auto out = enc.Encode(make(i), stride, false);
    EXPECT_TRUE(out) << out.error().text();
    if (!out || out->AU.empty()) continue;
    rt.keys.push_back(out->Key);
    if (!dec) {
      auto d = NewDecoder(enc.SequenceHeader(), w, h);
      EXPECT_TRUE(d) << d.error().text();
      if (!d) return rt;
      dec = std::move(*d);
    }
    auto pic = dec->Decode(out->AU, enc.SequenceHeader(), w, h);
    EXPECT_TRUE(pic) << pic.error().text();
    if (!pic || !*pic) continue;
    EXPECT_EQ((*pic)->W, w);
    EXPECT_EQ((*pic)->H, h);
    rt.psnr.push_back(psnr((*pic)->RGBA, expect(i)));
  }
  return rt;
}

TEST(H264EncoderAdapter, OddSourceEncodesItsEvenCornerAndDecodesBackClose) {
  constexpr int kW = 1365, kH = 768, kStride = kW * 4;
  auto made = NewEncoder(kW, kH, 0, 0);
  ASSERT_TRUE(made) << made.error().text();
  Encoder& enc = **made;
  EXPECT_EQ(enc.Size(), std::pair(1364, 768));
  EXPECT_EQ(enc.Name(), "FFmpeg libx264");
  EXPECT_FALSE(enc.Hardware());
  auto rt = roundTrip(
      enc, 6, kStride, [&](int i) { return screen(kW, kH, i, kStride); },
      [&](int i) { return cornerRGBA(screen(kW, kH, i, kStride), kStride, 1364, 768); });
  ASSERT_EQ(rt.psnr.size(), 6u);
  EXPECT_EQ(rt.keys, (std::vector<bool>{true, false, false, false, false, false}));
  for (double p : rt.psnr) EXPECT_GT(p, 32.0);
}

TEST(H264EncoderAdapter, MaxSizeScalesAndRebuildsOnlyForANewSize) {
  constexpr int kW = 1920, kH = 1080;
  auto made = NewEncoder(kW, kH, 20, 2000000);
  ASSERT_TRUE(made) << made.error().text();
  Encoder& enc = **made;
  const auto source = [](int i) { return screen(kW, kH, i); };

  enc.SetMaxSize(0, 0);  // no limit: the same size, no rebuild
  EXPECT_EQ(enc.Size(), std::pair(1920, 1080));
  auto before =
      roundTrip(enc, 2, kW * 4, source, [&](int i) { return cornerRGBA(source(i), kW * 4, kW, kH); });
  EXPECT_EQ(before.keys, (std::vector<bool>{true, false}));
  enc.SetMaxSize(0, 0);
  EXPECT_FALSE(enc.Encode(source(2), kW * 4, false)->Key);

  enc.SetMaxSize(1280, 720);
  EXPECT_EQ(enc.Size(), std::pair(1280, 720));
  const auto scaled = [&](int i) {
    base::Bytes small(1280 * 720 * 4);
    codec::resizeBGRA(small.data(), 1280, 720, source(i).data(), kW, kH, kW * 4);
    return cornerRGBA(small, 1280 * 4, 1280, 720);
  };
  auto after = roundTrip(enc, 3, kW * 4, source, scaled);
  ASSERT_EQ(after.psnr.size(), 3u);
  EXPECT_EQ(after.keys, (std::vector<bool>{true, false, false}));  // a new stream at the new size
  for (double p : after.psnr) EXPECT_GT(p, 32.0);
  enc.SetMaxSize(1280, 720);
  EXPECT_FALSE(enc.Encode(source(3), kW * 4, false)->Key);

  // The scaler reads the whole source: a short one is an error, not a crash.
  const base::Bytes whole = source(4);
  EXPECT_FALSE(enc.Encode(std::span(whole).first(whole.size() - 4), kW * 4, false));
  EXPECT_FALSE(enc.Encode(whole, kW * 4 - 4, false));
}

TEST(H264EncoderAdapter, BitrateAndClose) {
  auto made = NewEncoder(320, 240, 20, 500000);
  ASSERT_TRUE(made) << made.error().text();
  Encoder& enc = **made;
  const base::Bytes pic = screen(320, 240, 0);
  ASSERT_TRUE(enc.Encode(pic, 320 * 4, false)->Key);
  enc.SetBitrate(500000);  // the same: nothing
  enc.SetBitrate(0);
  EXPECT_FALSE(enc.Encode(pic, 320 * 4, false)->Key);
  enc.SetBitrate(900000);  // a new one: a new stream
  EXPECT_TRUE(enc.Encode(pic, 320 * 4, false)->Key);
  EXPECT_TRUE(enc.Encode(pic, 320 * 4, true)->Key);
  EXPECT_FALSE(enc.SequenceHeader().empty());

  enc.Close();
  enc.Close();
  EXPECT_EQ(enc.Encode(pic, 320 * 4, false).error().text(), "H.264 编码器未初始化");
  EXPECT_EQ(enc.Name(), "");
  EXPECT_FALSE(enc.Hardware());
  EXPECT_TRUE(enc.SequenceHeader().empty());
  EXPECT_EQ(enc.Size(), std::pair(320, 240));
  enc.SetBitrate(100000);  // without an encoder: nothing, no crash
  enc.SetMaxSize(160, 120);
}

TEST(MP4RecorderAdapter, RefusesPicturesOfAnotherSize) {
  ::orbivane::testing::TempDir dir;
  const std::string path = (dir.path() / "rec" / "s.mp4").string();
  auto made = NewRecorder(path, 1365, 768, 25);
  ASSERT_TRUE(made) << made.error().text();
  Recorder& rec = **made;
  EXPECT_EQ(rec.Path(), path);
  const base::Bytes pic = screen(1366, 768, 0);  // wide enough for either size
  ASSERT_TRUE(rec.WriteFrame(pic, 1365, 768, 1366 * 4));
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{1366, 768}, {1364, 768}, {1365, 767}}) {
    auto r = rec.WriteFrame(pic, w, h, 1366 * 4);
    ASSERT_FALSE(r) << w << "x" << h;
    EXPECT_EQ(r.error().text(), "录制中分辨率发生变化，已停止录制");
  }
  ASSERT_TRUE(rec.WriteFrame(pic, 1365, 768, 1366 * 4));
  ASSERT_TRUE(rec.Close());
  EXPECT_TRUE(rec.Close());
  EXPECT_GT(fs::file_size(path), 0u);
  EXPECT_EQ(NewRecorder(path, 8, 768, 25).error().text(), "录制尺寸过小: 8x768");
}

}  // namespace
}  // namespace orbivane::video
