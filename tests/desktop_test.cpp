// The desktop window of the real program on a private X display: the page renders in
// it, a second start brings it to the front instead of running twice, and a headless
// run of the same configuration is refused beside it.
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"
#include "tray/testing/watcher.hpp"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <csignal>

#include <sys/types.h>
#include <unistd.h>

namespace orbivane::testing {
namespace {

using namespace std::chrono_literals;

// Position of w among the root's children, bottom first (-1 when absent).
int stackIndex(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return -1;
  int at = -1;
  for (unsigned i = 0; i < n; ++i)
    if (children[i] == w) at = static_cast<int>(i);
  if (children) XFree(children);
  return at;
}

// The mapped top-level titled title (0 when there is none).
Window mappedTitled(Display* d, const std::string& title) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    XWindowAttributes wa{};
    if (XGetWindowAttributes(d, children[i], &wa) && wa.map_state == IsViewable && windowTitle(d, children[i]) == title)
      found = children[i];
  }
  if (children) XFree(children);
  return found;
}

TEST(Desktop, TheWindowShowsThePageAndASecondStartRaisesIt) {
  XvfbDisplay x(XvfbDisplay::Options{.width = 1280, .height = 800});
  TempHome home;
  home.env().set("DISPLAY", x.name());
  ChildProcess app({orbivane_binary().string(), "-no-log", "-server", "http://127.0.0.1:9"});
  ASSERT_TRUE(app.wait_for_output("界面已就绪", 30s)) << app.output();

  Display* d = x.display();
  Window w = 0;
  ASSERT_TRUE(eventually([&] { return (w = mappedTitled(d, "Orbivane")) != 0; }));
  XWindowAttributes wa{};
  ASSERT_TRUE(XGetWindowAttributes(d, w, &wa));
  EXPECT_EQ(wa.width, 1040);
  EXPECT_EQ(wa.height, 720);
  // The page is drawn: the login mask's texts are bright on the dark background.
  std::size_t bright = 0;
  EXPECT_TRUE(eventually([&] {
    const auto px = windowPixels(d, w, wa.width, wa.height);
    bright = 0;
    for (std::size_t i = 0; i + 2 < px.size(); i += 3)
      if (px[i] > 200 && px[i + 1] > 200 && px[i + 2] > 200) ++bright;
    return bright > 1000;
  })) << "the page is not drawn: " << bright << " bright pixels";

  // Another window over it, then a second start: the first comes to the front.
  Window cover = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 800, 0, 0, 0);
  XMapRaised(d, cover);
  XSync(d, False);
  ASSERT_GT(stackIndex(d, cover), stackIndex(d, w));
  auto second = run_process({orbivane_binary().string(), "-no-log"});
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("Orbivane 已在运行，已切换到它的窗口"), std::string::npos) << second.out;
  EXPECT_TRUE(eventually([&] { return stackIndex(d, w) > stackIndex(d, cover); })) << "not raised";

  // One device token is never online twice: a headless run of this configuration is refused.
  auto headless = run_process({orbivane_binary().string(), "-no-log", "-headless"});
  EXPECT_EQ(headless.exit_code, 1);
  EXPECT_NE(headless.err.find("Orbivane 桌面版已在运行"), std::string::npos) << headless.err;

  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(), 0) << app.output();
  EXPECT_NE(app.output().find("已退出"), std::string::npos) << app.output();
}

// Started at log-in (-tray -silent): no window until the icon asks for it, and the
// icon's exit entry ends the whole program, window and all.
TEST(Desktop, ATrayRunLivesInTheTrayUntilItsMenuEndsIt) {
  XvfbDisplay x;
  TempHome home;
  std::filesystem::create_directories(home.home() / "run");
  home.env().set("XDG_RUNTIME_DIR", (home.home() / "run").string());
  home.env().set("DISPLAY", x.name());
  tray_testing::SessionBus bus(home.home());
  home.env().set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  tray_testing::Watcher watcher(bus.address());

  // -silent lets the terminal go: the run goes on in a process of its own. (The
  // page's processes, started before, may still hold the terminal's streams.)
  ChildProcess started({orbivane_binary().string(), "-tray", "-silent", "-server", "http://127.0.0.1:9"});
  auto logText = [&] {
    const auto logs = home.state() / "Orbivane" / "logs";
    std::string text;
    if (std::filesystem::is_directory(logs))
      for (const auto& f : std::filesystem::directory_iterator(logs)) text += read_text(f.path());
    return text;
  };
  ASSERT_EQ(started.wait(30s), 0) << started.output() << logText();
  const std::string service = watcher.item();
  ASSERT_FALSE(service.empty());
  const pid_t pid = static_cast<pid_t>(watcher.pidOf(watcher.registrations().back().sender));
  ASSERT_GT(pid, 0);
  struct EndIt {
    pid_t pid;
    ~EndIt() { ::kill(pid, SIGKILL); }
  } endIt{pid};
  EXPECT_TRUE(watcher.tooltipTitle().starts_with("Orbivane"));

  Display* d = x.display();
  EXPECT_NE(findTopLevel(d, "Orbivane"), 0u) << "the window exists";
  EXPECT_EQ(mappedTitled(d, "Orbivane"), 0u) << "but is not shown";
  ASSERT_TRUE(watcher.activate());
  EXPECT_TRUE(eventually([&] { return mappedTitled(d, "Orbivane") != 0; })) << "Activate shows the window";

  ASSERT_TRUE(watcher.click(103));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 20s)) << "the program goes on after 退出";
  EXPECT_EQ(mappedTitled(d, "Orbivane"), 0u);
  EXPECT_FALSE(watcher.hasOwner(service));
}

}  // namespace
}  // namespace orbivane::testing
