// The admin commands and the unbinding endpoint against a running server: what
// they remove is refused at once, and open control channels close within a second.
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "wire/wire.hpp"

#include <gtest/gtest.h>

namespace orbivane::testing {
namespace {

constexpr const char* kAgent = "/api/v1/ws/agent";

// Runs the server binary as a separate admin process. Appending -db points it at the running
// server's database, which is the only thing the two share; input becomes its standard input.
ProcessResult admin(const ServerProcess& server, std::vector<std::string> args, std::string_view input = "") {
  std::vector<std::string> argv = {orbivane_server_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"-db", server.db_target()});
  return run_process(argv, 30s, input);
}

std::string bindBody(const std::string& uid) {
  return R"({"alias":"new","device_uid":")" + uid + R"(","os":"linux","os_version":"Linux 6.1.0"})";
}

// An agent's control channel, up and greeted.
class Agent {
 public:
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions cannot be used in a
  // constructor.
  Agent(const ServerProcess& server, const std::string& token) {
    EXPECT_EQ(ws_.connect(server.port(), kAgent, token), 101);
    // The greeting has to be consumed here: ClosedWithin does a single read, and a hello still
    // waiting would make it report an open channel.
    const auto hello = ws_.read(10s);
    EXPECT_EQ(hello.got, WsClient::Got::kMessage);
    EXPECT_EQ(wire::Kind(hello.data).value_or(""), "hello");
  }
  // Waits for the server to close the channel, at most limit.
  bool ClosedWithin(std::chrono::milliseconds limit) { return ws_.read(limit).got == WsClient::Got::kClosed; }
  // The next message's kind ("" when none came).
  std::string Next() {
    const auto r = ws_.read(10s);
    return r.got == WsClient::Got::kMessage ? wire::Kind(r.data).value_or("") : "";
  }

 private:
  WsClient ws_;
};

// Searches the raw JSON. The trailing comma keeps id 1 from matching 12, and the quote before id
// keeps a key such as user_id from matching.
bool lists(const ServerProcess& server, const std::string& token, std::int64_t device_id) {
  const auto r = server.request("GET", "/api/v1/devices", token);
  return r.body.find("\"id\":" + std::to_string(device_id) + ",") != std::string::npos;
}

TEST(ServerAdmin, DeviceRemoveUnbindsAtOnceWhileTheServerRuns) {
  ServerProcess server;  // three devices an account
  const TestDevice a = server.make_device("ann@example.com", "pc-1");
  const TestDevice b = server.make_device("ann@example.com", "pc-2");
  server.make_device("ann@example.com", "pc-3");
  // Proves that the limit is reached; without this, the successful binding after the removal would
  // show nothing about a freed slot.
  const auto fourth = server.request("POST", "/api/v1/devices", a.access_token, bindBody("pc-4"));
  ASSERT_EQ(fourth.status, 403) << fourth.body;
  // Connected before the removal, since the test needs a channel that is already open when the
  // notice arrives.
  Agent agent(server, b.token);

  const auto r = admin(server, {"device", "remove", std::to_string(b.id)});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "removed device " + std::to_string(b.id) + " (" + b.code + ", test-pc)\n");

  // The token is refused from the next request on, the channel goes within a second.
  EXPECT_EQ(server.request("POST", "/api/v1/devices/self/password", b.token).status, 401);
  EXPECT_TRUE(agent.ClosedWithin(1s));
  // A fresh client shows that reconnecting fails in the handshake, with 401 instead of 101.
  WsClient again;
  EXPECT_EQ(again.connect(server.port(), kAgent, b.token), 401);
  // Sends the password that used to be right. CheckConnect looks up the code first, so the answer
  // is 404 for the device and not 403 for the password.
  EXPECT_EQ(server
                .request("POST", "/api/v1/connect/resolve", "",
                         R"({"client_uid":"c","device_code":")" + b.code + R"(","password":")" + b.password +
                             R"("})")
                .status,
            404);
  // Its slot is free; the account and its other devices are untouched.
  const auto bound = server.request("POST", "/api/v1/devices", a.access_token, bindBody("pc-4"));
  EXPECT_EQ(bound.status, 200) << bound.body;
  // A sibling's device token still works, so the removal revoked by device and not by account.
  EXPECT_EQ(server.request("POST", "/api/v1/devices/self/password", a.token).status, 200);
  // Read together with the next check: finding a in the list shows that the listing works and that
  // b is really absent.
  EXPECT_FALSE(lists(server, a.access_token, b.id));
  EXPECT_TRUE(lists(server, a.access_token, a.id));

  const auto list = admin(server, {"device", "list", "-user", "ann@example.com"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(
      list.out.starts_with("ID  CODE       ALIAS    OS                   OWNER            LAST SEEN\n"))
      << list.out;
  // The trailing 20 is the start of the year in the last-seen column, as far as the output can be
  // predicted.
  EXPECT_NE(list.out.find(a.code + "  test-pc  linux (Linux 6.1.0)  ann@example.com  20"), std::string::npos)
      << list.out;
  EXPECT_EQ(list.out.find(b.code), std::string::npos) << list.out;

  // A repeated removal finds no row and fails with exit code 1, rather than quietly succeeding.
  const auto twice = admin(server, {"device", "remove", std::to_string(b.id)});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_EQ(twice.err, "no device " + std::to_string(b.id) + "\n");
}

TEST(ServerAdmin, UserRemoveUnbindsTheAccountsDevices) {
  ServerProcess server;
  const TestDevice ann1 = server.make_device("ann@example.com", "pc-1");
  const TestDevice ann2 = server.make_device("ann@example.com", "pc-2");
  // The same uid as ann's first device, which also shows that uids need to be unique only within
  // an account.
  const TestDevice bob = server.make_device("bob@example.com", "pc-1");
  Agent ann_agent(server, ann1.token);
  Agent bob_agent(server, bob.token);

  const auto r = admin(server, {"user", "remove", "ann@example.com"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("removed user ann@example.com"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("and 2 devices"), std::string::npos) << r.out;
  EXPECT_TRUE(ann_agent.ClosedWithin(1s));
  // Covers both kinds of credential: the login and the tokens of both devices, including ann2,
  // which never opened a channel.
  for (const std::string& token : {ann1.access_token, ann1.token, ann2.token})
    EXPECT_EQ(server.request("GET", "/api/v1/devices", token).status, 401);
  // The password is the right one, but Login answers a missing account just like a wrong password,
  // hence 401 and not 404.
  EXPECT_EQ(server
                .request("POST", "/api/v1/auth/login", "",
                         R"({"email":"ann@example.com","password":"secret-pass"})")
                .status,
            401);

  // The other account's channel is still up: it gets the next session.
  EXPECT_TRUE(server.resolve(bob.code, bob.password).agent_notified);
  // The hello was read in the constructor, so the next message is the one this session caused.
  EXPECT_EQ(bob_agent.Next(), "incoming");
  const auto users = admin(server, {"user", "list"});
  ASSERT_EQ(users.exit_code, 0) << users.err;
  // The whole table is compared, so a leftover row for ann would fail the test; bob keeps his id 2
  // and his device.
  EXPECT_EQ(users.out,
            "ID  EMAIL            NICKNAME  PLAN  VERIFIED  DEVICES\n"
            "2   bob@example.com  bob       free  yes       1\n");
}

TEST(ServerAdmin, PasswdEndsTheLoginsAndTakesTheNewPassword) {
  ServerProcess server;
  server.add_user("ann@example.com", "old-secret");
  const std::string old_login = server.login("ann@example.com", "old-secret");

  // The password arrives as a line on standard input. The login below uses it without the newline,
  // so the command has to strip that.
  const auto r = admin(server, {"user", "passwd", "ann@example.com"}, "new-secret-1\n");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(server.request("GET", "/api/v1/devices", old_login).status, 401);
  EXPECT_THROW(server.login("ann@example.com", "old-secret"), std::runtime_error);
  EXPECT_NO_THROW(server.login("ann@example.com", "new-secret-1"));

  // The flag is the second way to pass the password; standard input stays empty here.
  ASSERT_EQ(admin(server, {"user", "passwd", "ann@example.com", "-password", "flag-secret-2"}).exit_code, 0);
  EXPECT_NO_THROW(server.login("ann@example.com", "flag-secret-2"));

  // `user add` without the password argument reads it the same way.
  const auto added = admin(server, {"user", "add", "bob@example.com"}, "bob-secret\r\n");
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // Shows that the carriage return is stripped along with the newline, and that an account added
  // by command counts as verified, since Login refuses others.
  EXPECT_NO_THROW(server.login("bob@example.com", "bob-secret"));
}

// Separates the two exit codes: 1 for a well-formed command that cannot be carried out, 2 for one
// that is not understood. "short" has five characters, one below the minimum, while "long-enough"
// passes, leaving the unknown account as the only reason to fail.
TEST(ServerAdmin, FailuresAndUsageErrors) {
  ServerProcess server;
  server.add_user("ann@example.com", "old-secret");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    std::string error;  // the first line of standard error
  } cases[] = {
      {{"user", "passwd", "ann@example.com"}, "short\n", 1, "passwd ann@example.com: 密码至少 6 个字符"},
      {{"user", "passwd", "ann@example.com"}, "", 1, "passwd: no password on standard input"},
      {{"user", "passwd", "nobody@example.com"}, "long-enough\n", 1, "no account nobody@example.com"},
      {{"user", "remove", "nobody@example.com"}, "", 1, "no account nobody@example.com"},
      {{"device", "list", "-user", "nobody@example.com"}, "", 1, "no account nobody@example.com"},
      {{"device", "remove", "999"}, "", 1, "no device 999"},
      {{"user", "frob"}, "", 2, "unknown command: user frob"},
      {{"device", "remove", "x"}, "", 2, "device ID must be a positive number, not x"},
  };
  for (const auto& c : cases) {
    const auto r = admin(server, c.args, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.error << "\n" << r.err;
    // Only the first line is compared, so usage text may follow it. Without a newline, find gives
    // npos and substr takes everything.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.error);
  }
  // Nothing was changed by the failed attempts.
  EXPECT_NO_THROW(server.login("ann@example.com", "old-secret"));
}

// Another account's device answers 404, as if it did not exist, while a device token or no token
// at all is stopped earlier with 401.
TEST(ServerAdmin, AccountUnbindsOnlyItsOwnDevices) {
  ServerProcess server;
  const TestDevice mine = server.make_device("ann@example.com", "pc-1");
  const TestDevice other = server.make_device("bob@example.com", "pc-1");
  Agent agent(server, mine.token);
  const std::string path = "/api/v1/devices/" + std::to_string(mine.id);
  struct Case {
    std::string method, target, token;
    int status;
  } refused[] = {
      {"DELETE", "/api/v1/devices/" + std::to_string(other.id), mine.access_token, 404},
      {"DELETE", path, mine.token, 401},  // a device token cannot unbind
      {"DELETE", path, "", 401},
      {"DELETE", "/api/v1/devices/0", mine.access_token, 404},
      {"DELETE", "/api/v1/devices/x1", mine.access_token, 404},
      {"GET", path, mine.access_token, 405},
  };
  // Runs before the real removal, while the device still exists, so each refusal comes from the
  // request itself and not from a missing row.
  for (const auto& c : refused) {
    const auto r = server.request(c.method, c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << r.body;
  }
  EXPECT_TRUE(lists(server, other.access_token, other.id));

  const auto r = server.request("DELETE", path, mine.access_token);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(agent.ClosedWithin(1s));
  EXPECT_EQ(server.request("POST", "/api/v1/devices/self/password", mine.token).status, 401);
  EXPECT_FALSE(lists(server, mine.access_token, mine.id));
  // A 404 and not a 401: the login outlives the device it removed.
  EXPECT_EQ(server.request("DELETE", path, mine.access_token).status, 404);
}

}  // namespace
}  // namespace orbivane::testing
