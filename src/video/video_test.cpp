// The session adapters on either platform: what they refuse, and the decoder on a
// conformance stream, picture for picture as the transform layer's decoder gives it.
#include "video/video.hpp"

#include "video/mf/decoder.hpp"
#include "video/mf/h264_fixtures_test.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbivane::video {
namespace {

TEST(H264Decoder, GarbageIsAnErrorOrNoPicture) {
  if (auto why = fixture::wineLacksDecoder()) GTEST_SKIP() << *why;
  auto made = NewDecoder({}, 64, 64);
  ASSERT_TRUE(made) << made.error().text();
  // The low five bits of the byte after a start code give the NAL type: 0x65 & 0x1F is 5, an IDR
  // slice, and 0x67 & 0x1F is 7, an SPS. The third input has no start code at all, and the last
  // has nothing after it.
  const std::vector<base::Bytes> inputs = {
      {0, 0, 0, 1, 0x65, 0x88},  // a slice without parameter sets
      {0, 0, 1, 0x67, 0x42, 0, 0x1E, 0xFF, 0xFF},
      base::Bytes(1000, 0xFF),
      {0, 0, 0, 1},
  };
  for (const auto& in : inputs) {
    // With no header and an unchanged size nothing is rebuilt, so one decoder takes all four
    // inputs in turn.
    auto pic = (*made)->Decode(in, {}, 64, 64);
    if (pic) {
      EXPECT_FALSE(*pic);
    }
  }
}

TEST(H264Decoder, PicturesAreTheLayersDecoderOnesAsRGBA) {
  if (auto why = fixture::wineLacksDecoder()) GTEST_SKIP() << *why;
  const base::Bytes stream = fixture::stream("test_vd_1d.264");
  if (stream.empty()) GTEST_SKIP() << "the conformance streams are not on this machine";
  const auto aus = fixture::accessUnits(stream);
  ASSERT_EQ(aus.size(), 9u);
  // Both decoders start without parameter sets and get the access units in the same order, since
  // later pictures may refer to earlier ones.
  auto layer = mf::NewDecoder({}, 320, 192);
  ASSERT_TRUE(layer) << layer.error().text();
  auto dec = NewDecoder({}, 320, 192);
  ASSERT_TRUE(dec) << dec.error().text();
  for (std::size_t i = 0; i < aus.size(); ++i) {
    auto want = (*layer)->Decode(aus[i]);
    ASSERT_TRUE(want && *want) << "picture " << i;
    auto pic = (*dec)->Decode(aus[i], {}, 320, 192);
    ASSERT_TRUE(pic) << pic.error().text();
    ASSERT_TRUE(*pic) << "no picture for access unit " << i;  // low latency: one per access unit
    ASSERT_EQ((*pic)->W, 320);
    ASSERT_EQ((*pic)->H, 192);
    const auto bgra = (*want)->BGRA;
    ASSERT_EQ((*pic)->RGBA.size(), bgra.size());
    bool same = true;
    // Red and blue trade places: for the second pixel, p = 4, RGBA[4] must equal bgra[6]. The
    // sizes asserted equal above keep both indexes in range.
    for (std::size_t p = 0; p < bgra.size() && same; p += 4)
      same = (*pic)->RGBA[p] == bgra[p + 2] && (*pic)->RGBA[p + 1] == bgra[p + 1] &&
             (*pic)->RGBA[p + 2] == bgra[p] && (*pic)->RGBA[p + 3] == bgra[p + 3];
    EXPECT_TRUE(same) << "picture " << i;
  }
  (*dec)->Close();
  EXPECT_EQ((*dec)->Decode(aus[0], {}, 320, 192).error().text(), "H.264 解码器未初始化");
}

// The message quotes the caller's width: 15, not the 14 that rounding down to an even size would
// give.
TEST(H264EncoderAdapter, TooSmallSourcesAreRefusedAsGiven) {
  EXPECT_EQ(NewEncoder(15, 100, 0, 0).error().text(), "编码尺寸过小: 15x100");
  EXPECT_EQ(NewEncoder(100, 0, 0, 0).error().text(), "编码尺寸过小: 100x0");
}

}  // namespace
}  // namespace orbivane::video
