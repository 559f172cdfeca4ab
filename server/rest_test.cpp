// The REST API of the real server over loopback.
#include "base/encoding.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <latch>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace orbivane::testing {
namespace {

namespace json = base::json;

// An absent member and one that is not a string both come back as the visible text "<missing>", so
// a comparison fails with a readable message instead of dereferencing null.
std::string str(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->as_string() ? *m->as_string() : std::string("<missing>");
}
// -1 stands for an absent member as well as for one that is not an integer, so the tests' "greater
// than 0" checks also prove that the member is there.
std::int64_t num(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->as_integer<std::int64_t>().value_or(-1) : -1;
}
std::string code(const HttpResponse& r) { return str(r.json(), "code"); }

// The arguments are spliced in without JSON escaping, so they must not contain quotes or
// backslashes. Tests that need escapes or broken JSON write the body out as a raw literal instead.
std::string loginBody(const std::string& email, const std::string& password) {
  return R"({"email":")" + email + R"(","password":")" + password + R"("})";
}
std::string bindBody(const std::string& uid, const std::string& alias) {
  return R"({"alias":")" + alias + R"(","device_uid":")" + uid +
         R"(","os":"linux","os_version":"Linux 6.1.0"})";
}
std::string resolveBody(const std::string& code, const std::string& password) {
  return R"({"client_uid":"c1","device_code":")" + code + R"(","password":")" + password + R"("})";
}

// regex_match has to cover the whole string, so n is the exact length, and upper-case digits fail.
bool isHex(const std::string& s, std::size_t n) {
  return std::regex_match(s, std::regex("[0-9a-f]{" + std::to_string(n) + "}"));
}

TEST(ServerRest, Login) {
  ServerProcess server;
  server.add_user("ann@example.com", "right-pass");
  // The third argument makes an account whose right password is still answered with 403
  // email_not_verified.
  server.add_user("bob@example.com", "bob-pass1", false);
  // An unknown address and a wrong password get the same answer, so a reply does not tell which
  // addresses have accounts. Likewise bob's wrong password gives invalid_credentials: only someone
  // who knows the password learns that the address is unverified.
  struct Case {
    std::string email, password;
    int status;
    std::string code;
  } cases[] = {
      {"ann@example.com", "right-pass", 200, ""},
      {"ANN@example.com", "right-pass", 200, ""},
      {"ann@example.com", "wrong-pass", 401, "invalid_credentials"},
      {"nobody@example.com", "right-pass", 401, "invalid_credentials"},
      {"bob@example.com", "bob-pass1", 403, "email_not_verified"},
      {"bob@example.com", "wrong-pass", 401, "invalid_credentials"},
  };
  for (const auto& c : cases) {
    const auto r = server.request("POST", "/api/v1/auth/login", "", loginBody(c.email, c.password));
    ASSERT_EQ(r.status, c.status) << c.email << " " << r.body;
    // Refusals are compared by their code member. Only a 200 goes on to the token and user checks
    // below.
    if (c.status != 200) {
      EXPECT_EQ(code(r), c.code) << r.body;
      continue;
    }
    const auto v = r.json();
    EXPECT_TRUE(isHex(str(v, "access_token"), 64)) << r.body;
    EXPECT_GT(num(v, "expires_in"), 0);
    EXPECT_EQ(str(*v.find("user"), "email"), "ann@example.com");
    EXPECT_GT(num(*v.find("user"), "id"), 0);
  }
}

TEST(ServerRest, BindRebindAndDeviceLimit) {
  ServerProcess server({"-device-limit", "2"});
  server.add_user("ann@example.com", "right-pass");
  const std::string access = server.login("ann@example.com", "right-pass");

  const auto first = server.request("POST", "/api/v1/devices", access, bindBody("uid-a", "书房"));
  ASSERT_EQ(first.status, 200) << first.body;
  const auto a = first.json();
  // Nine digits, the first never zero, so the code keeps its length even if it is handled as a
  // number.
  EXPECT_TRUE(std::regex_match(str(a, "device_code"), std::regex("[1-9][0-9]{8}"))) << first.body;
  EXPECT_EQ(str(a, "alias"), "书房");
  EXPECT_EQ(str(a, "os"), "linux");

  // Binding the same uid again is the same device, renamed.
  const auto again = server.request("POST", "/api/v1/devices", access, bindBody("uid-a", "客厅"));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(num(again.json(), "id"), num(a, "id"));
  EXPECT_EQ(str(again.json(), "device_code"), str(a, "device_code"));
  EXPECT_EQ(str(again.json(), "alias"), "客厅");

  // With a limit of 2 this bind only succeeds if binding uid-a a second time did not use up
  // another place.
  const auto b = server.request("POST", "/api/v1/devices", access, bindBody("uid-b", "b"));
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_NE(str(b.json(), "device_code"), str(a, "device_code"));
  // uid-a and uid-b fill the limit, so a third uid is refused with 403 and no device is added, as
  // the list size of 2 below confirms.
  const auto c = server.request("POST", "/api/v1/devices", access, bindBody("uid-c", "c"));
  EXPECT_EQ(c.status, 403);
  EXPECT_EQ(code(c), "device_limit");

  const auto list = server.request("GET", "/api/v1/devices", access);
  ASSERT_EQ(list.status, 200);
  const auto listed = list.json();
  const auto* devices = listed.find("devices");
  ASSERT_TRUE(devices && devices->as_array());
  ASSERT_EQ(devices->as_array()->size(), 2u);
  // Entry 0 has to be uid-a's device under its second alias, so the rename must have been stored
  // and not merely echoed in the bind's answer.
  EXPECT_EQ(str((*devices->as_array())[0], "alias"), "客厅");
  // Nothing in this test connects as the device, so it has to be listed as offline.
  EXPECT_FALSE(*(*devices->as_array())[0].find("online")->as_bool());
}

TEST(ServerRest, TokensPasswordsAndRename) {
  ServerProcess server;
  // Each TestDevice carries two credentials: access_token belongs to the account and token to the
  // device. The test checks which routes take which of them.
  const TestDevice d = server.make_device("ann@example.com", "uid-a");
  const TestDevice other = server.make_device("bob@example.com", "uid-b");
  EXPECT_TRUE(isHex(d.token, 64));

  // Another account's device gets neither a token nor a password.
  const auto foreign = server.request("POST", "/api/v1/devices/" + std::to_string(other.id) + "/token",
                                      d.access_token, R"({"label":"x"})");
  // The answer is 404 and not 403, so the caller does not learn that the id exists under another
  // account.
  EXPECT_EQ(foreign.status, 404) << foreign.body;
  const auto tok = server.request("POST", "/api/v1/devices/" + std::to_string(d.id) + "/token",
                                  d.access_token, R"({"label":"pc"})");
  ASSERT_EQ(tok.status, 200);
  EXPECT_TRUE(
      std::regex_match(str(tok.json(), "expires_at"), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(num(tok.json(), "ttl_days"), 365);
  // From here on the test uses the token just minted, which proves that it works on the device's
  // own routes.
  const std::string token = str(tok.json(), "token");
  // The device token cannot mint tokens.
  EXPECT_EQ(server.request("POST", "/api/v1/devices/" + std::to_string(d.id) + "/token", token, "{}").status,
            401);

  // The "self" routes have no id in the path: the device is the one the token belongs to. That is
  // why an account's access token gets 401 on them further down.
  const auto pw = server.request("POST", "/api/v1/devices/self/password", token);
  ASSERT_EQ(pw.status, 200) << pw.body;
  const auto p = pw.json();
  EXPECT_TRUE(std::regex_match(str(p, "password"), std::regex("[a-z0-9]{8}"))) << pw.body;
  EXPECT_EQ(num(p, "valid_hours"), 24);
  EXPECT_EQ(str(p, "ptype"), "random");
  // strptime sets only the fields it parses, so the rest must start at zero.
  std::tm tm{};
  ASSERT_TRUE(strptime(str(p, "expires_at").c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) << pw.body;
  // The text ends in Z, so it is UTC. timegm reads it as such, whereas mktime would shift it by
  // the local time zone.
  const std::int64_t left =
      static_cast<std::int64_t>(timegm(&tm)) - static_cast<std::int64_t>(std::time(nullptr));
  // 24 hours are 86400 seconds, and the tolerance accepts 86340 to 86460, which leaves room for
  // the time the request took and for rounding to whole seconds.
  EXPECT_NEAR(static_cast<double>(left), 24 * 3600.0, 60);

  // The account's route names the device by id and can override the defaults seen above: 12
  // characters instead of 8, and 2 hours instead of 24.
  const auto custom = server.request("POST", "/api/v1/devices/" + std::to_string(d.id) + "/passwords",
                                     d.access_token, R"({"length":12,"ptype":"random","valid_hours":2})");
  ASSERT_EQ(custom.status, 200) << custom.body;
  EXPECT_EQ(str(custom.json(), "password").size(), 12u);
  EXPECT_EQ(num(custom.json(), "valid_hours"), 2);

  const auto renamed = server.request("PATCH", "/api/v1/devices/self", token, R"({"alias":"新名字"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(str(renamed.json(), "alias"), "新名字");
  EXPECT_EQ(num(renamed.json(), "id"), d.id);
  // An alias of nothing but spaces counts as empty and is refused.
  EXPECT_EQ(server.request("PATCH", "/api/v1/devices/self", token, R"({"alias":"  "})").status, 400);
  EXPECT_EQ(server.request("PATCH", "/api/v1/devices/self", d.access_token, R"({"alias":"x"})").status, 401);
  // Listing accepts the device token too, and has to show the new alias.
  const auto list = server.request("GET", "/api/v1/devices", token);
  EXPECT_NE(list.body.find("新名字"), std::string::npos);
}

TEST(ServerRest, NewPasswordReplacesTheOldAtOnce) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  // Resolving takes no token: the device code and its password are the whole proof.
  EXPECT_EQ(server.request("POST", "/api/v1/connect/resolve", "", resolveBody(d.code, d.password)).status,
            200);
  const std::string fresh = server.create_self_password(d.token);
  // If both passwords were equal, the next two checks would contradict each other, so the test
  // stops here.
  ASSERT_NE(fresh, d.password);
  // There is no wait before this request: the old password has to be refused as soon as the new
  // one has been handed out.
  const auto old = server.request("POST", "/api/v1/connect/resolve", "", resolveBody(d.code, d.password));
  EXPECT_EQ(old.status, 403) << old.body;
  EXPECT_EQ(server.request("POST", "/api/v1/connect/resolve", "", resolveBody(d.code, fresh)).status, 200);
}

TEST(ServerRest, ResolveAnswer) {
  // The policy string reads as width, height, frames per second and kilobits per second:
  // "1280x720@15,2000" must come back as 1280, 720, 15 and 2000 in the answer's policy object.
  ServerProcess server({"-policy", "1280x720@15,2000", "-features", "clipboard,file_transfer"});
  const TestDevice d = server.make_device();
  const auto r = server.request("POST", "/api/v1/connect/resolve", "", resolveBody(d.code, d.password));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto v = r.json();
  EXPECT_TRUE(isHex(str(v, "session_id"), 32)) << r.body;
  EXPECT_TRUE(isHex(str(v, "token"), 64));
  EXPECT_GT(num(v, "expires_in"), 0);
  EXPECT_EQ(num(*v.find("device"), "id"), d.id);
  EXPECT_EQ(str(*v.find("device"), "device_code"), d.code);
  const auto& policy = *v.find("policy");
  EXPECT_EQ(num(policy, "max_width"), 1280);
  EXPECT_EQ(num(policy, "max_height"), 720);
  EXPECT_EQ(num(policy, "max_fps"), 15);
  EXPECT_EQ(num(policy, "max_bitrate_kbps"), 2000);
  EXPECT_EQ(str(policy, "plan"), "free");
  EXPECT_TRUE(*policy.find("features")->find("clipboard")->as_bool());
  // A feature left out of -features is still present in the answer, with the value false.
  // Dereferencing the result of find relies on that.
  EXPECT_FALSE(*policy.find("features")->find("remote_lock")->as_bool());
  // The relay's bitrate follows the policy's bitrate of 2000.
  EXPECT_EQ(num(v, "relay_bitrate_kbps"), 2000);
  // No agent is connected for this device, so there is nobody to notify, yet the resolve itself
  // succeeds.
  EXPECT_FALSE(*v.find("agent_notified")->as_bool());
  EXPECT_GT(num(v, "password_remaining_seconds"), 0);
  // The password lasts 24 hours from its creation, so at most 86400 seconds can be left by now.
  EXPECT_LE(num(v, "password_remaining_seconds"), 24 * 3600);
  EXPECT_TRUE(v.find("ice_servers")->as_array()->empty());
  // Without STUN or TURN there is no direct path and so no key.
  EXPECT_EQ(v.find("p2p_key"), nullptr) << r.body;

  // An unknown code gives 404 and a wrong password for a known code 403. An empty field is a
  // malformed request and gives 400.
  struct Case {
    std::string code, password;
    int status;
  } bad[] = {{"100000000", d.password, 404}, {d.code, "wrongpw1", 403}, {d.code, "", 400}, {"", "x", 400}};
  for (const auto& c : bad) {
    EXPECT_EQ(server.request("POST", "/api/v1/connect/resolve", "", resolveBody(c.code, c.password)).status,
              c.status)
        << c.code << "/" << c.password;
  }
}

TEST(ServerRest, ResolveWithDirectPath) {
  ServerProcess server(
      {"-stun", "stun:127.0.0.1:3478", "-turn", "turn:127.0.0.1:3478", "-turn-secret", "s3cret"});
  const TestDevice d = server.make_device();
  // The same device is resolved twice so that the two sessions' keys can be compared: a key
  // belongs to a session, not to a device.
  const ResolvedSession a = server.resolve(d.code, d.password);
  const ResolvedSession b = server.resolve(d.code, d.password);
  auto key = base::base64_decode(a.p2p_key);
  ASSERT_TRUE(key) << a.p2p_key;
  EXPECT_EQ(key->size(), 32u);
  EXPECT_NE(a.p2p_key, b.p2p_key);
  const auto* ice = a.json.find("ice_servers")->as_array();
  // The order is fixed: the STUN entry comes first and has no credentials, the TURN entry second.
  // The indexes below depend on it.
  ASSERT_EQ(ice->size(), 2u);
  EXPECT_EQ(json::serialize(*(*ice)[0].find("urls")), R"(["stun:127.0.0.1:3478"])");
  EXPECT_EQ((*ice)[0].find("username"), nullptr);
  EXPECT_EQ(json::serialize(*(*ice)[1].find("urls")), R"(["turn:127.0.0.1:3478"])");
  // TURN REST scheme: "<expiry>:<session>", keyed with the shared secret.
  EXPECT_TRUE(std::regex_match(str((*ice)[1], "username"), std::regex("[0-9]+:" + a.session_id)));
  // The scheme's credential is an HMAC-SHA1, which is 20 bytes long. Text that is not base64 falls
  // back to an empty vector, so it fails on the size and does not crash.
  EXPECT_EQ(base::base64_decode(str((*ice)[1], "credential")).value_or(std::vector<std::uint8_t>{}).size(),
            20u);
}

// A 429 as the other refusals look, saying when to come back.
void expectTooMany(const HttpResponse& r, int window_seconds) {
  EXPECT_EQ(r.status, 429) << r.body;
  // The remaining checks only make sense for a 429. Stopping here leaves one clear failure instead
  // of several.
  if (r.status != 429) return;
  EXPECT_EQ(code(r), "rate_limited");
  EXPECT_FALSE(str(r.json(), "message").empty()) << r.body;
  // atoi gives 0 for a missing or non-numeric Retry-After, and the lower bound of 1 then fails.
  // The upper bound holds because nobody needs to wait longer than one whole window.
  const int after = std::atoi(r.retry_after.c_str());
  EXPECT_GE(after, 1) << r.retry_after;
  EXPECT_LE(after, window_seconds) << r.retry_after;
}

TEST(ServerRest, FailedResolvesUseUpTheAddressFirstAndTheCodeAcrossAddresses) {
  // Failures are counted twice, 3 a minute for each source address and 8 a minute for each device
  // code, so either budget can run out while the other still has room.
  ServerProcess server({"-rate-limit", "3/1m", "-code-rate-limit", "8/1m"});
  const TestDevice d = server.make_device("ann@example.com", "uid-a");
  const TestDevice e = server.make_device("ann@example.com", "uid-b");
  // The code as a person might write it: 123456789 becomes "123-456 789". It must count against
  // the same budget as the plain form.
  const std::string dashed = d.code.substr(0, 3) + "-" + d.code.substr(3, 3) + " " + d.code.substr(6);
  auto resolve = [&](const std::string& from, const std::string& code, const std::string& password) {
    return http_request(server.port(), "POST", "/api/v1/connect/resolve", "", resolveBody(code, password),
                        15s, from);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resolve("127.0.0.1", d.code, "wrongpw1").status, 403);
  // This address is done, for every code, even with the right password ...
  expectTooMany(resolve("127.0.0.1", d.code, d.password), 60);
  // No one has guessed at the second device's code, so this refusal can only come from the
  // address's budget.
  expectTooMany(resolve("127.0.0.1", e.code, e.password), 60);
  // ... but the owner elsewhere still gets in.
  EXPECT_EQ(resolve("127.0.0.2", d.code, d.password).status, 200);

  // Guesses from many addresses, however the code is written, share the code's budget.
  struct Guess {
    std::string from, code;
  } guesses[] = {{"127.0.0.3", d.code},
                 {"127.0.0.3", dashed},
                 {"127.0.0.3", d.code},
                 {"127.0.0.4", dashed},
                 {"127.0.0.4", d.code}};
  for (const auto& g : guesses) EXPECT_EQ(resolve(g.from, g.code, "wrongpw1").status, 403) << g.from;
  expectTooMany(resolve("127.0.0.5", d.code, d.password), 60);
  expectTooMany(resolve("127.0.0.5", dashed, d.password), 60);
  // The other device's code has its own budget, so the same address still reaches it.
  EXPECT_EQ(resolve("127.0.0.5", e.code, e.password).status, 200);
}

TEST(ServerRest, FailedLoginsUseUpTheAddressFirstAndTheAccountAcrossAddresses) {
  // The same two-level scheme for logins: 3 failures a minute for each address and 5 for each
  // account.
  ServerProcess server({"-login-rate-limit", "3/1m", "-account-rate-limit", "5/1m"});
  server.add_user("ann@example.com", "right-pass");
  server.add_user("bob@example.com", "bob-pass1");
  auto login = [&](const std::string& from, const std::string& email, const std::string& password) {
    return http_request(server.port(), "POST", "/api/v1/auth/login", "", loginBody(email, password), 15s,
                        from);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login("127.0.0.1", "ann@example.com", "wrong-pass").status, 401);
  expectTooMany(login("127.0.0.1", "ann@example.com", "right-pass"), 60);
  // The address's budget covers every account, so bob is refused here although nobody has guessed
  // at his password.
  expectTooMany(login("127.0.0.1", "bob@example.com", "bob-pass1"), 60);
  // A login from another address still works with 3 of the account's 5 failures used, and it does
  // not clear them, as the count below needs them.
  EXPECT_EQ(login("127.0.0.2", "ann@example.com", "right-pass").status, 200);

  // The account counts however its address is written.
  EXPECT_EQ(login("127.0.0.3", "ANN@example.com", "wrong-pass").status, 401);
  EXPECT_EQ(login("127.0.0.4", " Ann@Example.com ", "wrong-pass").status, 401);
  // A fresh address and the right password are refused, so the account's budget is what ran out.
  // Bob's login from the same address then succeeds.
  expectTooMany(login("127.0.0.5", "ann@example.com", "right-pass"), 60);
  EXPECT_EQ(login("127.0.0.5", "bob@example.com", "bob-pass1").status, 200);
}

// Logins under way count as failed until they succeed: guesses sent all at once
// from one address get as many hashes as its budget, no more, and leave the
// hashing queue to others.
TEST(ServerRest, GuessesSentAtOnceCountBeforeTheyAreHashed) {
  // A single hashing thread makes the guesses overlap while they wait. The queue of 16 holds all
  // 10 of them, so none is turned away with 503 and only 401 and 429 can appear.
  ServerProcess server({"-login-rate-limit", "3/1m", "-hash-threads", "1", "-hash-queue", "16"});
  server.add_user("ann@example.com", "right-pass");
  // Right passwords are not held against the address.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(server.login("ann@example.com", "right-pass").empty());
  constexpr int kGuesses = 10;
  // Every thread waits here until all ten have arrived, so the requests leave together and not in
  // the order the threads started.
  std::latch go(kGuesses);
  std::mutex mu;
  std::map<int, int> statuses;
  {
    // The inner block ends by joining these threads, so statuses is complete and can be read
    // without the lock afterwards.
    std::vector<std::jthread> guesses;
    for (int i = 0; i < kGuesses; ++i) {
      guesses.emplace_back([&] {
        go.arrive_and_wait();
        const int status =
            server.request("POST", "/api/v1/auth/login", "", loginBody("ann@example.com", "wrong-pass"))
                .status;
        // The lock is taken only after the answer has arrived. Holding it during the request would
        // send the guesses one at a time and defeat the test.
        std::lock_guard lock(mu);
        ++statuses[status];
      });
    }
  }
  // Exactly 3 guesses are hashed and the other 7 refused. If a guess counted only once its hash
  // had failed, more than 3 would get through.
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 3}, {429, kGuesses - 3}}));
}

// Password hashing runs on its own bounded pool: while logins flood it, other
// requests overtake the logins that were waiting for it.
TEST(ServerRest, ALoginFloodLeavesTheRestOfTheApiAnswering) {
  // One hashing thread and a queue of 4 have room for five logins, so ten senders overfill them.
  // Both login limits are given as 0 so that wrong passwords get 401 or 503 here and never 429.
  ServerProcess server({"-threads", "2", "-hash-threads", "1", "-hash-queue", "4", "-login-rate-limit", "0",
                        "-account-rate-limit", "0"});
  const TestDevice d = server.make_device();
  // Each answer, hashed or refused, with the step numbers of its sending and its answer.
  struct Answer {
    int status = 0;
    std::string retry_after, code;
    long sent = 0, answered = 0;
  };
  // One shared counter puts the events of all threads into a single order, so the test can tell
  // what overtook what without comparing clock times.
  std::atomic<long> step{0};
  std::mutex mu;
  // The _any variant is needed because its wait accepts a stop token. The predicate in the wait is
  // always false, so only a stop request ends it, and the mutex is free meanwhile for the other
  // senders.
  std::condition_variable_any parked;
  std::vector<Answer> answers;
  std::atomic<int> busy{0}, hashed{0};
  // Declared after everything the threads use, so it is destroyed first: if the assertion below
  // returns early, the threads are stopped and joined while the mutex, the counters and the
  // answers still exist.
  std::vector<std::jthread> flood;
  for (int i = 0; i < 10; ++i) {
    flood.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        Answer a;
        // The number is taken before sending and the other one after the answer, so the pair
        // encloses the whole request.
        a.sent = ++step;
        const auto r = server.request("POST", "/api/v1/auth/login", "", loginBody(d.email, "wrong-pass"));
        a.answered = ++step;
        a.status = r.status;
        a.retry_after = r.retry_after;
        if (r.status != 401) a.code = code(r);
        if (r.status == 401) ++hashed;
        // The lock is taken after the request so that the senders really run in parallel. It
        // guards answers and is also the lock that a parked sender waits with.
        std::unique_lock lock(mu);
        answers.push_back(std::move(a));
        if (r.status == 503) {
          ++busy;
          // The others keep the pool full; a turned-away sender waits for the end.
          parked.wait(lock, stop, [] { return false; });
        }
      }
    });
  }
  // The pool and its queue are full once logins are turned away.
  ASSERT_TRUE(eventually([&] { return busy > 0 && hashed > 1; }, 30s));
  // before and after enclose both requests. A login sent below before and answered above after was
  // therefore waiting during the whole exchange.
  const long before = ++step;
  const auto health = server.request("GET", "/healthz");
  const auto devices = server.request("GET", "/api/v1/devices", d.access_token);
  const long after = ++step;
  // Destroying each jthread asks it to stop and joins it. Logins still under way finish and record
  // their answers first, so the loop below can read answers without the lock.
  flood.clear();

  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(devices.status, 200) << devices.body;
  int overtaken = 0;
  for (const Answer& a : answers) {
    // For example, with before at 22 and after at 25, a login sent at step 20 and answered at step
    // 27 was overtaken, while one answered at step 24 does not count.
    if (a.status == 401 && a.sent < before && a.answered > after) ++overtaken;
    if (a.status == 503) {
      EXPECT_EQ(a.code, "server_busy");
      EXPECT_EQ(a.retry_after, "1");
    } else {
      EXPECT_EQ(a.status, 401);
    }
  }
  // One login being hashed and at least one queued behind it were sent before the two
  // requests and answered after both.
  EXPECT_GE(overtaken, 2);
  // After the flood the hashing pool has to accept logins again, and all those wrong passwords
  // must not have locked the account.
  EXPECT_FALSE(server.login(d.email, "secret-pass").empty());
}

TEST(ServerRest, LogoutRevokesTheAccessTokenAtOnce) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  // A second sign-in to the same account, used to show that logging out ends one token and not all
  // of them.
  const std::string elsewhere = server.login(d.email, "secret-pass");
  const auto out = server.request("POST", "/api/v1/auth/logout", d.access_token);
  EXPECT_EQ(out.status, 204) << out.body;
  EXPECT_TRUE(out.body.empty());
  EXPECT_EQ(server.request("GET", "/api/v1/devices", d.access_token).status, 401);
  // The token is already revoked, so a second logout is refused like any request with an invalid
  // token.
  EXPECT_EQ(server.request("POST", "/api/v1/auth/logout", d.access_token).status, 401);
  // Other sign-ins of the account and the device stay.
  EXPECT_EQ(server.request("GET", "/api/v1/devices", elsewhere).status, 200);
  EXPECT_EQ(server.request("GET", "/api/v1/devices", d.token).status, 200);
  // Logging out needs an account's access token: no token and a device token both give 401. The
  // GET carries a valid token but is refused for its method, and the last check of the test shows
  // that it did not log that token out.
  struct Case {
    std::string method, token;
    int status;
  } refused[] = {{"POST", "", 401}, {"POST", d.token, 401}, {"GET", elsewhere, 405}};
  for (const auto& c : refused) {
    const auto r = server.request(c.method, "/api/v1/auth/logout", c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.token;
    EXPECT_FALSE(code(r).empty()) << r.body;
  }
  EXPECT_EQ(server.request("GET", "/api/v1/devices", elsewhere).status, 200);
}

// Each login keeps the account's newest few access tokens: signing in once more (as
// the client does to bind) does not sign out the management page.
TEST(ServerRest, ALoginKeepsTheNewestAccessTokens) {
  ServerProcess server;
  server.add_user("ann@example.com", "right-pass");
  std::vector<std::string> tokens;
  for (int i = 0; i < 7; ++i) tokens.push_back(server.login("ann@example.com", "right-pass"));
  int valid = 0;
  // The comparison adds 1 for each token that still works. Of seven logins the newest five
  // survive, so the two oldest have been dropped.
  for (const auto& t : tokens) valid += server.request("GET", "/api/v1/devices", t).status == 200;
  EXPECT_EQ(valid, 5);
  EXPECT_EQ(server.request("GET", "/api/v1/devices", tokens.back()).status, 200);
}

// Names are stored without control characters and bidi overrides, whichever request
// brings them; a NUL, which no store keeps, is refused with the request.
TEST(ServerRest, NamesLoseControlCharacters) {
  ServerProcess server({"-open-registration"});
  const TestDevice d = server.make_device();
  const auto reg =
      server.request("POST", "/api/v1/auth/register", "",
                     R"({"email":"new@example.com","nickname":"N\u009b\u202e","password":"pass-word"})");
  ASSERT_EQ(reg.status, 200) << reg.body;
  // The nickname arrives as N followed by U+009B, a control character, and U+202E, the
  // right-to-left override. Both are removed.
  EXPECT_EQ(str(reg.json(), "nickname"), "N");

  struct Case {
    std::string method, target, body;
    int status;
    std::string alias;
  } cases[] = {
      {"POST", "/api/v1/devices", R"({"device_uid":"device-1","alias":"\u001b[2Jpc"})", 200, "[2Jpc"},
      {"PATCH", "/api/v1/devices/self", R"({"alias":"书房\u0007\u202e\u2066"})", 200, "书房"},
      {"PATCH", "/api/v1/devices/self", R"({"alias":"a\tb\nc"})", 200, "a b c"},
      {"PATCH", "/api/v1/devices/self", R"({"alias":"\u001b\u200f"})", 400, ""},
      {"PATCH", "/api/v1/devices/self", R"({"alias":"pc\u0000"})", 400, ""},
  };
  for (const auto& c : cases) {
    // Renaming through "self" needs the device token, while binding needs the account's access
    // token.
    const std::string& token = c.method == "PATCH" ? d.token : d.access_token;
    const auto r = server.request(c.method, c.target, token, c.body);
    ASSERT_EQ(r.status, c.status) << c.body << ": " << r.body;
    if (c.status != 200) continue;
    EXPECT_EQ(str(r.json(), "alias"), c.alias) << c.body;
    // The alias is read back through the list, which shows that the cleaned name was stored. Entry
    // 0 must reflect both the bind and the renames, so both routes have to reach the same device.
    const auto list = server.request("GET", "/api/v1/devices", d.token).json();
    EXPECT_EQ(str((*list.find("devices")->as_array())[0], "alias"), c.alias) << c.body;
  }
  // An address with a control character is no address.
  EXPECT_EQ(server
                .request("POST", "/api/v1/auth/register", "",
                         R"({"email":"x\u001b@example.com","password":"pass-word"})")
                .status,
            400);
}

TEST(ServerRest, LatestVersionAndHealth) {
  {
    ServerProcess server;
    // Without a configured version there is nothing to announce, and the route answers 404.
    EXPECT_EQ(server.request("GET", "/api/v1/client/latest").status, 404);
    const auto h = server.request("GET", "/healthz");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "ok\n");
  }
  ServerProcess server(
      {"-latest-version", "1.14.0", "-latest-url", "https://example.com/o.exe", "-latest-notes", "修复"});
  const auto r = server.request("GET", "/api/v1/client/latest");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"version":"1.14.0","url":"https://example.com/o.exe","notes":"修复"})");
}

// What a client with update.pub built in checks: Ed25519 over the whole file.
bool signedBy(const std::string& data, const std::string& sig, const std::string& pubText) {
  auto pub = base::base64_decode(pubText);
  // A raw Ed25519 public key is 32 bytes long. Text that does not decode or has another size
  // counts as not signed.
  if (!pub || pub->size() != 32) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The null checks must come first, because the calls after them use both objects. The digest
  // argument is null since Ed25519 does its own hashing. OpenSSL can return a negative value on
  // errors, so only a result of exactly 1 is a valid signature.
  return key && md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

// Returns only the permission bits. A failed stat gives 0, which cannot be mistaken for the modes
// the test expects.
unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(ServerRest, SignsAndServesTheLatestClient) {
  TempDir dir;
  // The space in the name is deliberate: the signature's file name keeps it, while the download
  // path needs it escaped as %20.
  const auto file = dir.path() / "orbivane 1.14";
  const auto keys = dir.path() / "keys";
  const std::string content(300'000, 'p');
  write_text(file, content);
  const std::vector<std::string> sign = {orbivane_server_binary().string(), "sign", "-key", keys.string(),
                                         file.string()};
  const auto first = run_process(sign);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Only the owner may read the private key or enter its directory.
  EXPECT_EQ(modeOf(keys / "update.key"), 0600u);
  EXPECT_EQ(modeOf(keys), 0700u);
  std::string pub = read_text(keys / "update.pub");
  ASSERT_TRUE(pub.ends_with("\n"));
  // The file ends in a newline that is not part of the base64 text, so it is removed before the
  // key is compared and decoded.
  pub.pop_back();
  EXPECT_NE(first.out.find("public key " + pub + "\n"), std::string::npos) << first.out;
  const std::string sig = read_text(dir.path() / "orbivane 1.14.sig");
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(signedBy(content, sig, pub));
  // One extra byte must break the signature, which shows that it covers the whole content.
  EXPECT_FALSE(signedBy(content + "x", sig, pub));
  // Signing again keeps the key.
  ASSERT_EQ(run_process(sign).exit_code, 0);
  EXPECT_EQ(read_text(keys / "update.pub"), pub + "\n");
  EXPECT_TRUE(signedBy(content, read_text(dir.path() / "orbivane 1.14.sig"), pub));
  // The wrong command lines: no -key, no file to sign, and -key without its value. Each has to end
  // with the usage status 2.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"sign", file.string()},
        std::vector<std::string>{"sign", "-key", keys.string()}, std::vector<std::string>{"sign", "-key"}}) {
    std::vector<std::string> argv = {orbivane_server_binary().string()};
    argv.insert(argv.end(), bad.begin(), bad.end());
    EXPECT_EQ(run_process(argv).exit_code, 2);
  }

  ServerProcess server({"-latest-version", "1.14.0", "-latest-file", file.string()});
  const auto latest = server.request("GET", "/api/v1/client/latest");
  ASSERT_EQ(latest.status, 200);
  const std::string path = "/download/orbivane%201.14";
  // Without -latest-url the server builds the link from its own base URL and the escaped file
  // name.
  EXPECT_EQ(str(latest.json(), "url"), server.base_url() + path);
  const auto got = server.request("GET", path);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, content);
  const auto gotSig = server.request("GET", path + ".sig");
  EXPECT_EQ(gotSig.status, 200);
  // sig was read before the second signing. It still matches because Ed25519 is deterministic: the
  // same key and content give the same 64 bytes.
  EXPECT_EQ(gotSig.body, sig);
  EXPECT_EQ(server.request("GET", "/download/other").status, 404);
  EXPECT_EQ(server.request("POST", path).status, 405);

  // With both options the announced link is the given URL, and the server still offers the file
  // under its own path.
  ServerProcess named(
      {"-latest-version", "1.14.0", "-latest-file", file.string(), "-latest-url", "https://cdn/o"});
  EXPECT_EQ(str(named.request("GET", "/api/v1/client/latest").json(), "url"), "https://cdn/o");
  EXPECT_EQ(named.request("GET", path).body, content);
}

TEST(ServerRest, Registration) {
  {
    // Without -open-registration a well-formed registration is refused.
    ServerProcess closed;
    const auto r = closed.request("POST", "/api/v1/auth/register", "",
                                  R"({"email":"new@example.com","nickname":"N","password":"pass-word"})");
    EXPECT_EQ(r.status, 403);
  }
  ServerProcess server({"-open-registration"});
  const auto r = server.request("POST", "/api/v1/auth/register", "",
                                R"({"email":"new@example.com","nickname":"N","password":"pass-word"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(str(r.json(), "email"), "new@example.com");
  EXPECT_EQ(str(r.json(), "nickname"), "N");
  // The new account can sign in at once, with no separate verification step in between.
  EXPECT_FALSE(server.login("new@example.com", "pass-word").empty());
  // Sending the same registration again is a conflict, 409, and not a second account.
  const auto dup = server.request("POST", "/api/v1/auth/register", "",
                                  R"({"email":"new@example.com","nickname":"N","password":"pass-word"})");
  EXPECT_EQ(dup.status, 409);
  EXPECT_EQ(
      server.request("POST", "/api/v1/auth/register", "", R"({"email":"x","password":"pass-word"})").status,
      400);
}

TEST(ServerRest, MalformedRequests) {
  ServerProcess server;
  const TestDevice d = server.make_device();
  // Each entry breaks one thing: the JSON syntax, a member's type, the size of the body, the
  // method, the path, the token, or a NUL inside a string. A device id that is not a number gives
  // 404, like an unknown path.
  struct Case {
    std::string method, target, token, body;
    int status;
  } cases[] = {
      {"POST", "/api/v1/auth/login", "", "{not json", 400},
      {"POST", "/api/v1/auth/login", "", R"({"email":5})", 400},
      {"POST", "/api/v1/auth/login", "", std::string(100 * 1024, ' '), 413},
      {"GET", "/api/v1/auth/login", "", "", 405},
      {"GET", "/api/v1/nothing", "", "", 404},
      {"POST", "/api/v1/devices/abc/token", d.access_token, "{}", 404},
      {"GET", "/api/v1/devices", "", "", 401},
      {"GET", "/api/v1/devices", "0123456789abcdef", "", 401},
      {"POST", "/api/v1/devices/self/password", d.access_token, "", 401},
      {"POST", "/api/v1/auth/login", "", R"({"email":"a\u0000@example.com","password":"x"})", 400},
      {"POST", "/api/v1/connect/resolve", "", R"({"device_code":"1\u00002","password":"x"})", 400},
  };
  for (const auto& c : cases) {
    const auto r = server.request(c.method, c.target, c.token, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body.substr(0, 200);
    // The answer to an oversized body is checked by its status alone. The other refusals must also
    // carry a JSON code.
    if (c.status != 413) {
      EXPECT_FALSE(code(r).empty()) << r.body;
    }
  }
  // Still serving after all that.
  EXPECT_EQ(server.request("GET", "/healthz").status, 200);
}

TEST(ServerProgram, FlagsHelpAndCleanStop) {
  const auto help = run_process({orbivane_server_binary().string(), "-h"});
  EXPECT_EQ(help.exit_code, 0);
  // "-turn " ends in a space on purpose: without it, the longer -turn-user and its siblings would
  // satisfy the search even if -turn itself were missing from the help.
  for (const char* flag : {"-listen",
                           "-db",
                           "-tls-cert",
                           "-tls-key",
                           "-ping-interval",
                           "-device-limit",
                           "-rate-limit",
                           "-code-rate-limit",
                           "-login-rate-limit",
                           "-account-rate-limit",
                           "-hash-threads",
                           "-hash-queue",
                           "-policy",
                           "-hold-bytes",
                           "-pair-timeout",
                           "-open-registration",
                           "-stun",
                           "-turn ",
                           "-turn-user",
                           "-turn-pass",
                           "-turn-secret",
                           "-latest-version",
                           "user add"}) {
    EXPECT_NE(help.out.find(flag), std::string::npos) << flag;
  }
  // An unknown flag ends the program with status 2, and the message on standard error has to name
  // the flag.
  const auto bad = run_process({orbivane_server_binary().string(), "-no-such-flag"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("-no-such-flag"), std::string::npos);

  ServerProcess server;
  const TestDevice d = server.make_device();
  // The server is stopped before its log is searched, so the search also covers what it writes
  // while shutting down.
  EXPECT_EQ(server.stop(), 0) << server.log();
  // Nothing secret reaches the log.
  const std::string log = server.log();
  for (const std::string& secret : {d.token, d.access_token, d.password}) {
    EXPECT_EQ(log.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace orbivane::testing
