/*
 * Pins down the tile codec from its helpers up: size fitting, the tile hash, the BGRX resize, then
 * the encoder as a state machine. Encoder tests mostly encode once to get the full frame and a
 * baseline, change chosen bytes of a test picture, encode again and check which tiles come back.
 * The damage and thread tests instead run two encoders over the same picture and compare printable
 * digests of their output. Encoder state carries over between calls, so the order of steps inside
 * a test is part of what it checks.
 */
#include "codec/codec.hpp"

#include "tests/support/pictures.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

namespace orbivane::codec {
namespace {

// Inside this unnamed namespace the name hides codec::Picture, the decoder's result type. The
// constructor computes px from w, h and stride, and members are initialised in declaration order,
// so px must stay declared after them.
struct Picture {
  int w, h, stride;
  std::vector<std::uint8_t> px;
  Picture(int w_, int h_, int pad = 0)
      : w(w_), h(h_), stride(w_ * 4 + pad), px(testing::ScreenLikePicture(w, h, stride)) {}
  std::uint8_t* at(int x, int y) {
    return &px[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
  }
  // XOR with a non-zero value changes the green byte whatever it held, so a poke is a real change;
  // a second poke of the same pixel restores it.
  void poke(int x, int y) { at(x, y)[1] ^= 0x55; }
  // Writes the blue byte only and does not clip, so callers must pass a rectangle inside the
  // picture. Unlike poke, it changes nothing where the value is already there.
  void fill(Rect r, std::uint8_t v) {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x) at(x, y)[0] = v;
  }
  // An encoder error is recorded as a test failure and then returned as nullopt, the same value as
  // "no tile changed".
  std::optional<Frame> encode(Encoder& e, std::optional<std::span<const Rect>> damage = std::nullopt) {
    auto r = e.Encode(px.data(), w, h, stride, damage);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : std::nullopt;
  }
};

// Everything a receiver sees of a step, short enough to print: geometry, sizes and a
// digest of every JPEG's bytes.
std::string describe(const std::optional<Frame>& f) {
  if (!f) return "none";
  // std::hash values are comparable only within one run of the program, so these digests suit
  // comparing two encoders but not storing as expected values.
  auto digest = [](const base::Bytes& b) {
    const std::string_view v(reinterpret_cast<const char*>(b.data()), b.size());
    return std::to_string(b.size()) + "#" + std::to_string(std::hash<std::string_view>{}(v));
  };
  std::string s = std::to_string(f->W) + "x" + std::to_string(f->H) + (f->Full ? " full " : " tiles ") +
                  std::to_string(f->DirtyRatio) + " " + digest(f->JPEG);
  for (const Tile& t : f->Tiles) {
    s += " " + std::to_string(t.X) + "," + std::to_string(t.Y) + "," + std::to_string(t.W) + "," +
         std::to_string(t.H) + ":" + digest(t.JPEG);
  }
  return s;
}

// The expected sizes are cut down, not rounded: 801×601 in 400×300 is limited by height,
// 801·300/601 = 399.8, cut to 399 and then to the even 398. A limit of 0 on one side lifts both,
// as 1921×1081 with 0×720 shows. 1000×10 in 100×100 would be 1 high but comes out as 2, while 1×1
// without a limit becomes 0×0.
TEST(FitSize, Cases) {
  struct Case {
    int w, h, maxW, maxH, outW, outH;
  } cases[] = {
      {1366, 768, 1000, 1000, 1000, 562},
      {3840, 2160, 1920, 1080, 1920, 1080},
      {3840, 2160, 1280, 1280, 1280, 720},
      {1921, 1081, 0, 0, 1920, 1080},
      {1921, 1081, 0, 720, 1920, 1080},
      {1920, 1080, 1920, 1080, 1920, 1080},
      {1, 1, 0, 0, 0, 0},
      {1000, 10, 100, 100, 100, 2},
      {801, 601, 400, 300, 398, 300},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitSize(c.w, c.h, c.maxW, c.maxH), std::make_pair(c.outW, c.outH))
        << c.w << "x" << c.h << " in " << c.maxW << "x" << c.maxH;
  }
}

TEST(HashTile, SeedPrimeByteOrderAndTail) {
  // Three pixels: one 8-byte word, then four single bytes.
  const std::uint8_t px[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The constants are written out rather than taken from the header, so changing them there makes
  // this test fail. The first word is read little-endian: bytes 1 to 8 become 0x0807060504030201.
  std::uint64_t h = 0x14650FB0739D0383ull;
  h = (h ^ 0x0807060504030201ull) * 0x100000001B3ull;
  for (int b = 9; b <= 12; ++b) h = (h ^ static_cast<std::uint64_t>(b)) * 0x100000001B3ull;
  EXPECT_EQ(hashTile(px, 12, 0, 0, 3, 1), h);
}

TEST(HashTile, InterleavedTilesEqualOneChainPerTile) {
  // The sizes cover different edges: 1000×130 leaves a last column of 40 pixels and a last row of
  // 2, 512×64 fits exactly, and 66×2 ends in a tile 2 pixels wide. The 12 padding bytes per row
  // catch code that takes the stride to be width × 4.
  for (auto [w, h] : {std::pair{1920, 1080}, {1000, 130}, {512, 64}, {66, 2}}) {
    Picture p(w, h, 12);
    const int tx = (w + 63) / 64, ty = (h + 63) / 64;
    std::vector<std::uint64_t> all(static_cast<std::size_t>(tx) * ty);
    hashTiles(p.px.data(), p.stride, w, h, all.data());
    for (int y = 0; y < ty; ++y) {
      for (int x = 0; x < tx; ++x) {
        ASSERT_EQ(all[static_cast<std::size_t>(x + y * tx)],
                  hashTile(p.px.data(), p.stride, x * 64, y * 64, w, h))
            << w << "x" << h << " tile " << x << "," << y;
      }
    }
  }
}

TEST(Encoder, FirstFullThenNothingThenOneTileAtItsPlace) {
  Picture p(1920, 1080);
  Encoder e(60, 0.35, p.w, p.h);
  auto first = p.encode(e);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Full);
  EXPECT_EQ(first->DirtyRatio, 1.0);
  EXPECT_EQ(first->W, 1920);
  EXPECT_EQ(first->H, 1080);
  EXPECT_TRUE(first->Tiles.empty());
  EXPECT_EQ(first->Bytes(), first->JPEG.size());

  EXPECT_FALSE(p.encode(e));  // unchanged

  // Pixel 1000,1050 lies in column 15 and row 16, hence the corner 960,1024. The picture has 30×17
  // = 510 tiles, which gives the ratio below.
  p.poke(1000, 1050);  // bottom row: tiles there are 64×56
  auto one = p.encode(e);
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Full);
  ASSERT_EQ(one->Tiles.size(), 1u);
  const Tile& t = one->Tiles[0];
  EXPECT_EQ((std::array{t.X, t.Y, t.W, t.H}), (std::array{960, 1024, 64, 56}));
  EXPECT_DOUBLE_EQ(one->DirtyRatio, 1.0 / 510);
  auto dec = DecodeJPEG(t.JPEG, 64, 56);
  ASSERT_TRUE(dec) << dec.error().text();
  EXPECT_EQ(dec->W, 64);
  EXPECT_EQ(dec->H, 56);
}

TEST(Encoder, UniformPictureAndForcedKeyframeStillGiveFullFrames) {
  Picture p(640, 480);
  std::fill(p.px.begin(), p.px.end(), 0x20);
  Encoder e(60, 0.35, p.w, p.h);
  auto first = p.encode(e);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Full);
  EXPECT_EQ(first->DirtyRatio, 1.0);
  // Not a pixel changes between the two calls, so only the forced keyframe can produce the second
  // frame.
  e.ForceKeyframe();
  auto again = p.encode(e);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Full);
}

// 0.35 × 510 is 178.5, so 178 changed tiles stay below the threshold and 179 exceed it. No count
// lands exactly on it, so the test does not settle how equality is treated.
TEST(Encoder, ThresholdOf178And179Of510Tiles) {
  for (auto [changed, full] : {std::pair{178, false}, {179, true}}) {
    Picture p(1920, 1080);
    Encoder e(60, 0.35, p.w, p.h);
    ASSERT_TRUE(p.encode(e));
    // One pixel per tile, filling rows of 30 tiles from the top left; the ratio therefore counts
    // tiles, however little changed in each.
    for (int i = 0; i < changed; ++i) p.poke((i % 30) * 64 + 5, (i / 30) * 64 + 5);
    auto f = p.encode(e);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Full, full) << changed;
    EXPECT_DOUBLE_EQ(f->DirtyRatio, changed / 510.0);
    if (!full) {
      ASSERT_EQ(f->Tiles.size(), static_cast<std::size_t>(changed));
      for (std::size_t i = 1; i < f->Tiles.size(); ++i) {  // strictly row-major
        const auto& a = f->Tiles[i - 1];
        const auto& b = f->Tiles[i];
        EXPECT_TRUE(a.Y < b.Y || (a.Y == b.Y && a.X < b.X));
      }
    }
  }
}

// One changed tile of four is a ratio of 0.25, below the 0.35 threshold, yet a full frame is
// expected: the ratio alone does not decide. With 16×2 tiles the same single change gives a tile
// frame.
TEST(Encoder, SmallPicturesAreAlwaysSentWholeAndEdgeTilesAreCut) {
  Picture tiny(100, 100);  // 2×2 tiles
  Encoder e(60, 0.35, tiny.w, tiny.h);
  ASSERT_TRUE(tiny.encode(e));
  tiny.poke(1, 1);
  auto f = tiny.encode(e);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Full);

  Picture wide(1000, 120);  // 16×2 tiles; last column 1000 − 960 = 40 wide, last row 56 high
  Encoder w(60, 0.35, wide.w, wide.h);
  ASSERT_TRUE(wide.encode(w));
  wide.poke(999, 119);
  auto edge = wide.encode(w);
  ASSERT_TRUE(edge);
  ASSERT_EQ(edge->Tiles.size(), 1u);
  EXPECT_EQ((std::array{edge->Tiles[0].X, edge->Tiles[0].Y, edge->Tiles[0].W, edge->Tiles[0].H}),
            (std::array{960, 64, 40, 56}));
}

TEST(Encoder, OddAndLimitedSourcesAreScaledAndStridesHonoured) {
  Picture odd(1921, 1081, 36);
  Encoder e(60, 0.35, odd.w, odd.h);
  EXPECT_EQ(e.TargetSize(), std::make_pair(1920, 1080));
  auto f = odd.encode(e);
  ASSERT_TRUE(f);
  auto dec = DecodeJPEG(f->JPEG, 1920, 1080);
  ASSERT_TRUE(dec) << dec.error().text();

  Picture big(3840, 2160);
  Encoder l(60, 0.35, big.w, big.h);
  l.SetMaxSize(1280, 1280);
  EXPECT_EQ(l.TargetSize(), std::make_pair(1280, 720));
  auto s = big.encode(l);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->W, 1280);
  EXPECT_EQ(s->H, 720);
}

// Quality is held to 20–90 by SetQuality only; the constructor takes its value as given, which the
// thread test uses to pass in 101.
TEST(Encoder, SettingsClampAndIgnoreNonChanges) {
  Picture p(640, 480);
  Encoder e(60, 0.35, p.w, p.h);
  e.SetQuality(5);
  EXPECT_EQ(e.Quality(), 20);
  e.SetQuality(95);
  EXPECT_EQ(e.Quality(), 90);
  e.SetMaxSize(320, 240);
  EXPECT_EQ(e.TargetSize(), std::make_pair(320, 240));
  e.SetMaxSize(0, 720);  // ignored
  EXPECT_EQ(e.TargetSize(), std::make_pair(320, 240));
  ASSERT_TRUE(p.encode(e));
  e.SetMaxSize(320, 240);  // the same limit: no reset, so nothing to send
  EXPECT_FALSE(p.encode(e));
  e.SetMaxSize(160, 120);  // a new limit resets: a full frame again
  auto f = p.encode(e);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Full);
}

// A damage list that covers every change must not change a single byte of the
// output: same frames as an encoder that hashes everything, scaled or not, at the
// picture's edges, across tile borders, with the tile threads or without.
TEST(EncoderDamage, CoveringHintsGiveTheSameFramesAsHashingEverything) {
  struct Config {
    const char* name;
    int w, h, pad, maxW, maxH;
  } configs[] = {
      {"1080p", 1920, 1080, 0, 0, 0},
      {"partial edge tiles, padded rows", 1000, 120, 20, 0, 0},
      {"odd size, scaled by a pixel", 1921, 1081, 12, 0, 0},
      {"scaled down", 1600, 900, 0, 1000, 1000},
      {"scaled up in height", 700, 1, 0, 350, 350},
  };
  // Each step changes the picture once and returns rectangles in source pixels, not output pixels,
  // that cover what it changed.
  struct Step {
    const char* name;
    std::function<std::vector<Rect>(Picture&, std::uint32_t&)> change;  // returns the hint
  };
  // A small linear congruential generator with a fixed seed keeps runs repeatable. The low 8 bits
  // are dropped because they repeat after short periods.
  auto rnd = [](std::uint32_t& s) { return s = s * 1664525u + 1013904223u, s >> 8; };
  const Step steps[] = {
      {"one pixel",
       [](Picture& p, std::uint32_t&) {
         p.poke(p.w / 3, p.h / 3);
         return std::vector<Rect>{{p.w / 3, p.h / 3, 1, 1}};
       }},
      {"across tile borders",
       [](Picture& p, std::uint32_t&) {
         // Columns 60–69 and rows 0–69 straddle the borders at 64, touching four tiles. Later
         // rounds write the same blue value again, so the hint then names tiles that may not have
         // changed.
         const Rect r{std::min(60, p.w - 10), 0, 10, std::min(p.h, 70)};
         p.fill(r, 0x11);
         return std::vector<Rect>{r};
       }},
      {"last column and row",
       [](Picture& p, std::uint32_t&) {
         // In the one-row picture both pokes hit the same pixel and cancel out, leaving a hint
         // without a change.
         p.poke(p.w - 1, p.h - 1);
         p.poke(p.w - 1, 0);
         return std::vector<Rect>{{p.w - 1, p.h - 1, 1, 1}, {p.w - 1, 0, 1, 1}};
       }},
      {"nothing changed, empty hint", [](Picture&, std::uint32_t&) { return std::vector<Rect>{}; }},
      {"hint beyond the picture and degenerate rects",
       [](Picture& p, std::uint32_t&) {
         // The first rectangle covers −5 to 0 in both directions, so after clipping just pixel 0,0
         // remains, the one poked. The others cover nothing inside the picture.
         p.poke(0, 0);
         return std::vector<Rect>{{-5, -5, 6, 6}, {p.w + 10, 0, 5, 5}, {3, 3, -4, 9}, {0, 0, 0, 0}};
       }},
      {"scattered small changes",
       [&](Picture& p, std::uint32_t& s) {
         std::vector<Rect> hint;
         for (int i = 0; i < 12; ++i) {
           const int x = static_cast<int>(rnd(s) % p.w), y = static_cast<int>(rnd(s) % p.h);
           const Rect r{x, y, std::min(3, p.w - x), std::min(2, p.h - y)};
           p.fill(r, static_cast<std::uint8_t>(rnd(s)));
           hint.push_back(r);
         }
         return hint;
       }},
      {"a hundred tiles (the tile threads)",
       [](Picture& p, std::uint32_t&) {
         std::vector<Rect> hint;
         // i·7 is a tile index in a grid 30 wide. In the 1080p picture indices up to 504 fit, so
         // 73 tiles change: enough for the helper threads (64) and well below the full-frame
         // threshold.
         for (int i = 0; i < 100; ++i) {
           const int x = (i * 7 % 30) * 64 + 30, y = (i * 7 / 30) * 64 + 30;
           if (x >= p.w || y >= p.h) continue;
           p.poke(x, y);
           hint.push_back({x, y, 1, 1});
         }
         return hint;
       }},
  };
  for (const Config& c : configs) {
    SCOPED_TRACE(c.name);
    Picture p(c.w, c.h, c.pad);
    Encoder hinted(60, 0.35, c.w, c.h), plain(60, 0.35, c.w, c.h);
    plain.SetTileThreads(1);
    hinted.SetTileThreads(4);
    if (c.maxW > 0) hinted.SetMaxSize(c.maxW, c.maxH), plain.SetMaxSize(c.maxW, c.maxH);
    // An empty list is still a hint and says that nothing changed; leaving the argument out means
    // that everything is examined.
    const std::vector<Rect> none;
    ASSERT_EQ(describe(p.encode(hinted, none)), describe(p.encode(plain)));  // the first is whole
    std::uint32_t seed = 7;
    for (int round = 0; round < 3; ++round) {
      for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const std::vector<Rect> hint = step.change(p, seed);
        // The picture is changed once, before both calls, and encoding leaves it alone, so the
        // unspecified order of the two arguments does not matter.
        ASSERT_EQ(describe(p.encode(hinted, hint)), describe(p.encode(plain)));
      }
      hinted.ForceKeyframe();
      plain.ForceKeyframe();
      p.poke(1, p.h - 1);  // not in the (empty) hint: a keyframe looks at everything
      auto key = p.encode(hinted, none);
      ASSERT_TRUE(key);
      EXPECT_TRUE(key->Full);
      ASSERT_EQ(describe(key), describe(p.encode(plain)));
    }
  }
}

TEST(EncoderDamage, ChangesOutsideTheHintAreNotSeenUntilLookedAt) {
  Picture p(1920, 1080);
  Encoder e(60, 0.35, p.w, p.h);
  const std::vector<Rect> none;
  auto first = p.encode(e, none);  // the first picture is examined whole
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Full);

  p.poke(100, 100);  // tile 1,1
  p.poke(700, 300);  // tile 10,4
  const std::vector<Rect> onlySecond{{640, 256, 64, 64}};
  auto f = p.encode(e, onlySecond);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Tiles.size(), 1u);
  EXPECT_EQ((std::array{f->Tiles[0].X, f->Tiles[0].Y}), (std::array{640, 256}));
  // Tile 1,1 keeps its old stored hash because it was not examined. That is why the unhinted call
  // below still finds it, while tile 10,4, already sent, does not come back.
  EXPECT_FALSE(p.encode(e, none));  // the skipped change stays unseen

  auto late = p.encode(e);  // no hint: everything is hashed and it turns up
  ASSERT_TRUE(late);
  ASSERT_EQ(late->Tiles.size(), 1u);
  EXPECT_EQ((std::array{late->Tiles[0].X, late->Tiles[0].Y}), (std::array{64, 64}));

  e.SetMaxSize(960, 540);  // a resize also examines everything
  auto resized = p.encode(e, none);
  ASSERT_TRUE(resized);
  EXPECT_TRUE(resized->Full);
  EXPECT_EQ(resized->W, 960);
}

// The tile threads give exactly the serial frames, and the same error when the JPEG
// encoder fails (quality outside 1–100 is refused by it).
TEST(EncoderTileThreads, SameFramesAndSameErrorAsSerial) {
  for (int quality : {60, 101}) {
    SCOPED_TRACE(quality);
    Picture p(1920, 1080, 8);
    Encoder serial(quality, 0.35, p.w, p.h), pooled(quality, 0.35, p.w, p.h);
    serial.SetTileThreads(1);
    pooled.SetTileThreads(4);
    EXPECT_EQ(pooled.TileThreads(), 4);
    // Calls Encode directly because Picture::encode would report the expected errors of quality
    // 101 as test failures; here they become text that can be compared.
    auto encode = [&](Encoder& e) {
      auto r = e.Encode(p.px.data(), p.w, p.h, p.stride);
      return r ? describe(*r) : "error: " + r.error().text();
    };
    ASSERT_EQ(encode(pooled), encode(serial));
    // The counts lie on both sides of the 64-tile limit for using helpers, and 170 of 510 is still
    // below the full-frame threshold.
    for (int n : {Encoder::kParallelTiles, 150, Encoder::kParallelTiles - 1, 170}) {
      // 13 and 510 share no factor, so the n indices i·13 modulo 510 are all different and exactly
      // n tiles change. A later round may restore a pixel, which still differs from the previous
      // step.
      for (int i = 0; i < n; ++i) p.poke((i * 13 % 30) * 64 + i % 64, (i * 13 / 30 % 17) * 64 + 7);
      const std::string want = encode(serial);
      EXPECT_EQ(encode(pooled), want) << n;
      if (quality == 101) {
        EXPECT_TRUE(want.starts_with("error: tjCompress2")) << want.substr(0, 80);
      } else {
        EXPECT_TRUE(want.find(" tiles ") != std::string::npos) << n;
      }
    }
  }
}

TEST(ResizeBGRA, SamplesWithoutHalfPixelShiftAndSetsAlpha) {
  // 4×2 → 2×1: sx = (j + 0.5) × 2 = 1 and 3, so columns 1 and 3 of row sy = 1.
  std::uint8_t src[4 * 2 * 4];
  // The largest value is 31·7 = 217, so nothing wraps and each source byte is distinct; a wrong
  // row, column or channel shows up.
  for (int i = 0; i < 32; ++i) src[i] = static_cast<std::uint8_t>(i * 7);
  std::uint8_t dst[2 * 4];
  resizeBGRA(dst, 2, 1, src, 4, 2, 16);
  const std::uint8_t want[8] = {src[16 + 4],  src[16 + 5],  src[16 + 6],  255,
                                src[16 + 12], src[16 + 13], src[16 + 14], 255};
  EXPECT_EQ(0, std::memcmp(dst, want, 8));

  // Halfway between two values rounds up: 3 pixels → 2 puts sx at 0.75 and 2.25.
  std::uint8_t row[12] = {0, 0, 0, 0, 100, 100, 100, 0, 200, 200, 200, 0};
  std::uint8_t out[8];
  resizeBGRA(out, 2, 1, row, 3, 1, 12);
  EXPECT_EQ(out[0], 75);   // 0·0.25 + 100·0.75
  EXPECT_EQ(out[4], 200);  // x0 = 2, x1 = 2
}

}  // namespace
}  // namespace orbivane::codec
