// Deterministic pictures for codec tests and benchmarks: a screen-like picture with
// flat panels, gradients and strokes of "text", in B,G,R,X order.
#pragma once

#include <cstdint>
#include <vector>

namespace orbivane::testing {

inline std::vector<std::uint8_t> ScreenLikePicture(int w, int h, int stride, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(stride) * h, 0);
  std::uint32_t s = seed * 2654435761u + 1;
  auto rnd = [&] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &px[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
      if (y < h / 12) {  // title bar: a horizontal gradient
        p[0] = static_cast<std::uint8_t>(120 + x * 100 / w);
        p[1] = static_cast<std::uint8_t>(60 + x * 60 / w);
        p[2] = 30;
      } else if (x < w / 5) {  // side panel: flat
        p[0] = 0x40, p[1] = 0x38, p[2] = 0x30;
      } else if (y > h * 3 / 4) {  // lower area: a vertical gradient
        p[0] = static_cast<std::uint8_t>(y * 255 / h), p[1] = 0x80,
        p[2] = static_cast<std::uint8_t>(255 - y * 255 / h);
      } else {  // document: white
        p[0] = p[1] = p[2] = 0xFF;
      }
      p[3] = 0xFF;
    }
  }
  // Lines of "text": short dark strokes of random lengths.
  for (int line = h / 8; line + 12 < h * 3 / 4; line += 18) {
    int x = w / 5 + 16;
    while (x < w - 40) {
      const int word = 8 + static_cast<int>(rnd() % 60);
      for (int cx = x; cx < x + word && cx < w; ++cx) {
        for (int cy = line; cy < line + 11; ++cy) {
          if ((rnd() & 3) != 0) continue;
          std::uint8_t* p = &px[static_cast<std::size_t>(cy) * stride + static_cast<std::size_t>(cx) * 4];
          p[0] = p[1] = p[2] = static_cast<std::uint8_t>(rnd() % 64);
        }
      }
      x += word + 6;
    }
  }
  return px;
}

}  // namespace orbivane::testing
