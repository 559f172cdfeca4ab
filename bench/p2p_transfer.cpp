// Session frames through the direct path between two namespaces joined by veth
// pairs on one LAN segment: 1159-byte frames over UDP (the tunnel blocked), and
// 256 KiB frames through the LAN tunnel. Counts what the receiving peer delivers.
// Needs root (network namespaces).
#include "base/encoding.hpp"
#include "tests/support/p2p_pair.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

namespace orbivane::testing {
namespace {

const std::string kKey = base::base64_encode(std::string(32, 'k'));

void transfer(benchmark::State& state, bool tunnel, std::size_t frameBytes) {
  auto lab = NetLab::Up("lan");
  if (!lab) {
    state.SkipWithError(("test network: " + lab.error().text()).c_str());
    return;
  }
  if (!tunnel && !lab->BlockTcpPort("a", p2p::kLANPort)) {
    state.SkipWithError("cannot block the tunnel");
    return;
  }
  Pair pair(*lab, "a", "b", p2p::Config{.Key = kKey}, p2p::Config{.Key = kKey});
  pair.start();
  if (!waitMode(*pair.host().peer, tunnel ? "lan" : "direct-lan", 10s)) {
    state.SkipWithError("the path did not come up");
    return;
  }
  std::atomic<std::int64_t> got{0};
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop.load()) {
      if (pair.received(200ms)) got.fetch_add(1);
    }
  });
  const base::Bytes frame(frameBytes, 0x5A);
  std::int64_t sent = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (pair.host().peer->SendFrame(frame)) ++sent;
  }
  // What is still on its way arrives within a moment.
  std::this_thread::sleep_for(300ms);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.3;
  stop = true;
  reader.join();
  state.counters["sent_fps"] = static_cast<double>(sent) / secs;
  state.counters["delivered_fps"] = static_cast<double>(got.load()) / secs;
  state.counters["delivered_MB/s"] =
      static_cast<double>(got.load()) * static_cast<double>(frameBytes) / secs / 1e6;
  state.counters["delivered_%"] =
      sent > 0 ? 100.0 * static_cast<double>(got.load()) / static_cast<double>(sent) : 0;
}

void BM_UdpFrames(benchmark::State& state) { transfer(state, false, p2p::kMaxUDPFrame); }
void BM_TunnelFrames256K(benchmark::State& state) { transfer(state, true, 256 * 1024); }

BENCHMARK(BM_UdpFrames)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TunnelFrames256K)->Iterations(4000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbivane::testing
