/*
 * Checks the way from a configured server address to a finished or failed dial. The first tests
 * call the URL mapping, the address parser and the query escaping directly. The others dial local
 * servers and compare the request that arrived, or the error that came back. Failures are dialled
 * twice, once with Dial for the plain error and once with Agent for the described one, so that the
 * two can be compared.
 */
#include "link/link.hpp"

#include "link/endpoint.hpp"
#include "link/test_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace orbivane::link {
namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::TestServer;

base::Context background() { return base::Context::background(); }

// The path is appended without being examined, so even the invalid escape "%zz" and a fragment
// come through. The upper-case schemes stay as they are, although parseWsURL accepts WS and WSS in
// any case.
TEST(Link, WsURLMapsOnlyExactLowerCaseHttpPrefixes) {
  struct Case {
    std::string_view base, path, want;
  };
  for (const auto& c : {
           Case{"https://example.com", "/api/v1/ws/agent", "wss://example.com/api/v1/ws/agent"},
           Case{"http://127.0.0.1:8080", "/api/v1/ws/relay", "ws://127.0.0.1:8080/api/v1/ws/relay"},
           Case{"HTTPS://example.com", "/x", "HTTPS://example.com/x"},
           Case{"Http://example.com", "/x", "Http://example.com/x"},
           Case{"wss://example.com", "/x", "wss://example.com/x"},
           Case{"example.com", "/x", "example.com/x"},
           Case{"http://h", "/p?a=b&c=%zz#f", "ws://h/p?a=b&c=%zz#f"},
       }) {
    EXPECT_EQ(wsURL(c.base, c.path), c.want) << c.base;
  }
}

TEST(Link, ParsesWebSocketAddresses) {
  struct Case {
    std::string_view url;
    bool tls;
    std::string_view host;
    std::uint16_t port;
    std::string_view authority, target;
  };
  // Between them the cases cover a dropped fragment, both default ports, an empty port whose colon
  // stays in the authority, an IPv6 host with a query but no path, and a scheme in capitals with
  // the host's case kept.
  for (const auto& c : {
           Case{"ws://127.0.0.1:9000/a/b?x=1#frag", false, "127.0.0.1", 9000, "127.0.0.1:9000", "/a/b?x=1"},
           Case{"wss://example.com", true, "example.com", 443, "example.com", "/"},
           Case{"ws://example.com:/x", false, "example.com", 80, "example.com:", "/x"},
           Case{"ws://[::1]:81?q=1", false, "::1", 81, "[::1]:81", "/?q=1"},
           Case{"WSS://Example.com/P", true, "Example.com", 443, "Example.com", "/P"},
       }) {
    auto ep = detail::parseWsURL(c.url);
    ASSERT_TRUE(ep) << c.url << ": " << ep.error().text();
    EXPECT_EQ(ep->tls, c.tls) << c.url;
    EXPECT_EQ(ep->host, c.host) << c.url;
    EXPECT_EQ(ep->port, c.port) << c.url;
    EXPECT_EQ(ep->authority, c.authority) << c.url;
    EXPECT_EQ(ep->target, c.target) << c.url;
  }
  // These fail for different reasons: wrong or missing scheme, no host, user information, a port
  // that is zero, too large or not a number, an unclosed bracket, and forbidden characters. The
  // address with "\r\n" would otherwise add a header line of its own to the request.
  for (std::string_view bad :
       {"HTTPS://example.com/x", "http://example.com/", "example.com", "ws://", "ws://:80/", "ws://user@h/",
        "ws://h:0/", "ws://h:65536/", "ws://h:8x/", "ws://[::1/", "ws://a:b:c/", "ws://h/a b",
        "ws://h/a\r\nX: y", "ws://h\x01/"}) {
    auto ep = detail::parseWsURL(bad);
    ASSERT_FALSE(ep) << bad;
    // Only the part common to the parser's errors is checked, not the reason after it.
    EXPECT_NE(ep.error().text().find("WebSocket 地址"), std::string::npos) << ep.error().text();
  }
}

TEST(Link, QueryValuesArePercentEncodedOutsideTheUnreservedSet) {
  EXPECT_EQ(detail::queryEscape("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(detail::queryEscape("a&b#c d/=?+%"), "a%26b%23c%20d%2F%3D%3F%2B%25");
  // Encoding works on bytes, not characters: this one character is three bytes in UTF-8 and gives
  // three escapes.
  EXPECT_EQ(detail::queryEscape("设"), "%E8%AE%BE");
  // The length is given because the string starts with a zero byte, where the constructor without
  // a length would stop. 0xff checks a byte that is negative as a signed char.
  EXPECT_EQ(detail::queryEscape(std::string("\0\xff", 2)), "%00%FF");
}

TEST(Link, DialsSendTheirAddressesAndTheProgramsHeaders) {
  std::mutex mu;
  std::vector<testing::Request> seen;
  TestServer server([&](Peer& peer) {
    {
      std::lock_guard lock(mu);
      // Recorded before echoing starts, so a client that has its echo back knows that its request
      // is in the list. The handler runs beside the test body, hence the mutex.
      seen.push_back(peer.request());
    }
    testing::echo(peer);
  });
  const std::string base = server.base();
  struct Case {
    std::function<base::Result<Conn>()> dial;
    std::string target, authorization;
  };
  // The dials are stored as functions so that each connection is made inside the loop, one after
  // the other. The ids contain '&', '#', '/' and a blank to show that they are escaped, and the
  // negative device id goes through as digits with a sign.
  const std::vector<Case> cases = {
      {[&] { return Agent(background(), base, "dev-token"); }, "/api/v1/ws/agent", "Bearer dev-token"},
      {[&] { return RelayHost(background(), base, "s&1#x", "dev-token"); },
       "/api/v1/ws/relay?role=host&session_id=s%261%23x", "Bearer dev-token"},
      {[&] { return RelayController(background(), base, "abc123", "", -7, "uid/1 2"); },
       // The header is sent for an empty token too; HTTP drops the blank after "Bearer"
       // from a field value, on the wire and in every parser.
       "/api/v1/ws/relay?role=controller&session_id=abc123&device_id=-7&client_uid=uid%2F1%202", "Bearer"},
  };
  for (const auto& c : cases) {
    auto conn = c.dial();
    ASSERT_TRUE(conn) << conn.error().text();
    // A round trip, so that the server has recorded the request.
    ASSERT_TRUE(conn->WriteText("x"));
    ASSERT_TRUE(conn->Read());
    // Held to the end of the iteration, because req refers into the vector and another push_back
    // could move its elements.
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    // The last entry belongs to this case, since its round trip is over and the next dial has not
    // begun.
    const testing::Request& req = seen.back();
    EXPECT_EQ(req.target, c.target);
    EXPECT_EQ(req.headers.at("authorization"), c.authorization);
    EXPECT_EQ(req.headers.at("user-agent"), "orbivane-pc/1.0");
    // The port is part of the Host header because it was written in the address.
    EXPECT_EQ(req.headers.at("host"), "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(req.headers.count("sec-websocket-extensions"), 0u);  // no compression offered
    EXPECT_EQ(req.headers.count("sec-websocket-protocol"), 0u);
    EXPECT_EQ(req.headers.count("cookie"), 0u);
  }
}

TEST(Link, RefusedUpgradesAreDescribedByStatus) {
  // The status to answer with is the first path segment: /401/api/v1/ws/agent.
  TestServer server(
      [](Peer& peer) { peer.refuse(std::stoi(peer.request().target.substr(1)), "{\"error\":\"no\"}"); });
  struct Case {
    int status;
    std::string want;  // empty: the wrapping form with the dial error
  };
  // 502 and 503 share a text that differs in the number, while 504 falls under the wrapping form
  // like 500. Even 200 is a refusal here, since an upgrade is granted with 101.
  for (const auto& c : {
           Case{401, "鉴权失败（401）：令牌无效或已过期，请重新登录"},
           Case{403, "被拒绝（403）：这条会话不属于该设备，或设备待激活"},
           Case{404, "接口不存在（404）：服务端版本过旧或不支持实时通道"},
           Case{429, "请求过于频繁（429），请稍后重试"},
           Case{502, "服务端暂不可用（502），请稍后重试"},
           Case{503, "服务端暂不可用（503），请稍后重试"},
           Case{500, ""},
           Case{504, ""},
           Case{200, ""},
       }) {
    // The status becomes the first path segment because wsURL appends the API path to whatever the
    // base holds: for 401 the target is "/401/api/v1/ws/agent".
    const std::string base = server.base() + "/" + std::to_string(c.status);
    // Dial skips the description, so this shows the raw answer and gives the error text that the
    // wrapping form must end with.
    DialResult raw = Dial(background(), wsURL(base, "/api/v1/ws/agent"), "t");
    ASSERT_FALSE(raw.conn) << c.status;
    ASSERT_TRUE(raw.answer) << c.status;
    EXPECT_EQ(raw.answer->status, c.status);
    EXPECT_EQ(raw.answer->body, "{\"error\":\"no\"}");

    auto conn = Agent(background(), base, "t");
    ASSERT_FALSE(conn) << c.status;
    const std::string want =
        c.want.empty() ? "握手失败（HTTP " + std::to_string(c.status) + "）：" + raw.conn.error().text()
                       : c.want;
    EXPECT_EQ(conn.error().text(), want);
    if (c.want.empty()) {
      // Wrapping must keep the dial's error as the cause and not just copy its text, so that code
      // can still examine it.
      ASSERT_NE(conn.error().cause(), nullptr);
      EXPECT_EQ(conn.error().cause()->text(), raw.conn.error().text());
    }
  }
}

TEST(Link, DialFailuresWithoutAnAnswerAreReturnedUnchanged) {
  testing::SilentListener silent;
  DialOptions quick;
  // Replaces the default of 15 seconds, which the test would otherwise wait out on each of the two
  // dials to the silent port.
  quick.handshake_timeout = 100ms;
  struct Case {
    std::string base;
    DialOptions options;
    std::string prefix;
  };
  const std::uint16_t closed = testing::closedPort();
  for (const auto& c : {
           Case{"http://127.0.0.1:" + std::to_string(closed),
                {},
                "连接 127.0.0.1:" + std::to_string(closed) + " 失败"},
           Case{"HTTP://127.0.0.1:1",
                {},
                "WebSocket 地址 \"HTTP://127.0.0.1:1/api/v1/ws/agent\" 无效：协议须为 ws 或 wss"},
           Case{"http://127.0.0.1:" + std::to_string(silent.port()), quick, "WebSocket 握手超时（100ms）"},
       }) {
    DialResult raw = Dial(background(), wsURL(c.base, "/api/v1/ws/agent"), "t", c.options);
    ASSERT_FALSE(raw.conn) << c.base;
    EXPECT_FALSE(raw.answer);
    // Only the start is compared, because a connect error may go on with the system's own wording.
    EXPECT_TRUE(raw.conn.error().text().starts_with(c.prefix)) << raw.conn.error().text();
    auto conn = Agent(background(), c.base, "t", c.options);
    ASSERT_FALSE(conn);
    // With no HTTP answer, describe has nothing to add, so Agent must report the same text as
    // Dial.
    EXPECT_EQ(conn.error().text(), raw.conn.error().text());
  }
}

TEST(Link, EndingTheContextEndsADialInProgress) {
  enum class How { Cancel, Deadline };
  for (How how : {How::Cancel, How::Deadline}) {
    // Made anew for each round, as a promise can be fulfilled only once.
    std::promise<void> arrived;
    TestServer server([&](Peer& peer) {
      arrived.set_value();
      peer.waitForClose();  // never answers the upgrade
    });
    // The context's deadline runs on this clock, so the hour passes at once when the test advances
    // it.
    base::ManualClock clock;
    const base::Context root = base::Context::background(clock);
    const base::Context ctx = how == How::Cancel ? root.with_cancel() : root.with_timeout(1h);
    // Starts as a failure with its own text, so a dial that never ran cannot pass. The thread
    // assigns it, and it is read only after the join.
    base::Result<Conn> conn = base::fail("not dialled");
    std::thread dialer([&] { conn = Agent(ctx, server.base(), "t"); });
    // Waits until the request has reached the server, so the context ends while the dial is
    // waiting for its answer and not before it starts.
    arrived.get_future().wait();
    if (how == How::Cancel) {
      ctx.cancel();
    } else {
      // Advances exactly to the deadline, which must already count as exceeded.
      clock.advance(1h);
    }
    dialer.join();
    ASSERT_FALSE(conn);
    // The caller can tell the two endings apart: cancel gives ErrCanceled and the deadline gives
    // ErrDeadlineExceeded, even after passing through describe.
    EXPECT_TRUE(is(conn.error(), how == How::Cancel ? base::ErrCanceled : base::ErrDeadlineExceeded))
        << conn.error().text();
  }

  // Already ended: no dial at all.
  const base::Context done = background().with_cancel();
  done.cancel();
  auto conn = Agent(done, "http://127.0.0.1:1", "t");
  ASSERT_FALSE(conn);
  EXPECT_TRUE(is(conn.error(), base::ErrCanceled));
}

}  // namespace
}  // namespace orbivane::link
