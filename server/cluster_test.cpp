// Two servers sharing one PostgreSQL database: a device's control channel on one is
// reached from the other, relay sessions made on one are admitted by the other, and
// failed attempts count on both. Runs only with PostgreSQL (ORBIVANE_TEST_PG).
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"
#include "wire/wire.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>

namespace orbivane::testing {
namespace {

constexpr const char* kAgent = "/api/v1/ws/agent";

class ServerCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!postgres_wanted()) GTEST_SKIP() << "needs PostgreSQL (ORBIVANE_TEST_PG)";
    db_.emplace();
    a_.emplace(node("a"));
    b_.emplace(node("b"));
    device_ = a_->make_device();
  }

  ServerProcess::Options node(const std::string& name, std::vector<std::string> extra = {}) {
    extra.insert(extra.end(), {"-node", name});
    return ServerProcess::Options{.flags = extra, .db = db_->uri()};
  }

  static bool online(const ServerProcess& server, const TestDevice& d) {
    return server.request("GET", "/api/v1/devices", d.token).body.find(R"("online":true)") !=
           std::string::npos;
  }

  // An agent on `server`, past its hello, seen by both servers.
  void connectAgent(WsClient& agent, const ServerProcess& server) {
    ASSERT_EQ(agent.connect(server.port(), kAgent, device_.token), 101);
    const auto hello = agent.read(10s);
    ASSERT_EQ(hello.got, WsClient::Got::kMessage);
    ASSERT_EQ(wire::Kind(hello.data).value_or(""), "hello");
    ASSERT_TRUE(eventually([&] { return online(*a_, device_) && online(*b_, device_); }));
  }

  std::optional<TestDatabase> db_;
  std::optional<ServerProcess> a_, b_;
  TestDevice device_;
};

std::string incomingSession(WsClient& agent) {
  const auto r = agent.read(10s);
  if (r.got != WsClient::Got::kMessage) return "<no message>";
  auto in = wire::DecodeIncoming(r.data);
  return in ? in->session_id : "<not incoming: " + std::string(r.data) + ">";
}

TEST_F(ServerCluster, ResolveOnOneNodeReachesTheAgentOnTheOther) {
  WsClient agent;
  connectAgent(agent, *a_);
  const ResolvedSession s = b_->resolve(device_.code, device_.password, "c1");
  EXPECT_TRUE(s.agent_notified);
  EXPECT_EQ(incomingSession(agent), s.session_id);

  // Both sides meet on the node that did not make the session.
  WsClient host, ctl;
  ASSERT_EQ(host.connect(a_->port(), relay_host_target(s.session_id), device_.token), 101);
  ASSERT_EQ(ctl.connect(a_->port(), relay_controller_target(s.session_id, device_.id, "c1"), s.token), 101);
  ASSERT_TRUE(host.write("picture"));
  auto r = ctl.read();
  ASSERT_EQ(r.got, WsClient::Got::kMessage);
  EXPECT_EQ(r.data, "picture");
  ASSERT_TRUE(ctl.write("input"));
  r = host.read();
  ASSERT_EQ(r.got, WsClient::Got::kMessage);
  EXPECT_EQ(r.data, "input");

  // Sides sent to different nodes do not meet: the second node knows no such session.
  const ResolvedSession split = a_->resolve(device_.code, device_.password, "c2");
  EXPECT_EQ(incomingSession(agent), split.session_id);
  WsClient split_host, split_ctl;
  ASSERT_EQ(split_host.connect(b_->port(), relay_host_target(split.session_id), device_.token), 101);
  EXPECT_EQ(
      split_ctl.connect(a_->port(), relay_controller_target(split.session_id, device_.id, "c2"), split.token),
      401);
}

TEST_F(ServerCluster, AnAgentThatLeftIsOfflineEverywhere) {
  {
    WsClient agent;
    connectAgent(agent, *a_);
    agent.close();
  }
  EXPECT_TRUE(eventually([&] { return !online(*a_, device_) && !online(*b_, device_); }));
  EXPECT_FALSE(b_->resolve(device_.code, device_.password).agent_notified);
}

TEST_F(ServerCluster, ANewerConnectionOnTheOtherNodeClosesTheOlder) {
  WsClient older, newer;
  connectAgent(older, *a_);
  ASSERT_EQ(newer.connect(b_->port(), kAgent, device_.token), 101);
  ASSERT_EQ(newer.read(10s).got, WsClient::Got::kMessage);  // hello
  EXPECT_EQ(older.read(10s).got, WsClient::Got::kClosed);
  // The node that held the older one now passes notices on to the newer one.
  const ResolvedSession s = a_->resolve(device_.code, device_.password);
  EXPECT_TRUE(s.agent_notified);
  EXPECT_EQ(incomingSession(newer), s.session_id);
}

// Unbinding, from the command line or by a new device token on the other node, ends
// the channel where it is held at once.
TEST_F(ServerCluster, RevokedDevicesLoseTheirChannelOnTheNodeHoldingIt) {
  WsClient agent;
  connectAgent(agent, *b_);
  const std::string reissue = "/api/v1/devices/" + std::to_string(device_.id) + "/token";
  ASSERT_EQ(a_->request("POST", reissue, device_.access_token, R"({"label":"again"})").status, 200);
  EXPECT_EQ(agent.read(5s).got, WsClient::Got::kClosed);
  EXPECT_EQ(agent.connect(b_->port(), kAgent, device_.token), 401);

  const TestDevice other = a_->make_device("cy@example.com", "uid-c");
  WsClient second;
  ASSERT_EQ(second.connect(b_->port(), kAgent, other.token), 101);
  ASSERT_EQ(second.read(10s).got, WsClient::Got::kMessage);  // hello
  const ProcessResult r = run_process(
      {orbivane_server_binary().string(), "device", "remove", std::to_string(other.id), "-db", db_->uri()},
      30s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(second.read(5s).got, WsClient::Got::kClosed);
  EXPECT_FALSE(online(*a_, other));
  EXPECT_TRUE(eventually([&] {
    return b_->log().find("device " + std::to_string(other.id) + " was removed") != std::string::npos;
  })) << b_->log();
}

TEST_F(ServerCluster, AKilledNodeNotifiesNobodyAndHoldsNothingAfterItsRestart) {
  WsClient agent;
  connectAgent(agent, *a_);
  ASSERT_EQ(::kill(a_->pid(), SIGKILL), 0);
  a_->stop();
  // Its heartbeat has not lapsed yet, but nobody answers for it.
  EXPECT_FALSE(b_->resolve(device_.code, device_.password).agent_notified);
  a_.emplace(node("a"));
  EXPECT_FALSE(online(*b_, device_));
  EXPECT_FALSE(a_->resolve(device_.code, device_.password).agent_notified);
}

TEST_F(ServerCluster, FailedAttemptsCountOnEveryNode) {
  const std::vector<std::string> limits = {"-rate-limit",       "3/1m", "-code-rate-limit",    "5/1m",
                                           "-login-rate-limit", "3/1m", "-account-rate-limit", "5/1m"};
  b_.emplace(node("b", limits));
  a_.emplace(node("a", limits));
  const std::string code = R"({"device_code":")" + device_.code + R"(","password":)";
  a_->add_user("bob@example.com", "secret-pass");  // fresh: no failed login counted yet
  const std::string login = R"({"email":"bob@example.com","password":)";
  auto post = [](const ServerProcess& on, const char* path, const std::string& body, const char* from) {
    return http_request(on.port(), "POST", path, "", body, 15s, from);
  };
  // Each budget used up on one node holds on the other, with the time to wait.
  struct Step {
    const ServerProcess* on;
    const char* path;
    std::string body;
    const char* from;
    int status;
  } steps[] = {
      {&*a_, "/api/v1/connect/resolve", code + R"("wrongpw1"})", "127.0.0.1", 403},
      {&*a_, "/api/v1/connect/resolve", code + R"("wrongpw1"})", "127.0.0.1", 403},
      {&*a_, "/api/v1/connect/resolve", code + R"("wrongpw1"})", "127.0.0.1", 403},
      {&*b_, "/api/v1/connect/resolve", code + "\"" + device_.password + "\"}", "127.0.0.1", 429},  // address
      {&*b_, "/api/v1/connect/resolve", code + R"("wrongpw1"})", "127.0.0.2", 403},
      {&*b_, "/api/v1/connect/resolve", code + R"("wrongpw1"})", "127.0.0.2", 403},
      {&*a_, "/api/v1/connect/resolve", code + "\"" + device_.password + "\"}", "127.0.0.3", 429},  // code
      {&*a_, "/api/v1/auth/login", login + R"("wrong-pass"})", "127.0.0.4", 401},
      {&*a_, "/api/v1/auth/login", login + R"("wrong-pass"})", "127.0.0.4", 401},
      {&*a_, "/api/v1/auth/login", login + R"("wrong-pass"})", "127.0.0.4", 401},
      {&*b_, "/api/v1/auth/login", login + R"("secret-pass"})", "127.0.0.4", 429},  // address
      {&*b_, "/api/v1/auth/login", login + R"("secret-pass"})", "127.0.0.5", 200},  // not counted
      {&*b_, "/api/v1/auth/login", login + R"("wrong-pass"})", "127.0.0.5", 401},
      {&*b_, "/api/v1/auth/login", login + R"("wrong-pass"})", "127.0.0.5", 401},
      {&*a_, "/api/v1/auth/login", login + R"("secret-pass"})", "127.0.0.6", 429},  // account
  };
  int i = 0;
  for (const Step& step : steps) {
    const auto r = post(*step.on, step.path, step.body, step.from);
    EXPECT_EQ(r.status, step.status) << "step " << i << ": " << r.body;
    if (step.status == 429) {
      EXPECT_FALSE(r.retry_after.empty()) << "step " << i;
    }
    ++i;
  }
}

// Behind a proxy every request comes from the proxy's address: the client's own,
// which per-address limits need, is the one the proxy adds to X-Forwarded-For.
TEST(ServerBehindAProxy, AddressesComeFromTheProxysHeaderOnly) {
  ServerProcess server({"-trusted-proxies", "127.0.0.1", "-rate-limit", "2/1m"});
  const TestDevice d = server.make_device("ann@example.com", "uid-a");
  const TestDevice e = server.make_device("ann@example.com", "uid-b");
  auto resolve = [&](const TestDevice& dev, const std::string& password, const std::string& from,
                     std::vector<std::pair<std::string, std::string>> headers) {
    const std::string body = R"({"device_code":")" + dev.code + R"(","password":")" + password + R"("})";
    return http_request(server.port(), "POST", "/api/v1/connect/resolve", "", body, 15s, from, headers)
        .status;
  };
  // The client put a header of its own in front; the proxy's entry is the last one.
  const std::vector<std::pair<std::string, std::string>> mallory = {{"X-Forwarded-For", "198.51.100.9"},
                                                                    {"X-Forwarded-For", "203.0.113.7"}};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(resolve(d, "wrongpw1", "127.0.0.1", mallory), 403);
  EXPECT_EQ(resolve(e, e.password, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}}), 429);
  // Another client behind the same proxy is not blocked, nor is the claimed address.
  EXPECT_EQ(resolve(e, e.password, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.8"}}), 200);
  EXPECT_EQ(resolve(e, e.password, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.9"}}), 200);
  // From an address that is no proxy of ours the header is ignored.
  EXPECT_EQ(resolve(e, e.password, "127.0.0.2", {{"X-Forwarded-For", "203.0.113.7"}}), 200);
  EXPECT_NE(server.log().find("path=/api/v1/connect/resolve status=429 duration_ms="), std::string::npos)
      << server.log();
  EXPECT_NE(server.log().find("status=429"), std::string::npos);
  const std::string log = server.log();
  const auto refused = log.find("status=429");
  EXPECT_NE(log.find("remote=203.0.113.7 ", refused), std::string::npos) << log;
}

}  // namespace
}  // namespace orbivane::testing
