// A resolve with the device's agent online, as the controller waits for it: the
// HTTP round trip, the account and password checks, the relay session and the
// notice on the agent's control channel. On one node with SQLite, on one node with
// PostgreSQL, and across two nodes sharing PostgreSQL (the agent on one, the resolve
// on the other: the notice goes through NOTIFY and its answer comes back).
#include "tests/support/server_process.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <thread>

namespace {

namespace t = orbivane::testing;
using namespace std::chrono_literals;

enum Setup { kSqlite, kPostgres, kTwoNodes };

void BM_Resolve(benchmark::State& state) {
  const auto setup = static_cast<Setup>(state.range(0));
  // A PostgreSQL of its own unless the caller names one.
  if (setup != kSqlite && !t::postgres_wanted()) setenv("ORBIVANE_TEST_PG", "own", 1);
  t::TempDir dir;
  std::optional<t::TestDatabase> db;
  if (setup != kSqlite) db.emplace();
  const std::string target = db ? db->uri() : (dir.path() / "bench.db").string();
  auto options = [&](const char* node) {
    return t::ServerProcess::Options{.flags = {"-node", node, "-rate-limit", "0"}, .db = target};
  };
  t::ServerProcess agent_node(options("a"));
  std::optional<t::ServerProcess> other;
  if (setup == kTwoNodes) other.emplace(options("b"));
  const t::ServerProcess& resolving = other ? *other : agent_node;

  const t::TestDevice d = agent_node.make_device();
  t::WsClient agent;
  if (agent.connect(agent_node.port(), "/api/v1/ws/agent", d.token) != 101) {
    state.SkipWithError("agent did not connect");
    return;
  }
  (void)agent.read(10s);  // hello
  // Until the other node sees the channel.
  for (int i = 0; i < 100; ++i) {
    if (resolving.resolve(d.code, d.password).agent_notified) {
      (void)agent.read(10s);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }

  for (auto _ : state) {
    const auto s = resolving.resolve(d.code, d.password);
    const auto r = agent.read(10s);
    if (!s.agent_notified || r.got != t::WsClient::Got::kMessage) {
      state.SkipWithError("the agent was not notified");
      return;
    }
  }
}
BENCHMARK(BM_Resolve)
    ->ArgName("sqlite0_postgres1_twonodes2")
    ->Arg(kSqlite)
    ->Arg(kPostgres)
    ->Arg(kTwoNodes)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
