// The host's session loop without a network: a 1920×1080 screen-like source of which a
// tenth of the tiles change on every grab, through RunHost (capture, change detection,
// JPEG, frame building, pacing) to a relay that only counts bytes. Reports the frame
// rate reached under the 60 fps limit and the CPU time per frame; and, for a screen
// that never changes, the CPU the idle polling costs per second.
#include "host/host.hpp"
#include "host/testing/fakes.hpp"
#include "tests/support/env.hpp"
#include "tests/support/pictures.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using orbivane::host::HostOptions;
using orbivane::host::RunHost;
using orbivane::host::testing::FakeDesktop;
using orbivane::host::testing::FakeRelay;

constexpr int kW = 1920, kH = 1080, kStride = kW * 4;
constexpr int kTilesX = (kW + 63) / 64, kTilesY = (kH + 63) / 64;

// Changes `share` of the tiles on every grab, a different set each time.
class ChangingScreen final : public orbivane::screen::Capturer {
 public:
  explicit ChangingScreen(double share) : px_(orbivane::testing::ScreenLikePicture(kW, kH, kStride)), share_(share) {}
  orbivane::screen::PixelSize Size() const override { return {kW, kH}; }
  orbivane::base::Result<std::span<const std::uint8_t>> Grab() override {
    const int tiles = kTilesX * kTilesY;
    const int n = static_cast<int>(tiles * share_);
    for (int i = 0; i < n; ++i) {
      const int t = (next_ + i * 7) % tiles;  // 7 is prime to the tile count: no repeats
      const int tx = t % kTilesX, ty = t / kTilesX;
      // One line of "text" across the tile.
      const int y = std::min(kH - 1, ty * 64 + 8 + (stamp_ % 48));
      std::uint8_t* row = px_.data() + static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(tx) * 64 * 4;
      const int w = std::min(64, kW - tx * 64);
      for (int x = 0; x < w * 4; ++x) row[x] = static_cast<std::uint8_t>(row[x] + 37 + stamp_);
    }
    next_ += n;
    ++stamp_;
    return std::span<const std::uint8_t>(px_);
  }
  void Close() override {}

 private:
  std::vector<std::uint8_t> px_;
  double share_;
  int next_ = 0;
  int stamp_ = 0;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs one session for `seconds` of wall time; frames are counted by the relay.
void runSession(benchmark::State& state, double share, int maxFPS) {
  orbivane::testing::TempHome home;  // the file receiver's folder
  for (auto _ : state) {
    FakeRelay relay(false);
    HostOptions o;
    o.Codec = "jpeg";
    o.MaxFPS = maxFPS;
    FakeDesktop desktop(1, 1, {{0, 0, 0, 0}});
    desktop.makeCapturer = [share] { return std::make_unique<ChangingScreen>(share); };
    o.Desktop = &desktop;
    o.Logger = std::make_shared<orbivane::logging::Logger>(orbivane::base::discard_writer(), "");
    const auto ctx = orbivane::base::Context::background().with_cancel();
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::jthread host([&] { (void)RunHost(ctx, relay, std::move(o)); });
    std::this_thread::sleep_for(3s);
    ctx.cancel();
    host.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const double frames = static_cast<double>(relay.writes()) - 2;  // less caps and virtual displays
    state.SetIterationTime(wall);
    state.counters["fps"] = frames / wall;
    state.counters["cpu_ms_per_frame"] = frames > 0 ? cpu * 1000 / frames : 0;
    state.counters["cpu_percent"] = cpu / wall * 100;
    state.counters["MB_per_s"] = static_cast<double>(relay.bytes()) / wall / 1e6;
  }
}

void BM_HostLoopTenPercentTiles(benchmark::State& state) { runSession(state, 0.10, 60); }
BENCHMARK(BM_HostLoopTenPercentTiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HostLoopIdle(benchmark::State& state) { runSession(state, 0.0, 60); }
BENCHMARK(BM_HostLoopIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
