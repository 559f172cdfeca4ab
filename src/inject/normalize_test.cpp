#include "inject/inject.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <utility>

namespace orbivane::inject {
namespace {

TEST(Normalize, MapsPixelsOntoTheAbsoluteRange) {
  struct Case {
    int x, y, w, h;
    std::pair<int, int> want;
  };
  const Case cases[] = {
      {0, 0, 1920, 1080, {0, 0}},
      {1, 1, 1920, 1080, {35, 61}},
      {1919, 1079, 1920, 1080, {65502, 65476}},
      {960, 540, 1920, 1080, {32768, 32768}},
      {-1, -500, 1920, 1080, {0, 0}},
      {1920, 5000, 1920, 1080, {65535, 65535}},
      {INT_MAX, INT_MIN, 1920, 1080, {65535, 0}},  // no 32-bit overflow
      {500, 500, 1, 1080, {0, 0}},
      {500, 500, 1920, 1, {0, 0}},
      {500, 500, 0, -3, {0, 0}},
      {1, 1, 2, 2, {32768, 32768}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalize(c.x, c.y, c.w, c.h), c.want) << c.x << "," << c.y << " on " << c.w << "×" << c.h;
}

// Windows puts an absolute v on pixel ⌊v × side ÷ 65536⌋ (wine does the same): every
// pixel of a screen comes back as itself.
TEST(Normalize, EveryPixelComesBackAsItselfAfterTheSystemsScaling) {
  for (int side : {2, 3, 640, 1080, 1280, 1366, 1920, 2560, 3840, 7680, 32767}) {
    int wrong = 0;
    for (int x = 0; x < side; ++x) {
      const auto [v, w] = normalize(x, x, side, side);
      EXPECT_EQ(v, w);
      if (std::int64_t{v} * side / 65536 != x && ++wrong <= 3)
        ADD_FAILURE() << "pixel " << x << " of " << side;
    }
    EXPECT_EQ(wrong, 0) << side;
  }
}

}  // namespace
}  // namespace orbivane::inject
