// The Windows program under wine: its modes, its self-test on a wine screen, where it
// keeps its files, and whole sessions across platforms through the reference server
// on loopback — a Windows host served to the Linux viewer, and the Linux host served
// to the Windows viewer.
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"
#include "tests/wine/wine.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orbivane::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A top-level X window whose class or instance name is name (wine names its windows'
// instance after the program).
unsigned long findByClassOrName(Display* dpy, std::string_view name) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(dpy, children[i], &wa) || wa.map_state != IsViewable) continue;
    XClassHint hint{};
    if (!XGetClassHint(dpy, children[i], &hint)) continue;
    if ((hint.res_class && std::string_view(hint.res_class) == name) ||
        (hint.res_name && std::string_view(hint.res_name) == name))
      found = children[i];
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (children) XFree(children);
  return found;
}

TEST(WineProgram, VersionHelpAndBadOption) {
  WinePrefix wine;
  auto v = wine.run(windows_binary(), {"-version"});
  EXPECT_EQ(v.exit_code, 0) << v.err;
  static const std::regex line(
      R"(1\.13\.0 \(commit [0-9a-f]{7}, built [0-9T:Z-]{20}, windows/amd64, g\+\+ [^)]+\)\n)");
  EXPECT_TRUE(std::regex_match(v.out, line)) << v.out;
  // Asking for the version touches no file.
  EXPECT_FALSE(fs::exists(wine.appData() / "Orbivane"));

  auto h = wine.run(windows_binary(), {"-h"});
  EXPECT_EQ(h.exit_code, 0);
  EXPECT_NE(h.out.find("用法: orbivane"), std::string::npos) << h.out;
  EXPECT_NE(h.out.find("%APPDATA%\\Orbivane\\logs"), std::string::npos) << h.out;

  auto bad = wine.run(windows_binary(), {"-no-such-option"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("未知选项: -no-such-option"), std::string::npos) << bad.err;
}

TEST(WineProgram, SelfTestCapturesTheWineScreen) {
  XvfbDisplay x({.width = 1024, .height = 768});
  x.fill(0, 0, 1024, 768, 0x204080);
  x.fill(512 - 40, 384 - 40, 80, 80, 0xC03020);
  WinePrefix wine(x.name());
  TempDir out;
  const fs::path png = out.path() / "shot.png";
  auto r = wine.run(windows_binary(), {"-selftest", png.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::smatch m;
  const std::regex said(
      "抓屏成功：(\\d+)x(\\d+)，JPEG (\\d+) KB，中心像素 #([0-9A-F]{2})([0-9A-F]{2})([0-9A-F]{2})，已写入 (.*)\n");
  ASSERT_TRUE(std::regex_match(r.out, m, said)) << r.out;
  EXPECT_EQ(std::stoi(m[1]), 1024);
  EXPECT_EQ(std::stoi(m[2]), 768);
  EXPECT_NEAR(std::stoi(m[4], nullptr, 16), 0xC0, 12);
  EXPECT_NEAR(std::stoi(m[5], nullptr, 16), 0x30, 12);
  EXPECT_NEAR(std::stoi(m[6], nullptr, 16), 0x20, 12);
  const std::string data = read_text(png);
  ASSERT_GT(data.size(), 24u);
  EXPECT_EQ(data.substr(1, 3), "PNG");
}

// The first line of an HTTP GET of target on 127.0.0.1:port ("" when nothing answered).
std::string httpStatusLine(int port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[512];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// The page in a browser: the Windows program serves it on the loopback.
TEST(WineProgram, ServesThePageToABrowser) {
  WinePrefix wine;
  auto run = wine.start(windows_binary(), {"-ui-listen", "127.0.0.1:0", "-no-log"});
  ASSERT_TRUE(run->wait_for_output("界面地址: http://127.0.0.1:", 60s)) << run->output();
  ASSERT_TRUE(run->wait_for_output("\n", 5s));
  std::smatch m;
  const std::string out = run->output();
  static const std::regex address("界面地址: http://127\\.0\\.0\\.1:(\\d+)/#([0-9a-f]+)\n");
  ASSERT_TRUE(std::regex_search(out, m, address)) << out;
  EXPECT_EQ(httpStatusLine(std::stoi(m[1]), "/"), "HTTP/1.1 200 OK");
  EXPECT_EQ(httpStatusLine(std::stoi(m[1]), "/no-such-file"), "HTTP/1.1 404 Not Found");
}

// Two machines on one: the wine side on its own X display, the Linux side on another.
class CrossPlatform : public ::testing::Test {
 protected:
  static constexpr int kW = 800, kH = 600;

  CrossPlatform() : a_(XvfbDisplay::Options{.width = kW, .height = kH}),
                    b_(XvfbDisplay::Options{.width = 1280, .height = 1024}) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
    a_.fill(0, 0, kW, kH, 0x203040);
    a_.fill(0, 0, kW, 50, 0x3070C0);
    a_.fill(60, 100, 250, 300, 0xE0E0E0);
    a_.fill(400, 150, 300, 350, 0x80A020);
    a_.fill(420, 170, 60, 60, 0xC02020);
    server_.add_user("host@example.com", "host-pass-1");
  }

  std::vector<std::string> hostArgs() const {
    return {"-headless", "-server", server_.base_url(), "-email", "host@example.com", "-password", "host-pass-1"};
  }

  void readHostLine(ChildProcess& host) {
    ASSERT_TRUE(host.wait_for_output("临时密码 ", 60s)) << host.output();
    ASSERT_TRUE(host.wait_for_output("\n", 5s));
    const auto line = host_line(host.output());
    ASSERT_TRUE(line) << host.output();
    code_ = line->code;
    password_ = line->password;
  }

  XvfbDisplay a_, b_;
  TempHome home_;
  ServerProcess server_;
  std::string code_, password_;
};

// A Windows host (wine on display A) and the Linux viewer (display B): the viewer shows
// the wine screen, and B's pointer moves A's. wine has no H.264 encoder, so the
// session runs on tiles.
TEST_F(CrossPlatform, TheLinuxViewerShowsAndDrivesAWindowsHost) {
  WinePrefix wine(a_.name());
  auto host = wine.start(windows_binary(), hostArgs());
  readHostLine(*host);
  ASSERT_FALSE(code_.empty());
  // The sealed token lives in the prefix's %APPDATA%, not in the clear.
  const fs::path cfg = wine.appData() / "Orbivane" / "agent.json";
  ASSERT_TRUE(fs::exists(cfg));
  EXPECT_NE(read_text(cfg).find("\"device_token\": \"sealed:v1:"), std::string::npos) << read_text(cfg);

  ChildProcess viewer({orbivane_binary().string(), "-server", server_.base_url(), "-connect", code_,
                       "-connect-pass", password_, "-no-log"},
                      {{"DISPLAY", b_.name()}});
  Display* db = b_.display();
  Window win = 0;
  ASSERT_TRUE(eventually([&] { return (win = findTopLevel(db, "OrbivaneController")) != 0; }, 30s))
      << viewer.output();
  const auto screenA = windowPixels(a_.display(), DefaultRootWindow(a_.display()), kW, kH);
  double diff = 1e9;
  ASSERT_TRUE(eventually(
      [&] {
        XWindowAttributes wa{};
        if (!XGetWindowAttributes(db, win, &wa) || wa.width != kW || wa.height != kH) return false;
        diff = meanAbsDiff(windowPixels(db, win, kW, kH), screenA);
        return diff < 6.0;
      },
      30s))
      << "mean difference " << diff << "\n"
      << viewer.output() << host->output();

  int wx = 0, wy = 0;
  Window child = 0;
  XTranslateCoordinates(db, win, DefaultRootWindow(db), 0, 0, &wx, &wy, &child);
  ChildProcess move({"/usr/bin/xdotool", "mousemove", std::to_string(wx + 300), std::to_string(wy + 200)},
                    {{"DISPLAY", b_.name()}});
  ASSERT_EQ(move.wait(), 0);
  int px = 0, py = 0;
  EXPECT_TRUE(eventually(
      [&] {
        ChildProcess where({"/usr/bin/xdotool", "getmouselocation", "--shell"}, {{"DISPLAY", a_.name()}});
        where.wait();
        std::smatch m;
        static const std::regex xy("X=(\\d+)\nY=(\\d+)\n");
        if (!std::regex_search(where.output(), m, xy)) return false;
        px = std::stoi(m[1]);
        py = std::stoi(m[2]);
        return px == 300 && py == 200;
      },
      20s))
      << px << "," << py << "\n"
      << host->output();

  sendCloseBox(db, win);
  EXPECT_EQ(viewer.wait(), 0) << viewer.output();
  EXPECT_TRUE(host->wait_for_output("[会话] 结束，持续", 20s)) << host->output();
  // No encoder under wine: the host said so and sent tiles.
  EXPECT_NE(host->output().find("[会话] H.264 不可用，回退分块 JPEG: 本机没有可用的 H.264 编码器"), std::string::npos)
      << host->output();
}

// The Linux host (display A) and the Windows viewer (wine on display B): the Win32
// window shows A's screen, decoded from H.264 by the system's decoder.
TEST_F(CrossPlatform, TheWindowsViewerShowsALinuxHost) {
  ChildProcess host(std::vector<std::string>{orbivane_binary().string(), "-headless", "-server",
                                             server_.base_url(), "-email", "host@example.com", "-password",
                                             "host-pass-1"},
                    {{"DISPLAY", a_.name()}});
  readHostLine(host);
  ASSERT_FALSE(code_.empty());
  WinePrefix wine(b_.name());
  auto viewer = wine.start(windows_binary(),
                           {"-server", server_.base_url(), "-connect", code_, "-connect-pass", password_, "-no-log"});
  Display* db = b_.display();
  Window win = 0;
  ASSERT_TRUE(viewer->wait_for_output("窗口已创建", 60s)) << viewer->output();
  ASSERT_TRUE(eventually([&] { return (win = findByClassOrName(db, "orbivane.exe")) != 0; }, 60s))
      << viewer->output();
  const auto screenA = windowPixels(a_.display(), DefaultRootWindow(a_.display()), kW, kH);
  double diff = 1e9;
  ASSERT_TRUE(eventually(
      [&] {
        XWindowAttributes wa{};
        if (!XGetWindowAttributes(db, win, &wa) || wa.width != kW || wa.height != kH) return false;
        diff = meanAbsDiff(windowPixels(db, win, kW, kH), screenA);
        return diff < 6.0;
      },
      60s))
      << "mean difference " << diff << "\n"
      << (viewer->wait_for_output("\x01", 100ms), viewer->output()) << (host.wait_for_output("\x01", 100ms), host.output());
  EXPECT_TRUE(host.wait_for_output("[会话] H.264 编码已启用", 5s)) << host.output();
  host.signal(SIGTERM);
  EXPECT_EQ(host.wait(), 0) << host.output();
}

}  // namespace
}  // namespace orbivane::testing
