// Running the real server: its /metrics page, its access log and how it stops.
#include "tests/support/metrics_page.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

namespace orbivane::testing {
namespace {

constexpr const char* kAgent = "/api/v1/ws/agent";

// Each call is one more request to the server, so two calls can show different moments.
std::map<std::string, double> metrics(const ServerProcess& server) {
  const auto r = server.request("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/plain; version=0.0.4; charset=utf-8");
  return ParseMetricsPage(r.body);
}

// A sample that is not on the page reads as 0, because operator[] adds it to the temporary map.
double sample(const ServerProcess& server, const std::string& name) { return metrics(server)[name]; }

TEST(ServerMetrics, CountersMoveWithRealTraffic) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  // Taken after the device is made, so that whatever the set-up counted is already in it; resolves
  // and refusals are checked as differences from this page.
  const auto before = metrics(server);
  EXPECT_EQ(before.at("orbivane_online_devices"), 0);
  EXPECT_EQ(before.at("orbivane_relayed_bytes_total"), 0);

  WsClient agent;
  ASSERT_EQ(agent.connect(server.port(), kAgent, d.token), 101);
  // Polled rather than read once: a client that has its 101 cannot take it that the gauge has
  // moved yet.
  EXPECT_TRUE(eventually([&] { return sample(server, "orbivane_online_devices") == 1; }));

  const ResolvedSession s = server.resolve(d.code, d.password, "client-1");
  auto page = metrics(server);
  EXPECT_EQ(page["orbivane_resolve_duration_seconds_count"],
            before.at("orbivane_resolve_duration_seconds_count") + 1);
  // The last bucket takes in every time, so it must equal the count.
  EXPECT_EQ(page["orbivane_resolve_duration_seconds_bucket{le=\"+Inf\"}"],
            page["orbivane_resolve_duration_seconds_count"]);
  EXPECT_GT(page["orbivane_resolve_duration_seconds_sum"], 0);
  // With a shared database a session nobody joined yet waits there, on no node.
  const bool shared = server.db_target().starts_with("postgres");
  EXPECT_EQ(page["orbivane_relay_sessions{state=\"pending\"}"], shared ? 0 : 1);

  WsClient host, ctl, intruder;
  // A wrong token for a session that exists. This is the first of the two refusals counted below,
  // the one filed under 401 and unauthorized.
  ASSERT_EQ(intruder.connect(server.port(), relay_controller_target(s.session_id, d.id, "client-1"), "wrong"),
            401);
  ASSERT_EQ(host.connect(server.port(), relay_host_target(s.session_id), d.token), 101);
  ASSERT_EQ(ctl.connect(server.port(), relay_controller_target(s.session_id, d.id, "client-1"), s.token),
            101);
  EXPECT_TRUE(eventually([&] { return sample(server, "orbivane_relay_sessions{state=\"active\"}") == 1; }));
  ASSERT_TRUE(host.write(std::string(600, 'h')));
  ASSERT_TRUE(ctl.write(std::string(400, 'c')));
  // Each side reads what the other wrote: 600 bytes from the host and 400 from the controller,
  // which make the 1000 awaited below.
  ASSERT_EQ(ctl.read().got, WsClient::Got::kMessage);
  ASSERT_EQ(host.read().got, WsClient::Got::kMessage);
  EXPECT_TRUE(eventually([&] { return sample(server, "orbivane_relayed_bytes_total") == 1000; }));

  // Dividing by 100 accepts any 4xx status. This is the second refusal, and it also counts as the
  // second resolve, since failed ones are timed as well.
  EXPECT_EQ(
      server.request("POST", "/api/v1/connect/resolve", "", R"({"device_code":"000000000","password":"x"})")
              .status /
          100,
      4);
  page = metrics(server);
  const std::string unauthorized = "orbivane_refusals_total{status=\"401\",code=\"unauthorized\"}";
  // A refusal label is on the page only after its first use, so its absence from the earlier page
  // stands for 0; at() alone would throw.
  EXPECT_EQ(page[unauthorized], (before.contains(unauthorized) ? before.at(unauthorized) : 0) + 1);
  EXPECT_EQ(page["orbivane_resolve_duration_seconds_count"],
            before.at("orbivane_resolve_duration_seconds_count") + 2);
  auto refusals = [](const std::map<std::string, double>& p) {
    double n = 0;
    // Sums over all statuses and codes, so the second refusal counts wherever it was filed.
    for (const auto& [name, v] : p) n += name.starts_with("orbivane_refusals_total{") ? v : 0;
    return n;
  };
  EXPECT_EQ(refusals(page), refusals(before) + 2);

  // One side leaving must end the session: it may not fall back to pending.
  host.close();
  EXPECT_TRUE(eventually([&] {
    auto p = metrics(server);
    return p["orbivane_relay_sessions{state=\"active\"}"] == 0 &&
           p["orbivane_relay_sessions{state=\"pending\"}"] == 0;
  }));
}

TEST(ServerAccessLog, OneLinePerRequestWithoutTheQuery) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  // Sent in a query here and again with a refused relay upgrade below, so one search of the log
  // covers both.
  const std::string secret = "token-in-the-query-3f9a";
  ASSERT_EQ(server.request("GET", "/healthz?token=" + secret).status, 200);
  const ResolvedSession s = server.resolve(d.code, d.password, "client-1");
  WsClient refused, host;
  ASSERT_EQ(refused.connect(server.port(), relay_controller_target(s.session_id, d.id, secret), secret), 401);
  ASSERT_EQ(host.connect(server.port(), relay_host_target(s.session_id), d.token), 101);

  // In each pattern the status follows the path directly, so a logged query would break the match.
  struct Case {
    const char* what;
    std::regex line;
  } cases[] = {
      {"health check", std::regex(R"(access method=GET path=/healthz status=200 duration_ms=[0-9.]+ )"
                                  R"(remote=127\.0\.0\.1 bytes_in=0 bytes_out=[1-9][0-9]*\n)")},
      {"resolve",
       std::regex(R"(access method=POST path=/api/v1/connect/resolve status=200 duration_ms=[0-9.]+ )"
                  R"(remote=127\.0\.0\.1 bytes_in=[1-9][0-9]* bytes_out=[1-9][0-9]*\n)")},
      {"refused upgrade", std::regex(R"(access method=GET path=/api/v1/ws/relay status=401 .*\n)")},
      {"upgrade", std::regex(R"(access method=GET path=/api/v1/ws/relay status=101 .*\n)")},
  };
  for (const auto& c : cases) {
    // The log is polled because a line may be written after the client has its answer.
    EXPECT_TRUE(eventually([&] { return std::regex_search(server.log(), c.line); })) << c.what << "\n"
                                                                                     << server.log();
  }
  const std::string log = server.log();
  // The awaited lines are in the log by now, so this search covers the requests made above.
  for (const std::string& hidden : {secret, s.session_id, s.token, d.token, d.password}) {
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
  }
}

// A paired session and an agent, and the server told to stop.
struct Stopping {
  // Throws on failure because gtest's fatal assertions cannot be used in a constructor. When it
  // returns, the signal has been sent but perhaps not yet handled, so tests wait for a log line, a
  // close or the exit.
  explicit Stopping(std::vector<std::string> flags) : server(std::move(flags)) {
    d = server.make_device();
    if (agent.connect(server.port(), kAgent, d.token) != 101) throw std::runtime_error("no agent channel");
    const ResolvedSession s = server.resolve(d.code, d.password, "client-1");
    if (host.connect(server.port(), relay_host_target(s.session_id), d.token) != 101 ||
        ctl.connect(server.port(), relay_controller_target(s.session_id, d.id, "client-1"), s.token) != 101)
      throw std::runtime_error("no relay session");
    // An unpaired session has nobody left to wait for.
    server.resolve(d.code, d.password, "client-2");
    kill(server.pid(), SIGTERM);
  }
  // Declared before the clients, so that it is destroyed after them.
  ServerProcess server;
  TestDevice d;
  WsClient agent, host, ctl;
};

// The next read's outcome, skipping the agent's messages.
WsClient::Got nextNonText(WsClient& ws, std::chrono::milliseconds limit = 15s) {
  for (;;) {
    // The limit holds for each read, not for the whole loop.
    const auto r = ws.read(limit);
    // A binary message is not skipped: it ends the loop as kMessage.
    if (r.got != WsClient::Got::kMessage || !r.text) return r.got;
  }
}

TEST(ServerShutdown, RunningSessionGoesOnUntilBothSidesLeave) {
  Stopping s({"-shutdown-grace", "60s"});
  // The agent's channel has no share in the grace time; it closes while the paired session goes
  // on.
  EXPECT_EQ(nextNonText(s.agent), WsClient::Got::kClosed);
  // Two sessions were resolved, but the log must speak of 1: the one for client-2 was never
  // joined.
  ASSERT_TRUE(eventually([&] {
    return s.server.log().find("waiting up to 60s for 1 relay sessions") != std::string::npos;
  })) << s.server.log();
  WsClient late;
  EXPECT_EQ(late.connect(s.server.port(), "/healthz", "", 2s), 0);  // nobody accepts it
  // Messages both ways after the signal show that the relay still works, not just that its sockets
  // are open.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.host.write("picture " + std::to_string(i)));
    auto r = s.ctl.read();
    ASSERT_EQ(r.got, WsClient::Got::kMessage);
    EXPECT_EQ(r.data, "picture " + std::to_string(i));
    ASSERT_TRUE(s.ctl.write("input"));
    EXPECT_EQ(s.host.read().got, WsClient::Got::kMessage);
  }
  // The controller leaving is enough: the host is closed too, and the server can exit.
  s.ctl.close();
  EXPECT_EQ(s.host.read().got, WsClient::Got::kClosed);
  // Well before the grace time is over.
  EXPECT_EQ(s.server.wait_exit(10s), 0) << s.server.log();
}

TEST(ServerShutdown, SessionThatNeverEndsIsClosedAfterTheGraceTime) {
  Stopping s({"-shutdown-grace", "1s"});
  // Both sides only listen, as an idle session does.
  WsClient::Read host_end, ctl_end;
  // The sides read in threads of their own while the server winds down. Their limit of 20 s
  // outlasts the 10 s the server has to exit, so a missing close is not mistaken for a short wait.
  std::jthread host_reader([&] { host_end = s.host.read(20s); });
  std::jthread ctl_reader([&] { ctl_end = s.ctl.read(20s); });
  EXPECT_EQ(s.server.wait_exit(10s), 0) << s.server.log();
  // Joined before the results are looked at, since the threads write them without a lock.
  host_reader.join();
  ctl_reader.join();
  for (const auto* end : {&host_end, &ctl_end}) {
    EXPECT_EQ(end->got, WsClient::Got::kClosed) << end->error;
    // 1001 is WebSocket's "going away": both sides must get a proper close, not a dropped
    // connection.
    EXPECT_EQ(end->close_code, 1001);
  }
  EXPECT_NE(s.server.log().find("ending 1 relay sessions after the grace time"), std::string::npos)
      << s.server.log();
}

TEST(ServerShutdown, ASecondSignalEndsTheGraceAtOnce) {
  Stopping s({"-shutdown-grace", "60s"});
  // Awaited so that the next signal finds the grace time running and counts as the second.
  ASSERT_TRUE(eventually([&] { return s.server.log().find("waiting up to 60s") != std::string::npos; }))
      << s.server.log();
  // Both sides are still connected and 60 s were granted, so only the second signal can end the
  // wait this early; the exit code must still be 0.
  EXPECT_EQ(s.server.stop(), 0) << s.server.log();  // its SIGTERM is the second
  EXPECT_NE(s.server.log().find("again: not waiting any longer"), std::string::npos) << s.server.log();
}

}  // namespace
}  // namespace orbivane::testing
