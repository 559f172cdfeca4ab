/*
 * Tests BrowserBridge over real sockets on 127.0.0.1. request() sends one HTTP request on a
 * connection of its own, and Page acts as the browser's end of the bridge WebSocket. Each has its
 * own io_context, run on the test's thread by runUntil(), so a client handler runs only inside
 * that loop, while the server works on the shared runtime. The servers that listen are started on
 * port 0, and portOf() reads back the chosen port. In each test the Bridge is declared before the
 * server, which must be destroyed first.
 */
#include "shell/browser.hpp"

#include "shell/page.hpp"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <set>

namespace orbivane::shell {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = base::json;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// browser.cpp has its own copy, out of reach in an unnamed namespace; the two texts must change
// together.
constexpr std::string_view kNotLoopback = "界面地址只能是本机回环地址，例如 127.0.0.1:0";

std::uint16_t portOf(const BrowserBridge& b) {
  const std::string a = b.Address();
  return static_cast<std::uint16_t>(std::stoi(a.substr(a.rfind(':') + 1)));
}

// Runs the io_context until done() or the limit; false when it ran out of time.
template <class Done>
bool runUntil(asio::io_context& io, Done done, std::chrono::milliseconds limit = 10s) {
  // An io_context that has run out of work stays stopped and would run nothing on a second call
  // without this.
  io.restart();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // At most one handler runs per turn, so done() is checked after each; the 50 ms bound lets the
    // deadline be noticed when nothing happens.
    io.run_one_for(50ms);
  }
  return true;
}

// status 0 means that no answer could be read.
struct Answer {
  int status = 0;
  std::string body;
  http::fields headers;
};

// One request on a fresh connection. host: the Host header (empty: none).
Answer request(std::uint16_t port, http::verb method, std::string target, std::string host) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{method, target, 11};
  if (!host.empty()) req.set(http::field::host, host);
  req.set(http::field::connection, "close");
  bool done = false;
  error_code ec;
  http::async_write(stream, req, [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  EXPECT_TRUE(runUntil(io, [&] { return done; }));
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  done = false;
  http::async_read(stream, buffer, res, [&](error_code e, std::size_t) {
    ec = e;
    done = true;
  });
  EXPECT_TRUE(runUntil(io, [&] { return done; }));
  if (ec) return {};
  return {static_cast<int>(res.result_int()), res.body(), res.base()};
}

// A page's end of the bridge.
class Page {
 public:
  // The handshake's status: 101 when upgraded.
  int open(std::uint16_t port, const std::string& target, const std::string& host,
           std::optional<std::string> origin = std::nullopt) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // The decorator is called when the handshake request is built; without an origin no such
    // header is sent, as from a client that is not a browser.
    if (origin) {
      ws_.set_option(websocket::stream_base::decorator(
          [o = *origin](websocket::request_type& req) { req.set(http::field::origin, o); }));
    }
    websocket::response_type res;
    bool done = false;
    // The error is ignored because a refused handshake is one too: the server's status is in res,
    // and the test cases want 403 and 404 as well as 101.
    ws_.async_handshake(res, host, target, [&](error_code) { done = true; });
    if (!runUntil(io_, [&] { return done; })) return 0;
    return static_cast<int>(res.result_int());
  }

  void send(std::string_view text) {
    bool done = false;
    error_code ec;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    ASSERT_TRUE(runUntil(io_, [&] { return done; }));
    ASSERT_FALSE(ec) << ec.message();
  }

  // The next message; nullopt when the connection ended (or nothing came in time).
  std::optional<std::string> read(std::chrono::milliseconds limit = 10s) {
    bool done = false;
    error_code ec;
    ws_.async_read(in_, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!runUntil(
            io_, [&] { return done; }, limit)) {
      // Tells silence apart from a closed connection, since both return nullopt.
      timedOut_ = true;
      // The pending read still refers to done and ec. Closing the socket makes it finish, and the
      // second run waits for that before the locals disappear.
      beast::get_lowest_layer(ws_).close();
      runUntil(io_, [&] { return done; });
      return std::nullopt;
    }
    if (ec) return std::nullopt;
    std::string text = beast::buffers_to_string(in_.data());
    // async_read() appends, so the message has to be removed before the next one.
    in_.consume(in_.size());
    return text;
  }
  bool timedOut() const { return timedOut_; }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer in_;
  bool timedOut_ = false;
};

TEST(BrowserBridge, ServesThePageFilesWithTheirHeadersAndNothingElse) {
  Bridge bridge;
  auto server = BrowserBridge::Start("127.0.0.1:0", bridge);
  ASSERT_TRUE(server) << server.error().text();
  const std::uint16_t port = portOf(**server);
  const std::string self = "127.0.0.1:" + std::to_string(port);
  struct Case {
    http::verb method;
    std::string target, host;
    int status;
    std::string type;  // of a 200
  };
  // The start page is served as / and not as /index.html, and /bridge is 404 without an upgrade.
  // The Host must match with its port: the next port, no port and no header at all each give 403.
  const std::vector<Case> cases = {
      {http::verb::get, "/", self, 200, "text/html; charset=utf-8"},
      {http::verb::get, "/?from=tray", self, 200, "text/html; charset=utf-8"},
      {http::verb::get, "/bridge.js", self, 200, "text/javascript; charset=utf-8"},
      {http::verb::get, "/app.js", "localhost:" + std::to_string(port), 200,
       "text/javascript; charset=utf-8"},
      {http::verb::get, "/style.css", self, 200, "text/css; charset=utf-8"},
      {http::verb::get, "/logo.svg", self, 200, "image/svg+xml"},
      {http::verb::get, "/index.html", self, 404, ""},
      {http::verb::get, "/../etc/passwd", self, 404, ""},
      {http::verb::get, "/bridge", self, 404, ""},
      {http::verb::post, "/", self, 405, ""},
      // A name of another site that was pointed at the loopback (DNS rebinding).
      {http::verb::get, "/", "attacker.example:" + std::to_string(port), 403, ""},
      {http::verb::get, "/", "127.0.0.1:" + std::to_string(port + 1), 403, ""},
      {http::verb::get, "/", "127.0.0.1", 403, ""},
      {http::verb::get, "/", "", 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " Host " + c.host);
    const Answer a = request(port, c.method, c.target, c.host);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) continue;
    EXPECT_EQ(a.headers[http::field::content_type], c.type);
    EXPECT_EQ(a.headers[http::field::cache_control], "no-store");
    EXPECT_EQ(a.headers["X-Content-Type-Options"], "nosniff");
    const std::string csp(a.headers["Content-Security-Policy"]);
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
    EXPECT_NE(csp.find("script-src 'self';"), std::string::npos) << csp;
    EXPECT_NE(csp.find("connect-src 'self' ws://" + c.host + ";"), std::string::npos) << csp;
    EXPECT_EQ(csp.find("unsafe"), std::string::npos) << csp;
    const std::string path = c.target.substr(0, c.target.find('?'));
    EXPECT_EQ(a.body, FindPageFile(path)->body);
  }
}

TEST(BrowserBridge, TheBridgeNeedsTheTokenThisHostAndNoOtherOrigin) {
  Bridge bridge;
  auto server = BrowserBridge::Start("127.0.0.1:0", bridge);
  ASSERT_TRUE(server) << server.error().text();
  const std::uint16_t port = portOf(**server);
  const std::string p = std::to_string(port);
  const std::string self = "127.0.0.1:" + p;
  const std::string token = (*server)->Token();
  std::string flipped = token;
  // Still a hexadecimal digit and still 64 characters, so just the last place is wrong and the
  // length check cannot be what refuses it.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  struct Case {
    std::string name, target, host;
    std::optional<std::string> origin;
    int status;
  };
  // The rebound name with its origin is a matching pair, so only the Host check can refuse it. The
  // origin of the other loopback name would do as a Host, but not for a request sent to 127.0.0.1.
  // The path is checked before the token, hence 404 for /socket even with a valid token.
  const std::vector<Case> cases = {
      {"token, no origin", "/bridge?token=" + token, self, std::nullopt, 101},
      {"token and own origin", "/bridge?token=" + token, self, "http://" + self, 101},
      {"localhost", "/bridge?v=1&token=" + token, "localhost:" + p, "http://localhost:" + p, 101},
      {"no token", "/bridge", self, std::nullopt, 403},
      {"empty token", "/bridge?token=", self, std::nullopt, 403},
      {"wrong token", "/bridge?token=" + flipped, self, std::nullopt, 403},
      {"token prefix", "/bridge?token=" + token.substr(0, 63), self, std::nullopt, 403},
      {"token longer", "/bridge?token=" + token + "0", self, std::nullopt, 403},
      {"token of another name", "/bridge?tok=" + token, self, std::nullopt, 403},
      {"rebound name", "/bridge?token=" + token, "attacker.example:" + p, std::nullopt, 403},
      {"rebound name with its origin", "/bridge?token=" + token, "attacker.example:" + p,
       "http://attacker.example:" + p, 403},
      {"other site's origin", "/bridge?token=" + token, self, "http://attacker.example", 403},
      {"origin of the other loopback name", "/bridge?token=" + token, self, "http://localhost:" + p, 403},
      {"opaque origin", "/bridge?token=" + token, self, "null", 403},
      {"https origin", "/bridge?token=" + token, self, "https://" + self, 403},
      {"other path", "/socket?token=" + token, self, std::nullopt, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page page;
    EXPECT_EQ(page.open(port, c.target, c.host, c.origin), c.status);
  }
}

TEST(BrowserBridge, ListensOnlyOnTheLoopback) {
  // The part of the message after the listen text, which differs by case.
  const std::string parse = "不对，应为 主机:端口，例如 127.0.0.1:0";
  Bridge bridge;
  struct Case {
    std::string listen;
    std::string error;  // empty: listens
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", ""},
      {"localhost:0", ""},
      {"0.0.0.0:0", std::string(kNotLoopback)},
      {"[::]:0", std::string(kNotLoopback)},
      {"192.168.1.20:0", std::string(kNotLoopback)},
      {"[::ffff:127.0.0.1]:0", std::string(kNotLoopback)},
      {":0", std::string(kNotLoopback)},
      {"example.com:0", std::string(kNotLoopback)},
      {"127.0.0.1", parse},
      {"127.0.0.1:", parse},
      {"127.0.0.1:port", parse},
      {"127.0.0.1:70000", parse},
      {"127.0.0.1:-1", parse},
      {"", parse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto server = BrowserBridge::Start(c.listen, bridge);
    if (c.error.empty()) {
      ASSERT_TRUE(server) << server.error().text();
      const std::string addr = (*server)->Address();
      // rfind() with position 0 tests for a prefix. localhost must come back as the numeric
      // address too.
      EXPECT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
      EXPECT_NE(portOf(**server), 0);
      const std::string token = (*server)->Token();
      EXPECT_EQ(token.size(), 64u);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
      EXPECT_EQ((*server)->Url(), "http://" + addr + "/#" + token);
    } else {
      ASSERT_FALSE(server);
      EXPECT_NE(server.error().text().find(c.error), std::string::npos) << server.error().text();
    }
  }
  // A token per run.
  auto a = BrowserBridge::Start("127.0.0.1:0", bridge);
  auto b = BrowserBridge::Start("127.0.0.1:0", bridge);
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->Token(), (*b)->Token());
}

TEST(BrowserBridge, CallsAnswerTheirPageAndEventsReachEveryPage) {
  Bridge bridge;
  bridge.add("Echo", [](const Args& args) -> base::Result<json::Value> { return json::Value(args); });
  // Emits before it returns, so the calling page gets both an event and an answer.
  bridge.add("Announce", [&](const Args& args) -> base::Result<json::Value> {
    bridge.emit("toast", args.at(0));
    return json::Value(true);
  });
  bridge.add("Fail",
             [](const Args&) -> base::Result<json::Value> { return base::fail(std::string("不行")); });
  // The mark handler runs on a runtime thread. mu and marks are declared before the server, so
  // they outlive the connections that can deliver a mark.
  std::mutex mu;
  std::vector<std::string> marks;
  bridge.onMark([&](std::string_view m) {
    std::lock_guard lock(mu);
    marks.emplace_back(m);
  });
  auto server = BrowserBridge::Start("127.0.0.1:0", bridge);
  ASSERT_TRUE(server) << server.error().text();
  const std::uint16_t port = portOf(**server);
  const std::string host = (*server)->Address();
  const std::string target = "/bridge?token=" + (*server)->Token();

  Page one, two;
  ASSERT_EQ(one.open(port, target, host, "http://" + host), 101);
  ASSERT_EQ(two.open(port, target, host), 101);

  one.send(R"({"id":1,"op":"Echo","args":["你好",{"n":2}]})");
  EXPECT_EQ(one.read(), R"({"id":1,"result":["你好",{"n":2}]})");
  one.send(R"({"id":2,"op":"Fail"})");
  EXPECT_EQ(one.read(), R"({"id":2,"error":"不行"})");

  // Sent ahead of the call on the same connection: messages are read one after another, so the
  // mark has been handed over by the time the call is answered.
  two.send(R"({"mark":"ready"})");
  two.send(R"({"id":7,"op":"Announce","args":["<b>到了</b>"]})");
  const std::string event = R"({"event":"toast","data":"\u003cb\u003e到了\u003c/b\u003e"})";
  EXPECT_EQ(one.read(), event);
  // A set, because the test does not fix whether event or answer comes first. Two equal messages
  // would leave one entry and fail.
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) got.insert(two.read().value_or("nothing"));
  EXPECT_EQ(got, (std::set<std::string>{event, R"({"id":7,"result":true})"}));
  std::lock_guard lock(mu);
  EXPECT_EQ(marks, std::vector<std::string>{"ready"});
}

TEST(BrowserBridge, APageThatStopsReadingIsDroppedAndStoppingEndsEveryPage) {
  Bridge bridge;
  auto server = BrowserBridge::Start("127.0.0.1:0", bridge);
  ASSERT_TRUE(server) << server.error().text();
  const std::uint16_t port = portOf(**server);
  const std::string host = (*server)->Address();
  const std::string target = "/bridge?token=" + (*server)->Token();

  Page idle;
  ASSERT_EQ(idle.open(port, target, host), 101);
  // The page is subscribed once its handshake is done on the server's side.
  idle.send(R"({"id":1,"op":"None"})");
  // Any answer will do, even the error for an unknown operation: the server subscribes a page
  // before it reads from it.
  ASSERT_TRUE(idle.read());

  // 1 MiB each, so 64 of them far exceed the 16 MiB that the server lets wait for one page. No
  // client handler runs while they are emitted, so nothing is read meanwhile.
  const std::string big(1 << 20, 'x');
  constexpr int kSent = 64;  // far beyond what the queue and the socket buffers hold
  for (int i = 0; i < kSent; ++i) bridge.emit("toast", json::Value(big));
  int got = 0;
  while (idle.read(5s)) ++got;
  // read() also returns nullopt after 5 silent seconds; timedOut() shows it was the connection
  // that ended.
  EXPECT_FALSE(idle.timedOut()) << "the connection stayed open";
  EXPECT_LT(got, kSent);

  Page late;
  ASSERT_EQ(late.open(port, target, host), 101);
  late.send(R"({"id":1,"op":"None"})");
  ASSERT_TRUE(late.read());
  server->reset();  // returns only when every connection is gone
  // The read must end because the server closed the connection, not because 5 seconds passed.
  EXPECT_FALSE(late.read(5s));
  EXPECT_FALSE(late.timedOut()) << "the page's connection outlived the server";
}

}  // namespace
}  // namespace orbivane::shell
