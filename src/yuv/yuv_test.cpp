/*
 * Checks the BGRA and NV12 conversions on the paths this CPU supports. Solid colours with known
 * answers come first and run on the scalar path too; random and exhaustive pictures are then
 * compared byte for byte with the scalar output. Those comparisons only prove agreement, so the
 * correctness of the reference itself rests on the solid-colour cases. The parameterised tests
 * name their path, while the Conversion tests call the overloads without one and feed them sizes
 * and buffers that must be refused with the output left alone.
 */
#include "yuv/yuv.hpp"

#include "yuv/yuv_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace orbivane::yuv {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The result also becomes the last part of a gtest name, so each string must be unique and made of
// letters, digits or underscores. The "?" is reached only for a value outside the enumerators.
std::string pathName(Path p) {
  switch (p) {
    case Path::kScalar: return "Scalar";
    case Path::kSSE2: return "SSE2";
    case Path::kAVX2: return "AVX2";
  }
  return "?";
}

// The sequence of mt19937 is fixed by the standard, so a seed gives the same bytes on each
// platform and a failing picture can be reproduced.
Bytes randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

struct Size {
  int w, h;
};

// A BGRA picture of one colour, rows stride bytes apart.
Bytes solid(int w, int h, int stride, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  // The vector starts zeroed, so with a stride above w * 4 the padding bytes stay 0. A stride
  // below w * 4 would make the rows overlap.
  Bytes px(static_cast<std::size_t>(h) * stride);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>(y) * stride + x * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 0;
    }
  }
  return px;
}

class AnyPath : public testing::TestWithParam<Path> {
 protected:
  // A skip in SetUp keeps the test body from running, so a vector path is never entered on a CPU
  // without its instructions. VectorPath inherits this.
  void SetUp() override {
    if (!Supported(GetParam())) GTEST_SKIP() << "CPU lacks " << pathName(GetParam());
  }
  Path path() const { return GetParam(); }
};

// The vector paths, checked against the scalar reference.
class VectorPath : public AnyPath {};

INSTANTIATE_TEST_SUITE_P(Paths, AnyPath, testing::Values(Path::kScalar, Path::kSSE2, Path::kAVX2),
                         [](const auto& info) { return pathName(info.param); });
// The scalar path is left out here, since comparing it with itself would prove nothing.
INSTANTIATE_TEST_SUITE_P(Paths, VectorPath, testing::Values(Path::kSSE2, Path::kAVX2),
                         [](const auto& info) { return pathName(info.param); });

TEST_P(AnyPath, BGRAToNV12OfSolidColours) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  // Red, traced: luma is (66 * 255 + 4224) >> 8 = 82, U is (-38 * 255 + 32896) >> 8 = 90 and V is
  // (112 * 255 + 32896) >> 8 = 240. Averaging four equal pixels returns the same pixel, so the
  // chroma is exact as well.
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128},
      {0, 0, 0, 16, 128, 128},
      {0, 0, 255, 82, 90, 240},
  };
  // 34 columns: full vectors plus an overlapping tail on the vector paths.
  for (const auto [w, h] : {Size{2, 2}, Size{34, 4}}) {
    for (const Case& c : cases) {
      const Bytes src = solid(w, h, w * 4, c.b, c.g, c.r);
      Bytes nv12(NV12Size(w, h));
      ASSERT_TRUE(BGRAToNV12(path(), nv12, src, w, h, w * 4));
      // NV12 holds w * h luma bytes, then one U, V pair per 2x2 block: 136 and 68 bytes for 34x4.
      const auto luma = std::span(nv12).first(static_cast<std::size_t>(w * h));
      const auto chroma = std::span(nv12).subspan(static_cast<std::size_t>(w * h));
      EXPECT_TRUE(std::ranges::all_of(luma, [&](auto y) { return y == c.y; })) << w << "x" << h;
      for (std::size_t i = 0; i < chroma.size(); i += 2) {
        ASSERT_EQ(chroma[i], c.u) << w << "x" << h << " at " << i;
        ASSERT_EQ(chroma[i + 1], c.v) << w << "x" << h << " at " << i;
      }
    }
  }
}

TEST_P(AnyPath, NV12ToBGRAOfSolidColours) {
  struct Case {
    std::uint8_t y, u, v;
    std::uint8_t b, g, r;
  };
  // With U and V at 128 the SSE2 green term is 25584 - 6400 - 13312 = 5872. Luma 16 then gives
  // (2384 - 8192 + 5872) >> 7 = 0, and luma 235 gives (35015 - 8192 + 5872) >> 7 = 255.
  const Case cases[] = {
      {16, 128, 128, 0, 0, 0},
      {235, 128, 128, 255, 255, 255},
  };
  for (const auto [w, h] : {Size{2, 2}, Size{34, 4}}) {
    for (const Case& c : cases) {
      // The whole buffer is filled with luma first; the loop then overwrites everything from w * h
      // on with chroma pairs.
      Bytes nv12(NV12Size(w, h), c.y);
      for (std::size_t i = static_cast<std::size_t>(w * h); i < nv12.size(); i += 2) {
        nv12[i] = c.u;
        nv12[i + 1] = c.v;
      }
      Bytes bgra(static_cast<std::size_t>(w * h * 4));
      ASSERT_TRUE(NV12ToBGRA(path(), bgra, nv12, w, h));
      for (std::size_t i = 0; i < bgra.size(); i += 4) {
        ASSERT_EQ(bgra[i], c.b) << w << "x" << h << " pixel " << i / 4;
        ASSERT_EQ(bgra[i + 1], c.g) << w << "x" << h << " pixel " << i / 4;
        ASSERT_EQ(bgra[i + 2], c.r) << w << "x" << h << " pixel " << i / 4;
        // NV12 carries no alpha, so each output pixel must come out opaque.
        ASSERT_EQ(bgra[i + 3], 255) << w << "x" << h << " pixel " << i / 4;
      }
    }
  }
}

// Alpha bytes and the bytes past width × 4 in each row must not change the result;
// the source buffer ends right after the last pixel, so a read past it is an overrun.
TEST_P(AnyPath, BGRAToNV12IgnoresAlphaAndRowPadding) {
  for (const auto [w, h] : {Size{6, 4}, Size{34, 18}, Size{70, 6}}) {
    const int stride = w * 4 + 36;
    // The last row has no padding: 6x4 gives 3 * 60 + 24 = 204 bytes, not 240.
    const std::size_t size = static_cast<std::size_t>(h - 1) * stride + w * 4;
    Bytes packed = randomBytes(static_cast<std::size_t>(w * h * 4), 7);
    Bytes poisoned = randomBytes(size, 8);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Only the three colour bytes are copied. Alpha and padding keep the random bytes of the
        // other seed, so any use of them changes the result.
        for (int k = 0; k < 3; ++k) {
          poisoned[static_cast<std::size_t>(y) * stride + x * 4 + k] = packed[(y * w + x) * 4 + k];
        }
      }
    }
    for (std::size_t i = 3; i < packed.size(); i += 4) packed[i] = 0;

    Bytes want(NV12Size(w, h)), got(NV12Size(w, h));
    ASSERT_TRUE(BGRAToNV12(Path::kScalar, want, packed, w, h, w * 4));
    ASSERT_TRUE(BGRAToNV12(path(), got, poisoned, w, h, stride));
    EXPECT_EQ(got, want) << w << "x" << h;
  }
}

// Small sizes (scalar only), every tail length around the 16- and 32-pixel vectors, and
// a full HD screen.
const Size kSizes[] = {{2, 2},  {4, 2},   {6, 4},   {14, 2},  {16, 2},   {18, 4},     {30, 6},
                       {32, 2}, {34, 18}, {46, 8},  {48, 2},  {62, 10},  {64, 4},     {66, 6},
                       {94, 2}, {98, 6},  {126, 4}, {130, 2}, {1366, 8}, {1920, 1080}};

// Past the end of the buffers the outputs are given: they must stay as they were.
constexpr std::size_t kGuard = 64;

TEST_P(VectorPath, BGRAToNV12MatchesReference) {
  std::uint32_t seed = 1;
  for (const Size s : kSizes) {
    // The stride counts bytes and need not be a multiple of 4; a pad of 3 makes successive rows
    // start at differently aligned addresses.
    for (const int pad : {0, 3, 60}) {
      const int stride = s.w * 4 + pad;
      const Bytes src = randomBytes(static_cast<std::size_t>(s.h - 1) * stride + s.w * 4, seed++);
      const std::size_t n = NV12Size(s.w, s.h);
      // The two fills differ, so a picture byte that neither path writes shows up as a mismatch
      // instead of agreeing by chance. The 0xFF tail of got doubles as the guard.
      Bytes want(n + kGuard, 0x00), got(n + kGuard, 0xFF);
      ASSERT_TRUE(BGRAToNV12(Path::kScalar, want, src, s.w, s.h, stride));
      ASSERT_TRUE(BGRAToNV12(path(), got, src, s.w, s.h, stride));
      ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin()))
          << s.w << "x" << s.h << " stride " << stride;
      ASSERT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(n), got.end(),
                              [](auto b) { return b == 0xFF; }))
          << s.w << "x" << s.h << " wrote past the picture";
    }
  }
}

TEST_P(VectorPath, NV12ToBGRAMatchesReference) {
  // The 20 sizes and 3 pads of the test above use seeds 1 to 60, so these pictures start from
  // different ones.
  std::uint32_t seed = 100;
  for (const Size s : kSizes) {
    const Bytes src = randomBytes(NV12Size(s.w, s.h), seed++);
    const std::size_t n = static_cast<std::size_t>(s.w) * s.h * 4;
    Bytes want(n + kGuard, 0x00), got(n + kGuard, 0xFF);
    ASSERT_TRUE(NV12ToBGRA(Path::kScalar, want, src, s.w, s.h));
    ASSERT_TRUE(NV12ToBGRA(path(), got, src, s.w, s.h));
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin()))
        << s.w << "x" << s.h;
    ASSERT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(n), got.end(),
                            [](auto b) { return b == 0xFF; }))
        << s.w << "x" << s.h << " wrote past the picture";
  }
}

// Every colour as a solid 2×2 block: reaches the extremes of every lane of the luma and
// chroma sums. One picture per red value, blocks ordered by green, then blue.
TEST_P(VectorPath, BGRAToNV12OfEveryColour) {
  constexpr int w = 512, h = 512;
  Bytes src(static_cast<std::size_t>(w) * h * 4);
  Bytes want(NV12Size(w, h)), got(NV12Size(w, h));
  // Halving x and y gives all four pixels of a block one colour, and their rounded average (4c +
  // 2) >> 2 is c again. The 256 blocks each way cover all pairs of blue and green; columns 510 and
  // 511, for example, hold blue 255.
  for (int r = 0; r < 256; ++r) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* p = &src[(static_cast<std::size_t>(y) * w + x) * 4];
        p[0] = static_cast<std::uint8_t>(x / 2), p[1] = static_cast<std::uint8_t>(y / 2);
        p[2] = static_cast<std::uint8_t>(r), p[3] = 255;
      }
    }
    ASSERT_TRUE(BGRAToNV12(Path::kScalar, want, src, w, h, w * 4));
    ASSERT_TRUE(BGRAToNV12(path(), got, src, w, h, w * 4));
    ASSERT_EQ(got, want) << "red " << r;
  }
}

// Every Y, U, V triple: one picture per V value, each of its 64 block rows holds the 256
// U values in turn, and every block four different luma values.
TEST_P(VectorPath, NV12ToBGRAOfEveryYUV) {
  constexpr int w = 512, h = 128;
  Bytes src(NV12Size(w, h));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Block row k holds the luma values 4k to 4k + 3, so the 64 block rows cover 0 to 255. Pixel
      // x = 1, y = 5 gets 2 * 4 + 2 + 1 = 11.
      src[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>((y / 2) * 4 + (y % 2) * 2 + x % 2);
    }
  }
  Bytes want(static_cast<std::size_t>(w) * h * 4), got(want.size());
  for (int v = 0; v < 256; ++v) {
    for (std::size_t i = static_cast<std::size_t>(w) * h; i < src.size(); i += 2) {
      // The chroma starts at i = 65536, where i / 2 is a multiple of 256, so each chroma row of
      // 256 pairs begins at U = 0.
      src[i] = static_cast<std::uint8_t>((i / 2) % 256);
      src[i + 1] = static_cast<std::uint8_t>(v);
    }
    ASSERT_TRUE(NV12ToBGRA(Path::kScalar, want, src, w, h));
    ASSERT_TRUE(NV12ToBGRA(path(), got, src, w, h));
    ASSERT_EQ(got, want) << "V " << v;
  }
}

// The entry points the program uses run the path picked for this CPU.
TEST(Conversion, DefaultPathMatchesReference) {
  // 66 columns leave two pixels after the full vectors. In the SSE2 loop x would reach 64 and is
  // pulled back to 50.
  constexpr int w = 66, h = 6;
  const Bytes bgra = randomBytes(w * h * 4, 3);
  Bytes want(NV12Size(w, h)), got(NV12Size(w, h));
  ASSERT_TRUE(BGRAToNV12(Path::kScalar, want, bgra, w, h, w * 4));
  ASSERT_TRUE(BGRAToNV12(got, bgra, w, h, w * 4));
  EXPECT_EQ(got, want);

  const Bytes nv12 = randomBytes(NV12Size(w, h), 4);
  Bytes wantBGRA(w * h * 4), gotBGRA(w * h * 4);
  ASSERT_TRUE(NV12ToBGRA(Path::kScalar, wantBGRA, nv12, w, h));
  ASSERT_TRUE(NV12ToBGRA(gotBGRA, nv12, w, h));
  EXPECT_EQ(gotBGRA, wantBGRA);
}

TEST(Conversion, RefusesBadSizesAndShortBuffers) {
  struct Case {
    std::string name;
    int w, h, stride;
    std::size_t bgra, nv12;  // buffer sizes
  };
  const std::size_t bgra = 8 * 4 * 4, nv12 = NV12Size(8, 4);
  // INT_MAX - 1 is even, so the parity rule does not stop the huge case; its byte count exceeds an
  // int and must not wrap round to something that fits.
  const Case cases[] = {
      {"zero width", 0, 4, 32, bgra, nv12},
      {"negative height", 8, -4, 32, bgra, nv12},
      {"odd width", 7, 4, 32, bgra, nv12},
      {"odd height", 8, 3, 32, bgra, nv12},
      {"short BGRA", 8, 4, 32, bgra - 1, nv12},
      {"short NV12", 8, 4, 32, bgra, nv12 - 1},
      {"huge", INT_MAX - 1, INT_MAX - 1, INT_MAX, bgra, nv12},
  };
  for (const Case& c : cases) {
    // Both buffers take the larger size and are cut with first(), so one pair serves both
    // directions. A write just past a shortened span still lands in out, where the comparison with
    // untouched finds it.
    const Bytes in(std::max(c.bgra, c.nv12), 0x80);
    Bytes out(std::max(c.bgra, c.nv12), 0x5A);
    const Bytes untouched = out;
    EXPECT_FALSE(BGRAToNV12(std::span(out).first(c.nv12), std::span(in).first(c.bgra), c.w, c.h, c.stride))
        << c.name;
    EXPECT_FALSE(NV12ToBGRA(std::span(out).first(c.bgra), std::span(in).first(c.nv12), c.w, c.h)) << c.name;
    EXPECT_EQ(out, untouched) << c.name;
  }
  // A stride below width × 4, or negative, with buffers large enough for any of them.
  Bytes in(1024), out(1024);
  // 31 is one byte short of a row of 8 pixels; -32 has the right magnitude but the wrong sign.
  for (const int stride : {31, -32}) {
    const auto r = BGRAToNV12(out, in, 8, 4, stride);
    ASSERT_FALSE(r) << stride;
    EXPECT_EQ(r.error().text(), fmt::format("BGRAToNV12: 源行距 {} 小于 32", stride));
  }
}

}  // namespace
}  // namespace orbivane::yuv
