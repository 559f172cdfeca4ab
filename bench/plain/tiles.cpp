// The tile codec on a 1920×1080 screen-like picture, with the same code on Linux and
// on Windows (under wine), so the two can be compared as a ratio: a whole frame, a
// step with a tenth of the tiles changed, and an unchanged step.
#include "bench/plain/timing.hpp"
#include "codec/codec.hpp"
#include "tests/support/pictures.hpp"

#include <cstdio>

int main() {
  using orbivane::bench::timeMedian;
  using orbivane::codec::Encoder;
  constexpr int kW = 1920, kH = 1080, kStride = kW * 4;
  auto a = orbivane::testing::ScreenLikePicture(kW, kH, kStride);
  auto b = a;
  for (int i = 0; i < 51; ++i) {
    const int tile = i * 10, x = (tile % 30) * 64 + 5, y = (tile / 30) * 64 + 5;
    b[(static_cast<std::size_t>(y) * kW + x) * 4 + 1] ^= 0x33;
  }
  Encoder full(60, 0.35, kW, kH);
  timeMedian("tiles: full frame 1080p", 30, [&] {
    full.ForceKeyframe();
    (void)full.Encode(a.data(), kW, kH, kStride);
  });
  Encoder tenth(60, 0.35, kW, kH);
  (void)tenth.Encode(a.data(), kW, kH, kStride);
  bool flip = false;
  timeMedian("tiles: 51 of 510 tiles changed", 60, [&] {
    flip = !flip;
    (void)tenth.Encode((flip ? b : a).data(), kW, kH, kStride);
  });
  Encoder same(60, 0.35, kW, kH);
  (void)same.Encode(a.data(), kW, kH, kStride);
  timeMedian("tiles: unchanged 1080p", 100, [&] { (void)same.Encode(a.data(), kW, kH, kStride); });
  return 0;
}
