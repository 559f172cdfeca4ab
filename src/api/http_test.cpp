/*
 * Drives NewHTTPRequest and HTTPClient::Do against servers on the loopback interface and checks
 * both ends of an exchange: the result the caller gets and the requests the server recorded. Most
 * tests give a Responder a lambda that turns a SeenRequest into an Answer, send through the
 * fixture's request helper, then read the server's requests(). Where the connection itself
 * matters, KeepAliveServer takes the Responder's place: it accepts a single socket, counts its
 * answers and times the close. Its plain fields are written on the thread that runs its io, so a
 * test joins that thread before reading them.
 */
#include "api/http.hpp"

#include "api/test_responder.hpp"
#include "base/text.hpp"
#include "tests/support/env.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace orbivane::api {
namespace {

using testing::Answer;
using testing::Reply;
using testing::Responder;
using testing::SeenRequest;

class HTTPTest : public ::testing::Test {
 protected:
  // env_ is declared further down but is already constructed when this body runs. A proxy variable
  // left set could send the loopback requests elsewhere in a client that reads it.
  HTTPTest() { testing::UnsetProxyVariables(env_); }

  // Uses EXPECT because gtest's ASSERT needs a function returning void; after a failure the caller
  // goes on with an empty request. A body of nullopt means none at all, which differs from an
  // empty one.
  static HTTPRequest request(std::string method, std::string url, std::optional<std::string> body = {}) {
    auto r = NewHTTPRequest(method, url);
    EXPECT_TRUE(r) << r.error().text();
    HTTPRequest req = r.value_or(HTTPRequest{});
    req.Body = std::move(body);
    return req;
  }

  base::Context ctx_ = base::Context::background();
  orbivane::testing::ScopedEnv env_;
};

TEST_F(HTTPTest, FollowsRedirects) {
  struct Case {
    int status;
    std::string method;
    std::string then;  // the method of the second request
    std::string body;  // the body it carries
  };
  // Every case starts with the same JSON body, even the GET, so an empty last column shows that
  // 302 and 303 dropped it, while 307 and 308 repeat both method and body.
  const Case cases[] = {
      {302, "GET", "GET", ""},
      {303, "POST", "GET", ""},
      {307, "POST", "POST", R"({"a":1})"},
      {308, "PATCH", "PATCH", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Responder server([&](const SeenRequest& req) {
      if (req.Target == "/start") return Answer(c.status, "moved", "Location: /next\r\n");
      return Answer(200, "done");
    });
    auto resp = HTTPClient().Do(ctx_, request(c.method, server.url() + "/start", R"({"a":1})"), 1024);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, "done");
    const auto seen = server.requests();
    // Stops the test here if the redirect was not followed, since seen[1] would not exist.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].Target, "/next");
    EXPECT_EQ(seen[1].Method, c.then);
    EXPECT_EQ(seen[1].Body, c.body);
  }
}

// A Location is read as a reference from the URL that answered with it.
TEST_F(HTTPTest, RedirectsResolveAgainstTheRequest) {
  // The final answer echoes its target, so the response body tells where the redirect led. The
  // Location comes from the request's X-Go header, which lets one handler serve all the cases.
  Responder server([](const SeenRequest& req) {
    if (req.Target == "/a/b?q=1")
      return Answer(302, "", "Location: " + req.header("X-Go").value_or("") + "\r\n");
    return Answer(200, req.Target);
  });
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string location, target;
  };
  // The base path is /a/b, so a relative path replaces what follows /a/. For "./here/../there/"
  // that gives /a/./here/../there/, and dropping the dot segments leaves /a/there/. A lone query
  // keeps the whole base path, and a fragment is not sent.
  const Case cases[] = {
      {"next", "/a/next"},
      {"../up?x=1", "/up?x=1"},
      {"./here/../there/", "/a/there/"},
      {"?q=2", "/a/b?q=2"},
      {"/abs#frag", "/abs"},
      {"//" + authority + "/net", "/net"},
      {"http://" + authority + "/full", "/full"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    HTTPRequest req = request("GET", server.url() + "/a/b?q=1");
    req.Header = {{"X-Go", c.location}};
    auto resp = HTTPClient().Do(ctx_, req, 1024);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->Status, 200);
    EXPECT_EQ(resp->Body, c.target);
  }
}

// Authorization and Cookie go along to the same origin only.
TEST_F(HTTPTest, CredentialsStayWithTheirOrigin) {
  // Same host but another port, which makes it another origin. It is declared before server
  // because server's handler refers to it, and so it is destroyed after it.
  Responder other([](const SeenRequest&) { return Answer(200, "other"); });
  Responder server([&](const SeenRequest& req) {
    if (req.Target == "/same") return Answer(307, "", "Location: /landed\r\n");
    if (req.Target == "/away") return Answer(307, "", "Location: " + other.url() + "/landed\r\n");
    return Answer(200, "here");
  });
  for (const std::string path : {"/same", "/away"}) {
    SCOPED_TRACE(path);
    HTTPRequest req = request("GET", server.url() + path);
    // X-Other is the control: it must survive both redirects, so that dropping every header would
    // not pass.
    req.Header = {{"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Other", "kept"}};
    auto resp = HTTPClient().Do(ctx_, req, 1024);
    ASSERT_TRUE(resp) << resp.error().text();
    // Takes the list of the server that the second hop reached. For /same that list is /same, then
    // /landed, so the last entry is the hop to check.
    const auto seen = path == "/same" ? server.requests() : other.requests();
    ASSERT_FALSE(seen.empty());
    const SeenRequest& landed = seen.back();
    EXPECT_EQ(landed.Target, "/landed");
    EXPECT_EQ(landed.header("X-Other"), "kept");
    const auto want = path == "/same" ? std::optional<std::string>("Bearer t") : std::nullopt;
    EXPECT_EQ(landed.header("Authorization"), want);
    EXPECT_EQ(landed.header("Cookie").has_value(), path == "/same");
  }
}

TEST_F(HTTPTest, EndlessRedirectsFail) {
  Responder server([](const SeenRequest&) { return Answer(302, "", "Location: /again\r\n"); });
  HTTPOptions options;
  options.MaxRedirects = 3;
  auto resp = HTTPClient(options).Do(ctx_, request("GET", server.url() + "/"), 1024);
  ASSERT_FALSE(resp);
  // The first request plus three followed redirects make four; the fourth 302 would need one more
  // and ends in the error.
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(HTTPTest, NoRedirectsReturnsTheRedirect) {
  Responder server([](const SeenRequest&) { return Answer(302, "moved", "Location: /again\r\n"); });
  HTTPOptions options;
  // With 0 a redirect is an ordinary answer, handed back with its status and body, and not the
  // error that running out of redirects gives.
  options.MaxRedirects = 0;
  auto resp = HTTPClient(options).Do(ctx_, request("GET", server.url() + "/"), 1024);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(resp->Body, "moved");
}

TEST_F(HTTPTest, KeepsAtMostTheLimit) {
  struct Case {
    std::size_t size, limit;
  };
  // A body of exactly the limit is not truncated, one byte more is. 300000 bytes do not fit one 64
  // KiB read of the WinHTTP client, so these bodies arrive in several pieces, and the limit of
  // 100000 falls beyond the first.
  const Case cases[] = {{0, 10}, {10, 10}, {11, 10}, {300000, 10}, {300000, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string body(c.size, '\0');
    // A repeating alphabet rather than one letter, so that a piece lost, repeated or out of order
    // changes the text: a slip of 65536 bytes moves it by 16 letters.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Responder server([&](const SeenRequest&) { return Answer(200, body); });
    auto resp = HTTPClient().Do(ctx_, request("GET", server.url() + "/"), c.limit);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->Body, body.substr(0, c.limit));
    EXPECT_EQ(resp->Truncated, c.size > c.limit);
    // Stopping at the limit is the caller's wish and must not be reported as a broken body.
    EXPECT_FALSE(resp->BodyError);
  }
}

#ifdef _WIN32
// Wine's ntdll exports this function and the one of Windows does not, so finding it tells the two
// apart.
bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#else
bool UnderWine() { return false; }
#endif

// One connection, keep-alive answers to whatever comes on it, then: how long until the
// client closes it. Runs until then, or as long as its io runs.
struct KeepAliveServer {
  // Must come before the acceptor and the socket, which are built on it and have to be destroyed
  // first.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one; url, initialised next, reads it back.
  boost::asio::ip::tcp::acceptor listener{io, {boost::asio::ip::address_v4::loopback(), 0}};
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port()) + "/";
  boost::asio::ip::tcp::socket conn{io};
  std::string got;
  // A member because async_write does not copy its buffer: the bytes must stay put until the write
  // completes.
  std::string out;
  std::array<char, 4096> buf;
  std::chrono::steady_clock::time_point last;
  // Stays -1 until a read fails, which is how the test tells that the connection was never closed.
  std::chrono::milliseconds closedAfter{-1};
  int served = 0;

  KeepAliveServer() {
    // Accepts once only. A client that opened a second connection would get no answer on it, so
    // two served requests prove the reuse.
    listener.async_accept(conn, [this](const boost::system::error_code& ec) {
      if (!ec) read();
    });
  }

  void read() {
    conn.async_read_some(boost::asio::buffer(buf), [this](const boost::system::error_code& ec,
                                                          std::size_t n) {
      // The peer's close arrives as an error too. No new operation is started, so the io runs out
      // of work and run_for returns early.
      if (ec) {
        closedAfter =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last);
        return;
      }
      got.append(buf.data(), n);
      int answers = 0;
      // Each blank line ends one request, which holds for requests without a body. Two complete
      // requests and the start of a third give answers == 2 and leave the start in got for the
      // next read.
      for (std::size_t end; (end = got.find("\r\n\r\n")) != std::string::npos; ++answers)
        got.erase(0, end + 4);
      if (answers == 0) return read();
      out.clear();
      for (int i = 0; i < answers; ++i)
        out += "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\nok";
      served += answers;
      boost::asio::async_write(conn, boost::asio::buffer(out),
                               [this](const boost::system::error_code& ec, std::size_t) {
                                 if (ec) return;
                                 // Idle time counts from the end of the write, and the next read
                                 // starts only now, so out is not cleared while it is still being
                                 // sent.
                                 last = std::chrono::steady_clock::now();
                                 read();
                               });
    });
  }
};

// A kept-alive connection is reused right away and closed once it has been idle a
// moment, so that it never lingers half-closed after the server gives up on it.
TEST_F(HTTPTest, IdleConnectionsAreClosedSoon) {
  KeepAliveServer server;
  // The 10 seconds bound the wait if the client never closes. Destruction runs backwards, so on an
  // early return the client goes first, then the thread is joined, then the server goes.
  std::jthread serving([&] { server.io.run_for(std::chrono::seconds(10)); });
  HTTPClient client;
  for (int i = 0; i < 2; ++i) {
    auto resp = client.Do(ctx_, request("GET", server.url), 100);
    ASSERT_TRUE(resp) << resp.error().text();
  }
  if (UnderWine()) {
    // Waiting for the close would use up the whole 10 seconds here, so only the reuse is checked
    // before skipping.
    server.io.stop();
    serving.join();
    EXPECT_EQ(server.served, 2);
    GTEST_SKIP() << "wine keeps idle WinHTTP connections in one pool of the process for 30 s, "
                    "whatever session they came from";
  }
  // Returns once the client has closed the connection or the time is up. The client is still
  // alive, so the close comes from its idle limit and not from its destructor.
  serving.join();
  EXPECT_EQ(server.served, 2);  // both on the one connection
  EXPECT_GE(server.closedAfter.count(), 0) << "the idle connection was never closed";
  // The WinHTTP client keeps idle sessions for 2 seconds; the bound leaves room for a slow
  // machine.
  EXPECT_LT(server.closedAfter.count(), 5000);
}

// What goes out: the method, the target with its query, the headers in their order
// without the empty ones and none of the client's own choosing, and a body exactly
// when the method carries one.
TEST_F(HTTPTest, SendsTheRequestAsGiven) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> length;  // the Content-Length sent
  };
  // A length of nullopt means that no such header may be sent. POST and PATCH without a body still
  // announce 0, whereas DELETE announces a length only when given a body.
  const Case cases[] = {
      {"GET", std::nullopt, std::nullopt},
      {"HEAD", std::nullopt, std::nullopt},
      {"DELETE", std::nullopt, std::nullopt},
      {"POST", std::nullopt, "0"},
      {"PATCH", std::nullopt, "0"},
      {"PUT", R"({"a":1})", "7"},
      {"DELETE", "x", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + (c.body ? " with a body" : ""));
    Responder server([](const SeenRequest&) { return Answer(204, ""); });
    HTTPRequest req = request(c.method, server.url() + "/a/b?q=1&r=x", c.body);
    req.Header = {{"X-First", "1"}, {"X-Empty", ""}, {"Authorization", "Bearer t"}, {"X-Second", "2"}};
    auto resp = HTTPClient().Do(ctx_, req, 1024);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->Status, 204);
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Method, c.method);
    EXPECT_EQ(seen[0].Target, "/a/b?q=1&r=x");
    EXPECT_EQ(seen[0].Body, c.body.value_or(""));
    EXPECT_EQ(seen[0].header("Content-Length"), c.length);
    // Header names are compared without regard to case. The cast matters because tolower is
    // undefined for negative char values.
    const auto isLength = [](const auto& h) {
      return std::ranges::equal(h.first, std::string_view("content-length"), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      });
    };
    // Counts the entries, since looking the header up by name yields one value and could hide a
    // duplicate.
    EXPECT_EQ(std::ranges::count_if(seen[0].Header, isLength), c.length ? 1 : 0);
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer t");
    EXPECT_EQ(seen[0].header("X-Empty"), std::nullopt);
    EXPECT_EQ(seen[0].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
    std::vector<std::string> ours;
    // Keeps only the test's own headers, so the order can be compared whatever else, such as Host,
    // was sent. An X-Empty that got through would show up as well.
    for (const auto& [name, value] : seen[0].Header) {
      if (name.starts_with("X-")) ours.push_back(name + "=" + value);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"X-First=1", "X-Second=2"}));
  }
}

// A request needs an absolute URL; a scheme other than http and https is refused when
// the request is sent.
TEST_F(HTTPTest, URLs) {
  struct Case {
    std::string url;
    std::string error;  // of NewHTTPRequest; "" when it takes the URL
  };
  // The ftp URL is well formed and passes here; Do refuses it below. 99999 has only digits but
  // exceeds 65535, while 8x fails on its letter.
  const Case cases[] = {
      {"http://127.0.0.1:8080/a?b=c#d", ""},
      {"HTTPS://example.test", ""},
      {"http://[::1]:80/", ""},
      {"ftp://127.0.0.1/", ""},
      {"127.0.0.1/x", "Bad scheme"},
      {"http://:80/", "No host part in the URL"},
      {"http://h:99999/", "Port number was not a decimal number between 0 and 65535"},
      {"http://h:8x/", "Port number was not a decimal number between 0 and 65535"},
      {"http://[::1/", "Bad IPv6 address"},
      {"http:h", "Unsupported number of slashes following scheme"},
      {"http://a b/", "Bad hostname"},
      {"http://h/\r\n", "Bad path"},
      {"http://h/?a b", "Bad query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = NewHTTPRequest("GET", c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "parse " + base::quote(c.url) + ": " + c.error);
    }
  }
  auto resp = HTTPClient().Do(ctx_, request("GET", "ftp://127.0.0.1/"), 1024);
  ASSERT_FALSE(resp);
  EXPECT_NE(resp.error().text().find(R"(Protocol "ftp" not supported)"), std::string::npos)
      << resp.error().text();
}

TEST_F(HTTPTest, RefusesHeadersThatWouldWriteHeaders) {
  Responder server([](const SeenRequest&) { return Answer(200, ""); });
  // A line break would start a header of its own, and a name may not contain a blank. The explicit
  // length 3 keeps the NUL, at which a plain literal would end.
  const std::pair<std::string, std::string> bad[] = {
      {"Authorization", "Bearer a\r\nX-Injected: 1"}, {"Bad Name", "x"}, {"X-Null", std::string("a\0b", 3)}};
  for (const auto& header : bad) {
    HTTPRequest req = request("GET", server.url() + "/");
    req.Header.push_back(header);
    EXPECT_FALSE(HTTPClient().Do(ctx_, req, 1024)) << header.first;
  }
  // The refusal has to come before anything is sent, so the server must not have seen even a part
  // of these requests.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HTTPTest, EndedContextSendsNothing) {
  Responder server([](const SeenRequest&) { return Answer(200, ""); });
  // A child context is canceled, which leaves the fixture's own one running.
  const base::Context ctx = ctx_.with_cancel();
  ctx.cancel();
  auto resp = HTTPClient().Do(ctx, request("GET", server.url() + "/"), 1024);
  ASSERT_FALSE(resp);
  // The error is wrapped with details of the request, yet callers must still be able to recognise
  // the cancellation in it.
  EXPECT_TRUE(base::is(resp.error(), base::ErrCanceled));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HTTPTest, OneClientServesManyThreads) {
  Responder server([](const SeenRequest& req) { return Answer(200, req.Target); });
  const HTTPClient client;
  // One list per thread, so the threads need no lock.
  std::vector<std::string> failures[4];
  {
    // The inner block joins all threads at its end, before the lists are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 5; ++i) {
          const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          auto resp = client.Do(ctx_, request("GET", server.url() + path), 1024);
          // Each path occurs once, so an answer handed to the wrong thread is noticed.
          if (!resp || resp->Body != path) failures[t].push_back(path);
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_TRUE(f.empty()) << f.front();
  // Four threads with five requests each: none lost and none sent twice.
  EXPECT_EQ(server.requests().size(), 20u);
}

}  // namespace
}  // namespace orbivane::api
