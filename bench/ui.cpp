// The application's page: how long a call takes from the page's message to its answer
// (in the dispatcher, and over the browser transport's WebSocket), and how long the
// desktop window takes from the program's start to the page's first rendered state,
// with the memory the window costs (PSS of the program and its WebKit processes).
#include "app/app.hpp"
#include "base/context.hpp"
#include "shell/bridge.hpp"
#include "shell/browser.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/xvfb.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

namespace {

using namespace std::chrono_literals;
namespace base = orbivane::base;
namespace json = base::json;
namespace shell = orbivane::shell;
using Clock = std::chrono::steady_clock;

// A state of the size the page polls every 4 s: two sessions in the list.
json::Value sampleState() {
  orbivane::app::State s;
  s.Bound = true;
  s.DeviceCode = "123456789";
  s.DeviceName = "书房电脑";
  s.TempPassword = "k3m9x2p7";
  s.Status = "online — 已连接服务端，等待连接";
  s.SessionState = "online";
  s.Email = "me@example.com";
  s.Server = "https://orbivane.example.com";
  s.Version = "1.13.0";
  s.OS = "Linux 6.1.0";
  for (int i = 1; i <= 2; ++i)
    s.Sessions.push_back({.ID = fmt::format("s{}", i), .Code = "987654321", .Alias = "987654321",
                          .State = "已连接", .Duration = "01:05", .OS = "linux"});
  return json::to_value(s);
}

void addGetState(shell::Bridge& b) {
  const json::Value state = sampleState();
  b.add("GetState", [state](const shell::Args&) -> base::Result<json::Value> { return state; });
}

void reportMedian(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// The dispatcher alone: a message in, the answer out (a worker thread per call).
void BM_BridgeCall(benchmark::State& state) {
  shell::Bridge b;
  addGetState(b);
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    b.handle(R"({"id":1,"op":"GetState","args":[]})", [&](std::string) {
      std::lock_guard lock(mu);
      answered = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answered; });
    answered = false;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  reportMedian(state, us);
}
BENCHMARK(BM_BridgeCall)->UseRealTime();

// A call from a browser: the WebSocket of the browser transport, on loopback (a plain
// blocking client plays the browser).
void BM_BrowserCall(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  shell::Bridge b;
  addGetState(b);
  auto server = shell::BrowserBridge::Start("127.0.0.1:0", b);
  if (!server) return state.SkipWithError(server.error().text().c_str());
  const std::string addr = (*server)->Address();
  const auto colon = addr.rfind(':');
  asio::io_context io;
  beast::websocket::stream<asio::ip::tcp::socket> ws(io);
  boost::system::error_code ec;
  ws.next_layer().connect({asio::ip::make_address(addr.substr(0, colon)),
                           static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))},
                          ec);
  if (!ec) ws.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  if (!ec) ws.handshake(addr, "/bridge?token=" + (*server)->Token(), ec);
  if (ec) return state.SkipWithError(ec.message().c_str());
  ws.text(true);
  beast::flat_buffer in;
  std::vector<double> us;
  int id = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    ws.write(asio::buffer(fmt::format(R"({{"id":{},"op":"GetState","args":[]}})", ++id)), ec);
    if (!ec) ws.read(in, ec);
    if (ec) return state.SkipWithError(ec.message().c_str());
    in.consume(in.size());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  reportMedian(state, us);
  ws.close(beast::websocket::close_code::normal, ec);
}
BENCHMARK(BM_BrowserCall)->UseRealTime();

// PSS in KiB of pid and every process below it.
long treePssKiB(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char st = 0;
    pid_t ppid = 0;
    rest >> st >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  auto below = [&](pid_t p) {
    for (int hops = 0; p > 1 && hops < 64; ++hops) {
      if (p == root) return true;
      auto it = parent.find(p);
      if (it == parent.end()) return false;
      p = it->second;
    }
    return false;
  };
  long total = 0;
  for (const auto& [pid, pp] : parent) {
    if (!below(pid)) continue;
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(rollup, line);) {
      if (line.starts_with("Pss:")) total += std::stol(line.substr(4));
    }
  }
  return total;
}

// The desktop window on a private X display: start → "界面已就绪" (the page's first
// rendered state, here the login mask), then the memory of the window's processes.
void BM_WindowStartToReady(benchmark::State& state) {
  orbivane::testing::XvfbDisplay x(orbivane::testing::XvfbDisplay::Options{.width = 1280, .height = 800});
  std::vector<double> ms, pss;
  for (auto _ : state) {
    orbivane::testing::TempHome home;
    const auto t0 = Clock::now();
    orbivane::testing::ChildProcess app({orbivane::testing::orbivane_binary().string(), "-no-log", "-server",
                                         "http://127.0.0.1:9"},
                                        {{"DISPLAY", x.name()}});
    if (!app.wait_for_output("界面已就绪", 30s)) return state.SkipWithError(app.output().c_str());
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    state.SetIterationTime(took / 1000);
    ms.push_back(took);
    app.wait_for_output("\x01", 500ms);  // settled
    pss.push_back(static_cast<double>(treePssKiB(app.pid())) / 1024);
    app.signal(SIGTERM);
    app.wait(10s);
  }
  std::sort(ms.begin(), ms.end());
  std::sort(pss.begin(), pss.end());
  if (!ms.empty()) state.counters["median_ms"] = ms[ms.size() / 2];
  if (!pss.empty()) state.counters["pss_MiB"] = pss[pss.size() / 2];
}
BENCHMARK(BM_WindowStartToReady)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
