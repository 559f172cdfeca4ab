// Relay throughput: 1 GiB of 64 KiB binary messages from a host client through the
// reference server to a controller client on loopback, next to a plain loopback TCP
// copy of the same bytes in the same run, and the server's peak memory meanwhile.
// Relay memory: sessions flooded with tiny messages that their controllers do not
// read yet, the server's memory while it holds them and after the sessions ended.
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

constexpr std::size_t kTiny = 21;
constexpr std::size_t kBurst = 1000;
constexpr std::size_t kFloodPerSession = 400 * kBurst;

// Resident memory in bytes once it has stopped falling (or after about 3 s).
double settledRss(pid_t pid) {
  long last = procStatus(pid, "VmRSS");
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now = procStatus(pid, "VmRSS");
    if (i >= 5 && now >= last) break;
    last = now;
  }
  return static_cast<double>(procStatus(pid, "VmRSS")) * 1024;
}

// Each round: state.range(0) paired sessions, the host writes kFloodPerSession
// messages of 21 bytes in bursts of 1000 while the controller reads nothing, until
// the relay's back-pressure stops it; then the controller takes them all and both
// leave.
void BM_RelayTinyMessageFlood(benchmark::State& state) {
  const auto sessions = static_cast<std::size_t>(state.range(0));
  const int rounds = static_cast<int>(state.range(1));
  ServerProcess server;
  const TestDevice d = server.make_device();
  const double rss_start = settledRss(server.pid());
  // Peak memory from here on: the set-up (password hashing) is not the relay's.
  std::ofstream("/proc/" + std::to_string(server.pid()) + "/clear_refs") << "5";
  double during_max = 0, after_max = 0, after_last = 0;
  std::size_t held_max = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      struct Side {
        std::optional<RawWs> host, ctl;
        std::atomic<std::size_t> sent{0};
        std::atomic<bool> done{false}, failed{false};
      };
      std::vector<Side> sides(sessions);
      try {
        for (auto& side : sides) {
          const ResolvedSession s = server.resolve(d.code, d.password, "bench");
          side.host.emplace(server.port(), relay_host_target(s.session_id), d.token);
          side.ctl.emplace(server.port(), relay_controller_target(s.session_id, d.id, "bench"), s.token);
          side.host->limit(20);
          side.ctl->limit(20);
        }
      } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
      }
      const auto t0 = Clock::now();
      std::vector<std::jthread> writers;
      for (auto& side : sides) {
        writers.emplace_back([&side] {
          std::vector<std::uint8_t> msg(kTiny, 'm');
          for (std::size_t i = 0; i < kFloodPerSession; ++i) {
            if (!side.host->writeBinary(msg.data(), msg.size())) {
              side.failed = true;
              break;
            }
            if ((i + 1) % kBurst == 0) side.sent.store(i + 1);
          }
          side.sent.store(kFloodPerSession);
          side.done = true;
        });
      }
      // Every writer has finished or made no progress for half a second.
      std::vector<std::size_t> seen(sessions, 0);
      auto still = Clock::now();
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        bool moved = false, all_done = true;
        for (std::size_t i = 0; i < sessions; ++i) {
          const std::size_t now = sides[i].sent.load();
          moved |= now != seen[i];
          all_done &= sides[i].done.load();
          seen[i] = now;
        }
        if (moved) still = Clock::now();
        if (all_done || Clock::now() - still > std::chrono::milliseconds(500)) break;
      }
      const double during = static_cast<double>(procStatus(server.pid(), "VmRSS")) * 1024;
      during_max = std::max(during_max, during);
      std::size_t sent_total = 0;
      for (auto& side : sides) sent_total += side.sent.load();
      held_max = std::max(held_max, sent_total);
      std::vector<std::jthread> readers;
      std::atomic<bool> lost{false};
      for (auto& side : sides) {
        readers.emplace_back([&side, &lost] {
          for (std::size_t i = 0; i < kFloodPerSession; ++i) {
            if (side.ctl->readMessage() != static_cast<long>(kTiny)) {
              lost = true;
              return;
            }
          }
        });
      }
      readers.clear();
      writers.clear();
      state.SetIterationTime(seconds(Clock::now() - t0));
      bool failed = lost.load();
      for (auto& side : sides) failed |= side.failed.load();
      if (failed) {
        state.SkipWithError("the relay lost messages");
        return;
      }
      sides.clear();  // both sides of every session leave
      after_last = settledRss(server.pid());
      after_max = std::max(after_max, after_last);
    }
  }
  const double mib = 1024.0 * 1024.0;
  state.counters["server_rss_start_MiB"] = rss_start / mib;
  state.counters["server_rss_during_max_MiB"] = during_max / mib;
  state.counters["server_rss_after_max_MiB"] = after_max / mib;
  state.counters["server_rss_after_last_MiB"] = after_last / mib;
  state.counters["server_peak_MiB"] = static_cast<double>(procStatus(server.pid(), "VmHWM")) / 1024;
  // Sent before the writers stalled (or finished), over all sessions of a round.
  state.counters["messages_sent_before_stall"] = static_cast<double>(held_max);
  state.counters["grown_bytes_per_message"] = (during_max - rss_start) / static_cast<double>(held_max);
}
BENCHMARK(BM_RelayTinyMessageFlood)
    ->Args({1, 3})
    ->Args({5, 10})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);


}  // namespace
