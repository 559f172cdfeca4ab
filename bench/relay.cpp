// Relay throughput: 1 GiB of 64 KiB binary messages from a host client through the
// reference server to a controller client on loopback, next to a plain loopback TCP
// copy of the same bytes in the same run, and the server's peak memory meanwhile.
#include "bench/raw_ws.hpp"
#include "tests/support/server_process.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orbivane::testing;
using orbivane::bench::procStatus;
using orbivane::bench::RawWs;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessage = 64 * 1024;
constexpr std::size_t kTotal = std::size_t{1} << 30;
constexpr std::size_t kCount = kTotal / kMessage;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Seconds to push kTotal bytes in kMessage writes through one loopback TCP connection.
double tcpCopy() {
  const int lis = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lis < 0 || bind(lis, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(lis, 1) != 0 ||
      getsockname(lis, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("tcp listen failed");
  const int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(out, reinterpret_cast<sockaddr*>(&addr), len) != 0)
    throw std::runtime_error("tcp connect failed");
  const int in = accept(lis, nullptr, nullptr);
  close(lis);
  const int one = 1;
  setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const auto t0 = Clock::now();
  std::jthread writer([out] {
    std::string buf(kMessage, 'x');
    for (std::size_t i = 0; i < kCount; ++i) {
      for (std::size_t off = 0; off < buf.size();) {
        const ssize_t n = write(out, buf.data() + off, buf.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    }
    shutdown(out, SHUT_WR);
  });
  std::string buf(kMessage, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = read(in, buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  writer.join();
  const double s = seconds(Clock::now() - t0);
  close(in);
  close(out);
  if (got != kTotal) throw std::runtime_error("tcp copy lost bytes");
  return s;
}

void BM_RelayVsTcp(benchmark::State& state) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  for (auto _ : state) {
    // The loopback copy runs before and after the relay; their mean evens out drift.
    const double tcp_before = tcpCopy();

    const ResolvedSession s = server.resolve(d.code, d.password, "bench");
    std::optional<RawWs> host, ctl;
    try {
      host.emplace(server.port(), relay_host_target(s.session_id), d.token);
      ctl.emplace(server.port(), relay_controller_target(s.session_id, d.id, "bench"), s.token);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    // Peak memory from here on: the set-up (password hashing) is not the relay's.
    std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
    const long rss_before = procStatus(server.pid(), "VmRSS");

    const auto t0 = Clock::now();
    std::atomic<bool> ok{true};
    std::jthread writer([&] {
      const std::vector<std::uint8_t> msg(kMessage, 'r');
      for (std::size_t i = 0; i < kCount && ok; ++i) {
        if (!host->writeBinary(msg.data(), msg.size())) ok = false;
      }
    });
    std::size_t got = 0;
    for (std::size_t i = 0; i < kCount && ok; ++i) {
      const long n = ctl->readMessage();
      if (n != static_cast<long>(kMessage)) {
        ok = false;
        break;
      }
      got += kMessage;
    }
    writer.join();
    const double relay_s = seconds(Clock::now() - t0);
    const double tcp_s = (tcp_before + tcpCopy()) / 2;
    if (!ok || got != kTotal) {
      state.SkipWithError("relay lost messages");
      return;
    }
    state.SetIterationTime(relay_s);
    const double mb = static_cast<double>(kTotal) / 1e6;
    state.counters["relay_MBps"] = mb / relay_s;
    state.counters["tcp_MBps"] = mb / tcp_s;
    state.counters["ratio"] = tcp_s / relay_s;
    state.counters["server_rss_before_MiB"] = static_cast<double>(rss_before) / 1024;
    state.counters["server_peak_MiB"] = static_cast<double>(procStatus(server.pid(), "VmHWM")) / 1024;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_RelayVsTcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
