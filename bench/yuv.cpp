// Colour conversion on a full HD desktop picture: each of our paths, a plain scalar loop
// built at -O2, and libyuv's ARGBToNV12 / NV12ToARGB as the yardstick (libyuv rounds
// differently, so only its speed is comparable).
#include "yuv/yuv.hpp"
#include "yuv/yuv_paths.hpp"

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <vector>

namespace {

namespace yuv = orbivane::yuv;
using yuv::Path;

// Both are even, which plainToNV12 needs: it reads 2×2 pixel blocks and would run past the last
// row or column otherwise.
constexpr int kW = 1920, kH = 1080;

// A desktop: a gradient wallpaper, flat windows with title bars, lines of text-like
// glyphs and a noisy photo. Deterministic.
std::vector<std::uint8_t> desktop() {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4);
  // Does no bounds check. The windows reach at most x = 1699 and y = 1039, and the photo lies
  // inside the second window.
  auto put = [&](int x, int y, int b, int g, int r) {
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
    p[0] = static_cast<std::uint8_t>(b), p[1] = static_cast<std::uint8_t>(g);
    p[2] = static_cast<std::uint8_t>(r), p[3] = 255;
  };
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x)
      put(x, y, 160 + y * 80 / kH, 90 + x * 60 / kW, 40 + (x + y) * 40 / (kW + kH));
  }
  // Text and photo draw from this one sequence, so a change to a window's size also changes the
  // photo's noise.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525 + 1013904223; };
  struct Window {
    int x, y, w, h;
  };
  // Painted in this order: where the first two overlap (x 700 to 1199, y 300 to 779) the second
  // wins.
  for (const Window w :
       {Window{100, 80, 1100, 700}, Window{700, 300, 1000, 650}, Window{40, 820, 600, 220}}) {
    for (int y = w.y; y < w.y + w.h; ++y) {
      for (int x = w.x; x < w.x + w.w; ++x) {
        if (y < w.y + 32)
          put(x, y, 60, 50, 45);  // title bar
        else
          put(x, y, 250, 250, 250);
      }
    }
    // Text: 7×12 glyph cells, 60 % of their pixels dark.
    for (int y = w.y + 48; y + 12 < w.y + w.h; y += 18) {
      // An 8 pixel step leaves one blank column between 7 pixel cells, and the bound keeps a 16
      // pixel margin on the right.
      for (int x = w.x + 16; x + 7 < w.x + w.w - 16; x += 8) {
        for (int gy = 0; gy < 12; ++gy) {
          for (int gx = 0; gx < 7; ++gx) {
            if (next() % 10 < 6) put(x + gx, y + gy, 30, 30, 30);
          }
        }
      }
    }
  }
  for (int y = 420; y < 420 + 360; ++y) {  // photo
    for (int x = 1200; x < 1200 + 480; ++x) {
      const std::uint32_t n = next();
      // One draw feeds all three channels from separate bits (0 to 4, 8 to 12, 16 to 20); the mask
      // with 255 makes the ramps wrap.
      put(x, y, (x * 3 + (n & 31)) & 255, (y * 2 + (n >> 8 & 31)) & 255, ((x + y) + (n >> 16 & 31)) & 255);
    }
  }
  return px;
}

// What one would write without thinking about speed.
__attribute__((optimize("O2"))) void plainToNV12(std::uint8_t* dst, const std::uint8_t* src, int w, int h,
                                                 int stride) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const std::uint8_t* p = src + y * stride + x * 4;
      // Limited-range luma: black gives 128 >> 8 = 0, plus 16 = 16; white gives (220 * 255 + 128)
      // >> 8 = 219, plus 16 = 235.
      dst[y * w + x] = static_cast<std::uint8_t>(((66 * p[2] + 129 * p[1] + 25 * p[0] + 128) >> 8) + 16);
    }
  }
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      int s[3];
      for (int k = 0; k < 3; ++k) {
        const std::uint8_t* p = src + y * stride + x * 4 + k;
        // Rounded mean of one channel over the block: p[4] is the pixel to the right, p[stride]
        // the one below.
        s[k] = (p[0] + p[4] + p[stride] + p[stride + 4] + 2) >> 2;
      }
      // Chroma rows follow the h luma rows, one for two picture rows. A pair takes two bytes for
      // two pixels, so x is also the byte offset: y = 2, x = 4 lands in row h + 1 at byte 4.
      std::uint8_t* uv = dst + w * (h + y / 2) + x;
      // The weights add up to 0, so any grey gives 128. Pure blue gives (112 * 255 + 128) >> 8 =
      // 112, plus 128 = 240.
      uv[0] = static_cast<std::uint8_t>(((112 * s[0] - 38 * s[2] - 74 * s[1] + 128) >> 8) + 128);
      uv[1] = static_cast<std::uint8_t>(((112 * s[2] - 94 * s[1] - 18 * s[0] + 128) >> 8) + 128);
    }
  }
}

__attribute__((optimize("O2"))) std::uint8_t clamp255(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

__attribute__((optimize("O2"))) void plainToBGRA(std::uint8_t* dst, const std::uint8_t* src, int w, int h) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int t = 298 * src[y * w + x];
      // Clearing or setting the low bit of x finds the pair's two bytes: pixels 6 and 7 both read
      // U at 6 and V at 7.
      const int u = src[w * (h + y / 2) + (x & ~1)], v = src[w * (h + y / 2) + (x | 1)];
      std::uint8_t* p = dst + (y * w + x) * 4;
      // Each constant folds in the offsets 16 and 128 and the rounding: 298 * 16 + 516 * 128 - 128
      // = 70688. White (235, 128, 128) gives 65390 >> 8 = 255, black (16, 128, 128) gives 128 >> 8
      // = 0.
      p[0] = clamp255((t + 516 * u - 70688) >> 8);
      p[1] = clamp255((t - 100 * u - 208 * v + 34784) >> 8);
      p[2] = clamp255((t + 409 * v - 56992) >> 8);
      p[3] = 255;
    }
  }
}

const std::vector<std::uint8_t>& bgra() {
  // Painted on the first call; later calls return the same vector.
  static const std::vector<std::uint8_t> px = desktop();
  return px;
}

const std::vector<std::uint8_t>& nv12() {
  static const std::vector<std::uint8_t> pic = [] {
    // Made by the scalar path whatever the CPU supports, so the three decoders compared here all
    // read the same picture.
    std::vector<std::uint8_t> out(yuv::NV12Size(kW, kH));
    (void)yuv::BGRAToNV12(Path::kScalar, out, bgra(), kW, kH, kW * 4);
    return out;
  }();
  return pic;
}

void done(benchmark::State& state) {
  // iterations() comes first, so the product is computed in its 64-bit type.
  state.SetItemsProcessed(state.iterations() * kW * kH);  // items = pixels
}

void BM_BGRAToNV12(benchmark::State& state, Path path) {
  // Checked before the first conversion, so a CPU without the instructions reports a skipped run
  // and the other benchmarks go on.
  if (!yuv::Supported(path)) return state.SkipWithError("CPU lacks this path");
  std::vector<std::uint8_t> out(yuv::NV12Size(kW, kH));
  for (auto _ : state) {
    benchmark::DoNotOptimize(yuv::BGRAToNV12(path, out, bgra(), kW, kH, kW * 4));
    benchmark::ClobberMemory();
  }
  done(state);
}
BENCHMARK_CAPTURE(BM_BGRAToNV12, Scalar, Path::kScalar);
BENCHMARK_CAPTURE(BM_BGRAToNV12, SSE2, Path::kSSE2);
BENCHMARK_CAPTURE(BM_BGRAToNV12, AVX2, Path::kAVX2);

void BM_BGRAToNV12_PlainO2(benchmark::State& state) {
  std::vector<std::uint8_t> out(yuv::NV12Size(kW, kH));
  for (auto _ : state) {
    plainToNV12(out.data(), bgra().data(), kW, kH, kW * 4);
    benchmark::ClobberMemory();
  }
  done(state);
}
BENCHMARK(BM_BGRAToNV12_PlainO2);

void BM_BGRAToNV12_Libyuv(benchmark::State& state) {
  std::vector<std::uint8_t> out(yuv::NV12Size(kW, kH));
  for (auto _ : state) {
    // libyuv's ARGB names a little-endian word, so its bytes lie in memory as B, G, R, A like
    // ours. The chroma plane starts after kW * kH luma bytes and also has a stride of kW.
    libyuv::ARGBToNV12(bgra().data(), kW * 4, out.data(), kW, out.data() + kW * kH, kW, kW, kH);
    benchmark::ClobberMemory();
  }
  done(state);
}
BENCHMARK(BM_BGRAToNV12_Libyuv);

void BM_NV12ToBGRA(benchmark::State& state, Path path) {
  if (!yuv::Supported(path)) return state.SkipWithError("CPU lacks this path");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kW) * kH * 4);
  for (auto _ : state) {
    benchmark::DoNotOptimize(yuv::NV12ToBGRA(path, out, nv12(), kW, kH));
    benchmark::ClobberMemory();
  }
  done(state);
}
BENCHMARK_CAPTURE(BM_NV12ToBGRA, Scalar, Path::kScalar);
BENCHMARK_CAPTURE(BM_NV12ToBGRA, SSE2, Path::kSSE2);
BENCHMARK_CAPTURE(BM_NV12ToBGRA, AVX2, Path::kAVX2);

void BM_NV12ToBGRA_PlainO2(benchmark::State& state) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kW) * kH * 4);
  for (auto _ : state) {
    plainToBGRA(out.data(), nv12().data(), kW, kH);
    benchmark::ClobberMemory();
  }
  done(state);
}
BENCHMARK(BM_NV12ToBGRA_PlainO2);

void BM_NV12ToBGRA_Libyuv(benchmark::State& state) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(kW) * kH * 4);
  const std::uint8_t* src = nv12().data();
  for (auto _ : state) {
    libyuv::NV12ToARGB(src, kW, src + kW * kH, kW, out.data(), kW * 4, kW, kH);
    benchmark::ClobberMemory();
  }
  done(state);
}
BENCHMARK(BM_NV12ToBGRA_Libyuv);

}  // namespace
