/*
 * Runs a table of pixel layouts through PixelConverter::For and Convert, checking the identity
 * flag, the colour of each pixel and that row padding in the destination is untouched. A second
 * test feeds in formats that For must refuse and pins the error text for one of them.
 */
#include "screen/pixels.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orbivane::screen {
namespace {

struct Case {
  const char* name;
  PixelFormat format;
  // Its size also serves as the bytes per pixel in the test, so it must be bits_per_pixel / 8.
  std::vector<std::uint8_t> pixel;  // one source pixel
  std::uint32_t rgb;                // what it shows, 0xRRGGBB
  bool identity = false;
};

// GoogleTest finds this by argument-dependent lookup and shows the name for a failing case instead
// of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Pixels : public ::testing::TestWithParam<Case> {};

TEST_P(Pixels, ReadsTheColourOfEveryLayout) {
  const Case& c = GetParam();
  auto conv = PixelConverter::For(c.format);
  // Must be an ASSERT: conv is dereferenced right after.
  ASSERT_TRUE(conv) << conv.error().text();
  EXPECT_EQ(conv->Identity(), c.identity);

  // Two rows of three equal pixels, padded rows on both sides: the padding must stay.
  const std::size_t bpp = c.pixel.size(), src_stride = 3 * bpp + 5, dst_stride = 3 * 4 + 8;
  // The filler differs from the pixels, so a converter that ignored src_stride would read 0xee
  // into the second row.
  std::vector<std::uint8_t> src(2 * src_stride, 0xee);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      std::copy(c.pixel.begin(), c.pixel.end(), src.begin() + y * src_stride + x * bpp);
  std::vector<std::uint8_t> dst(2 * dst_stride, 0x77);
  conv->Convert(src.data(), src_stride, 3, 2, dst.data(), dst_stride);

  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const std::uint8_t* d = dst.data() + y * dst_stride + x * 4;
      EXPECT_EQ((std::uint32_t{d[2]} << 16) | (std::uint32_t{d[1]} << 8) | d[0], c.rgb) << x << "," << y;
    }
    // The three pixels fill bytes 0 to 11; the rest of the row is padding.
    for (std::size_t i = 12; i < dst_stride; ++i) EXPECT_EQ(dst[y * dst_stride + i], 0x77);
  }
}

// Rgb30 loads as 0x3ff80001: red 0x3ff keeps 0xff, green 0x200 keeps 0x80 and blue 1 drops to 0.
// Rgb332 splits 0x49 into 2, 2 and 1, which scale to 73 (2 of 7), 73 and 85 (1 of 3). The names
// become part of the test names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Pixels,
    ::testing::Values(
        Case{"Bgrx", {32, false, 0xff0000, 0xff00, 0xff}, {0x11, 0x22, 0x33, 0x00}, 0x332211, true},
        Case{"BigEndianXrgb", {32, true, 0xff0000, 0xff00, 0xff}, {0x00, 0x33, 0x22, 0x11}, 0x332211, false},
        Case{"BigEndianBgrx",
             {32, true, 0xff00, 0xff0000, 0xff000000},
             {0x11, 0x22, 0x33, 0x00},
             0x332211,
             true},
        Case{"Rgbx", {32, false, 0xff, 0xff00, 0xff0000}, {0x33, 0x22, 0x11, 0x00}, 0x332211, false},
        // 5/6/5 bits: 16 of 31 and 32 of 63 are scaled, not shifted (132, 130, not 128).
        Case{"Rgb565", {16, false, 0xf800, 0x7e0, 0x1f}, {0x10, 0x84}, 0x848284, false},
        Case{"Rgb565White", {16, false, 0xf800, 0x7e0, 0x1f}, {0xff, 0xff}, 0xffffff, false},
        Case{"Rgb565BigEndian", {16, true, 0xf800, 0x7e0, 0x1f}, {0xf8, 0x1f}, 0xff00ff, false},
        Case{"Rgb555", {16, false, 0x7c00, 0x3e0, 0x1f}, {0xe0, 0x03}, 0x00ff00, false},
        Case{"Packed24", {24, false, 0xff0000, 0xff00, 0xff}, {0x11, 0x22, 0x33}, 0x332211, false},
        Case{"Packed24BigEndian", {24, true, 0xff0000, 0xff00, 0xff}, {0x33, 0x22, 0x11}, 0x332211, false},
        // 10 bits a colour keep their top 8.
        Case{"Rgb30", {32, false, 0x3ff00000, 0xffc00, 0x3ff}, {0x01, 0x00, 0xf8, 0x3f}, 0xff8000, false},
        Case{"Rgb332", {8, false, 0xe0, 0x1c, 0x03}, {0x49}, 0x494955, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pixels, RefusesLayoutsItCannotRead) {
  // The 12-bit entry has sound masks and fails on its depth alone. In the second, green and blue
  // share bit 7.
  const PixelFormat bad[] = {
      {12, false, 0xf00, 0xf0, 0xf},       {32, false, 0xff0000, 0xff00, 0xff80},  // overlap
      {32, false, 0xff0000, 0, 0xff},                                              // no green
      {32, false, 0xff0000, 0xf0f0, 0xf},                                          // split run
      {16, false, 0xff0000, 0xff00, 0xff},                                         // wider than a pixel
  };
  for (const PixelFormat& f : bad)
    EXPECT_FALSE(PixelConverter::For(f)) << f.bits_per_pixel << " " << f.green_mask;
  // Relies on the 12-bit format staying first in the array.
  EXPECT_EQ(PixelConverter::For(bad[0]).error().text(),
            "不支持的像素格式: 12 位/像素, 红 0xf00 绿 0xf0 蓝 0xf");
}

}  // namespace
}  // namespace orbivane::screen
