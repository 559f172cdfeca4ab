/*
 * Checks the viewer's platform-free rules without opening a window. The geometry, wheel and key
 * tests run tables of inputs against hand-worked results, and print the inputs when a row fails.
 * The Frame tests drive Store and Take in turn on a single thread, so they cover conversion, flags
 * and dropped pictures but not the locking. The picture helper makes predictable bytes for them,
 * and taken copies out what a Take hands over.
 */
#include "ui/viewer.hpp"

#include "ui/viewer_internal.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orbivane::ui {
namespace {

TEST(FitRect, ScalesKeepingTheAspectAndCentres) {
  struct Case {
    int cw, ch, rw, rh;
    double scale;
    int dw, dh, ox, oy;
  };
  // In the 801×451 row the width ratio 0.500625 is the smaller one; 900 times it is 450.56, cut to
  // 450, and the spare row halves to an offset of 0.
  const Case cases[] = {
      {800, 800, 1600, 900, 0.5, 800, 450, 0, 175},
      {800, 600, 1600, 900, 0.5, 800, 450, 0, 75},
      {1000, 450, 1600, 900, 0.5, 800, 450, 100, 0},
      {1280, 800, 640, 400, 2, 1280, 800, 0, 0},            // small screens are enlarged
      {801, 451, 1600, 900, 801.0 / 1600, 801, 450, 0, 0},  // heights truncated
      {0, 800, 1600, 900, 0, 0, 0, 0, 0},
      {800, 800, 0, 900, 0, 0, 0, 0, 0},
      {800, -5, 1600, 900, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const FitRect f = fitRect(c.cw, c.ch, c.rw, c.rh);
    EXPECT_DOUBLE_EQ(f.scale, c.scale) << c.rw << "×" << c.rh << " in " << c.cw << "×" << c.ch;
    EXPECT_EQ(std::vector({f.dw, f.dh, f.ox, f.oy}), std::vector({c.dw, c.dh, c.ox, c.oy}))
        << c.rw << "×" << c.rh << " in " << c.cw << "×" << c.ch;
  }
}

TEST(MapPoint, MapsIntoThePictureAndClampsTheBars) {
  struct Case {
    int x, y, cw, ch, rw, rh;
    std::pair<int, int> want;
  };
  // The first five rows share scale 0.5 and a top bar of 175, so y 624 becomes (624 - 175) / 0.5 =
  // 898. In the 1000×450 row the bar is at the left, and x 101 becomes (101 - 100) / 0.5 = 2.
  const Case cases[] = {
      {400, 175, 800, 800, 1600, 900, {800, 0}},
      {400, 10, 800, 800, 1600, 900, {800, 0}},  // on the top bar
      {799, 624, 800, 800, 1600, 900, {1598, 898}},
      {400, 790, 800, 800, 1600, 900, {800, 899}},    // on the bottom bar
      {-30, 400, 800, 800, 1600, 900, {0, 450}},      // left of the window (a drag)
      {5000, 400, 800, 800, 1600, 900, {1599, 450}},  // right of it
      {101, 1, 1000, 450, 1600, 900, {2, 2}},
      {640, 400, 1280, 800, 640, 400, {320, 200}},
      {400, 400, 800, 800, 0, 0, {0, 0}},   // no picture yet
      {400, 400, 0, 0, 1600, 900, {0, 0}},  // no client area
  };
  for (const Case& c : cases)
    EXPECT_EQ(mapPoint(c.x, c.y, c.cw, c.ch, c.rw, c.rh), c.want)
        << "(" << c.x << "," << c.y << ") in " << c.cw << "×" << c.ch << " of " << c.rw << "×" << c.rh;
}

TEST(FirstFitClientSize, LimitsEachSideToNinetyPercentOfTheScreen) {
  struct Case {
    int rw, rh, sw, sh;
    std::pair<int, int> want;
  };
  // For a 1280×720 screen the limits are 1152 and 648, applied to each side separately, so a
  // 3840×600 picture loses width only.
  const Case cases[] = {
      {800, 600, 2560, 1440, {800, 600}},
      {800, 600, 1280, 720, {800, 600}},
      {3840, 2160, 1280, 720, {1152, 648}},
      {3840, 600, 1280, 720, {1152, 600}},  // aspect not kept
      {1920, 1080, 0, 0, {1920, 1080}},     // screen size unknown: no limit
      {0, 600, 1280, 720, {0, 0}},
      {30000, 30000, 2147483647, 2147483647, {30000, 30000}},  // no overflow
  };
  for (const Case& c : cases)
    EXPECT_EQ(firstFitClientSize(c.rw, c.rh, c.sw, c.sh), c.want)
        << c.rw << "×" << c.rh << " on " << c.sw << "×" << c.sh;
}

TEST(WheelNotches, TruncatesButNeverDropsATurn) {
  // 359 and -121 show truncation toward zero, giving 2 and -1; 60 and -30 truncate to 0 and are
  // raised to one notch in their own direction.
  const std::pair<int, int> cases[] = {{120, 1}, {-240, -2}, {60, 1}, {-30, -1}, {359, 2}, {-121, -1}};
  for (auto [delta, want] : cases) EXPECT_EQ(wheelNotches(delta), want) << delta;
}

// Byte i holds seed + i modulo 256, so a test can tell which picture, and which byte of it, came
// through. Sizes must not be negative, since they are cast to unsigned.
codec::Picture picture(int w, int h, std::uint8_t seed) {
  codec::Picture p{.W = w, .H = h, .RGBA = {}};
  p.RGBA.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < p.RGBA.size(); ++i) p.RGBA[i] = static_cast<std::uint8_t>(seed + i);
  return p;
}

// Expects a picture to be waiting, and fails the test otherwise. The pixels are copied inside the
// callback because the span is only good while Take holds the lock.
std::vector<std::uint8_t> taken(Frame& f, int* w = nullptr, int* h = nullptr) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(f.Take([&](int fw, int fh, std::span<const std::uint8_t> px) {
    if (w) *w = fw;
    if (h) *h = fh;
    out.assign(px.begin(), px.end());
  }));
  return out;
}

TEST(Frame, StoresBGRAWithOpaqueAlpha) {
  Frame f;
  EXPECT_EQ(f.Size(), std::pair(0, 0));
  codec::Picture p{.W = 2, .H = 1, .RGBA = {1, 2, 3, 4, 5, 6, 7, 8}};
  p.RGBA.push_back(99);  // bytes beyond W×H×4 are not read
  ASSERT_TRUE(f.Store(p).stored);
  int w = 0, h = 0;
  EXPECT_EQ(taken(f, &w, &h), (std::vector<std::uint8_t>{3, 2, 1, 255, 7, 6, 5, 255}));
  EXPECT_EQ(std::pair(w, h), std::pair(2, 1));
  EXPECT_EQ(f.Size(), std::pair(2, 1));
}

TEST(Frame, FitsOnceAndCountsPicturesBetweenTakesOnce) {
  Frame f;
  const Frame::Stored a = f.Store(picture(4, 3, 0));
  EXPECT_TRUE(a.first);
  EXPECT_TRUE(a.wake);
  // The new size makes Store reallocate, yet first stays false because fitted_ is not tied to the
  // size.
  const Frame::Stored b = f.Store(picture(5, 2, 7));  // another size: no second fit
  EXPECT_FALSE(b.first);
  EXPECT_FALSE(b.wake);  // one wake for both
  int w = 0, h = 0;
  const auto px = taken(f, &w, &h);
  EXPECT_EQ(std::pair(w, h), std::pair(5, 2));
  ASSERT_EQ(px.size(), 5u * 2 * 4);
  // Seed 7 puts 7 + 2 = 9 in byte 2, which the channel swap moves to the front.
  EXPECT_EQ(px[0], 9);  // the second picture's blue (its byte 2)
  EXPECT_FALSE(f.Take([](int, int, std::span<const std::uint8_t>) { ADD_FAILURE() << "nothing waits"; }));
  // The Take in between cleared pending_, so the window thread needs waking again.
  EXPECT_TRUE(f.Store(picture(5, 2, 1)).wake);
}

TEST(Frame, DropsPicturesWithoutPixels) {
  // Each row trips a different check: 4×4 needs 64 bytes and has 63, while 40000×1 has its full
  // 160000 bytes and fails on the side limit alone.
  const codec::Picture bad[] = {
      {.W = 0, .H = 10, .RGBA = {}},
      {.W = -3, .H = 10, .RGBA = base::Bytes(120)},
      {.W = 4, .H = 4, .RGBA = base::Bytes(63)},
      {.W = 40000, .H = 1, .RGBA = base::Bytes(160000)},
      {.W = 65536, .H = 65536, .RGBA = {}},  // 16 GiB claimed, none there: no allocation
  };
  Frame f;
  for (const codec::Picture& p : bad) EXPECT_FALSE(f.Store(p).stored) << p.W << "×" << p.H;
  EXPECT_EQ(f.Size(), std::pair(0, 0));
  EXPECT_FALSE(f.Take([](int, int, std::span<const std::uint8_t>) {}));
  // Rejected pictures return before fitted_ is set, so they don't use up the single fit.
  EXPECT_TRUE(f.Store(picture(1, 1, 0)).first);  // the first usable picture fits
}

TEST(MessageVK, NamesModifiersByTheirGenericCode) {
  // Codes outside 0xA0 to 0xA5 pass through unchanged, 0 included.
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {0xA0, 0x10}, {0xA1, 0x10}, {0xA2, 0x11}, {0xA3, 0x11}, {0xA4, 0x12},
      {0xA5, 0x12}, {0x5B, 0x5B}, {0x31, 0x31}, {0x73, 0x73}, {0, 0},
  };
  for (auto [vk, want] : cases) EXPECT_EQ(messageVK(vk), want) << vk;
}

TEST(WindowTitle, KeepsUTF8RepairsTheRestAndRefusesNUL) {
  EXPECT_EQ(windowTitle("Orbivane - 正在连接 123"), "Orbivane - 正在连接 123");
  // The literal is split because a hex escape takes as many hex digits as follow, and b is one.
  EXPECT_EQ(windowTitle("a\xff"
                        "b"),
            "a\xef\xbf\xbd"
            "b");
  // The explicit length keeps the NUL in the view; built from the pointer alone, it would end
  // after a.
  EXPECT_EQ(windowTitle(std::string_view("a\0b", 3)), std::nullopt);
  EXPECT_EQ(windowTitle(""), "");
}

}  // namespace
}  // namespace orbivane::ui
