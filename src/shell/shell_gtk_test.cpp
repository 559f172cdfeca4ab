// The GTK window on a private X server: the page's calls through WebKit's message
// handler, events from other threads, Quit from another thread, the window's X
// properties, a crashed page process, a picture of the rendered page, and the terminal
// fallbacks of the dialogs.
#include "shell/shell.hpp"

#include "base/json.hpp"
#include "codec/png.hpp"
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace orbivane::shell {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::TempHome;
using testing::XvfbDisplay;

// GTK is set up once per process and the shell opens one window per process, so each
// window test needs a process of its own. ctest runs every case alone; run by hand,
// the cases after the first start this program again for just themselves.
bool windowUsed() {
  static bool used = false;
  return std::exchange(used, true);
}

fs::path self() { return fs::read_symlink("/proc/self/exe"); }

std::string currentTest() {
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

void runAlone() {
  ProcessResult r = testing::run_process({self().string(), "--gtest_filter=" + currentTest()}, 100s);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::cout << r.out;
}

#define ONE_WINDOW_PER_PROCESS() \
  if (windowUsed()) {            \
    runAlone();                  \
    return;                      \
  }

// A display and a throw-away home for WebKit (it writes its runtime files there).
struct Desktop {
  XvfbDisplay x;
  TempHome home;
  Desktop() {
    auto& env = home.env();
    env.set("DISPLAY", x.name());
    env.unset("WAYLAND_DISPLAY");
    // No session bus, so the file dialog is GTK's own. Nothing may start one through
    // the X server either (GLib does when no address is set, for dconf, GVfs and
    // accessibility): such a bus stalls the file dialog for seconds, dies with the
    // display, and GLib then ends the process that used it.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.home() / "no-bus").string());
    env.set("NO_AT_BRIDGE", "1");
    env.set("GSETTINGS_BACKEND", "memory");
    env.set("GIO_USE_VFS", "local");
    fs::create_directories(home.home() / ".cache");
    fs::path runtime = home.home() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", runtime.string());
  }
};

struct TestPage {
  std::string index;
  PageFile file{"/", "text/html; charset=utf-8", ""};
  std::function<const PageFile*(std::string_view)> files() {
    file.body = index;
    return [this](std::string_view path) -> const PageFile* {
      if (path == "/") return &file;
      if (path == "/bridge.js") return FindPageFile("/bridge.js");
      return nullptr;
    };
  }
};

// What a page reported through its calls, read by the test thread.
struct Calls {
  std::mutex mu;
  std::vector<json::Array> reports;
  std::vector<json::Value> echoes;
  void report(const json::Array& a) {
    std::lock_guard lock(mu);
    reports.push_back(a);
  }
  void echo(const json::Value& v) {
    std::lock_guard lock(mu);
    echoes.push_back(v);
  }
  std::size_t echoCount() {
    std::lock_guard lock(mu);
    return echoes.size();
  }
};

// Proportional set size in KiB of a process (from smaps_rollup); 0 when unreadable.
long pssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return 0;
}

struct Proc {
  int pid;
  std::string name;
};

// Every process below pid (WebKit's helpers, through its sandbox launcher too).
std::vector<Proc> descendants(int pid) {
  std::vector<Proc> all, out;
  std::vector<std::pair<int, int>> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename();
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = std::atoi(stat.c_str() + close + 4);
    parent.emplace_back(std::stoi(n), ppid);
    all.push_back({std::stoi(n), stat.substr(open + 1, close - open - 1)});
  }
  std::vector<int> frontier{pid};
  while (!frontier.empty()) {
    int p = frontier.back();
    frontier.pop_back();
    for (std::size_t i = 0; i < parent.size(); ++i)
      if (parent[i].second == p) {
        out.push_back(all[i]);
        frontier.push_back(parent[i].first);
      }
  }
  return out;
}

TEST(ShellWindow, PageCallsOpsReceivesEventsAndQuitsFromAnotherThread) {
  ONE_WINDOW_PER_PROCESS();
  Desktop desktop;
  ASSERT_TRUE(WindowAvailable());

  TestPage page;
  page.index = R"(<!doctype html><meta charset="utf-8"><script src="/bridge.js"></script><script>
    (async () => {
      const sum = await orbivane.call("Add", 2, 40);
      let failure = "";
      try { await orbivane.call("Fail"); } catch (e) { failure = e; }
      let unknown = "";
      try { await orbivane.call("Nope"); } catch (e) { unknown = e; }
      const seen = [];
      orbivane.on("ping", (d) => { seen.push(d.n); orbivane.call("Echo", d, seen.slice()); });
      await orbivane.call("Report", sum, failure, unknown, location.href, window.isSecureContext);
      orbivane.mark("ready");
    })();
  </script>)";

  Bridge bridge;
  Calls calls;
  bridge.add("Add", [](const Args& a) -> base::Result<json::Value> {
    return json::Value(*a.at(0).as_integer<int>() + *a.at(1).as_integer<int>());
  });
  bridge.add("Fail", [](const Args&) -> base::Result<json::Value> {
    return base::fail(base::Error("不行：出错了"));
  });
  bridge.add("Report", [&](const Args& a) -> base::Result<json::Value> {
    calls.report(a);
    return json::Value(nullptr);
  });
  bridge.add("Echo", [&](const Args& a) -> base::Result<json::Value> {
    calls.echo(json::Value(a));
    return json::Value(nullptr);
  });

  auto window = NewWindow();
  std::atomic<int> startups{0}, shutdowns{0}, readies{0};
  std::jthread driver;
  const auto started = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration toReady{};
  WindowSettings settings;
  settings.files = page.files();
  // Text that breaks naive quoting: quotes, a closing script tag, a line separator,
  // a backslash, a NUL and characters outside the BMP.
  const std::string tricky = std::string("\"'</script>\u2028\\ 远程 😀 ") + '\0' + "end";
  Hooks hooks{
      .onStartup = [&] { ++startups; },
      .onShutdown = [&] { ++shutdowns; },
      .onReady =
          [&] {
            if (++readies != 1) return;
            toReady = std::chrono::steady_clock::now() - started;
            driver = std::jthread([&] {
              // Events go out from a thread of their own; the page answers each by a call.
              for (int i = 0; i < 5; ++i) bridge.emit("ping", json::Object{{"n", i}, {"text", tricky}});
              if (!testing::eventually([&] { return calls.echoCount() == 5; }, 20s)) {
                ADD_FAILURE() << "the page did not echo the events";
              }
              long self = pssKiB(getpid()), helpers = 0;
              std::string names;
              for (const auto& p : descendants(getpid())) {
                if (!p.name.starts_with("WebKit")) continue;
                long k = pssKiB(p.pid);
                helpers += k;
                names += " " + p.name + "=" + std::to_string(k / 1024) + "MiB";
              }
              std::cout << "[figures] Run() to ready: "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(toReady).count()
                        << " ms; PSS: this process " << self / 1024 << " MiB, helpers " << helpers / 1024
                        << " MiB (" << names << " )\n";
              window->Raise();
              window->Quit();
            });
          },
  };
  auto run = window->Run(settings, bridge, std::move(hooks));
  ASSERT_TRUE(run.has_value()) << run.error().text();
  driver = {};

  EXPECT_EQ(startups, 1);
  EXPECT_EQ(shutdowns, 1);
  EXPECT_EQ(readies, 1);
  std::lock_guard lock(calls.mu);
  ASSERT_EQ(calls.reports.size(), 1u);
  const auto& r = calls.reports[0];
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(json::serialize(r), R"([42,"不行：出错了","未知操作: Nope","orbivane://app/",true])")
      << "the sum, the two errors' texts, the page's address and that it counts as secure";
  ASSERT_EQ(calls.echoes.size(), 5u);
  // Each event unchanged; the page saw them in the order they were sent (its calls
  // back run side by side, so they may arrive in any order).
  std::set<std::string> got, want;
  for (const auto& e : calls.echoes) got.insert(json::serialize(e));
  for (int i = 0; i < 5; ++i) {
    json::Array seen;
    for (int j = 0; j <= i; ++j) seen.emplace_back(j);
    want.insert(json::serialize(json::Array{json::Object{{"n", i}, {"text", tricky}}, seen}));
  }
  EXPECT_EQ(got, want);

  // One window per process: a second one is refused, not a crash.
  auto again = NewWindow()->Run(settings, bridge, {});
  ASSERT_FALSE(again.has_value());

  // A late answer or event after the window has gone is dropped.
  bridge.emit("ping", json::Object{});
  // WebKit's helper processes end with the window.
  EXPECT_TRUE(testing::eventually([] {
    for (const auto& p : descendants(getpid()))
      if (p.name.starts_with("WebKit")) return false;
    return true;
  }));
}

// A rendered picture of the window as an RGBA PNG next to the test's build files.
fs::path savePicture(const std::vector<std::uint8_t>& bgr, int w, int h, const std::string& name) {
  codec::Picture pic{w, h, {}};
  pic.RGBA.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0, j = 0; i + 2 < bgr.size(); i += 3, j += 4) {
    pic.RGBA[j] = bgr[i + 2];
    pic.RGBA[j + 1] = bgr[i + 1];
    pic.RGBA[j + 2] = bgr[i];
    pic.RGBA[j + 3] = 255;
  }
  auto png = codec::EncodePNG(pic);
  if (!png) return {};
  fs::path out = fs::absolute(name);
  std::ofstream(out, std::ios::binary)
      .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  return out;
}

TEST(ShellWindow, ShowsThePageWithItsTitleSizesAndChineseText) {
  ONE_WINDOW_PER_PROCESS();
  Desktop desktop;
  TestPage page;
  // No charset in the page itself: the scheme's content type must carry it.
  page.index = R"(<!doctype html><html><head><script src="/bridge.js"></script><style>
    body { margin: 0; background: #0b0f16; color: #f2f5fa; font: 64px "Noto Sans CJK SC", sans-serif; }
    h1 { margin: 120px 80px; font-size: 96px; }
    </style></head><body><h1>远程协助 设备码</h1><p style="margin-left:80px">123 456 789</p>
    <script>requestAnimationFrame(() => requestAnimationFrame(() => orbivane.mark("ready")));</script></body></html>)";
  Bridge bridge;
  auto window = NewWindow();
  WindowSettings settings;
  settings.files = page.files();

  std::jthread checker;
  std::string title, failure;
  XSizeHints hints{};
  long supplied = 0;
  XWindowAttributes attrs{};
  std::size_t bright = 0;
  fs::path picture;
  Hooks hooks{.onReady = [&] {
    checker = std::jthread([&] {
      Display* dpy = desktop.x.display();
      unsigned long w = 0;
      testing::eventually([&] { return (w = testing::findTopLevel(dpy, "Orbivane")) != 0; }, 10s);
      if (w == 0) {
        failure = "no window of class Orbivane";
      } else {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name != nullptr) title = name;
        if (name != nullptr) XFree(name);
        XGetWMNormalHints(dpy, w, &hints, &supplied);
        XGetWindowAttributes(dpy, w, &attrs);
        std::vector<std::uint8_t> px;
        // Painted once the compositor has put the text on the screen.
        testing::eventually(
            [&] {
              px = testing::windowPixels(dpy, w, attrs.width, attrs.height);
              bright = 0;
              for (std::size_t i = 0; i + 2 < px.size(); i += 3)
                if (px[i] > 200 && px[i + 1] > 200 && px[i + 2] > 200) ++bright;
              return bright > 5000;
            },
            15s, 100ms);
        picture = savePicture(px, attrs.width, attrs.height, "shell_gtk_window.png");
      }
      window->Quit();
    });
  }};
  auto run = window->Run(settings, bridge, std::move(hooks));
  checker = {};
  ASSERT_TRUE(run.has_value()) << run.error().text();
  ASSERT_EQ(failure, "");
  EXPECT_EQ(title, "Orbivane");
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 880);
  EXPECT_EQ(hints.min_height, 600);
  EXPECT_EQ(attrs.width, 1040);
  EXPECT_EQ(attrs.height, 720);
  // The two lines of text in light on the dark background; a missing font or a
  // blank view leaves this near zero.
  EXPECT_GT(bright, 5000u);
  std::cout << "[picture] " << picture.string() << " (" << bright << " light pixels)\n";
}

TEST(ShellWindow, AHiddenWindowLoadsItsPageAndShowsWhenRaised) {
  ONE_WINDOW_PER_PROCESS();
  Desktop desktop;
  TestPage page;
  page.index = R"(<!doctype html><html><head><script src="/bridge.js"></script></head><body>
    <script>orbivane.mark("ready");</script></body></html>)";
  Bridge bridge;
  auto window = NewWindow();
  WindowSettings settings;
  settings.files = page.files();
  settings.hidden = true;

  std::jthread checker;
  int mappedBefore = -1, mappedAfter = -1;
  auto mapState = [&](Display* dpy) {
    const unsigned long w = testing::findTopLevel(dpy, "Orbivane");
    XWindowAttributes a{};
    if (w == 0 || XGetWindowAttributes(dpy, w, &a) == 0) return -1;
    return a.map_state;
  };
  Hooks hooks{.onReady = [&] {
    checker = std::jthread([&] {
      Display* dpy = desktop.x.display();
      mappedBefore = mapState(dpy);
      window->Raise();
      testing::eventually([&] { return (mappedAfter = mapState(dpy)) == IsViewable; }, 10s);
      window->Quit();
    });
  }};
  auto run = window->Run(settings, bridge, std::move(hooks));
  checker = {};
  ASSERT_TRUE(run.has_value()) << run.error().text();
  EXPECT_NE(mappedBefore, IsViewable);  // the page ran without a window on the screen
  EXPECT_EQ(mappedAfter, IsViewable);
}

TEST(ShellWindow, CrashedPageProcessIsReloaded) {
  ONE_WINDOW_PER_PROCESS();
  Desktop desktop;
  TestPage page;
  page.index = R"(<!doctype html><script src="/bridge.js"></script><script>orbivane.mark("ready")</script>)";
  Bridge bridge;
  auto window = NewWindow();
  WindowSettings settings;
  settings.files = page.files();
  std::atomic<int> readies{0}, shutdowns{0};
  std::jthread killer;
  bool killed = false;
  Hooks hooks{.onShutdown = [&] { ++shutdowns; },
              .onReady =
                  [&] {
                    if (++readies == 1) {
                      killer = std::jthread([&] {
                        for (const auto& p : descendants(getpid()))
                          if (p.name.starts_with("WebKitWebProces"))
                            killed = ::kill(p.pid, SIGKILL) == 0 || killed;
                        if (!killed) window->Quit();
                      });
                    } else {
                      window->Quit();
                    }
                  }};
  auto run = window->Run(settings, bridge, std::move(hooks));
  killer = {};
  ASSERT_TRUE(run.has_value()) << run.error().text();
  ASSERT_TRUE(killed) << "no page process found";
  EXPECT_EQ(readies, 2) << "the page came back after its process was killed";
  EXPECT_EQ(shutdowns, 1);
}

// ---- dialogs on the display ------------------------------------------------------

// Finds the dialogs the program puts up and answers them with the keyboard (xdotool,
// through the X server like a person).
class DialogHand {
 public:
  explicit DialogHand(Display* dpy) : dpy_(dpy) {}

  // The next dialog of the program that is on the screen and painted (keys that come
  // earlier can get lost); 0 when none came in time.
  unsigned long next(std::chrono::milliseconds limit = 15s) {
    unsigned long found = 0;
    testing::eventually([&] { return (found = find()) != 0 && painted(found); }, limit, 50ms);
    if (found != 0) last_ = found;
    return found;
  }

  // Keys (xdotool names) pressed over the dialog until done() holds (the file
  // chooser may take a key before it has settled). A text is pasted first into the
  // file chooser's location field: typed key by key, its completion loses keys.
  template <class Done>
  static bool answer(unsigned long dialog, const std::vector<std::string>& keys, Done done,
                     const std::string& text = {}) {
    if (dialog == 0) return false;
    auto xdotool = [](std::vector<std::string> args) {
      args.insert(args.begin(), "/usr/bin/xdotool");
      return testing::run_process(args, 20s).exit_code == 0;
    };
    if (!xdotool({"mousemove", "--window", std::to_string(dialog), "30", "30"})) return false;
    if (!text.empty()) {
      // xclip stays behind to serve the clipboard; it ends with the X server.
      auto put =
          testing::run_process({"/bin/sh", "-c", "xclip -selection clipboard >/dev/null 2>&1"}, 20s, text);
      if (put.exit_code != 0 || !xdotool({"key", "ctrl+l", "key", "ctrl+v"})) return false;
    }
    std::vector<std::string> press{"key"};
    press.insert(press.end(), keys.begin(), keys.end());
    for (int i = 0; i < 20; ++i) {
      if (!xdotool(press)) return false;
      if (testing::eventually(done, 1s)) return true;
    }
    return false;
  }

 private:
  // Read from the screen: a dialog larger than the screen cannot be read whole.
  bool painted(unsigned long w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, w, &a)) return false;
    const ::Window root = DefaultRootWindow(dpy_);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy_, w, root, 0, 0, &x, &y, &child);
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + a.width, DisplayWidth(dpy_, 0)),
              y1 = std::min(y + a.height, DisplayHeight(dpy_, 0));
    if (x1 <= x0 || y1 <= y0) return false;
    XImage* img = XGetImage(dpy_, root, x0, y0, static_cast<unsigned>(x1 - x0),
                            static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    const unsigned long first = XGetPixel(img, 0, 0);
    bool varied = false;
    for (int yy = 0; yy < y1 - y0 && !varied; yy += 4)
      for (int xx = 0; xx < x1 - x0 && !varied; xx += 4) varied = XGetPixel(img, xx, yy) != first;
    XDestroyImage(img);
    return varied;
  }

  unsigned long find() {
    const Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
    const Atom dialog = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DIALOG", False);
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    unsigned long found = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n)) return 0;
    for (unsigned i = n; i-- > 0 && found == 0;) {
      XWindowAttributes a{};
      if (children[i] == last_ || !XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable)
        continue;
      Atom got = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, children[i], type, 0, 1, False, XA_ATOM, &got, &format, &count, &after,
                             &data) == Success &&
          data != nullptr) {
        if (count == 1 && *reinterpret_cast<Atom*>(data) == dialog) found = children[i];
        XFree(data);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  Display* dpy_;
  unsigned long last_ = 0;
};

TEST(ShellWindow, PageDialogsAndTheFileDialogAreGtkDialogs) {
  ONE_WINDOW_PER_PROCESS();
  Desktop desktop;
  fs::path file = desktop.home.home() / "to-send.txt";
  testing::write_text(file, "hello");
  TestPage page;
  page.index = R"(<!doctype html><meta charset="utf-8"><script src="/bridge.js"></script><script>
    orbivane.mark("ready");
    setTimeout(() => {
      const first = confirm("继续吗？");
      const second = confirm("真的继续吗？");
      alert("好了");
      orbivane.call("Report", first, second);
    }, 0);
  </script>)";
  Bridge bridge;
  Calls calls;
  bridge.add("Report", [&](const Args& a) -> base::Result<json::Value> {
    calls.report(a);
    return json::Value(nullptr);
  });
  auto window = NewWindow();
  WindowSettings settings;
  settings.files = page.files();
  std::jthread hand;
  std::vector<std::string> steps;
  std::optional<base::Result<std::optional<fs::path>>> atClose;
  Hooks hooks{.onReady = [&] {
    hand = std::jthread([&] {
      DialogHand dialogs(desktop.x.display());
      auto step = [&](const std::string& what, bool ok) { steps.push_back(what + (ok ? " ok" : " FAILED")); };
      // confirm(): Enter is Yes, Escape is No; alert(): Enter closes it. Each
      // answer is repeated until the page has gone on to its next dialog.
      std::atomic<unsigned long> current{0};
      auto movedOn = [&] {
        unsigned long w = dialogs.next(1s);
        return w != 0 && (current = w, true);
      };
      auto reported = [&] {
        std::lock_guard lock(calls.mu);
        return !calls.reports.empty();
      };
      current = dialogs.next();
      step("confirm yes", DialogHand::answer(current, {"Return"}, movedOn));
      step("confirm no", DialogHand::answer(current, {"Escape"}, movedOn));
      step("alert", DialogHand::answer(current, {"Return"}, reported));
      // The file dialog from another thread: a typed path is chosen, Escape chooses nothing.
      std::atomic<bool> answered{false};
      std::optional<base::Result<std::optional<fs::path>>> chosen, cancelled;
      {
        std::jthread asker([&] {
          chosen = window->ChooseFile("选择要发送给对方的文件");
          answered = true;
        });
        step("choose", DialogHand::answer(
                           dialogs.next(), {"Return"}, [&] { return answered.load(); }, file.string()));
        if (!answered) window->Quit();  // ends the dialog, so that the asker can be joined
      }
      answered = false;
      {
        std::jthread asker([&] {
          cancelled = window->ChooseFile("选择要发送给对方的文件");
          answered = true;
        });
        step("cancel", DialogHand::answer(dialogs.next(), {"Escape"}, [&] { return answered.load(); }));
        if (!answered) window->Quit();
      }
      step("chosen", chosen && *chosen && **chosen && ***chosen == file);
      step("cancelled", cancelled && *cancelled && !**cancelled);
      // A dialog still open when the window closes is ended with it.
      std::jthread asker([&] { atClose = window->ChooseFile("选择要发送给对方的文件"); });
      step("open", dialogs.next() != 0);
      window->Quit();
    });
  }};
  auto run = window->Run(settings, bridge, std::move(hooks));
  hand = {};
  ASSERT_TRUE(run.has_value()) << run.error().text();
  std::string all;
  for (const auto& s : steps) all += s + "; ";
  EXPECT_EQ(
      all,
      "confirm yes ok; confirm no ok; alert ok; choose ok; cancel ok; chosen ok; cancelled ok; open ok; ");
  std::lock_guard lock(calls.mu);
  ASSERT_EQ(calls.reports.size(), 1u);
  EXPECT_EQ(json::serialize(calls.reports[0]), "[true,false]");
  ASSERT_TRUE(atClose && *atClose);
  EXPECT_FALSE(**atClose) << "the dialog left open at the close chose nothing";
}

TEST(ShellDialogs, WithoutAWindowTheyAreGtkDialogs) {
  ONE_WINDOW_PER_PROCESS();
  Desktop desktop;
  fs::path file = desktop.home.home() / "to-send.txt";
  testing::write_text(file, "hello");
  ASSERT_TRUE(WindowAvailable());
  DialogHand dialogs(desktop.x.display());
  std::atomic<bool> yes{false}, no{true};
  std::atomic<int> done{0};
  std::optional<base::Result<std::optional<fs::path>>> chosen;
  std::jthread asker([&] {
    yes = confirmYesNo("卸载 Orbivane", "确定卸载吗？");
    ++done;
    no = confirmYesNo("卸载 Orbivane", "确定卸载吗？");
    ++done;
    messageBox("已取消", "没有获得管理员权限");
    ++done;
    chosen = ChooseFile("选择要发送给对方的文件");
    ++done;
  });
  auto reached = [&](int n) { return [&done, n] { return done == n; }; };
  EXPECT_TRUE(DialogHand::answer(dialogs.next(), {"Return"}, reached(1)));
  EXPECT_TRUE(DialogHand::answer(dialogs.next(), {"Escape"}, reached(2)));
  EXPECT_TRUE(DialogHand::answer(dialogs.next(), {"Return"}, reached(3)));
  const unsigned long fileDialog = dialogs.next();
  EXPECT_TRUE(DialogHand::answer(fileDialog, {"Return"}, reached(4), file.string()));
  if (done != 4) {
    // Let the asker end, so that a failure above reads as one rather than a hang: the
    // dialog still open is the file dialog itself.
    DialogHand::answer(fileDialog != 0 ? fileDialog : dialogs.next(2s), {"Escape"}, reached(4));
  }
  asker = {};
  EXPECT_TRUE(yes);
  EXPECT_FALSE(no);
  ASSERT_TRUE(chosen && *chosen && **chosen);
  EXPECT_EQ(***chosen, file);
}

// ---- without a display: the terminal --------------------------------------------

// The child's side: asks, and prints what it got.
void terminalChild(const char* what) {
  if (std::string_view(what) == "confirm")
    std::cout << "answer=" << (confirmYesNo("卸载 Orbivane", "确定卸载吗？") ? "yes" : "no") << std::endl;
  else
    messageBox("已取消", "没有获得管理员权限");
}

TEST(ShellTerminal, DialogsFallBackToTheTerminalWithoutADisplay) {
  if (const char* child = std::getenv("ORBIVANE_SHELL_TERMINAL")) {
    terminalChild(child);
    return;
  }
  struct Case {
    const char* what;
    std::string input;
    const char* answer;
  } cases[] = {
      {"confirm", "y\n", "answer=yes"},     {"confirm", "YES\n", "answer=yes"},
      {"confirm", " yes \n", "answer=yes"}, {"confirm", "n\n", "answer=no"},
      {"confirm", "\n", "answer=no"},       {"confirm", "", "answer=no"},
      {"confirm", "yess\n", "answer=no"},   {"message", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " with input '" + c.input + "'");
    ProcessResult r = testing::run_process({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                            std::string("ORBIVANE_SHELL_TERMINAL=") + c.what, self().string(),
                                            "--gtest_filter=" + currentTest()},
                                           30s, c.input);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    if (c.answer != nullptr) {
      EXPECT_NE(r.out.find(c.answer), std::string::npos) << r.out;
      EXPECT_NE(r.err.find("卸载 Orbivane\n确定卸载吗？ [y/N] "), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("已取消: 没有获得管理员权限\n"), std::string::npos) << r.err;
    }
  }
}

TEST(ShellTerminal, NoWindowWithoutADisplay) {
  if (std::getenv("ORBIVANE_SHELL_NO_DISPLAY") != nullptr) {
    std::cout << "available=" << WindowAvailable() << "\n";
    Bridge bridge;
    auto run = NewWindow()->Run(WindowSettings{}, bridge, {});
    std::cout << "run=" << (run ? std::string("ok") : run.error().text()) << "\n";
    auto file = ChooseFile("选择要发送给对方的文件");
    std::cout << "choose=" << (file ? std::string("ok") : file.error().text()) << std::endl;
    return;
  }
  ProcessResult r = testing::run_process(
      {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "ORBIVANE_SHELL_NO_DISPLAY=1",
       self().string(), "--gtest_filter=" + currentTest()},
      30s);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("available=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("run=没有可用的图形界面，无法打开窗口"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("choose=没有可用的图形界面，无法选择文件"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace orbivane::shell
