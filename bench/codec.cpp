// The tile codec on a 1920×1080 screen-like picture: change detection against memcpy
// of the same bytes, a full frame against a bare TurboJPEG call, and a tile frame with
// a tenth of the tiles changed; then damage hints, the tile threads and scaling.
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

// Two pictures that differ in `n` tiles spread over the screen, encoded alternately;
// `rects` holds the 64×64 source rectangle around each difference.
struct Alternating {
  std::vector<std::uint8_t> a, b;
  std::vector<orbivane::codec::Rect> rects;
  Alternating(int n, int w, int h) : a(orbivane::testing::ScreenLikePicture(w, h, w * 4)), b(a) {
    const int tilesX = (w + 63) / 64, total = tilesX * ((h + 63) / 64);
    for (int i = 0; i < n; ++i) {
      const int tile = static_cast<int>(static_cast<long>(i) * total / n);
      const int x = (tile % tilesX) * 64, y = (tile / tilesX) * 64;
      b[(static_cast<std::size_t>(y + 5) * w + x + 5) * 4 + 1] ^= 0x33;
      rects.push_back({x, y, 64, 64});
    }
  }
};

struct Run {
  int changed = 1;
  bool hint = false;
  int threads = 1;
  int w = kW, h = kH, maxW = 0, maxH = 0;
};

void runAlternating(benchmark::State& state, Run r) {
  Alternating p(r.changed, r.w, r.h);
  Encoder e(60, 0.35, r.w, r.h);
  e.SetTileThreads(r.threads);
  if (r.maxW > 0) e.SetMaxSize(r.maxW, r.maxH);
  (void)e.Encode(p.a.data(), r.w, r.h, r.w * 4);
  std::optional<std::span<const orbivane::codec::Rect>> hint;
  if (r.hint) hint = p.rects;
  bool flip = false;
  std::size_t tiles = 0;
  for (auto _ : state) {
    flip = !flip;
    auto f = e.Encode((flip ? p.b : p.a).data(), r.w, r.h, r.w * 4, hint);
    tiles += f && *f ? (*f)->Tiles.size() : 0;
  }
  state.counters["tiles/step"] =
      benchmark::Counter(static_cast<double>(tiles), benchmark::Counter::kAvgIterations);
}

// An unchanged picture with an empty damage list: nothing is read at all.
void BM_EncodeUnchangedNoDamage1080p(benchmark::State& state) {
  const auto& px = picture();
  Encoder e(60, 0.35, kW, kH);
  (void)e.Encode(px.data(), kW, kH, kStride);
  const std::vector<orbivane::codec::Rect> none;
  for (auto _ : state) benchmark::DoNotOptimize(e.Encode(px.data(), kW, kH, kStride, none));
}
BENCHMARK(BM_EncodeUnchangedNoDamage1080p);

// One changed tile, with and without its damage rectangle.
void BM_EncodeOneTile1080p(benchmark::State& state) { runAlternating(state, {.hint = state.range(0) != 0}); }
BENCHMARK(BM_EncodeOneTile1080p)->ArgName("hint")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// 153 of 510 tiles changed (just under the full-frame threshold), over 1 to 5 threads.
void BM_EncodeThirtyPercentTiles1080p(benchmark::State& state) {
  runAlternating(state,
                 {.changed = 153, .hint = state.range(0) != 0, .threads = static_cast<int>(state.range(1))});
}
BENCHMARK(BM_EncodeThirtyPercentTiles1080p)
    ->ArgNames({"hint", "threads"})
    ->ArgsProduct({{0, 1}, {1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where the helper threads start to pay: a few changed tiles, serial against four.
void BM_EncodeFewTiles1080p(benchmark::State& state) {
  runAlternating(state, {.changed = static_cast<int>(state.range(0)),
                         .hint = true,
                         .threads = static_cast<int>(state.range(1))});
}
BENCHMARK(BM_EncodeFewTiles1080p)
    ->ArgNames({"tiles", "threads"})
    ->ArgsProduct({{8, 16, 32, 64, 96, 128}, {1, 2, 4}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// A 4K source scaled to 1080p with one changed 64×64 area: with the damage
// rectangle only its neighbourhood is scaled again.
void BM_EncodeOneTile4kTo1080p(benchmark::State& state) {
  runAlternating(state, {.hint = state.range(0) != 0, .w = 3840, .h = 2160, .maxW = 1920, .maxH = 1080});
}
BENCHMARK(BM_EncodeOneTile4kTo1080p)->ArgName("hint")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
