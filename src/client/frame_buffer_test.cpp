/*
 * Checks how tile-JPEG and H.264 frames become the picture that readers get. Helpers paint flat
 * colours, encode them as JPEG and wrap them in frames; the tests apply these, copy the front
 * picture out and probe single pixels with a tolerance, because JPEG is lossy. Where a frame must
 * be refused, the front picture is compared byte for byte with a copy taken before. The H.264
 * tests put a scripted decoder behind the factory, except the last one, which uses the default
 * decoder.
 */
#include "client/frame_buffer.hpp"

#include "codec/codec.hpp"
#include "video/mf/mf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

namespace orbivane::client {
namespace {

using ::testing::StartsWith;

struct Rgb {
  int R = 0, G = 0, B = 0;
};
// Each pair differs by at least 160 in two channels, far beyond the tolerance of pixelNear(), so
// no colour can pass for another.
constexpr Rgb kRed{220, 30, 30}, kGreen{30, 200, 40}, kBlue{20, 40, 210};

// A B,G,R,X picture, the codec's input order.
struct Canvas {
  int W, H;
  base::Bytes px;
  Canvas(int w, int h, Rgb c) : W(w), H(h), px(static_cast<std::size_t>(w) * h * 4) { fill(0, 0, w, h, c); }
  // Does not clip: the rectangle must lie inside the canvas, or the index runs into the next row
  // or past px.
  void fill(int x, int y, int w, int h, Rgb c) {
    for (int j = y; j < y + h; ++j) {
      for (int i = x; i < x + w; ++i) {
        std::uint8_t* p = &px[(static_cast<std::size_t>(j) * W + i) * 4];
        p[0] = static_cast<std::uint8_t>(c.B), p[1] = static_cast<std::uint8_t>(c.G);
        p[2] = static_cast<std::uint8_t>(c.R), p[3] = 255;
      }
    }
  }
  // ASSERT cannot be used in a function that returns a value, so a failed encode is recorded and
  // empty bytes are returned.
  base::Bytes jpeg() const {
    codec::JpegEncoder enc;
    auto out = enc.Encode(px.data(), W, H, W * 4, 90);
    EXPECT_TRUE(out) << out.error().text();
    return out ? base::Bytes(out->begin(), out->end()) : base::Bytes{};
  }
};

base::Bytes flatJPEG(int w, int h, Rgb c) { return Canvas(w, h, c).jpeg(); }

// The frame's size and the JPEG's own size are independent here; the clipping and limit tests pass
// ones that differ.
proto::DecodedFrame full(std::uint32_t seq, int w, int h, base::Bytes jpeg) {
  codec::Frame f;
  f.W = w, f.H = h, f.Full = true, f.JPEG = std::move(jpeg);
  return {seq, std::move(f)};
}
proto::DecodedFrame full(std::uint32_t seq, int w, int h, Rgb c) {
  return full(seq, w, h, flatJPEG(w, h, c));
}

// Full is not set, so Apply takes the tile path; even an empty list then needs an earlier picture
// of this size.
proto::DecodedFrame tiles(std::uint32_t seq, int w, int h, std::vector<codec::Tile> ts) {
  codec::Frame f;
  f.W = w, f.H = h, f.Tiles = std::move(ts);
  return {seq, std::move(f)};
}
// Apply takes only the position from the tile; the size it draws comes from the JPEG's header.
codec::Tile tile(int x, int y, int w, int h, Rgb c) { return {x, y, w, h, flatJPEG(w, h, c)}; }

// What With hands out, copied.
struct Shot {
  bool present = false;
  bool gotAny = false;
  codec::Picture pic;
};
// The picture is copied inside the callback, because the front pointer is good only while With
// holds the read lock. The copy can then be compared with later states.
Shot shot(const FrameBuffer& fb) {
  Shot s;
  fb.With([&](const codec::Picture* front, bool gotAny) {
    s.present = front != nullptr;
    s.gotAny = gotAny;
    if (front) s.pic = *front;
  });
  return s;
}

::testing::AssertionResult pixelNear(const codec::Picture& p, int x, int y, Rgb want) {
  // Only the right and bottom edges are checked; x and y must not be negative.
  if (x >= p.W || y >= p.H) return ::testing::AssertionFailure() << "(" << x << "," << y << ") outside";
  const std::uint8_t* px = &p.RGBA[(static_cast<std::size_t>(y) * p.W + x) * 4];
  const int got[3] = {px[0], px[1], px[2]}, exp[3] = {want.R, want.G, want.B};
  for (int c = 0; c < 3; ++c) {
    // For a wanted 220, 208 still passes and 207 fails. Alpha is not compared.
    if (std::abs(got[c] - exp[c]) > 12) {
      return ::testing::AssertionFailure()
             << "(" << x << "," << y << ") is " << got[0] << "," << got[1] << "," << got[2] << ", want "
             << want.R << "," << want.G << "," << want.B;
    }
  }
  return ::testing::AssertionSuccess();
}

// All steps run on one buffer, so each relies on the sequence number and picture left by those
// before it.
TEST(FrameBuffer, StaleFramesAreDroppedWhileThereIsAPicture) {
  struct Step {
    const char* name;
    proto::DecodedFrame frame;
    bool changed;
    Rgb front;  // at (8, 8) afterwards
  };
  std::vector<Step> steps;
  steps.push_back({"first picture", full(5, 64, 64, kRed), true, kRed});
  steps.push_back({"same seq", full(5, 64, 64, kGreen), false, kRed});
  steps.push_back({"same seq again", full(5, 64, 64, kGreen), false, kRed});
  steps.push_back({"older seq", full(4, 64, 64, kGreen), false, kRed});
  // Zero skips the stale check and is then stored as the last number, so seq 1 in the next step
  // counts as newer although 5 was shown before.
  steps.push_back({"seq 0 always passes", full(0, 64, 64, kBlue), true, kBlue});
  steps.push_back({"after seq 0", full(1, 64, 64, kGreen), true, kGreen});
  steps.push_back({"far ahead", full(0xFFFFFFF0u, 64, 64, kRed), true, kRed});
  // The comparison is plain unsigned, without wrap-around: 3 is older than 0xFFFFFFF0. The frame
  // is dropped before its size is looked at, so the 64×64 picture stays.
  steps.push_back({"new size, old seq", full(3, 80, 48, kBlue), false, kRed});

  FrameBuffer fb;
  for (const Step& s : steps) {
    auto r = fb.Apply(s.frame);
    ASSERT_TRUE(r) << s.name << ": " << r.error().text();
    EXPECT_EQ(*r, s.changed) << s.name;
    const Shot got = shot(fb);
    ASSERT_TRUE(got.present && got.gotAny) << s.name;
    EXPECT_TRUE(pixelNear(got.pic, 8, 8, s.front)) << s.name;
  }
  // Without a picture at the current size nothing is stale.
  auto r = fb.Apply(tiles(0, 80, 48, {}));
  // Seq 0 got past the stale check and the new size made resize() clear gotAny_, so the tile frame
  // finds no picture to build on.
  ASSERT_FALSE(r);
  ASSERT_TRUE(base::is(r.error(), ErrMissingKeyframe));
  // The same number was stale a moment ago; with gotAny_ false it is accepted, and the repeat
  // below is stale again.
  r = fb.Apply(full(3, 80, 48, kBlue));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_TRUE(pixelNear(shot(fb).pic, 8, 8, kBlue));
  EXPECT_FALSE(*fb.Apply(full(3, 80, 48, kGreen)));
}

// resize() creates the pictures, so With passes null until a frame has got that far.
TEST(FrameBuffer, NoPictureBeforeTheFirstFrame) {
  FrameBuffer fb;
  const Shot s = shot(fb);
  EXPECT_FALSE(s.present);
  EXPECT_FALSE(s.gotAny);
}

TEST(FrameBuffer, TileFrameWithoutKeyframeOfItsSize) {
  FrameBuffer fb;
  // The size is handled before the keyframe check, so this refused frame already leaves a blank
  // 64×64 picture, with gotAny false.
  auto early = fb.Apply(tiles(1, 64, 64, {tile(0, 0, 64, 64, kGreen)}));
  ASSERT_FALSE(early);
  EXPECT_TRUE(base::is(early.error(), ErrMissingKeyframe));

  ASSERT_TRUE(fb.Apply(full(2, 64, 64, kRed)));
  auto other = fb.Apply(tiles(3, 128, 96, {tile(0, 0, 64, 64, kGreen)}));
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::is(other.error(), ErrMissingKeyframe));
  EXPECT_EQ(other.error().text(), "缺少关键帧");
  // The tile frame of another size has replaced the red picture with a zeroed one of 128×96, and
  // gotAny tells readers that it is not a real picture yet.
  const Shot s = shot(fb);
  ASSERT_TRUE(s.present);
  EXPECT_FALSE(s.gotAny);
  EXPECT_EQ(s.pic.W, 128);
  EXPECT_EQ(s.pic.H, 96);
  EXPECT_EQ(s.pic.RGBA, base::Bytes(128 * 96 * 4, 0));
}

TEST(FrameBuffer, TileFramesBuildOnTheLatestPicture) {
  // A real stream from the tile codec, through the wire format.
  const int w = 192, h = 128;
  Canvas screen(w, h, kRed);
  codec::Encoder enc(90, 0.35, w, h);
  FrameBuffer fb;
  std::uint32_t seq = 0;
  // A failing ASSERT leaves only the lambda, not the test. Each call uses the next sequence
  // number, so no frame is stale.
  auto step = [&](bool wantFull) {
    auto f = enc.Encode(screen.px.data(), w, h, w * 4);
    ASSERT_TRUE(f && *f);
    ASSERT_EQ((*f)->Full, wantFull);
    auto d = proto::DecodeFrame(proto::EncodeFrame(**f, ++seq));
    ASSERT_TRUE(d);
    auto r = fb.Apply(*d);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(*r);
  };
  step(true);
  screen.fill(0, 0, 64, 64, kGreen);
  step(false);
  screen.fill(128, 64, 64, 64, kBlue);
  step(false);

  // The green tile was drawn into one picture and the blue one into the other after the swap.
  // Green at (20, 20) therefore shows that catchUp() copied the earlier tile across before blue
  // was drawn.
  const Shot s = shot(fb);
  ASSERT_TRUE(s.gotAny);
  EXPECT_TRUE(pixelNear(s.pic, 20, 20, kGreen));
  EXPECT_TRUE(pixelNear(s.pic, 160, 100, kBlue));
  EXPECT_TRUE(pixelNear(s.pic, 100, 20, kRed));
  EXPECT_TRUE(pixelNear(s.pic, 20, 100, kRed));
}

// A long run of tile frames, each drawn where the last ones were not: the picture
// stays the screen's at every step (the back picture catches up only where it is behind).
TEST(FrameBuffer, ManyTileFramesKeepThePictureWhole) {
  const int w = 320, h = 192;
  Canvas screen(w, h, kRed);
  codec::Encoder enc(90, 0.35, w, h);
  FrameBuffer fb;
  const Rgb colours[] = {kRed, kGreen, kBlue};
  std::uint32_t seq = 0;
  // A fixed seed makes each run the same, so a reported step can be repeated. The unsigned
  // multiplication wraps by definition.
  unsigned rnd = 7;
  for (int i = 0; i < 40; ++i) {
    rnd = rnd * 1103515245u + 12345u;
    // The shifts leave values that fit a non-negative int, so the remainders stay in range:
    // columns 0 to 4 and rows 0 to 2 for 320×192.
    const int tx = static_cast<int>(rnd >> 8) % (w / 64), ty = static_cast<int>(rnd >> 16) % (h / 64);
    // Step 0 leaves the screen all red, to get the first picture across before tiles are painted.
    if (i > 0) screen.fill(tx * 64, ty * 64, 64, 64, colours[(rnd >> 4) % 3]);
    auto f = enc.Encode(screen.px.data(), w, h, w * 4);
    ASSERT_TRUE(f);
    // Painting a cell in the colour it already has changes nothing, and Encode may then give no
    // frame; the sequence number is not used up.
    if (!*f) continue;
    auto d = proto::DecodeFrame(proto::EncodeFrame(**f, ++seq));
    ASSERT_TRUE(d);
    ASSERT_TRUE(fb.Apply(*d));
    const Shot s = shot(fb);
    // Probes the centre of all 15 cells, not just the painted one, so a cell left behind by an
    // earlier swap is found at the step where it happens.
    for (int y = 32; y < h; y += 64)
      for (int x = 32; x < w; x += 64) {
        // The canvas is in B,G,R order, hence the reversed indices for Rgb.
        const std::uint8_t* px = &screen.px[(static_cast<std::size_t>(y) * w + x) * 4];
        ASSERT_TRUE(pixelNear(s.pic, x, y, Rgb{px[2], px[1], px[0]})) << "step " << i;
      }
  }
}

base::Bytes halfOf(const base::Bytes& b) {
  return base::Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(b.size() / 2));
}

TEST(FrameBuffer, DecodeFailureLeavesTheFrontPicture) {
  const base::Bytes junk = {0xFF, 0xD8, 0x00, 0x11, 0x22};
  struct Case {
    const char* name;
    proto::DecodedFrame frame;
    const char* prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"junk full picture", full(2, 128, 64, junk), "整帧解码失败: "});
  cases.push_back(
      {"truncated full picture", full(2, 128, 64, halfOf(flatJPEG(128, 64, kGreen))), "整帧解码失败: "});
  // The first tile is already drawn into the back picture when the second fails.
  cases.push_back(
      {"bad tile in the middle",
       tiles(2, 128, 64, {tile(0, 0, 64, 64, kGreen), {64, 0, 64, 64, junk}, tile(64, 0, 64, 64, kBlue)}),
       "脏块解码失败: "});
  // decodeInto() notes a tile's area before decoding its pixels, so a tile that breaks off
  // half-way is also restored by the next catchUp().
  cases.push_back(
      {"truncated tile",
       tiles(2, 128, 64, {tile(0, 0, 64, 64, kGreen), {64, 0, 64, 64, halfOf(flatJPEG(64, 64, kBlue))}}),
       "脏块解码失败: "});
  for (const Case& c : cases) {
    // A new buffer for each case lets them all use the sequence numbers 1, 2 and 3.
    FrameBuffer fb;
    ASSERT_TRUE(fb.Apply(full(1, 128, 64, kRed)));
    const Shot before = shot(fb);
    auto r = fb.Apply(c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_THAT(r.error().text(), StartsWith(c.prefix)) << c.name;
    // The prefix is added by wrapping; the decoder's own error must stay reachable as the cause.
    EXPECT_NE(r.error().cause(), nullptr) << c.name;
    const Shot after = shot(fb);
    EXPECT_TRUE(after.gotAny) << c.name;
    // Exact equality, without tolerance: decoding writes to the back picture only, and a failed
    // frame never reaches the swap.
    EXPECT_EQ(after.pic.RGBA, before.pic.RGBA) << c.name;
    // The next good frame still builds on the old picture.
    ASSERT_TRUE(fb.Apply(tiles(3, 128, 64, {tile(64, 0, 64, 64, kBlue)}))) << c.name;
    // The failed frame may have left pixels in the back picture. After a failed full frame
    // catchUp() copies the whole front picture, after a failed tile frame only the noted areas.
    // Red at (20, 20) shows that the green tile of the failed frame is gone.
    const Shot next = shot(fb);
    EXPECT_TRUE(pixelNear(next.pic, 20, 20, kRed)) << c.name;
    EXPECT_TRUE(pixelNear(next.pic, 100, 20, kBlue)) << c.name;
  }
}

TEST(FrameBuffer, DrawingIsClippedToThePicture) {
  // Distinct corners show where the picture was anchored.
  Canvas big(128, 96, kRed);
  big.fill(0, 0, 64, 64, kGreen);
  // Painted last, over the green: blue covers 0 to 31, green the rest up to 63, and red all
  // beyond, which must not show in a 64×64 frame.
  big.fill(0, 0, 32, 32, kBlue);
  FrameBuffer fb;
  // The 128×96 JPEG does not fit the frame, so it is decoded into a temporary picture and
  // drawInto() copies 64 rows of 256 bytes.
  auto r = fb.Apply(full(1, 64, 64, big.jpeg()));
  ASSERT_TRUE(r) << r.error().text();
  Shot s = shot(fb);
  ASSERT_EQ(s.pic.RGBA.size(), 64u * 64 * 4);
  EXPECT_TRUE(pixelNear(s.pic, 8, 8, kBlue));
  EXPECT_TRUE(pixelNear(s.pic, 48, 8, kGreen));
  EXPECT_TRUE(pixelNear(s.pic, 60, 60, kGreen));

  // 100×70: the tile at (64, 64) covers 36×6 pixels; one at (200, 0) none.
  ASSERT_TRUE(fb.Apply(full(2, 100, 70, kRed)));
  // For the first tile the right edge is min(128, 100) and the bottom min(128, 70), which leaves
  // 36×6. For the second, the left edge 200 is past the right edge 100, so nothing is drawn and
  // the frame still succeeds.
  r = fb.Apply(tiles(3, 100, 70, {tile(64, 64, 64, 64, kGreen), tile(200, 0, 64, 64, kBlue)}));
  ASSERT_TRUE(r) << r.error().text();
  s = shot(fb);
  ASSERT_EQ(s.pic.RGBA.size(), 100u * 70 * 4);
  EXPECT_TRUE(pixelNear(s.pic, 70, 66, kGreen));
  EXPECT_TRUE(pixelNear(s.pic, 99, 69, kGreen));
  EXPECT_TRUE(pixelNear(s.pic, 60, 60, kRed));
  // Red here shows that the tile beyond the right edge was left out, not moved to the edge.
  EXPECT_TRUE(pixelNear(s.pic, 99, 10, kRed));
}

// A copy of jpeg whose frame header claims w×h.
base::Bytes withClaimedSize(base::Bytes jpeg, int w, int h) {
  // FF C0 starts a baseline frame header. Two length bytes and one precision byte follow, then
  // height and width, high byte first, at offsets 5 and 7: 65000 is written as FD E8. The loop
  // bound keeps offset 8 inside the data, and sizes above 65535 do not fit.
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8), jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8), jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

TEST(FrameBuffer, RefusesPicturesBeyondTheLimit) {
  FrameBuffer fb;
  ASSERT_TRUE(fb.Apply(full(1, 64, 64, kRed)));
  const Shot before = shot(fb);

  // 65535 × 65535 is over 4 billion pixels against a limit of 67,108,864. The product is taken in
  // 64 bits, as it would overflow an int, and resize() refuses before it touches the pictures.
  auto huge = fb.Apply(full(2, 65535, 65535, flatJPEG(64, 64, kGreen)));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "画面尺寸 65535x65535 超出上限");
  // The frame's own size is fine here; the size claimed in the JPEG header is refused, before the
  // temporary picture for an overhanging JPEG is allocated.
  auto hugeJPEG = fb.Apply(full(3, 64, 64, withClaimedSize(flatJPEG(64, 64, kGreen), 65000, 65000)));
  ASSERT_FALSE(hugeJPEG);
  EXPECT_EQ(hugeJPEG.error().text(), "整帧解码失败: JPEG 尺寸 65000x65000 超出上限");
  auto hugeTile =
      fb.Apply(tiles(4, 64, 64, {{0, 0, 64, 64, withClaimedSize(flatJPEG(64, 64, kGreen), 60000, 60000)}}));
  ASSERT_FALSE(hugeTile);
  EXPECT_EQ(hugeTile.error().text(), "脏块解码失败: JPEG 尺寸 60000x60000 超出上限");

  const Shot after = shot(fb);
  // None of the three refused frames changed the stored size, so no resize() cleared the picture
  // or gotAny.
  EXPECT_TRUE(after.gotAny);
  EXPECT_EQ(after.pic.W, 64);
  EXPECT_EQ(after.pic.RGBA, before.pic.RGBA);
}

// ---- H.264 --------------------------------------------------------------------------

// What the fake decoder saw and will answer; shared with the test after the frame
// buffer took the decoder.
struct Answer {
  // Empty together with an empty err means the decoder has no picture to give yet.
  std::optional<codec::Picture> pic;
  std::string err;  // non-empty: Decode fails with it
};
struct Script {
  // Used up from the front, one for each Decode; once empty, Decode reports no picture and no
  // error.
  std::deque<Answer> answers;
  // Holds copies, because Decode gets spans that do not own their bytes.
  std::vector<std::tuple<base::Bytes, base::Bytes, int, int>> calls;  // AU, header, w, h
  bool closed = false;
};

// Keeps its state in the shared Script, so the test can add answers after the buffer has taken the
// decoder, and can still read `closed` once the decoder is destroyed.
class FakeDecoder : public video::Decoder {
 public:
  explicit FakeDecoder(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  void Close() override { s_->closed = true; }
  base::Result<std::optional<codec::Picture>> Decode(std::span<const std::uint8_t> au,
                                                     std::span<const std::uint8_t> seqHeader, int w,
                                                     int h) override {
    // Recorded before an answer is chosen, so failed and empty calls count too.
    s_->calls.emplace_back(base::Bytes(au.begin(), au.end()), base::Bytes(seqHeader.begin(), seqHeader.end()),
                           w, h);
    if (s_->answers.empty()) return std::nullopt;
    Answer a = std::move(s_->answers.front());
    s_->answers.pop_front();
    if (!a.err.empty()) return base::fail(a.err);
    return std::move(a.pic);
  }

 private:
  std::shared_ptr<Script> s_;
};

codec::Picture patterned(int w, int h) {
  codec::Picture p{w, h, base::Bytes(static_cast<std::size_t>(w) * h * 4)};
  // Bytes run 3, 10, 17 and so on modulo 256, so neighbours differ and a shifted copy or swapped
  // channels would show.
  for (std::size_t i = 0; i < p.RGBA.size(); ++i) p.RGBA[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return p;
}

// The size is fixed at 34×18, unlike the 32×16 of the scripted pictures, so the test can tell
// which of the two the buffer follows.
proto::H264Frame h264(std::uint32_t seq, std::span<const std::uint8_t> au,
                      std::span<const std::uint8_t> header = {}) {
  return {.Seq = seq, .W = 34, .H = 18, .Key = !header.empty(), .SeqHeader = header, .AU = au};
}

TEST(FrameBuffer, H264GoesThroughTheDecoder) {
  auto script = std::make_shared<Script>();
  int made = 0;
  std::vector<std::tuple<base::Bytes, int, int>> madeWith;
  FrameBuffer fb([&](std::span<const std::uint8_t> header, int w,
                     int h) -> base::Result<std::unique_ptr<video::Decoder>> {
    madeWith.emplace_back(base::Bytes(header.begin(), header.end()), w, h);
    // A failed creation leaves the buffer without a decoder, so the next frame calls the factory
    // again; from the second call on it keeps the one it got.
    if (++made == 1) return base::fail("无法创建解码器");
    return std::make_unique<FakeDecoder>(script);
  });
  const base::Bytes header = {0, 0, 0, 1, 0x67, 0x42}, au1 = {0, 0, 0, 1, 0x65, 1},
                    au2 = {0, 0, 0, 1, 0x41, 2};

  // Creation fails: its error unchanged, and the next frame tries again.
  auto r = fb.ApplyH264(h264(1, au1, header));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "无法创建解码器");
  EXPECT_EQ(made, 1);

  // No picture yet: no change, no error, nothing to show.
  r = fb.ApplyH264(h264(1, au1, header));
  // Seq 1 is accepted a second time because only present() stores a number, and the failed
  // creation never got there.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(madeWith.back(), std::make_tuple(header, 34, 18));
  ASSERT_EQ(script->calls.size(), 1u);
  EXPECT_EQ(script->calls[0], std::make_tuple(au1, header, 34, 18));
  EXPECT_FALSE(shot(fb).present);

  // A picture: its own size wins over the frame's.
  script->answers.push_back({patterned(32, 16), ""});
  r = fb.ApplyH264(h264(2, au2));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  Shot s = shot(fb);
  ASSERT_TRUE(s.present && s.gotAny);
  EXPECT_EQ(s.pic.W, 32);
  EXPECT_EQ(s.pic.H, 16);
  EXPECT_EQ(s.pic.RGBA, patterned(32, 16).RGBA);
  // A frame without a header goes to the same decoder, with an empty header and the frame's 34×18,
  // not the size of the picture.
  EXPECT_EQ(script->calls.back(), std::make_tuple(au2, base::Bytes{}, 34, 18));

  // Stale: the decoder is not asked.
  r = fb.ApplyH264(h264(2, au2));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(script->calls.size(), 2u);

  // A short picture fills what it covers; the rest stays.
  codec::Picture shortPic = patterned(32, 16);
  // 100 bytes against the 2048 of a 32×16 picture: the copy takes the smaller count, so it does
  // not read past the short data.
  shortPic.RGBA.assign(100, 0xAB);
  script->answers.push_back({shortPic, ""});
  ASSERT_TRUE(fb.ApplyH264(h264(3, au2)));
  s = shot(fb);
  ASSERT_EQ(s.pic.RGBA.size(), 32u * 16 * 4);
  EXPECT_TRUE(
      std::all_of(s.pic.RGBA.begin(), s.pic.RGBA.begin() + 100, [](std::uint8_t b) { return b == 0xAB; }));

  // A decode error comes back unchanged and leaves the picture.
  script->answers.push_back({std::nullopt, "解码失败: 坏数据"});
  r = fb.ApplyH264(h264(4, au2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "解码失败: 坏数据");
  // The error returns before anything is copied or swapped, so the front picture is the one from
  // seq 3.
  EXPECT_EQ(shot(fb).pic.RGBA, s.pic.RGBA);

  EXPECT_FALSE(script->closed);
  fb.Close();
  EXPECT_TRUE(script->closed);
  EXPECT_EQ(made, 2);
  // Close drops only the decoder; the last picture can still be read.
  EXPECT_TRUE(shot(fb).gotAny);
}

TEST(FrameBuffer, H264GarbageThroughTheRealDecoderFailsWithoutAPicture) {
  FrameBuffer fb;
  const base::Bytes au = {0, 0, 0, 1, 0x65};
  auto r = fb.ApplyH264(h264(1, au));
  ASSERT_FALSE(r);
  // Creation and decode errors both come back unchanged, so the backend's name is expected in the
  // text whichever of the two steps fails.
  EXPECT_NE(r.error().text().find(video::mf::BackendName()), std::string::npos) << r.error().text();
  // The pictures are sized from a decoded one, so after a failure there is still none at all.
  fb.With([](const codec::Picture* front, bool gotAny) {
    EXPECT_EQ(front, nullptr);
    EXPECT_FALSE(gotAny);
  });
}

}  // namespace
}  // namespace orbivane::client
