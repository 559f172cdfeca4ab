// The tile codec on a 1920×1080 screen-like picture: change detection against memcpy
// of the same bytes, a full frame against a bare TurboJPEG call, and a tile frame with
// a tenth of the tiles changed.
#include "codec/codec.hpp"
#include "tests/support/pictures.hpp"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstring>

namespace {

using orbivane::codec::Encoder;
constexpr int kW = 1920, kH = 1080, kStride = kW * 4;

const std::vector<std::uint8_t>& picture() {
  static const auto px = orbivane::testing::ScreenLikePicture(kW, kH, kStride);
  return px;
}

void BM_Memcpy1080p(benchmark::State& state) {
  const auto& src = picture();
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy1080p);

// An unchanged picture: the whole step is change detection.
void BM_EncodeUnchanged1080p(benchmark::State& state) {
  const auto& px = picture();
  Encoder e(60, 0.35, kW, kH);
  (void)e.Encode(px.data(), kW, kH, kStride);
  for (auto _ : state) benchmark::DoNotOptimize(e.Encode(px.data(), kW, kH, kStride));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * px.size()));
}
BENCHMARK(BM_EncodeUnchanged1080p);

void BM_HashOneChainPerTile1080p(benchmark::State& state) {
  const auto& px = picture();
  for (auto _ : state) {
    std::uint64_t acc = 0;
    for (int y = 0; y < kH; y += 64) {
      for (int x = 0; x < kW; x += 64) acc ^= orbivane::codec::hashTile(px.data(), kStride, x, y, kW, kH);
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * px.size()));
}
BENCHMARK(BM_HashOneChainPerTile1080p);

void BM_EncodeFull1080p(benchmark::State& state) {
  const auto& px = picture();
  Encoder e(60, 0.35, kW, kH);
  for (auto _ : state) {
    e.ForceKeyframe();
    benchmark::DoNotOptimize(e.Encode(px.data(), kW, kH, kStride));
  }
}
BENCHMARK(BM_EncodeFull1080p)->Unit(benchmark::kMillisecond);

void BM_TjCompress2Bare1080p(benchmark::State& state) {
  const auto& px = picture();
  tjhandle tj = tjInitCompress();
  unsigned long cap = tjBufSize(kW, kH, TJSAMP_420);
  unsigned char* buf = tjAlloc(static_cast<int>(cap));
  for (auto _ : state) {
    unsigned long size = cap;
    tjCompress2(tj, px.data(), kW, kStride, kH, TJPF_BGRX, &buf, &size, TJSAMP_420, 60, TJFLAG_NOREALLOC);
    benchmark::DoNotOptimize(size);
  }
  tjFree(buf);
  tjDestroy(tj);
}
BENCHMARK(BM_TjCompress2Bare1080p)->Unit(benchmark::kMillisecond);

// Every step changes the same 51 of the 510 tiles (alternating two pictures).
void BM_EncodeTenPercentTiles1080p(benchmark::State& state) {
  auto a = picture();
  auto b = a;
  for (int i = 0; i < 51; ++i) {
    const int tile = i * 10, x = (tile % 30) * 64 + 5, y = (tile / 30) * 64 + 5;
    b[(static_cast<std::size_t>(y) * kW + x) * 4 + 1] ^= 0x33;
  }
  Encoder e(60, 0.35, kW, kH);
  (void)e.Encode(a.data(), kW, kH, kStride);
  bool flip = false;
  std::size_t tiles = 0;
  for (auto _ : state) {
    flip = !flip;
    auto f = e.Encode((flip ? b : a).data(), kW, kH, kStride);
    tiles += f && *f ? (*f)->Tiles.size() : 0;
  }
  state.counters["tiles/step"] =
      benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EncodeTenPercentTiles1080p)->Unit(benchmark::kMillisecond);

// Two pictures that differ in `n` tiles spread over the screen, encoded alternately.
struct Alternating {
  std::vector<std::uint8_t> a = picture(), b = picture();
  explicit Alternating(int n, int w = kW, int h = kH) {
    if (w != kW || h != kH) a = b = orbivane::testing::ScreenLikePicture(w, h, w * 4);
    const int tilesX = (w + 63) / 64, total = tilesX * ((h + 63) / 64);
    for (int i = 0; i < n; ++i) {
      const int tile = static_cast<int>(static_cast<long>(i) * total / n);
      const int x = (tile % tilesX) * 64 + 5, y = (tile / tilesX) * 64 + 5;
      b[(static_cast<std::size_t>(y) * w + x) * 4 + 1] ^= 0x33;
    }
  }
};

void runAlternating(benchmark::State& state, int n, int w = kW, int h = kH, int maxW = 0, int maxH = 0) {
  Alternating p(n, w, h);
  Encoder e(60, 0.35, w, h);
  if (maxW > 0) e.SetMaxSize(maxW, maxH);
  (void)e.Encode(p.a.data(), w, h, w * 4);
  bool flip = false;
  std::size_t tiles = 0;
  for (auto _ : state) {
    flip = !flip;
    auto f = e.Encode((flip ? p.b : p.a).data(), w, h, w * 4);
    tiles += f && *f ? (*f)->Tiles.size() : 0;
  }
  state.counters["tiles/step"] =
      benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kAvgIterations);
}

void BM_EncodeOneTile1080p(benchmark::State& state) { runAlternating(state, 1); }
BENCHMARK(BM_EncodeOneTile1080p)->Unit(benchmark::kMicrosecond);

void BM_EncodeThirtyPercentTiles1080p(benchmark::State& state) { runAlternating(state, 153); }
BENCHMARK(BM_EncodeThirtyPercentTiles1080p)->Unit(benchmark::kMillisecond);

void BM_EncodeOneTile4kTo1080p(benchmark::State& state) { runAlternating(state, 1, 3840, 2160, 1920, 1080); }
BENCHMARK(BM_EncodeOneTile4kTo1080p)->Unit(benchmark::kMillisecond);

}  // namespace
