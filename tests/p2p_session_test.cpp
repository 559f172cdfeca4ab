// Whole sessions of the real program across a test network: the reference server and
// coturn in the "public" namespace, the headless host in one namespace, the viewer in
// another, their screens on two Xvfb displays. Needs root.
#include "tests/support/coturn.hpp"
#include "tests/support/env.hpp"
#include "tests/support/netlab.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <random>
#include <thread>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orbivane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kW = 640, kH = 480;

class P2PSession : public ::testing::Test {
 protected:
  // Builds the network, starts coturn and the server in "pub" and the host in "a".
  void up(const std::string& topology) {
    auto lab = NetLab::Up(topology);
    ASSERT_TRUE(lab) << "the test network cannot be made: " << lab.error().text();
    lab_.emplace(std::move(*lab));
    const std::string server(NetLab::kServer);
    CoturnServer::Options o;
    o.listen_ip = server;
    o.relay_ip = server;
    o.port = 3478;
    o.allow_loopback_peers = false;
    o.prefix = lab_->Exec("pub");
    coturn_.emplace(o);
    home_.env().set("ORBIVANE_STUN_FALLBACK", "stun:" + server + ":3478");
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
    server_.emplace(ServerProcess::Options{
        .flags = {"-stun", "stun:" + server + ":3478", "-turn", "turn:" + server + ":3478?transport=udp",
                  "-turn-user", o.user, "-turn-pass", o.password},
        .prefix = lab_->Exec("pub"),
        .host = server});
    server_->add_user("host@example.com", "host-pass-1");

    a_.fill(0, 0, kW, kH, 0x203040);
    a_.fill(60, 100, 250, 300, 0xE0E0E0);
    std::vector<std::string> argv = lab_->Exec("a");
    for (const auto& s : {orbivane_binary().string(), std::string("-headless"), std::string("-server"),
                          server_->base_url(), std::string("-email"), std::string("host@example.com"),
                          std::string("-password"), std::string("host-pass-1")})
      argv.push_back(s);
    host_ = std::make_unique<ChildProcess>(
        argv, std::vector<std::pair<std::string, std::string>>{{"DISPLAY", a_.name()}});
    ASSERT_TRUE(host_->wait_for_output("临时密码 ")) << host_->output();
    ASSERT_TRUE(host_->wait_for_output("\n", 5s));
    const auto line = host_line(host_->output());
    ASSERT_TRUE(line) << host_->output();
    code_ = line->code;
    password_ = line->password;
  }

  std::unique_ptr<ChildProcess> viewer() {
    std::vector<std::string> argv = lab_->Exec("b");
    for (const auto& s :
         {orbivane_binary().string(), std::string("-server"), server_->base_url(), std::string("-connect"),
          code_, std::string("-connect-pass"), password_, std::string("-no-log")})
      argv.push_back(s);
    return std::make_unique<ChildProcess>(
        argv, std::vector<std::pair<std::string, std::string>>{{"DISPLAY", b_.name()}});
  }

  // Everything both programs printed so far.
  std::string logs(ChildProcess& viewer) {
    host_->wait_for_output("\x01", 200ms);
    viewer.wait_for_output("\x01", 200ms);
    return "host:\n" + host_->output() + "\nviewer:\n" + viewer.output();
  }

  void TearDown() override {
    if (host_) {
      host_->signal(SIGTERM);
      EXPECT_EQ(host_->wait(), 0) << host_->output();
    }
  }

  // Small changes all over A's screen, as typing and pointer movement make them.
  void scribble(std::mt19937& rng, int n) {
    std::uniform_int_distribution<int> x(0, kW - 40), y(0, kH - 20), c(0, 0xFFFFFF);
    for (int i = 0; i < n; ++i) a_.fill(x(rng), y(rng), 24, 12, static_cast<std::uint32_t>(c(rng)));
  }

  Window viewerWindow() {
    Window win = 0;
    eventually([&] { return (win = findTopLevel(b_.display(), "OrbivaneController")) != 0; });
    return win;
  }

  std::optional<NetLab> lab_;
  std::optional<CoturnServer> coturn_;
  TempHome home_;
  std::optional<ServerProcess> server_;
  XvfbDisplay a_{XvfbDisplay::Options{.width = kW, .height = kH}};
  XvfbDisplay b_{XvfbDisplay::Options{.width = 1280, .height = 1024}};
  std::unique_ptr<ChildProcess> host_;
  std::string code_, password_;
};

// Behind two ordinary NATs the session finds the direct path, and the viewer's title
// says so.
TEST_F(P2PSession, RunsOnTheDirectPathWithItsHintInTheTitle) {
  up("nat");
  auto v = viewer();
  const Window win = viewerWindow();
  ASSERT_NE(win, 0u) << v->output();
  std::mt19937 rng(7);
  std::string title;
  ASSERT_TRUE(eventually(
      [&] {
        scribble(rng, 3);  // titles are refreshed with pictures
        title = windowTitle(b_.display(), win);
        return title.find(" · P2P直连") != std::string::npos;
      },
      30s))
      << "title " << title << "\n"
      << logs(*v);
  EXPECT_NE(title.find("Orbivane - "), std::string::npos) << title;
  // (TURN may come up first: "relay -> turn", then "turn -> direct".)
  EXPECT_TRUE(host_->wait_for_output("[P2P] host 直连已建立 -> " + std::string(NetLab::kNatBWan) + ":", 5s))
      << host_->output();
  EXPECT_TRUE(v->wait_for_output("[P2P] controller 直连已建立 -> " + std::string(NetLab::kNatAWan) + ":", 5s))
      << v->output();
  v->wait_for_output("\x01", 500ms);  // reads what the viewer logged so far
  std::printf("whole-picture requests without loss: %zu\n", count_of(v->output(), "已请求整帧"));
  sendCloseBox(b_.display(), win);
  EXPECT_EQ(v->wait(), 0) << v->output();
}

// On one LAN with the tunnel blocked and a tenth of the datagrams lost, every frame
// takes UDP (large ones in fragments, lost ones sent again); the viewer ends up showing
// exactly the host's screen.
TEST_F(P2PSession, LossyLanUdpPathKeepsThePictureWhole) {
  up("lan");
  ASSERT_TRUE(lab_->BlockTcpPort("a", 17366));
  ASSERT_TRUE(lab_->AddUdpLoss("a", 10));
  auto v = viewer();
  const Window win = viewerWindow();
  ASSERT_NE(win, 0u) << v->output();
  // From the relay, or from TURN when its allocation answered first.
  ASSERT_TRUE(host_->wait_for_output(" -> direct-lan", 20s)) << host_->output();

  std::mt19937 rng(11);
  for (int i = 0; i < 60; ++i) {
    scribble(rng, 4);
    std::this_thread::sleep_for(50ms);
  }
  const auto screenA = windowPixels(a_.display(), DefaultRootWindow(a_.display()), kW, kH);
  double diff = 1e9;
  ASSERT_TRUE(eventually(
      [&] {
        XWindowAttributes wa{};
        if (!XGetWindowAttributes(b_.display(), win, &wa) || wa.width != kW || wa.height != kH) return false;
        diff = meanAbsDiff(windowPixels(b_.display(), win, kW, kH), screenA);
        return diff < 4.0;
      },
      30s))
      << "mean difference " << diff << "\nviewer:\n"
      << v->output();
  v->wait_for_output("\x01", 500ms);  // reads what the viewer logged so far
  const std::size_t repairs = count_of(v->output(), "已请求整帧");
  std::printf("whole-picture requests after gaps or late pictures: %zu (3 s of changes, 10%% UDP loss)\n",
              repairs);
  if (std::getenv("ORBIVANE_SHOW_LOGS"))
    std::printf("host:\n%s\nviewer:\n%s\n", host_->output().c_str(), v->output().c_str());
  sendCloseBox(b_.display(), win);
  EXPECT_EQ(v->wait(), 0) << v->output();
}

// The part of a picture (B, G, R bytes per pixel, kW wide) from row y0 down.
std::vector<std::uint8_t> rowsFrom(const std::vector<std::uint8_t>& px, int y0) {
  if (px.empty()) return px;
  const std::size_t row = px.size() / kH;
  return std::vector<std::uint8_t>(px.begin() + static_cast<std::ptrdiff_t>(row * y0), px.end());
}

// Behind two NATs with 5 % of the datagrams lost both ways, large pictures travel in
// fragments on the direct path with the small ones, in order: while a strip at the top
// keeps changing, the rest of the viewer's picture matches the host's screen within a
// second of each large change, and the whole picture within a second of a pause.
TEST_F(P2PSession, LargePicturesTakeTheLossyDirectPathWhole) {
  up("nat");
  ASSERT_TRUE(lab_->AddUdpLoss("a", 5));
  ASSERT_TRUE(lab_->AddUdpLoss("b", 5));
  // The host's uplink narrow for TCP (the relay), as across the internet: a large
  // picture sent over the relay would be overtaken by the small ones sent direct.
  // (No queueing disciplines in the test kernel: excess TCP is dropped and resent.)
  for (const std::vector<std::string>& cmd : {
           std::vector<std::string>{"nft", "add", "table", "netdev", "orbivane_slow"},
           {"nft", "add", "chain", "netdev", "orbivane_slow", "out",
            R"({ type filter hook egress device "eth0" priority filter; policy accept; })"},
           {"nft", "add", "rule", "netdev", "orbivane_slow", "out", "meta", "l4proto", "tcp", "limit", "rate",
            "over", "40", "kbytes/second", "burst", "8", "kbytes", "drop"},
       }) {
    const auto r = lab_->Run("a", cmd);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  auto v = viewer();
  const Window win = viewerWindow();
  ASSERT_NE(win, 0u) << v->output();
  ASSERT_TRUE(host_->wait_for_output("[P2P] host 对端可重组分片，大帧也走直连", 20s)) << logs(*v);
  // Direct, or TURN when the controller's one STUN request was among the lost datagrams:
  // both are UDP with the same loss.
  ASSERT_TRUE(host_->wait_for_output("通路切换: relay -> ", 20s)) << logs(*v);
  ASSERT_TRUE(eventually([&] {
    XWindowAttributes wa{};
    return XGetWindowAttributes(b_.display(), win, &wa) && wa.width == kW && wa.height == kH;
  })) << logs(*v);

  constexpr int kStrip = 40;
  std::mt19937 rng(23);
  std::uniform_int_distribution<int> c(0, 0xFFFFFF);
  auto tick = [&] {
    std::uniform_int_distribution<int> x(0, kW - 40);
    a_.fill(x(rng), 4, 36, kStrip - 8, static_cast<std::uint32_t>(c(rng)));
  };
  // Rectangles all over below the strip: one picture of tens of kilobytes. (A picture
  // that missed a change differs by tens; JPEG alone by a few.)
  auto busy = [&] {
    std::uniform_int_distribution<int> x(0, kW - 96), y(kStrip, kH - 96), w(32, 96), h(32, 96);
    a_.fill(0, kStrip, kW, kH - kStrip, static_cast<std::uint32_t>(c(rng)));
    for (int i = 0; i < 150; ++i) a_.fill(x(rng), y(rng), w(rng), h(rng), static_cast<std::uint32_t>(c(rng)));
  };
  auto viewerDiff = [&](const std::vector<std::uint8_t>& ref, int y0) {
    return meanAbsDiff(rowsFrom(windowPixels(b_.display(), win, kW, kH), y0), ref);
  };

  for (int round = 0; round < 4; ++round) {
    busy();
    const auto ref = rowsFrom(windowPixels(a_.display(), DefaultRootWindow(a_.display()), kW, kH), kStrip);
    const auto until = std::chrono::steady_clock::now() + 1s;
    double diff = 1e9;
    while (std::chrono::steady_clock::now() < until) {
      tick();  // the strip never rests
      if ((diff = viewerDiff(ref, kStrip)) < 4.0) break;
      std::this_thread::sleep_for(30ms);
    }
    EXPECT_LT(diff, 4.0) << "round " << round << ": the large change did not arrive whole within 1 s";
    std::printf("round %d: mean difference %.2f\n", round, diff);
    for (int i = 0; i < 10; ++i) {
      tick();
      std::this_thread::sleep_for(30ms);
    }
  }
  // A pause: the whole picture, strip and all, within a second.
  const auto ref = windowPixels(a_.display(), DefaultRootWindow(a_.display()), kW, kH);
  double diff = 1e9;
  EXPECT_TRUE(eventually([&] { return (diff = viewerDiff(ref, 0)) < 4.0; }, 1s))
      << "after the pause " << diff;

  const std::string all = logs(*v);
  EXPECT_EQ(count_of(host_->output(), "P2P 发送失败"), 0u) << host_->output();
  std::printf("whole-picture requests with 5%% UDP loss and fragments: %zu\n",
              count_of(v->output(), "已请求整帧"));
  if (std::getenv("ORBIVANE_SHOW_LOGS")) std::printf("%s\n", all.c_str());
  sendCloseBox(b_.display(), win);
  EXPECT_EQ(v->wait(), 0) << v->output();
}

}  // namespace
}  // namespace orbivane::testing
