// What recording adds to a host session at 1920×1080: the session recorder fed with a
// screen whose window scrolls, over the real MP4 recorder, in process CPU time (the
// encoder's own threads included) per picture written and per picture captured at 60
// pictures a second (of which the recorder keeps 25).
#include "base/clock.hpp"
#include "host/recorder.hpp"
#include "tests/support/env.hpp"
#include "tests/support/pictures.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace host = orbivane::host;

constexpr int kW = 1920, kH = 1080, kStride = kW * 4;
constexpr int kFrames = 250;  // ten seconds of recording

// The screen with a 300×200 window whose text scrolls a few rows each picture.
class ScrollingWindow {
 public:
  ScrollingWindow() : base_(orbivane::testing::ScreenLikePicture(kW, kH, kStride)), px_(base_) {}
  const std::vector<std::uint8_t>& next() {
    const int top = 150 + (frame_ * 3) % 400;
    for (int y = 0; y < 200; ++y)
      std::memcpy(px_.data() + offset(1300, 600 + y), base_.data() + offset(600, top + y), 300 * 4);
    ++frame_;
    return px_;
  }

 private:
  static std::size_t offset(int x, int y) {
    return static_cast<std::size_t>(y) * kStride + static_cast<std::size_t>(x) * 4;
  }
  std::vector<std::uint8_t> base_, px_;
  int frame_ = 0;
};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Feeds pictures captureRate times a second (by the recorder's clock) and reports the
// CPU time per captured picture and per written one.
void record(benchmark::State& state, int captureRate) {
  orbivane::testing::TempDir dir;
  orbivane::base::ManualClock clock;
  auto rec = std::make_unique<host::sessionRecorder>(
      host::sessionRecorder::Options{.fps = 25,
                                     .dir = [&] { return dir.path(); },
                                     .notice = {},
                                     .logger = nullptr,
                                     .clock = &clock,
                                     .open = {}});
  ScrollingWindow screen;
  rec->Set(true);
  rec->Feed(screen.next(), kW, kH, kStride);  // the file is made here, not measured
  clock.advance(40ms);
  // The encoder may work on its own threads and keep pictures back until the end: the
  // whole process's CPU time from the first picture to the finished file counts.
  const double cpu0 = cpuSeconds();
  std::int64_t fed = 0;
  for (auto _ : state) {
    rec->Feed(screen.next(), kW, kH, kStride);
    ++fed;
    clock.advance(std::chrono::nanoseconds(1'000'000'000 / captureRate));
  }
  const auto [on, path] = rec->Set(false);
  const double cpu = cpuSeconds() - cpu0;
  if (path.empty()) {
    state.SkipWithError("the recording did not start (no H.264 encoder?)");
    return;
  }
  const double written = static_cast<double>(fed) * std::min(captureRate, 25) / captureRate;
  state.counters["cpu_ms_per_captured"] = cpu * 1e3 / static_cast<double>(fed);
  state.counters["cpu_ms_per_written"] = cpu * 1e3 / written;
}

void BM_Record1080pEveryPictureWritten(benchmark::State& state) { record(state, 25); }
BENCHMARK(BM_Record1080pEveryPictureWritten)->Iterations(kFrames)->Unit(benchmark::kMillisecond);

void BM_Record1080pCapturedAt60(benchmark::State& state) { record(state, 60); }
BENCHMARK(BM_Record1080pCapturedAt60)->Iterations(kFrames * 60 / 25)->Unit(benchmark::kMillisecond);

}  // namespace
