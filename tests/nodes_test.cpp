// Two server nodes on one PostgreSQL behind HAProxy, with the real program on both
// ends: a headless host whose control channel is on node A, a viewer whose resolve
// goes to node B, the relay met on one node; then node A is killed in the middle of
// a session, and the host comes back through the proxy and serves the next one.
#include "tests/support/env.hpp"
#include "tests/support/haproxy.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace orbivane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kW = 640, kH = 480;

class SeveralNodes : public ::testing::Test {
 protected:
  SeveralNodes() : screen_(XvfbDisplay::Options{.width = kW, .height = kH}), viewer_screen_() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
    home_.env().set("DISPLAY", viewer_screen_.name());
    screen_.fill(0, 0, kW, kH, 0x203040);
    screen_.fill(40, 60, 300, 200, 0xE0E0E0);
    screen_.fill(380, 240, 200, 180, 0x80A020);
  }

  void SetUp() override {
    if (!postgres_wanted()) GTEST_SKIP() << "needs PostgreSQL (ORBIVANE_TEST_PG)";
    // Behind the proxy, the client's address is the one it forwards.
    auto node = [&](const char* name) {
      return ServerProcess::Options{.flags = {"-node", name, "-trusted-proxies", "127.0.0.1"},
                                    .db = db_->uri()};
    };
    a_.emplace(node("a"));
    b_.emplace(node("b"));
    proxy_.emplace(std::vector<HaproxyProcess::Backend>{{"a", a_->port()}, {"b", b_->port()}});
  }

  // The account's devices through the proxy, seen online.
  bool hostOnline() {
    try {
      const std::string token = login();
      const auto r = http_request(proxy_->port(), "GET", "/api/v1/devices", token, "", 5s);
      return r.body.find(R"("online":true)") != std::string::npos;
    } catch (const std::exception&) {
      return false;
    }
  }
  std::string login() {
    const auto r = http_request(proxy_->port(), "POST", "/api/v1/auth/login", "",
                                R"({"email":"host@example.com","password":"host-pass-1"})", 5s);
    const auto v = r.json();
    const auto* t = v.find("access_token");
    return t && t->as_string() ? *t->as_string() : "";
  }

  std::unique_ptr<ChildProcess> viewer() {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{orbivane_binary().string(), "-server", proxy_->base_url(), "-connect", code_,
                                 "-connect-pass", password_, "-no-log"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", viewer_screen_.name()}});
  }

  // The viewer's window shows the host's screen.
  void expectPicture(TopLevelWatch& watch, ChildProcess& v) {
    const unsigned long win = watch.mapped("OrbivaneController", 30s);
    ASSERT_NE(win, 0u) << v.output();
    ASSERT_TRUE(watch.sized(win, kW, kH, 30s)) << v.output();
    const auto want = windowPixels(screen_.display(), DefaultRootWindow(screen_.display()), kW, kH);
    double diff = 1e9;
    ASSERT_TRUE(eventually([&] {
      diff = meanAbsDiff(windowPixels(watch.display(), win, kW, kH), want);
      return diff < 4.0;
    })) << "mean difference "
        << diff << "\n"
        << v.output();
    window_ = win;
  }

  XvfbDisplay screen_;         // the host's
  XvfbDisplay viewer_screen_;  // the viewer's
  TempHome home_;
  std::optional<TestDatabase> db_ = postgres_wanted() ? std::make_optional<TestDatabase>() : std::nullopt;
  std::optional<ServerProcess> a_, b_;
  std::optional<HaproxyProcess> proxy_;
  std::string code_, password_;
  unsigned long window_ = 0;
};

TEST_F(SeveralNodes, ASessionAcrossNodesAndTheHostBackAfterItsNodeDied) {
  // Everything of the host goes to A.
  proxy_->set_state("api", "b", "maint");
  proxy_->set_state("relay", "b", "maint");
  a_->add_user("host@example.com", "host-pass-1");
  ChildProcess host({orbivane_binary().string(), "-headless", "-server", proxy_->base_url(), "-email",
                     "host@example.com", "-password", "host-pass-1"},
                    {{"DISPLAY", screen_.name()}});
  ASSERT_TRUE(host.wait_for_output("临时密码 ", 30s)) << host.output();
  ASSERT_TRUE(host.wait_for_output("\n", 5s));
  const auto line = host_line(host.output());
  ASSERT_TRUE(line) << host.output();
  code_ = line->code;
  password_ = line->password;
  ASSERT_TRUE(eventually([&] { return a_->log().find("agent: device") != std::string::npos; }, 20s))
      << host.output();

  // New requests go to B, relay sessions still to A.
  proxy_->set_state("api", "b", "ready");
  proxy_->set_state("api", "a", "drain");
  TopLevelWatch watch(viewer_screen_.name());
  auto first = viewer();
  expectPicture(watch, *first);
  if (HasFatalFailure()) return;
  EXPECT_NE(b_->log().find("agent notified"), std::string::npos) << b_->log();
  // Both sides of the relay met on A.
  EXPECT_EQ(count_of(a_->log(), "relay: host joined"), 1u) << a_->log();
  EXPECT_EQ(count_of(a_->log(), "relay: controller joined"), 1u);
  EXPECT_EQ(count_of(b_->log(), "relay: "), 0u) << b_->log();

  // A dies in the middle of the session: the session ends with it.
  proxy_->set_state("relay", "b", "ready");
  ASSERT_EQ(::kill(a_->pid(), SIGKILL), 0);
  EXPECT_NE(first->wait(30s), -2) << first->output();
  EXPECT_TRUE(host.wait_for_output("[会话] 结束", 20s)) << host.output();

  // The host dials again through the proxy, reaches B and serves the next session.
  ASSERT_TRUE(eventually([&] { return b_->log().find("agent: device") != std::string::npos; }, 30s))
      << host.output();
  ASSERT_TRUE(eventually([&] { return hostOnline(); }, 20s));
  auto second = viewer();
  expectPicture(watch, *second);
  if (HasFatalFailure()) return;
  EXPECT_EQ(count_of(b_->log(), "relay: host joined"), 1u) << b_->log();
  EXPECT_EQ(count_of(b_->log(), "relay: controller joined"), 1u);
  sendCloseBox(watch.display(), window_);
  EXPECT_EQ(second->wait(10s), 0) << second->output();

  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.output();
}

}  // namespace
}  // namespace orbivane::testing
