// The reference server under a deployment's load, on loopback: 2,000 agents holding
// control channels, then 200 relayed sessions at 2 MB/s each while 50 resolves a second
// arrive. Reports memory per idle agent, the server's CPU and memory under load, resolve
// latency and relay throughput per server core next to one unpaced session's. On one
// node with SQLite, on one node with PostgreSQL, and on two nodes sharing PostgreSQL
// (agents on both, resolves through the second, relayed sessions on the first).
// The database server's own CPU is not counted.
//
// ORBIVANE_LOAD_AGENTS, ORBIVANE_LOAD_SESSIONS and ORBIVANE_LOAD_SECONDS scale it down
// for a quick look.
#include "bench/raw_ws.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/server_process.hpp"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orbivane::testing;
using orbivane::bench::procStatus;
using orbivane::bench::RawWs;
using Clock = std::chrono::steady_clock;

int knob(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds the process has used (user + system).
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));  // the name may hold spaces
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double kib(long kb) { return static_cast<double>(kb); }

// Devices of one account, each with its device token and connection password, made
// by a few threads at once.
std::vector<TestDevice> makeDevices(const ServerProcess& server, int count) {
  server.add_user("load@example.com", "load-pass");
  const std::string access = server.login("load@example.com", "load-pass");
  std::vector<TestDevice> devices(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  std::mutex mu;
  std::string failure;
  std::vector<std::jthread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        try {
          TestDevice& d = devices[static_cast<std::size_t>(i)];
          const BoundDevice b = server.bind_device(access, "load-" + std::to_string(i), "rack");
          d.id = b.id;
          d.code = b.code;
          d.token = server.issue_device_token(access, b.id);
          d.password = server.create_self_password(d.token);
        } catch (const std::exception& e) {
          std::lock_guard lock(mu);
          failure = e.what();
          return;
        }
      }
    });
  }
  workers.clear();
  if (!failure.empty()) throw std::runtime_error(failure);
  return devices;
}

// Idle agents: each has done its upgrade; one thread reads and drops whatever the
// server sends them (hellos, pings, incoming-session notices).
class Agents {
 public:
  // Agent i goes to ports[i % ports.size()].
  Agents(const std::vector<int>& ports, const std::vector<TestDevice>& devices) {
    for (std::size_t i = 0; i < devices.size(); ++i)
      links_.push_back(std::make_unique<RawWs>(ports[i % ports.size()], "/api/v1/ws/agent", devices[i].token, 4096));
    drain_ = std::jthread([this](std::stop_token stop) {
      std::vector<pollfd> fds;
      for (auto& l : links_) fds.push_back({l->fd(), POLLIN, 0});
      char sink[4096];
      while (!stop.stop_requested()) {
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        for (auto& p : fds)
          if (p.revents & POLLIN) [[maybe_unused]] auto n = recv(p.fd, sink, sizeof sink, MSG_DONTWAIT);
      }
    });
  }

 private:
  std::vector<std::unique_ptr<RawWs>> links_;
  std::jthread drain_;
};

struct Relayed {
  std::unique_ptr<RawWs> host, controller;
};

// Resolved through one node, both sides relayed through another (or the same), as a
// proxy that routes by session would send them.
Relayed joinSession(const ServerProcess& resolving, const ServerProcess& relaying, const TestDevice& d) {
  const ResolvedSession s = resolving.resolve(d.code, d.password, "load");
  Relayed r;
  r.host = std::make_unique<RawWs>(relaying.port(), relay_host_target(s.session_id), d.token);
  r.controller =
      std::make_unique<RawWs>(relaying.port(), relay_controller_target(s.session_id, d.id, "load"), s.token);
  return r;
}

// Megabytes relayed per server CPU second by one session writing as fast as it can.
double singleSessionMBPerCpuSecond(const ServerProcess& server, const TestDevice& d, double& mbps) {
  constexpr std::size_t kMessage = 64 * 1024, kCount = 4096;  // 256 MiB
  Relayed r = joinSession(server, server, d);
  const double cpu0 = cpuSeconds(server.pid());
  const auto t0 = Clock::now();
  std::jthread writer([&] {
    const std::vector<std::uint8_t> msg(kMessage, 's');
    for (std::size_t i = 0; i < kCount; ++i)
      if (!r.host->writeBinary(msg.data(), msg.size())) return;
  });
  for (std::size_t i = 0; i < kCount; ++i)
    if (r.controller->readMessage() != static_cast<long>(kMessage)) throw std::runtime_error("relay lost a message");
  writer.join();
  const double mb = static_cast<double>(kMessage * kCount) / 1e6;
  mbps = mb / seconds(Clock::now() - t0);
  return mb / (cpuSeconds(server.pid()) - cpu0);
}

// Thousands of sockets on each side: the server, started from here, inherits the limit.
void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

enum Setup { kSqlite, kPostgres, kTwoNodes };

struct Nodes {
  std::vector<std::unique_ptr<ServerProcess>> all;
  const ServerProcess& first() const { return *all.front(); }
  const ServerProcess& last() const { return *all.back(); }
  std::vector<int> ports() const {
    std::vector<int> p;
    for (auto& n : all) p.push_back(n->port());
    return p;
  }
  double cpu() const {
    double c = 0;
    for (auto& n : all) c += cpuSeconds(n->pid());
    return c;
  }
  long rss() const {
    long r = 0;
    for (auto& n : all) r += procStatus(n->pid(), "VmRSS");
    return r;
  }
};

void BM_ServerLoad(benchmark::State& state) {
  const auto setup = static_cast<Setup>(state.range(0));
  const int agents = knob("ORBIVANE_LOAD_AGENTS", 2000);
  const int sessions = std::min(knob("ORBIVANE_LOAD_SESSIONS", 200), agents);
  const int window = knob("ORBIVANE_LOAD_SECONDS", 10);
  constexpr int kResolvesPerSecond = 50;
  constexpr std::size_t kSessionRate = 2'000'000;  // bytes per second and session
  constexpr std::size_t kMessage = 62'500;         // 32 messages a second
  raiseFileLimit();
  std::signal(SIGPIPE, SIG_IGN);  // a closed relay shows as a failed write
  for (auto _ : state) {
    // A PostgreSQL of its own unless the caller names one.
    if (setup != kSqlite && !postgres_wanted()) setenv("ORBIVANE_TEST_PG", "own", 1);
    TempDir dir;
    std::optional<TestDatabase> db;
    if (setup != kSqlite) db.emplace();
    Nodes nodes;
    for (const char* name : {"a", "b"}) {
      if (setup != kTwoNodes && nodes.all.size() == 1) break;
      nodes.all.push_back(std::make_unique<ServerProcess>(ServerProcess::Options{
          .flags = {"-node", name, "-device-limit", std::to_string(agents + 1), "-rate-limit", "0",
                    "-code-rate-limit", "0", "-device-sessions", "1000"},
          .db = db ? db->uri() : (dir.path() / "load.db").string()}));
    }
    const ServerProcess& server = nodes.first();  // relays
    const ServerProcess& resolving = nodes.last();
    const std::vector<TestDevice> devices = makeDevices(server, agents + 1);
    const TestDevice& spare = devices.back();  // for the single session, never online

    const long rss0 = nodes.rss();
    Agents online(nodes.ports(), {devices.begin(), devices.begin() + agents});
    // The last upgrade's hello is on its way: the servers hold every channel now.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long rss1 = nodes.rss();

    double single_mbps = 0;
    const double single_per_cpu = singleSessionMBPerCpuSecond(server, spare, single_mbps);

    // The sessions, then the paced window.
    std::vector<Relayed> relayed;
    for (int i = 0; i < sessions; ++i)
      relayed.push_back(joinSession(resolving, server, devices[static_cast<std::size_t>(i)]));
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> delivered{0};
    std::atomic<int> broken{0};
    std::vector<std::jthread> threads;
    for (Relayed& r : relayed) {
      threads.emplace_back([&, host = r.host.get()] {
        const std::vector<std::uint8_t> msg(kMessage, 'p');
        const auto gap = std::chrono::microseconds(1'000'000 * kMessage / kSessionRate);
        for (auto next = Clock::now(); !stop; next += gap) {
          std::this_thread::sleep_until(next);
          if (!host->writeBinary(msg.data(), msg.size())) return void(++broken);
        }
      });
      threads.emplace_back([&, ctl = r.controller.get()] {
        while (!stop) {
          const long n = ctl->readMessage();
          if (n < 0) return void(++broken);
          delivered += static_cast<std::uint64_t>(n);
        }
      });
    }
    std::vector<double> latencies;
    const double cpu0 = nodes.cpu();
    const std::uint64_t bytes0 = delivered;
    const auto t0 = Clock::now();
    long rss_peak = 0;
    {
      std::size_t target = static_cast<std::size_t>(sessions);  // devices with no session yet
      const auto gap = std::chrono::microseconds(1'000'000 / kResolvesPerSecond);
      for (auto next = t0; Clock::now() - t0 < std::chrono::seconds(window); next += gap) {
        std::this_thread::sleep_until(next);
        const TestDevice& d = devices[target++ % static_cast<std::size_t>(agents)];
        const auto r0 = Clock::now();
        resolving.resolve(d.code, d.password, "load");
        latencies.push_back(seconds(Clock::now() - r0) * 1000);
        rss_peak = std::max(rss_peak, nodes.rss());
      }
    }
    const double elapsed = seconds(Clock::now() - t0);
    const double cpu = nodes.cpu() - cpu0;
    const double mb = static_cast<double>(delivered - bytes0) / 1e6;
    const int broke = broken;
    stop = true;
    for (Relayed& r : relayed) {  // wakes the readers
      shutdown(r.host->fd(), SHUT_RDWR);
      shutdown(r.controller->fd(), SHUT_RDWR);
    }
    threads.clear();
    relayed.clear();
    if (broke > 0) {
      state.SkipWithError("a relayed session broke during the window");
      return;
    }

    state.SetIterationTime(elapsed);
    state.counters["agents"] = agents;
    state.counters["sessions"] = sessions;
    state.counters["KiB_per_idle_agent"] = (kib(rss1) - kib(rss0)) / agents;
    state.counters["load_cpu_cores"] = cpu / elapsed;
    state.counters["load_rss_MiB"] = kib(rss_peak) / 1024;
    state.counters["KiB_per_session"] = (kib(rss_peak) - kib(rss1)) / std::max(sessions, 1);
    state.counters["resolve_p50_ms"] = percentile(latencies, 0.50);
    state.counters["resolve_p99_ms"] = percentile(latencies, 0.99);
    state.counters["relay_MBps"] = mb / elapsed;
    state.counters["single_MBps"] = single_mbps;
    // Relay work per server core under load, next to one unpaced session's.
    state.counters["per_core_vs_single"] = (mb / cpu) / single_per_cpu;
  }
}
BENCHMARK(BM_ServerLoad)
    ->ArgName("sqlite0_postgres1_twonodes2")
    ->Arg(kSqlite)
    ->Arg(kPostgres)
    ->Arg(kTwoNodes)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
