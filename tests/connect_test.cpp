// Two machines on one: a headless host on display A and a viewer on display B, both
// the real program, meeting at the reference server. The viewer shows A's screen,
// and B's mouse and keyboard act on A.
#include "app/app.hpp"
#include "app/session_manager.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <thread>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orbivane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kW = 800, kH = 600;

class TwoMachines : public ::testing::Test {
 protected:
  TwoMachines()
      : a_(XvfbDisplay::Options{.width = kW, .height = kH}), b_(XvfbDisplay::Options{.width = 1280, .height = 1024}) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
    home_.env().set("DISPLAY", b_.name());  // what runs in this process is the viewer's side
    a_.fill(0, 0, kW, kH, 0x203040);
    a_.fill(0, 0, kW, 50, 0x3070C0);
    a_.fill(60, 100, 250, 300, 0xE0E0E0);
    a_.fill(400, 150, 300, 350, 0x80A020);
    a_.fill(420, 170, 60, 60, 0xC02020);

    // A window on A that reports what the host's injector does.
    Display* d = a_.display();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
    probe_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, kW, kH, 0, 0, InputOnly, CopyFromParent,
                           CWOverrideRedirect | CWEventMask, &attrs);
    XMapWindow(d, probe_);
    XSync(d, False);
    XSetInputFocus(d, probe_, RevertToParent, CurrentTime);
    XSync(d, False);

    server_.add_user("host@example.com", "host-pass-1");
    host_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{orbivane_binary().string(), "-headless", "-server", server_.base_url(), "-email",
                                 "host@example.com", "-password", "host-pass-1"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", a_.name()}});
    EXPECT_TRUE(host_->wait_for_output("临时密码 ")) << host_->output();
    EXPECT_TRUE(host_->wait_for_output("\n", 5s));
    if (const auto line = host_line(host_->output())) {
      code_ = line->code;
      password_ = line->password;
    }
  }

  ~TwoMachines() override {
    host_->signal(SIGTERM);
    EXPECT_EQ(host_->wait(), 0) << host_->output();
  }

  // Events the host's injector caused on A, as text.
  std::vector<std::string> probeEvents() {
    std::vector<std::string> seen;
    Display* d = a_.display();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        seen.push_back(fmt::format("{} {} {} {}", ev.type == ButtonPress ? "press" : "release", ev.xbutton.button,
                                   ev.xbutton.x, ev.xbutton.y));
      } else if (ev.type == KeyPress) {
        seen.push_back(fmt::format("key {}", XKeysymToString(XLookupKeysym(&ev.xkey, 0))));
      }
    }
    return seen;
  }

  int xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, {{"DISPLAY", b_.name()}});
    return p.wait();
  }

  XvfbDisplay a_, b_;
  TempHome home_;
  ServerProcess server_;
  Window probe_ = 0;
  std::unique_ptr<ChildProcess> host_;
  std::string code_, password_;
};

TEST_F(TwoMachines, TheViewerShowsTheHostAndDrivesIt) {
  ASSERT_FALSE(code_.empty());
  ChildProcess viewer({orbivane_binary().string(), "-server", server_.base_url(), "-connect", code_, "-connect-pass",
                       password_, "-no-log"},
                      {{"DISPLAY", b_.name()}});
  ASSERT_TRUE(viewer.wait_for_output("窗口已创建，客户区 1280x800")) << viewer.output();

  // The first picture sizes the window to A's screen (it fits on B) and fills it.
  Display* db = b_.display();
  Window win = 0;
  ASSERT_TRUE(eventually([&] { return (win = findTopLevel(db, "OrbivaneController")) != 0; }));
  const auto screenA = windowPixels(a_.display(), DefaultRootWindow(a_.display()), kW, kH);
  double diff = 1e9;
  ASSERT_TRUE(eventually([&] {
    XWindowAttributes wa{};
    if (!XGetWindowAttributes(db, win, &wa) || wa.width != kW || wa.height != kH) return false;
    diff = meanAbsDiff(windowPixels(db, win, kW, kH), screenA);
    return diff < 4.0;
  })) << "mean difference " << diff << "\n"
      << viewer.output();

  // B's pointer over the viewer moves A's pointer to the same picture position.
  int wx = 0, wy = 0;
  Window child = 0;
  XTranslateCoordinates(db, win, DefaultRootWindow(db), 0, 0, &wx, &wy, &child);
  ASSERT_EQ(xdotool({"mousemove", std::to_string(wx + 300), std::to_string(wy + 200)}), 0);
  ASSERT_TRUE(eventually([&] {
    Window r = 0, c = 0;
    int px = 0, py = 0, cx = 0, cy = 0;
    unsigned mask = 0;
    XQueryPointer(a_.display(), DefaultRootWindow(a_.display()), &r, &c, &px, &py, &cx, &cy, &mask);
    return px == 300 && py == 200;
  }));
  ASSERT_EQ(xdotool({"click", "3"}), 0);
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : probeEvents()) seen.push_back(e);
    return seen.size() >= 2;
  })) << viewer.output();
  EXPECT_EQ(seen, (std::vector<std::string>{"press 3 300 200", "release 3 300 200"}));

  // A key typed on B arrives on A.
  ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(win)}), 0);
  ASSERT_EQ(xdotool({"key", "a"}), 0);
  seen.clear();
  ASSERT_TRUE(eventually([&] {
    for (auto& e : probeEvents()) seen.push_back(e);
    return !seen.empty();
  })) << viewer.output();
  EXPECT_EQ(seen.front(), "key a");

  // The close box ends the viewer, and the host waits for the next controller.
  sendCloseBox(db, win);
  EXPECT_EQ(viewer.wait(), 0) << viewer.output();
  // The controller leaving is a normal end on the host.
  EXPECT_TRUE(host_->wait_for_output("[会话] 结束，持续")) << host_->output();
  // The session ran on H.264, the default.
  EXPECT_NE(host_->output().find("[会话] H.264 编码已启用（FFmpeg libx264，硬件=false）"), std::string::npos);
}

// Closing 20 times: the close box ends the viewer in every session, whether it comes
// as the first picture arrives or once the pictures are being shown.
TEST_F(TwoMachines, TheCloseBoxEndsTheViewerEverySession) {
  ASSERT_FALSE(code_.empty());
  TopLevelWatch b(b_.name());
  const auto screenA = windowPixels(a_.display(), DefaultRootWindow(a_.display()), kW, kH);
  for (int i = 0; i < 20; ++i) {
    ChildProcess viewer({orbivane_binary().string(), "-server", server_.base_url(), "-connect", code_,
                         "-connect-pass", password_, "-no-log"},
                        {{"DISPLAY", b_.name()}});
    const auto ended = [&] {  // the viewer's output, once it has been ended
      viewer.signal(SIGTERM);
      viewer.wait(5s);
      return viewer.output();
    };
    const unsigned long win = b.mapped("OrbivaneController", 20s);
    ASSERT_NE(win, 0u) << ended();
    // The first picture sizes the window.
    ASSERT_TRUE(b.sized(win, kW, kH, 20s)) << ended();
    if (i % 2 == 1) {  // and is painted
      ASSERT_TRUE(eventually([&] {
        return meanAbsDiff(windowPixels(b.display(), win, kW, kH), screenA) < 4.0;
      })) << ended();
    }
    sendCloseBox(b.display(), win);
    ASSERT_TRUE(b.destroyed(win, 5s)) << "session " << i << ": the close box was ignored\n" << ended();
    ASSERT_EQ(viewer.wait(5s), 0) << "session " << i << "\n" << viewer.output();
  }
  // Twenty controllers left; none of them was a fault on the host.
  EXPECT_TRUE(eventually([&] {
    host_->wait_for_output("\x01", 100ms);  // reads what came so far
    return count_of(host_->output(), "[会话] 结束，持续") == 20;
  })) << host_->output();
  EXPECT_EQ(host_->output().find("结束（异常）"), std::string::npos) << host_->output();
  EXPECT_EQ(host_->output().find("发送失败"), std::string::npos) << host_->output();
}

// The host going away is said in the viewer's title for a moment and on the error stream.
TEST_F(TwoMachines, TheHostGoingAwayIsSaid) {
  ASSERT_FALSE(code_.empty());
  TopLevelWatch b(b_.name());
  ChildProcess viewer({orbivane_binary().string(), "-server", server_.base_url(), "-connect", code_, "-connect-pass",
                       password_, "-no-log"},
                      {{"DISPLAY", b_.name()}});
  const unsigned long win = b.mapped("OrbivaneController", 20s);
  ASSERT_NE(win, 0u) << viewer.output();
  ASSERT_TRUE(b.sized(win, kW, kH, 20s)) << viewer.output();
  host_->signal(SIGTERM);
  EXPECT_EQ(host_->wait(), 0) << host_->output();
  std::string title;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // the window may be gone
  EXPECT_TRUE(eventually([&] {
    title = windowTitle(b.display(), win);
    return title.starts_with("会话已断开 - ");
  })) << title << "\n" << (viewer.wait(1s), viewer.output());
  XSetErrorHandler(previous);
  EXPECT_EQ(viewer.wait(10s), 1) << viewer.output();
  EXPECT_NE(viewer.output().find("会话已断开: "), std::string::npos) << viewer.output();
}

TEST_F(TwoMachines, AFileSentThroughTheSessionManagerArrives) {
  ASSERT_FALSE(code_.empty());
  app::config cfg;
  cfg.Server = server_.base_url();
  auto log = std::make_shared<MemoryWriter>();
  auto path = app::configPath();
  ASSERT_TRUE(path);
  app::App app(cfg, *path, std::make_shared<logging::Logger>(log, "[Orbivane] "), log, "", false);
  std::mutex mu;
  std::vector<std::string> toasts;
  const base::Context ctx = base::Context::background().with_cancel();
  app.start({.OnToast =
                 [&](std::string_view t) {
                   std::lock_guard lock(mu);
                   toasts.emplace_back(t);
                 }},
            ctx);

  EXPECT_EQ(app.Connect("12 34", "").error().text(), "请输入对方设备码和连接密码");
  auto id = app.Connect(code_.substr(0, 3) + " " + code_.substr(3, 3) + "-" + code_.substr(6), password_);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "s1");
  ASSERT_TRUE(eventually([&] {
    auto list = app.sessions().list();
    return list.size() == 1 && list[0].State == "已连接";
  })) << log->text();
  EXPECT_EQ(app.GetState().Sessions.at(0).Code, code_);

  TempDir dir;
  std::string content(200000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  write_text(dir.path() / "report.bin", content);
  auto name = app.SendFile(*id, dir.path() / "report.bin");
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "report.bin");
  const auto arrived = home_.home() / "Downloads" / "Orbivane" / "report.bin";
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !toasts.empty();
  })) << log->text();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(toasts.front(), "已发送 report.bin");
  }
  EXPECT_EQ(read_text(arrived), content);

  EXPECT_TRUE(app.CloseSession(*id));
  ASSERT_TRUE(eventually([&] { return app.sessions().list().empty(); }));
  EXPECT_EQ(app.TogglePrivacy(*id, true).error().text(), "会话已结束");
  ctx.cancel();
}

}  // namespace
}  // namespace orbivane::testing
