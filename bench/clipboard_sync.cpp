// The session's clipboard sync while nobody copies: the 700 ms ticker on the real X11
// clipboard of a private Xvfb for 10 s, with no owner, with another program holding a
// short text, and with another program holding a 600 KB text (each tick reads it
// whole). Reports the process's CPU per second and per tick; nothing may be sent.
#include "clipboard/clipboard.hpp"
#include "clipboard/sync.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb.hpp"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace orbivane;

constexpr auto kIdle = 10s;

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// held: the text another program holds on the clipboard; empty: no owner.
void idleSync(benchmark::State& state, const std::string& held) {
  testing::XvfbDisplay xvfb;
  testing::ScopedEnv env;
  env.set("DISPLAY", xvfb.name());
  testing::TempDir dir;
  if (!held.empty()) {
    testing::write_text(dir.path() / "held.txt", held);
    const auto r = testing::run_process({"/bin/sh", "-c",
                                         "exec /usr/bin/xclip -selection clipboard -i '" +
                                             (dir.path() / "held.txt").string() + "' >/dev/null 2>&1"});
    if (r.exit_code != 0) {
      state.SkipWithError("xclip failed");
      return;
    }
  }
  auto board = clipboard::Open();
  if (!board) {
    state.SkipWithError(board.error().text().c_str());
    return;
  }
  std::shared_ptr<clipboard::Clipboard> shared = std::move(*board);
  for (auto _ : state) {
    std::atomic<int> sends{0};
    clipboard::Sync sync(shared, [&](std::string_view) -> base::Result<void> {
      ++sends;
      return {};
    });
    const auto ctx = base::Context::background().with_cancel();
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::jthread run([&] { sync.Run(ctx); });
    std::this_thread::sleep_for(kIdle);
    ctx.cancel();
    run.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    const double ticks = wall / std::chrono::duration<double>(clipboard::kPollEvery).count();
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = cpu / wall * 100;
    state.counters["cpu_us_per_tick"] = cpu * 1e6 / ticks;
    state.counters["sends"] = sends.load();
  }
}

void BM_ClipboardSyncIdleNoOwner(benchmark::State& state) { idleSync(state, ""); }
BENCHMARK(BM_ClipboardSyncIdleNoOwner)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ClipboardSyncIdleShortText(benchmark::State& state) { idleSync(state, "设备码：123456789 copied"); }
BENCHMARK(BM_ClipboardSyncIdleShortText)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ClipboardSyncIdle600KB(benchmark::State& state) {
  std::string text;
  while (text.size() < 600'000) text += "中文字 text ";
  idleSync(state, text);
}
BENCHMARK(BM_ClipboardSyncIdle600KB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
