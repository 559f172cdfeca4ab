#include "ui/viewer.hpp"

#include "ui/viewer_test_support.hpp"

#include "tests/support/env.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status…) must not meet its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace orbivane::ui {
namespace {

using namespace std::chrono_literals;
using proto::InputEvent;
using testing::ScopedEnv;
using testing::XvfbDisplay;
using testing::findTopLevel;
using testing::sendCloseBox;

using namespace viewertest;

std::string property(Display* dpy, ::Window w, const char* name, Atom* type = nullptr) {
  Atom actual = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 4096, False, AnyPropertyType, &actual,
                         &format, &n, &after, &data) == Success &&
      data != nullptr && format == 8)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data != nullptr) XFree(data);
  if (type != nullptr) *type = actual;
  return out;
}

std::pair<int, int> size(Display* dpy, ::Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(dpy, w, &a)) return {0, 0};
  return {a.width, a.height};
}

struct Spot {
  int x, y;
  std::uint32_t rgb;
};

// The window shows each spot's colour (within a little).
bool shows(Display* dpy, ::Window w, const std::vector<Spot>& spots) {
  for (const Spot& s : spots) {
    XImage* img = XGetImage(dpy, w, s.x, s.y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return false;
    const unsigned long px = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    for (int shift : {16, 8, 0})
      if (std::abs(static_cast<int>((px >> shift) & 0xff) - static_cast<int>((s.rgb >> shift) & 0xff)) > 8)
        return false;
  }
  return true;
}

TEST(Run, FailsWithoutADisplay) {
  ScopedEnv env;
  env.unset("DISPLAY");
  bool called = false;
  auto r = Window::Run("x", nullptr, [&](std::shared_ptr<Window>) { called = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "创建窗口失败: XOpenDisplay 失败: 没有设置 DISPLAY");
  EXPECT_FALSE(called);
}

class Viewer : public ::testing::Test {
 protected:
  explicit Viewer(XvfbDisplay::Options o = {.width = 1600, .height = 1000}) : x_(std::move(o)) {
    env_.set("DISPLAY", x_.name());
    dpy_ = x_.display();
  }

  // The window of r once it is mapped.
  ::Window mapped(Running& r) {
    EXPECT_TRUE(r.window) << "the window was not created";
    ::Window w = 0;
    EXPECT_TRUE(eventually([&] {
      w = findTopLevel(dpy_, "OrbivaneController");
      XWindowAttributes a{};
      return w != 0 && XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
    }));
    return w;
  }

  // An 800×600 picture fits the window to 800×600; a 1600×900 one then shows at half
  // size between bars 75 pixels high, and the window keeps its size.
  void presentTwoSizes(Running& r, ::Window w, bool scaled = true) {
    r.window->Present(quadrants(800, 600, kRed, kGreen, kBlue, kWhite));
    ASSERT_TRUE(eventually([&] { return size(dpy_, w) == std::pair(800, 600); }))
        << "client " << size(dpy_, w).first << "×" << size(dpy_, w).second;
    EXPECT_TRUE(eventually([&] {
      return shows(dpy_, w, {{200, 150, kRed}, {600, 150, kGreen}, {200, 450, kBlue}, {600, 450, kWhite}});
    }));

    r.window->Present(quadrants(1600, 900, kYellow, kCyan, kWhite, kRed));
    const std::vector<Spot> want =
        scaled ? std::vector<Spot>{{400, 30, kBlack}, {400, 570, kBlack}, {200, 187, kYellow},
                                   {600, 187, kCyan}, {200, 412, kWhite}, {600, 412, kRed},
                                   {5, 80, kYellow},  {795, 520, kRed},   {400, 74, kBlack},
                                   {400, 526, kBlack}}  // Unscaled: the picture's top-left 800×600 pixels.
               : std::vector<Spot>{
                     {400, 30, kYellow}, {799, 449, kYellow}, {400, 500, kWhite}, {5, 599, kWhite}};
    EXPECT_TRUE(eventually([&] { return shows(dpy_, w, want); }));
    EXPECT_EQ(size(dpy_, w), std::pair(800, 600));
  }

  XvfbDisplay x_;
  ScopedEnv env_;
  Display* dpy_ = nullptr;
};

TEST_F(Viewer, AppearsWithItsClassAndTitleAndClosesByTheCloseBox) {
  ::testing::internal::CaptureStdout();
  Running r("Orbivane - 正在连接 123456");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "窗口已创建，客户区 1280x800\n");
  const ::Window w = mapped(r);
  ASSERT_NE(w, 0u);

  XClassHint cls{};
  ASSERT_TRUE(XGetClassHint(dpy_, w, &cls));
  EXPECT_STREQ(cls.res_name, "OrbivaneController");
  EXPECT_STREQ(cls.res_class, "OrbivaneController");
  XFree(cls.res_name);
  XFree(cls.res_class);
  Atom type = 0;
  EXPECT_EQ(property(dpy_, w, "_NET_WM_NAME", &type), "Orbivane - 正在连接 123456");
  EXPECT_EQ(type, XInternAtom(dpy_, "UTF8_STRING", False));
  EXPECT_EQ(property(dpy_, w, "WM_NAME"), "Orbivane - 正在连接 123456");
  EXPECT_EQ(size(dpy_, w), std::pair(1280, 800));

  r.window->SetTitle(std::string_view("bad\0title", 9));  // ignored
  r.window->SetTitle("Orbivane - 远程桌面");
  EXPECT_TRUE(eventually([&] { return property(dpy_, w, "_NET_WM_NAME") == "Orbivane - 远程桌面"; }));
  EXPECT_EQ(property(dpy_, w, "WM_NAME"), "Orbivane - 远程桌面");

  // What a window manager sends for the close box.
  sendCloseBox(dpy_, w);
  ASSERT_TRUE(r.ended());
  EXPECT_TRUE(r.result());
  EXPECT_EQ(findTopLevel(dpy_, "OrbivaneController"), 0u);
}

// The close box is taken whatever the window is doing when it comes: here while it
// takes in a first picture, with its round trips to the server, and nothing comes
// after it to wake the window again.
TEST_F(Viewer, TheCloseBoxIsTakenWhileAPictureComesIn) {
  const codec::Picture picture = quadrants(1280, 720, kRed, kGreen, kBlue, kWhite);
  for (int i = 0; i < 20; ++i) {
    Running r("x");
    const ::Window w = mapped(r);
    ASSERT_NE(w, 0u);
    r.window->Present(picture);
    sendCloseBox(dpy_, w);
    ASSERT_TRUE(r.ended()) << "close " << i << " was not taken";
    EXPECT_TRUE(r.result());
  }
}

TEST_F(Viewer, CloseFromAnotherThreadEndsRunAndLaterCallsAreHarmless) {
  Running r("x");
  ASSERT_NE(mapped(r), 0u);
  std::thread([w = r.window] { w->Close(); }).join();
  ASSERT_TRUE(r.ended());
  EXPECT_TRUE(r.result());
  EXPECT_EQ(findTopLevel(dpy_, "OrbivaneController"), 0u);
  r.window->Present(quadrants(64, 64, kRed, kRed, kRed, kRed));
  r.window->SetTitle("y");
  r.window->Focus();
  r.window->Close();
}

TEST_F(Viewer, InputArrivesMappedOntoTheRemoteScreen) {
  Recorder sink;
  Running r("x", &sink);
  const ::Window w = mapped(r);
  ASSERT_NE(w, 0u);
  ASSERT_NO_FATAL_FAILURE(presentTwoSizes(r, w));  // 1600×900 at half size, 75-pixel bars
  const int screen = DefaultScreen(dpy_);
  auto move = [&](int x, int y) {
    XTestFakeMotionEvent(dpy_, screen, x, y, CurrentTime);
    XFlush(dpy_);
  };
  auto button = [&](unsigned b) {
    XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
    XFlush(dpy_);
  };
  const auto key = [&](KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy_, XKeysymToKeycode(dpy_, sym), down ? True : False, CurrentTime);
  };
  auto mv = [](int x, int y) { return InputEvent{.Kind = 1, .X = x, .Y = y}; };
  auto btn = [](std::uint8_t b, bool down) {
    return InputEvent{.Kind = 2, .X = 800, .Y = 450, .Button = b, .Down = down};
  };
  auto vk = [](std::uint16_t code, bool down) { return InputEvent{.Kind = 4, .Down = down, .VK = code}; };

  move(10, 20);  // on the top bar
  EXPECT_EQ(sink.take(1), std::vector({mv(20, 0)}));
  move(400, 300);
  EXPECT_EQ(sink.take(1), std::vector({mv(800, 450)}));

  for (unsigned b : {1u, 3u, 2u, 4u, 5u, 6u, 7u, 1u}) button(b);
  EXPECT_EQ(sink.take(10), (std::vector<InputEvent>{
                               btn(1, true),
                               btn(1, false),  // left
                               btn(2, true),
                               btn(2, false),  // X's right is the session's 2
                               btn(3, true),
                               btn(3, false),  // middle
                               {.Kind = 3, .X = 800, .Y = 450, .Delta = 1},
                               {.Kind = 3, .X = 800, .Y = 450, .Delta = -1},
                               btn(1, true),
                               btn(1, false),  // 6 and 7 gave nothing
                           }));

  // A window manager's hot key, which the focused viewer must take from it.
  const ::Window root = DefaultRootWindow(dpy_);
  const KeyCode f4 = XKeysymToKeycode(dpy_, XK_F4);
  XGrabKey(dpy_, f4, Mod1Mask, root, True, GrabModeAsync, GrabModeAsync);
  r.window->Focus();
  ASSERT_TRUE(eventually([&] {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    return focus == w;
  }));
  move(402, 300);  // comes after the focus: once it is in, the focus has been seen
  EXPECT_EQ(sink.take(1), std::vector({mv(804, 450)}));

  key(XK_Shift_L, true), key(XK_1, true), key(XK_1, false), key(XK_Shift_L, false);
  key(XK_Alt_L, true), key(XK_F4, true), key(XK_F4, false), key(XK_Alt_L, false);
  XFlush(dpy_);
  EXPECT_EQ(sink.take(8),
            (std::vector<InputEvent>{vk(0x10, true), vk(0x31, true), vk(0x31, false), vk(0x10, false),
                                     vk(0x12, true), vk(0x73, true), vk(0x73, false), vk(0x12, false)}));
  // The keypad types digits under Num Lock, and names the navigation keys without it.
  const KeySym pad = XK_KP_Home;
  key(XK_Num_Lock, true), key(XK_Num_Lock, false), key(pad, true), key(pad, false);
  key(XK_Num_Lock, true), key(XK_Num_Lock, false), key(pad, true), key(pad, false);
  XFlush(dpy_);
  EXPECT_EQ(sink.take(8),
            (std::vector<InputEvent>{vk(0x90, true), vk(0x90, false), vk(0x67, true), vk(0x67, false),
                                     vk(0x90, true), vk(0x90, false), vk(0x24, true), vk(0x24, false)}));

  XSync(dpy_, False);
  XEvent ev;
  EXPECT_FALSE(XCheckTypedEvent(dpy_, KeyPress, &ev)) << "the hot key reached the window manager";
  EXPECT_EQ(findTopLevel(dpy_, "OrbivaneController"), w) << "Alt+F4 closed the viewer";

  // (Auto-repeat comes as repeated presses: the window asks X for detectable
  // auto-repeat. Its fallback for servers without it, pairing a release with a press of
  // the same time, cannot be driven reliably from another client, so it is not tested.)

  // Focus elsewhere: the keyboard is let go, and the hot key works again. (The viewer
  // lets go when it handles the FocusOut; until then a grab of ours would fail.)
  XSetInputFocus(dpy_, PointerRoot, RevertToPointerRoot, CurrentTime);
  EXPECT_TRUE(eventually([&] {
    const int grabbed = XGrabKeyboard(dpy_, root, False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (grabbed == GrabSuccess) XUngrabKeyboard(dpy_, CurrentTime);
    XSync(dpy_, False);
    return grabbed == GrabSuccess;
  })) << "the viewer kept the keyboard after losing the focus";
  move(404, 300);
  EXPECT_EQ(sink.take(1), std::vector({mv(808, 450)}));
  key(XK_Alt_L, true), key(XK_F4, true), key(XK_F4, false), key(XK_Alt_L, false);
  XFlush(dpy_);
  bool hotKey = false;
  EXPECT_TRUE(eventually([&] {
    while (XPending(dpy_) > 0) {
      XNextEvent(dpy_, &ev);
      hotKey = hotKey || (ev.type == KeyPress && ev.xkey.keycode == f4);
    }
    return hotKey;
  })) << "the viewer kept the keyboard after losing the focus";
  XUngrabKey(dpy_, f4, Mod1Mask, root);
}

TEST_F(Viewer, PaintsThePictureScaledIntoTheFitRectangle) {
  Running r("x");
  const ::Window w = mapped(r);
  ASSERT_NE(w, 0u);
  presentTwoSizes(r, w);
}

// The same through the slower paths of servers without shared memory or RENDER.
struct Server {
  const char* name;
  std::vector<std::string> args;
  bool scaled;
};
void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

class Servers : public Viewer, public ::testing::WithParamInterface<Server> {
 protected:
  Servers() : Viewer({.width = 1600, .height = 1000, .extra_args = GetParam().args}) {}
};

TEST_P(Servers, PaintThePicture) {
  Running r("x");
  const ::Window w = mapped(r);
  ASSERT_NE(w, 0u);
  presentTwoSizes(r, w, GetParam().scaled);
}

INSTANTIATE_TEST_SUITE_P(Viewer, Servers,
                         ::testing::Values(Server{"NoSharedMemory", {"-extension", "MIT-SHM"}, true},
                                           Server{"NoRender", {"-extension", "RENDER"}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbivane::ui
