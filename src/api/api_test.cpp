/*
 * Runs the real client against a Responder, a local server that gives a prepared reply and records
 * what it was asked. Most tests are tables: a loop starts a Responder for a case, points a Client
 * at its address, makes one call and compares the result or the error text. Together they cover
 * error answers, decoding, the exact request of each operation, and failures without a usable
 * answer, such as an unreachable server, a cancelled context or a time-out. The fixture supplies
 * the background context and clears the proxy variables before a test body runs.
 */
#include "api/api.hpp"

#include "api/test_responder.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <thread>

namespace orbivane::api {
namespace {

using testing::Answer;
using testing::Reply;
using testing::Responder;
using testing::SeenRequest;

class ApiTest : public ::testing::Test {
 protected:
  // Proxy settings of the machine running the tests must not come between the client and the local
  // Responder. env_ is a member, so it lives as long as the test does.
  ApiTest() { testing::UnsetProxyVariables(env_); }

  // Only Base is named, so the time-out and User-Agent are the defaults a real caller gets.
  static Client clientFor(const std::string& base) { return Client{.Base = base}; }
  static Client clientFor(const std::string& base, HTTPOptions options) {
    // Positional, in Client's member order: Base, HTTP, Device. The options replace the default
    // time-out.
    return Client{base, HTTPClient(options), std::string(kUserAgent)};
  }

  base::Context ctx_ = base::Context::background();

 private:
  orbivane::testing::ScopedEnv env_;
};

// Takes the reply as raw bytes, status line and headers included, for answers that are
// deliberately malformed, such as a Content-Length of 100 followed by four bytes.
Reply answerWith(std::string raw) { return Reply{std::move(raw)}; }

TEST_F(ApiTest, ErrorAnswersBecomeAPIErrors) {
  // 4096 bytes over the limit. The expected message is cut, exactly kMaxAnswerBytes long, so a
  // limit that is off by one byte fails the comparison.
  const std::string big(kMaxAnswerBytes + 4096, 'x');
  const std::string cut(kMaxAnswerBytes, 'x');
  struct Case {
    const char* name;
    Reply reply;
    APIError want;
    std::string text;
  };
  // The cases walk through the fallbacks for the message: the body's own message, then the trimmed
  // body, then the reason phrase. Status follows the body only when it holds a number there, so
  // 400 becomes 418 but a "status" of "x" leaves 409. The 302 shows that errors begin at 300, not
  // 400.
  const Case cases[] = {
      {"code and message",
       Answer(401, R"({"code":"invalid_credentials","message":"x"})"),
       {401, "invalid_credentials", "x"},
       "x（invalid_credentials）"},
      {"empty body", Answer(502, ""), {502, "", "Bad Gateway"}, "HTTP 502: Bad Gateway"},
      {"blank body", Answer(404, " \r\n\t"), {404, "", "Not Found"}, "HTTP 404: Not Found"},
      {"plain text", Answer(500, "  oops \n"), {500, "", "oops"}, "HTTP 500: oops"},
      {"status in the body",
       Answer(400, R"({"status":418})"),
       {418, "", R"({"status":418})"},
       R"(HTTP 418: {"status":418})"},
      {"code without message",
       Answer(403, R"({"code":"device_limit"})"),
       {403, "device_limit", R"({"code":"device_limit"})"},
       R"({"code":"device_limit"}（device_limit）)"},
      {"member of the wrong type",
       Answer(409, R"({"status":"x","message":"m"})"),
       {409, "", "m"},
       "HTTP 409: m"},
      {"redirect without a location", Answer(302, ""), {302, "", "Found"}, "HTTP 302: Found"},
      {"body that breaks off",
       answerWith("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\nConnection: close\r\n\r\nhalf"),
       {503, "", "half"},
       "HTTP 503: half"},
      {"body over the limit", Answer(500, big), {500, "", cut}, "HTTP 500: " + cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder server([&](const SeenRequest&) { return c.reply; });
    auto r = clientFor(server.url()).call(ctx_, "GET", "/api/v1/x", "", nullptr, nullptr);
    ASSERT_FALSE(r);
    // The payload and the text are checked separately, because callers may use either one.
    const APIError* got = base::find<APIError>(r.error());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(ApiTest, SuccessAnswersAreDecoded) {
  // Valid JSON of a little over twice the limit. Cut at the limit, it ends inside the nickname
  // string, so decoding has to fail instead of returning a shortened name.
  const std::string huge = R"({"nickname":")" + std::string(2 * kMaxAnswerBytes, 'a') + R"("})";
  // Takes the expected wording from the JSON decoder itself, so these tests pin the prefix and not
  // the decoder's phrases. It reads error() unconditionally, so body must be one that fails to
  // decode.
  auto jsonError = [](std::string_view body) {
    return "服务端返回的不是预期 JSON: " + base::json::unmarshal<User>(body).error().text();
  };
  struct Case {
    const char* name;
    Reply reply;
    bool decode;
    std::optional<User> want;  // nullopt: fails with text
    std::string text;
  };
  const Case cases[] = {
      {"record", Answer(201, R"({"id":7,"email":"a@b.c","other":[1]})"), true, User{7, "a@b.c", "", ""}, ""},
      {"204 without a body", Answer(204, ""), true, User{}, ""},
      {"not JSON", Answer(200, "not json"), true, std::nullopt, jsonError("not json")},
      {"member of the wrong type", Answer(200, R"({"id":"seven"})"), true, std::nullopt,
       jsonError(R"({"id":"seven"})")},
      {"cut at the limit", Answer(200, huge), true, std::nullopt, jsonError(huge.substr(0, kMaxAnswerBytes))},
      {"no answer wanted", Answer(200, "not json"), false, User{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder server([&](const SeenRequest&) { return c.reply; });
    User out;
    // The conditional has type User*, so without decode a null User* reaches AnswerObject's
    // template constructor, not the nullptr_t one. That constructor must leave the decoder unset
    // for null, or "not json" would be decoded and the last case would fail.
    auto r = clientFor(server.url()).call(ctx_, "GET", "/api/v1/x", "", nullptr, c.decode ? &out : nullptr);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(out, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
      // The server did answer with success, so a decoding failure must not pass for an error
      // answer.
      EXPECT_EQ(base::find<APIError>(r.error()), nullptr);
    }
  }
}

// Every endpoint: the request it sends and the record it makes of the answer.
TEST_F(ApiTest, Endpoints) {
  struct Case {
    const char* name;
    std::string method, path;
    // nullopt means the header must be missing altogether, which is not the same as being present
    // and empty.
    std::optional<std::string> auth;
    std::string body;
    std::string answer;
    // Makes the call and checks its result. A failed ASSERT inside leaves only this function, so
    // the checks of the request in the loop below still run.
    std::function<void(const Client&, const base::Context&)> run;
  };
  const std::string session_json = R"({"session_id":"s1","token":"st","expires_in":300,
    "device":{"id":3,"device_code":"123456789","alias":"Desk","online":true},
    "policy":{"plan":"pro","max_width":1920,"max_height":1080,"max_fps":30,"max_bitrate_kbps":8000,
      "max_concurrent":2,"features":{"clipboard":true,"remote_lock":true,"hotkeys_basic":true,
      "hotkeys_custom":true,"file_transfer":true,"file_max_bytes":1073741824,"multi_monitor":true,
      "privacy_screen":true,"virtual_display":true,"session_record":true},"issued_at":1700000000,
      "expires_at":1700003600},
    "ice_servers":[{"urls":["stun:127.0.0.1:3478"]},
      {"urls":["turn:127.0.0.1:3478?transport=udp","turn:127.0.0.1:3478"],"username":"u","credential":"c"}],
    "relay_bitrate_kbps":4000,"agent_notified":true,"password_remaining_seconds":86000,
    "p2p_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})";
  // Built member by member to match session_json. Keys absent there, such as the device's
  // device_uid, os and status or the first ICE server's username, are expected as empty strings or
  // zero.
  Session session;
  session.SessionID = "s1";
  session.Token = "st";
  session.ExpiresIn = 300;
  session.Device = {3, "", "123456789", "Desk", "", true, 0};
  session.Policy = {"pro",
                    1920,
                    1080,
                    30,
                    8000,
                    2,
                    {true, true, true, true, true, 1 << 30, true, true, true, true},
                    1700000000,
                    1700003600};
  session.ICEServers = {{{"stun:127.0.0.1:3478"}, "", ""},
                        {{"turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478"}, "u", "c"}};
  session.RelayBitrateKbps = 4000;
  session.AgentNotified = true;
  session.PasswordRemainingSeconds = 86000;
  session.P2PKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

  // The expected bodies are exact text, so they fix the key order and the absence of spaces as
  // well as the values. ORBIVANE_BIND_OS is joined in as a string literal, which lets the tables
  // hold for whatever system name the build sets. An empty expected body means the operation sends
  // none.
  const Case cases[] = {
      {"Register", "POST", "/api/v1/auth/register", std::nullopt,
       R"({"email":"a@b.c","nickname":"Nick","password":"pw"})",
       R"({"id":7,"email":"a@b.c","nickname":"Nick","plan":"free","extra":1})",
       [](const Client& c, const base::Context& ctx) {
         auto r = c.Register(ctx, "a@b.c", "pw", "Nick");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, (User{7, "a@b.c", "Nick", "free"}));
       }},
      {"Login", "POST", "/api/v1/auth/login", std::nullopt, R"({"email":"a@b.c","password":"pw"})",
       R"({"access_token":"at","expires_in":3600,"user":{"id":7,"email":"a@b.c"}})",
       [](const Client& c, const base::Context& ctx) {
         auto r = c.Login(ctx, "a@b.c", "pw");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, (Auth{"at", 3600, User{7, "a@b.c", "", ""}}));
       }},
      {"BindDevice", "POST", "/api/v1/devices", "Bearer at",
       R"({"alias":"Desk","device_uid":"uid-1","os":")" ORBIVANE_BIND_OS R"(","os_version":"Linux 6.1.0"})",
       R"({"id":3,"device_uid":"uid-1","device_code":"123456789","alias":"Desk","os":"linux","online":true,"status":-2})",
       [](const Client& c, const base::Context& ctx) {
         auto r = c.BindDevice(ctx, "at", "uid-1", "Desk", "Linux 6.1.0");
         ASSERT_TRUE(r) << r.error().text();
         // The negative status shows that the field is read as a signed number.
         EXPECT_EQ(*r, (Device{3, "uid-1", "123456789", "Desk", "linux", true, -2}));
       }},
      {"IssueDeviceToken", "POST", "/api/v1/devices/3/token", "Bearer at", R"({"label":"pc"})",
       R"({"token":"dt","expires_at":"2026-03-01T12:00:00+08:00","ttl_days":90})",
       [](const Client& c, const base::Context& ctx) {
         auto r = c.IssueDeviceToken(ctx, "at", 3, "pc");
         ASSERT_TRUE(r) << r.error().text();
         // 12:00 at +08:00 is 04:00 UTC, which is 1772337600 seconds after the epoch. The offset,
         // 8 * 3600 = 28800 seconds, is kept beside it, not folded away.
         EXPECT_EQ(*r, (DeviceToken{"dt", Timestamp{1772337600, 0, 8 * 3600}, 90}));
       }},
      {"CreatePassword", "POST", "/api/v1/devices/3/passwords", "Bearer tok",
       R"({"length":8,"ptype":"random","valid_hours":24})",
       R"({"id":11,"ptype":"random","password":"k3j4h5g6","valid_hours":24,"expires_at":"2026-03-02T12:00:00+08:00","warning":"w"})",
       [](const Client& c, const base::Context& ctx) {
         auto r = c.CreatePassword(ctx, "tok", 3, 24, 8);
         ASSERT_TRUE(r) << r.error().text();
         // Here expires_at is compared as the server's text, unlike in DeviceToken, where it is
         // parsed.
         EXPECT_EQ(*r, (Password{11, "random", "k3j4h5g6", 24, "2026-03-02T12:00:00+08:00", "w"}));
       }},
      {"CreateSelfPassword", "POST", "/api/v1/devices/self/password", "Bearer dt", "",
       R"({"id":12,"password":"p"})",
       [](const Client& c, const base::Context& ctx) {
         auto r = c.CreateSelfPassword(ctx, "dt");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, (Password{12, "", "p", 0, "", ""}));
       }},
      {"RenameSelf", "PATCH", "/api/v1/devices/self", "Bearer dt", R"({"alias":"New \u003cname\u003e"})",
       R"({"id":3,"alias":"New <name>"})",
       [](const Client& c, const base::Context& ctx) {
         auto r = c.RenameSelf(ctx, "dt", "New <name>");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, (Device{3, "", "", "New <name>", "", false, 0}));
       }},
      {"ListDevices", "GET", "/api/v1/devices", "Bearer tok", "",
       R"({"devices":[{"id":1},{"id":2,"online":true}]})",
       [](const Client& c, const base::Context& ctx) {
         auto r = c.ListDevices(ctx, "tok");
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(*r, (std::vector<Device>{{1, "", "", "", "", false, 0}, {2, "", "", "", "", true, 0}}));
       }},
      {"Resolve", "POST", "/api/v1/connect/resolve", std::nullopt,
       R"({"client_uid":"cu","device_code":"123456789","password":"pw"})", session_json,
       [&](const Client& c, const base::Context& ctx) {
         auto r = c.Resolve(ctx, "123456789", "pw", "cu");
         ASSERT_TRUE(r) << r.error().text();
         // session is captured by reference, which holds because the table runs within this same
         // test.
         EXPECT_EQ(*r, session);
       }},
      {"Heartbeat", "POST", "/api/v1/devices", "Bearer tok",
       R"({"alias":"Desk","device_uid":"uid-1","os":")" ORBIVANE_BIND_OS R"(","os_version":""})", "",
       [](const Client& c, const base::Context& ctx) {
         // The answer is 200 with an empty body, and that must count as success.
         auto r = c.Heartbeat(ctx, "tok", "uid-1", "Desk");
         EXPECT_TRUE(r) << r.error().text();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder server([&](const SeenRequest&) { return Answer(200, c.answer); });
    c.run(clientFor(server.url()), ctx_);
    const auto seen = server.requests();
    // Exactly one request per operation, so a hidden retry or an extra call would show. The check
    // also guards the access to seen[0].
    ASSERT_EQ(seen.size(), 1u);
    const SeenRequest& req = seen[0];
    EXPECT_EQ(req.Method, c.method);
    EXPECT_EQ(req.Target, c.path);
    EXPECT_EQ(req.header("Authorization"), c.auth);
    EXPECT_EQ(req.Body, c.body);
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    // Spelled out instead of using kUserAgent, so that changing the constant is noticed here.
    EXPECT_EQ(req.header("User-Agent"), "orbivane-pc/1.0");
  }
}

TEST_F(ApiTest, RecordsFailWithTheAnswersError) {
  Responder server(
      [](const SeenRequest&) { return Answer(403, R"({"code":"device_limit","message":"too many"})"); });
  // BindDevice moves the error from call's Result<void> into a Result<Device>; the payload has to
  // survive that step.
  auto r = clientFor(server.url()).BindDevice(ctx_, "at", "uid-1", "Desk", "");
  ASSERT_FALSE(r);
  const APIError* e = base::find<APIError>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "device_limit");
}

TEST_F(ApiTest, UnreachableServerIsNamed) {
  // A port that was just free: nobody listens there.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. It must be read before close, since a closed acceptor
  // has no local endpoint.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
  const std::string base = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();

  auto r = clientFor(base).Login(ctx_, "a@b.c", "pw");
  ASSERT_FALSE(r);
  // Only the beginning is compared, because the cause after the URL depends on the system. The
  // address appears twice: once from call's wrap and once in the quoted URL.
  EXPECT_TRUE(
      r.error().text().starts_with("连不上服务端 " + base + "：POST \"" + base + "/api/v1/auth/login\": "))
      << r.error().text();
  EXPECT_EQ(base::find<APIError>(r.error()), nullptr);
}

// Both requests fail while they are being built, before any connection, so the address at port 1
// is not contacted. The texts must therefore start with the cause itself, without the "连不上服务端"
// prefix that call adds to failed exchanges.
TEST_F(ApiTest, UnbuildableRequestsAreReturnedUnchanged) {
  struct Case {
    std::string base, method, text;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1", "BAD METHOD", R"(net/http: invalid method "BAD METHOD")"},
      {"http://bad host", "GET", R"(parse "http://bad host/api/v1/x": )"},
  };
  for (const Case& c : cases) {
    auto r = clientFor(c.base).call(ctx_, c.method, "/api/v1/x", "", nullptr, nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
  }
}

TEST_F(ApiTest, EndingContextEndsAHeldRequest) {
  struct Case {
    const char* name;
    bool cancel;  // else a deadline
    const base::ErrorId& id;
  };
  const Case cases[] = {{"cancel", true, base::ErrCanceled}, {"deadline", false, base::ErrDeadlineExceeded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder server([](const SeenRequest&) { return Reply{"", true}; });
    const base::Context ctx =
        c.cancel ? ctx_.with_cancel() : ctx_.with_timeout(std::chrono::milliseconds(100));
    // Cancels only once the server has the request, so the context ends during the wait and not
    // before it. In the deadline case the thread returns at once. Being declared after server and
    // ctx, it is joined before either is destroyed, also when an ASSERT leaves early.
    std::jthread canceller([&] {
      if (c.cancel && server.await_requests(1)) ctx.cancel();
    });
    auto r = clientFor(server.url()).Login(ctx, "a@b.c", "pw");
    ASSERT_FALSE(r);
    // The error's identity must survive the wrapping, or callers could not tell a cancelled
    // request from an unreachable server.
    EXPECT_TRUE(base::is(r.error(), c.id)) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("连不上服务端 ")) << r.error().text();
  }
}

TEST_F(ApiTest, TimeOutEndsARequest) {
  struct Case {
    const char* name;
    Reply reply;
    bool answered;
  };
  const Case cases[] = {
      {"no answer", Reply{"", true}, false},
      // The status came; the body stalls and is used as far as it came.
      {"stalled body", Reply{"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\npart", true},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Responder server([&](const SeenRequest&) { return c.reply; });
    HTTPOptions options;
    // Far below the default, to keep the test short. The context has no deadline, so the client's
    // own time-out is what ends the request.
    options.Timeout = std::chrono::milliseconds(500);
    auto r = clientFor(server.url(), options).call(ctx_, "GET", "/api/v1/x", "", nullptr, nullptr);
    ASSERT_FALSE(r);
    if (c.answered) {
      // The headers had arrived, so the time-out yields the four bytes received as the message and
      // not a failed exchange.
      EXPECT_EQ(r.error().text(), "HTTP 500: part");
    } else {
      EXPECT_TRUE(r.error().text().starts_with("连不上服务端 ")) << r.error().text();
      EXPECT_NE(r.error().text().find("timed out"), std::string::npos) << r.error().text();
      // The client's own time-out must not look like a cancellation by the caller.
      EXPECT_FALSE(base::is(r.error(), base::ErrCanceled));
    }
  }
}

TEST(ClientUID, FreshLowercaseHex) {
  const std::string a = NewClientUID(), b = NewClientUID();
  // Sixteen random bytes at two digits each. The clock-based form would fail the next check, since
  // its "uid-" prefix is not hex.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace orbivane::api
