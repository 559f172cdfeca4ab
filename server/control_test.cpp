// The agent control channel of the real server.
#include "tests/support/server_process.hpp"
#include "wire/wire.hpp"

#include <gtest/gtest.h>

namespace orbivane::testing {
namespace {

constexpr const char* kAgent = "/api/v1/ws/agent";

// The next message, which must be a control message of the given kind.
std::string expectKind(WsClient& ws, std::string_view kind) {
  const auto r = ws.read(10s);
  if (r.got != WsClient::Got::kMessage) {
    // A non-fatal failure, because gtest's ASSERT macros cannot be used in a function that returns
    // a string.
    ADD_FAILURE() << "no message, got " << static_cast<int>(r.got) << " " << r.error;
    return "";
  }
  EXPECT_TRUE(r.text);
  EXPECT_EQ(wire::Kind(r.data).value_or("<bad>"), kind) << r.data;
  return std::string(r.data);
}

// The hello must be the first message after the upgrade. A server started without flags announces
// a heartbeat of 30, and the online flag in the device list is read while the agent's channel is
// still open.
TEST(ServerControl, HelloCarriesTheDeviceCode) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  WsClient agent;
  ASSERT_EQ(agent.connect(server.port(), kAgent, d.token), 101);
  auto hello = wire::DecodeHello(expectKind(agent, "hello"));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->device_code, d.code);
  EXPECT_EQ(hello->device_id, d.id);
  EXPECT_EQ(hello->alias, "test-pc");
  EXPECT_EQ(hello->heartbeat, 30);
  EXPECT_FALSE(hello->server_time.empty());
  // Bound devices show as online while their channel is up.
  EXPECT_NE(server.request("GET", "/api/v1/devices", d.token).body.find(R"("online":true)"),
            std::string::npos);
}

// The first three cases fail on the token: none, one that is no token, and d.access_token, which
// the agent channel does not take. The last uses the token the other tests connect with, but on an
// unknown path, which the server answers with 404 before it looks at the token.
TEST(ServerControl, RefusedUpgrades) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  struct Case {
    std::string target, token;
    int status;
  } cases[] = {
      {kAgent, "", 401},
      {kAgent, "not-a-token", 401},
      {kAgent, d.access_token, 401},
      {"/api/v1/ws/nothing", d.token, 404},
  };
  for (const auto& c : cases) {
    WsClient ws;
    EXPECT_EQ(ws.connect(server.port(), c.target, c.token), c.status) << c.target << " " << c.token;
  }
}

// Three rounds show that pings keep coming after the agent has answered; at 100 ms apart they take
// about 0.3 s, well inside the 10 s each read may wait.
TEST(ServerControl, PingsWithinTheInterval) {
  ServerProcess server({"-ping-interval", "100ms"});
  const TestDevice d = server.make_device();
  WsClient agent;
  ASSERT_EQ(agent.connect(server.port(), kAgent, d.token), 101);
  expectKind(agent, "hello");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(expectKind(agent, "ping"), wire::kPingMessage);
    // The agent's answer: a pong frame and the text message.
    ASSERT_TRUE(agent.pong(wire::kPongPayload));
    ASSERT_TRUE(agent.write(wire::kPongMessage, false));
  }
}

// The flags come back in the notice: "1600x900@20,3000" as width 1600, height 900, 20 frames and
// 3000 kbit/s, and 45s as expires_in 45. Without a -stun flag the list of STUN servers is empty.
TEST(ServerControl, IncomingOnResolve) {
  ServerProcess server({"-policy", "1600x900@20,3000", "-pair-timeout", "45s"});
  const TestDevice d = server.make_device();
  WsClient agent;
  ASSERT_EQ(agent.connect(server.port(), kAgent, d.token), 101);
  expectKind(agent, "hello");

  const ResolvedSession s = server.resolve(d.code, d.password, "c1");
  EXPECT_TRUE(s.agent_notified);
  auto in = wire::DecodeIncoming(expectKind(agent, "incoming"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->session_id, s.session_id);
  EXPECT_EQ(in->device_id, d.id);
  EXPECT_EQ(in->controller_ip, "127.0.0.1");
  EXPECT_EQ(in->expires_in, 45);
  EXPECT_EQ(in->bitrate_kbps, 3000);
  EXPECT_EQ(in->max_width, 1600);
  EXPECT_EQ(in->max_height, 900);
  EXPECT_EQ(in->max_fps, 20);
  EXPECT_TRUE(in->p2p_key.empty());
  EXPECT_TRUE(in->stun_urls.empty());

  // A device without a channel is not notified.
  const TestDevice quiet = server.make_device("owner@example.com", "device-2");
  // quiet has made no agent connection, so the hub finds no link for it and the flag is false.
  EXPECT_FALSE(server.resolve(quiet.code, quiet.password).agent_notified);
}

// The key in the agent's notice must equal the one in the resolve answer, as both sides of a
// session need the same one. A single -stun or -turn value arrives as a list of one.
TEST(ServerControl, IncomingCarriesTheSessionsDirectPathSettings) {
  ServerProcess server(
      {"-stun", "stun:127.0.0.1:3478", "-turn", "turn:127.0.0.1:3478", "-turn-user", "u", "-turn-pass", "p"});
  const TestDevice d = server.make_device();
  WsClient agent;
  ASSERT_EQ(agent.connect(server.port(), kAgent, d.token), 101);
  expectKind(agent, "hello");
  const ResolvedSession s = server.resolve(d.code, d.password);
  auto in = wire::DecodeIncoming(expectKind(agent, "incoming"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->p2p_key, s.p2p_key);
  EXPECT_FALSE(in->p2p_key.empty());
  EXPECT_EQ(in->stun_urls, std::vector<std::string>{"stun:127.0.0.1:3478"});
  EXPECT_EQ(in->turn_urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
  EXPECT_EQ(in->turn_user, "u");
  EXPECT_EQ(in->turn_pass, "p");
}

TEST(ServerControl, NewerConnectionReplacesTheOlder) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  WsClient older, newer;
  ASSERT_EQ(older.connect(server.port(), kAgent, d.token), 101);
  expectKind(older, "hello");
  ASSERT_EQ(newer.connect(server.port(), kAgent, d.token), 101);
  // The server attaches a link before it queues the hello, so once this is read the newer link is
  // the device's channel and the older one is being closed.
  expectKind(newer, "hello");

  const auto r = older.read(10s);
  EXPECT_EQ(r.got, WsClient::Got::kClosed);
  // The older link's late Detach must leave the newer entry alone, or this notice would find no
  // channel.
  const ResolvedSession s = server.resolve(d.code, d.password);
  EXPECT_TRUE(s.agent_notified);
  auto in = wire::DecodeIncoming(expectKind(newer, "incoming"));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->session_id, s.session_id);
}

// Logging in again issues the device a new token; what held the old one is out, on
// REST, on the control-channel upgrade and on the channel it had open.
TEST(ServerControl, ANewDeviceTokenRevokesTheOlder) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  WsClient old_agent;
  ASSERT_EQ(old_agent.connect(server.port(), kAgent, d.token), 101);
  expectKind(old_agent, "hello");

  // Issuing the token must close the old channel by itself; no further request is made before the
  // read below.
  const std::string fresh = server.issue_device_token(server.login(d.email, "secret-pass"), d.id);
  const auto r = old_agent.read(10s);
  EXPECT_EQ(r.got, WsClient::Got::kClosed);
  EXPECT_EQ(server.request("POST", "/api/v1/devices/self/password", d.token).status, 401);
  EXPECT_EQ(server.request("GET", "/api/v1/devices", d.token).status, 401);
  WsClient again;
  EXPECT_EQ(again.connect(server.port(), kAgent, d.token), 401);

  WsClient agent;
  ASSERT_EQ(agent.connect(server.port(), kAgent, fresh), 101);
  expectKind(agent, "hello");
  // The new token has to work where the old one was refused: above on the upgrade, here on REST.
  const std::string password = server.create_self_password(fresh);
  EXPECT_TRUE(server.resolve(d.code, password).agent_notified);
  expectKind(agent, "incoming");
}

}  // namespace
}  // namespace orbivane::testing
