/*
 * Checks the JPEG wrapper against TurboJPEG called directly, then its size checks and its recovery
 * after bad input, and finally the start of a PNG. Encoder output is copied into owned bytes
 * before further use, since the returned span is only a view of the encoder's buffer.
 */
#include "codec/jpeg.hpp"

#include "codec/png.hpp"
#include "tests/support/pictures.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>

namespace orbivane::codec {
namespace {

// Equal bytes show that the channel order, the padded stride and the ignored fourth byte are all
// handled without a conversion pass.
TEST(Jpeg, EncodingBgrxDirectlyEqualsEncodingTheRgbaConversion) {
  const int w = 200, h = 120, stride = w * 4 + 16;
  auto px = testing::ScreenLikePicture(w, h, stride);
  JpegEncoder enc;
  auto direct = enc.Encode(px.data(), w, h, stride, 60);
  ASSERT_TRUE(direct);
  const base::Bytes ours(direct->begin(), direct->end());

  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* s = &px[static_cast<std::size_t>(y) * stride + x * 4];
      std::uint8_t* d = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
    }
  }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With a null buffer and no flags TurboJPEG allocates the output itself, so tjFree has to
  // release it.
  ASSERT_EQ(tjCompress2(tj, rgba.data(), w, w * 4, h, TJPF_RGBA, &buf, &size, TJSAMP_420, 60, 0), 0);
  const base::Bytes reference(buf, buf + size);
  tjFree(buf);
  tjDestroy(tj);
  EXPECT_EQ(ours, reference);
}

TEST(Jpeg, DecodingChecksTheHeaderBeforeAllocating) {
  const int w = 64, h = 56;
  auto px = testing::ScreenLikePicture(w, h, w * 4);
  JpegEncoder enc;
  auto jpeg = enc.Encode(px.data(), w, h, w * 4, 90);
  ASSERT_TRUE(jpeg);
  const base::Bytes data(jpeg->begin(), jpeg->end());

  auto pic = DecodeJPEG(data, 64, 64);
  ASSERT_TRUE(pic) << pic.error().text();
  ASSERT_EQ(pic->RGBA.size(), static_cast<std::size_t>(w * h * 4));
  // Colours survive within JPEG's error; alpha is opaque.
  for (int i : {0, 1000, w * h - 1}) {
    // Source pixels are B,G,R and decoded ones R,G,B, so channel c is compared with 2 − c.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(pic->RGBA[i * 4 + c], px[i * 4 + (2 - c)], 40) << i;
    EXPECT_EQ(pic->RGBA[i * 4 + 3], 255);
  }

  // One pixel too narrow is enough to be refused, although the height fits.
  auto tooBig = DecodeJPEG(data, 63, 64);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().text(), "JPEG 尺寸 64x56 超出 63x64");

  JpegDecoder dec;
  // Room for 64×64, the larger of the two sizes used with it below.
  std::vector<std::uint8_t> dst(64 * 64 * 4);
  auto wrong = dec.DecodeRGBA(data, 64, 64, dst.data(), 64 * 4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "JPEG 尺寸 64x56 与声明的 64x64 不符");

  // Starts with the JPEG start marker but holds no usable header.
  const base::Bytes junk = {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3};
  EXPECT_FALSE(DecodeJPEG(junk, 64, 64));
  EXPECT_FALSE(DecodeJPEG(base::Bytes(data.begin(), data.begin() + data.size() / 2), 64, 64));

  // One decoder goes on after bad input: the next good picture reads and decodes.
  for (const base::Bytes& bad : {junk, base::Bytes(data.begin(), data.begin() + data.size() / 2)}) {
    (void)dec.DecodeRGBA(bad, w, h, dst.data(), w * 4);
    auto info = dec.Header(data);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->W, w);
    EXPECT_EQ(info->H, h);
    EXPECT_TRUE(dec.DecodeRGBA(data, w, h, dst.data(), w * 4));
  }
}

TEST(Png, EncodesAPictureThatStartsWithTheSignature) {
  Picture pic{3, 2, base::Bytes(3 * 2 * 4, 0x7F)};
  auto png = EncodePNG(pic);
  ASSERT_TRUE(png) << png.error().text();
  const base::Bytes sig = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Compares the eight signature bytes only; the pixels are not checked.
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), png->begin()));
}

}  // namespace
}  // namespace orbivane::codec
