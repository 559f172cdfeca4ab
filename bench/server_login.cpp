// A flood of wrong-password logins against the reference server and what the rest of
// the API sees meanwhile: /healthz and the device list answered in how long, how many
// logins were hashed, turned away as busy (503) or rate-limited (429), and how many
// cores the server burnt. Arg 0: rate limits off (every login reaches the hashing
// pool); arg 1: the default limits, all logins from one address.
#include "tests/support/server_process.hpp"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orbivane::testing;
using Clock = std::chrono::steady_clock;

constexpr int kLogins = 1000;
constexpr int kFloodThreads = 64;

// User plus system CPU seconds of a process so far.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void BM_ApiDuringLoginFlood(benchmark::State& state) {
  std::vector<std::string> flags;
  if (state.range(0) == 0) flags = {"-login-rate-limit", "0", "-account-rate-limit", "0"};
  ServerProcess server(flags);
  const TestDevice d = server.make_device();
  const std::string body = R"({"email":")" + d.email + R"(","password":"wrong-pass"})";
  for (auto _ : state) {
    std::atomic<int> next{0}, hashed{0}, busy{0}, limited{0}, other{0};
    std::atomic<bool> flooding{true};
    const double cpu0 = cpuSeconds(server.pid());
    const auto t0 = Clock::now();
    std::vector<std::jthread> flood;
    for (int i = 0; i < kFloodThreads; ++i) {
      flood.emplace_back([&] {
        while (next++ < kLogins) {
          int status = 0;
          try {
            status = server.request("POST", "/api/v1/auth/login", "", body).status;
          } catch (const std::exception&) {
          }
          (status == 401 ? hashed : status == 503 ? busy : status == 429 ? limited : other)++;
        }
      });
    }
    std::vector<double> health, devices;
    std::jthread prober([&] {
      while (flooding) {
        auto t = Clock::now();
        if (server.request("GET", "/healthz").status == 200) health.push_back(ms(Clock::now() - t));
        t = Clock::now();
        if (server.request("GET", "/api/v1/devices", d.access_token).status == 200)
          devices.push_back(ms(Clock::now() - t));
      }
    });
    flood.clear();
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    flooding = false;
    prober.join();
    state.SetIterationTime(wall);
    state.counters["logins_per_s"] = kLogins / wall;
    state.counters["hashed"] = hashed.load();
    state.counters["busy_503"] = busy.load();
    state.counters["limited_429"] = limited.load();
    state.counters["other"] = other.load();
    state.counters["server_cores"] = (cpuSeconds(server.pid()) - cpu0) / wall;
    state.counters["healthz_p50_ms"] = percentile(health, 0.5);
    state.counters["healthz_p99_ms"] = percentile(health, 0.99);
    state.counters["healthz_max_ms"] = percentile(health, 1.0);
    state.counters["devices_p50_ms"] = percentile(devices, 0.5);
    state.counters["devices_p99_ms"] = percentile(devices, 0.99);
  }
}
BENCHMARK(BM_ApiDuringLoginFlood)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
