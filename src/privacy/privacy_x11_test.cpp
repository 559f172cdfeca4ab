#include "privacy/privacy.hpp"

#include "inject/inject.hpp"
#include "screen/cover.hpp"
#include "tests/support/env.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/x11_windows.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status…) must not meet its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include "x11/connection.hpp"

#include <atomic>
#include <cmath>
#include <vector>

namespace orbivane::privacy {
namespace {

using testing::ScopedEnv;
using testing::XvfbDisplay;

constexpr std::uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff, kWhite = 0xffffff,
                        kYellow = 0xffff00, kGrey = 0x808080, kTeal = 0x008080;

// A mapped window of one colour (and a border of another); returns once it shows.
Window window(Display* d, int x, int y, int w, int h, std::uint32_t rgb, int border = 0,
              std::uint32_t borderRGB = 0) {
  XSetWindowAttributes wa{};
  wa.background_pixel = rgb;
  wa.border_pixel = borderRGB;
  wa.override_redirect = True;  // placed where asked, with or without a window manager
  const Window win =
      XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                    static_cast<unsigned>(border), CopyFromParent, InputOutput, CopyFromParent,
                    CWBackPixel | CWBorderPixel | CWOverrideRedirect, &wa);
  XMapWindow(d, win);
  XSync(d, False);
  return win;
}

// A root background of 16×16 squares in two colours, so its tiling origin counts.
void tileRoot(Display* d) {
  const Window root = DefaultRootWindow(d);
  const Pixmap tile =
      XCreatePixmap(d, root, 32, 32, static_cast<unsigned>(DefaultDepth(d, DefaultScreen(d))));
  GC gc = XCreateGC(d, tile, 0, nullptr);
  XSetForeground(d, gc, kGrey);
  XFillRectangle(d, tile, gc, 0, 0, 32, 32);
  XSetForeground(d, gc, kTeal);
  XFillRectangle(d, tile, gc, 0, 0, 16, 16);
  XFillRectangle(d, tile, gc, 16, 16, 16, 16);
  XSetWindowBackgroundPixmap(d, root, tile);
  XClearWindow(d, root);
  XFreeGC(d, gc);
  XFreePixmap(d, tile);
  XSync(d, False);
}

// The mean absolute difference per colour byte of two B, G, R, X pictures.
double meanError(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); i += 4)
    for (std::size_t c = 0; c < 3; ++c) sum += std::abs(int{a[i + c]} - int{b[i + c]});
  return sum / (static_cast<double>(a.size()) / 4 * 3);
}

std::uint32_t rgbAt(std::span<const std::uint8_t> px, int width, int x, int y) {
  const std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The screen as the people at the host see it (the root window, cover and all).
std::uint32_t screenAt(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) return 0xdeadbeef;
  const auto p = static_cast<std::uint32_t>(XGetPixel(img, 0, 0));
  XDestroyImage(img);
  return p & 0xffffff;
}

// Whether the whole screen shows nothing but white.
bool screenIsWhite(Display* d, int w, int h) {
  const auto px = testing::windowPixels(d, DefaultRootWindow(d), w, h);
  if (px.empty()) return false;
  for (std::uint8_t b : px)
    if (b != 0xff) return false;
  return true;
}

struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

Geometry geometryOf(Display* d, Window w) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(d, w, &a)) return {};
  return {a.x, a.y, a.width, a.height};
}

bool viewable(Display* d, Window w) {
  XWindowAttributes a{};
  return XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable;
}

// Whether another client could take Ctrl+Alt+Shift+P now (it cannot while the overlay
// holds it).
bool hotKeyIsFree() {
  x11::Connection probe;
  if (!probe.ok()) return false;
  Display* d = probe.get();
  const KeyCode p = XKeysymToKeycode(d, XK_p);
  probe.clear();
  XGrabKey(d, p, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync,
           GrabModeAsync);
  const bool free = !probe.sync();
  XUngrabKey(d, p, ControlMask | Mod1Mask | ShiftMask, DefaultRootWindow(d));
  XSync(d, False);
  return free;
}

void tap(Display* d, KeySym sym, bool down) {
  XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, 0);
}

// The local user's escape, typed through XTest.
void pressHotKey(Display* d) {
  for (KeySym k : {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_p}) tap(d, k, true);
  for (KeySym k : {XK_p, XK_Shift_L, XK_Alt_L, XK_Control_L}) tap(d, k, false);
  XSync(d, False);
}

struct Escapes {
  std::atomic<int> count{0};
  testing::Flag first;
  std::function<void()> fn() {
    return [this] {
      ++count;
      first.set();
    };
  }
};

std::vector<std::uint8_t> grab(screen::Capturer& cap) {
  auto px = cap.Grab();
  if (!px) return {};
  return {px->begin(), px->end()};
}

TEST(Overlay, WhiteForTheHostTheDesktopForTheSessionAndInputPassesThrough) {
  XvfbDisplay x({.width = 1366, .height = 768});
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  Display* d = x.display();
  tileRoot(d);
  const Window target = window(d, 100, 100, 300, 200, kRed, 6, kBlue);
  const Window shaped = window(d, 500, 300, 200, 200, kGreen);
  // Only a cross of it is there: the root shows through its corners.
  XRectangle cross[] = {{80, 0, 40, 200}, {0, 80, 200, 40}};
  XShapeCombineRectangles(d, shaped, ShapeBounding, 0, 0, cross, 2, ShapeSet, Unsorted);
  XSelectInput(d, target, ButtonPressMask | KeyPressMask);
  // Drawn, not background: only the window's own pixmap keeps it under the overlay.
  GC gc = XCreateGC(d, target, 0, nullptr);
  XSetForeground(d, gc, kYellow);
  XFillRectangle(d, target, gc, 20, 120, 100, 30);
  XFreeGC(d, gc);
  XSync(d, False);

  auto cover = std::make_shared<screen::Cover>();
  auto cap = screen::NewCovered(std::nullopt, cover);
  ASSERT_TRUE(cap) << cap.error().text();
  const auto desktop = grab(**cap);
  ASSERT_EQ(desktop.size(), 1366u * 768 * 4);
  ASSERT_EQ(rgbAt(desktop, 1366, 150, 150), kRed);

  Escapes escapes;
  auto ov = NewOverlay(escapes.fn(), cover);
  ASSERT_TRUE(ov) << ov.error().text();
  const Window w = testing::findTopLevel(d, kWindowClass);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(testing::windowTitle(d, w), kWindowTitle);
  EXPECT_EQ(cover->Window(), w);
  EXPECT_TRUE(screenIsWhite(d, 1366, 768));

  // The session sees the desktop underneath: borders, shapes and the tiled background.
  auto composed = grab(**cap);
  EXPECT_LT(meanError(composed, desktop), 2.0);
  EXPECT_EQ(rgbAt(composed, 1366, 103, 103), kBlue);  // the border
  EXPECT_EQ(rgbAt(composed, 1366, 150, 240), kYellow);
  EXPECT_EQ(rgbAt(composed, 1366, 600, 400), kGreen);
  EXPECT_EQ(rgbAt(composed, 1366, 505, 305), rgbAt(desktop, 1366, 505, 305));  // a corner cut away

  // A window mapped after the overlay is in the picture, and not on the screen.
  window(d, 800, 50, 200, 100, kYellow);
  EXPECT_TRUE(testing::eventually([&] { return rgbAt(grab(**cap), 1366, 900, 100) == kYellow; }));
  EXPECT_TRUE(testing::eventually([&] { return screenAt(d, 900, 100) == kWhite; }));

  // The session's input reaches the window under the overlay.
  auto inj = inject::New();
  ASSERT_TRUE(inj) << inj.error().text();
  ASSERT_TRUE((*inj)->Button(inject::ButtonLeft, true, 150, 150));
  ASSERT_TRUE((*inj)->Button(inject::ButtonLeft, false, 150, 150));
  ASSERT_TRUE((*inj)->Key(0x41, true));  // A, to the window under the pointer
  ASSERT_TRUE((*inj)->Key(0x41, false));
  XEvent ev;
  EXPECT_TRUE(
      testing::eventually([&] { return XCheckTypedWindowEvent(d, target, ButtonPress, &ev) == True; }));
  EXPECT_TRUE(testing::eventually([&] { return XCheckTypedWindowEvent(d, target, KeyPress, &ev) == True; }));

  (*ov)->Close();
  EXPECT_EQ(cover->Window(), 0u);
  EXPECT_EQ(testing::findTopLevel(d, kWindowClass), 0u);
  EXPECT_EQ(screenAt(d, 150, 150), kRed);
  EXPECT_EQ(rgbAt(grab(**cap), 1366, 150, 150), kRed);
  EXPECT_EQ(escapes.count.load(), 0);
}

TEST(Overlay, HotKeyUnderAnyLockHidesItAndIsHeldOnlyWhileItShows) {
  XvfbDisplay x({.width = 800, .height = 600});
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  Display* d = x.display();
  window(d, 10, 10, 100, 100, kRed);
  auto cover = std::make_shared<screen::Cover>();
  Escapes escapes;
  auto ov = NewOverlay(escapes.fn(), cover);
  ASSERT_TRUE(ov) << ov.error().text();
  const Window w = testing::findTopLevel(d, kWindowClass);
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(hotKeyIsFree());

  // With Caps Lock on.
  tap(d, XK_Caps_Lock, true);
  tap(d, XK_Caps_Lock, false);
  pressHotKey(d);
  ASSERT_TRUE(escapes.first.wait());
  EXPECT_TRUE(testing::eventually([&] { return !viewable(d, w); }));
  EXPECT_EQ(cover->Window(), 0u);
  EXPECT_EQ(screenAt(d, 50, 50), kRed);
  EXPECT_TRUE(hotKeyIsFree());
  pressHotKey(d);  // hidden: the key is not ours
  tap(d, XK_Caps_Lock, true);
  tap(d, XK_Caps_Lock, false);

  // Shown again, with Num Lock on this time.
  (*ov)->Show();
  EXPECT_TRUE(testing::eventually([&] { return viewable(d, w) && !hotKeyIsFree(); }));
  EXPECT_EQ(cover->Window(), w);
  tap(d, XK_Num_Lock, true);
  tap(d, XK_Num_Lock, false);
  pressHotKey(d);
  EXPECT_TRUE(testing::eventually([&] { return escapes.count.load() == 2; }));
  EXPECT_TRUE(testing::eventually([&] { return !viewable(d, w); }));

  (*ov)->Show();
  EXPECT_TRUE(testing::eventually([&] { return viewable(d, w); }));
  (*ov)->Close();
  (*ov)->Close();
  EXPECT_TRUE(hotKeyIsFree());
  EXPECT_EQ(testing::findTopLevel(d, kWindowClass), 0u);
  pressHotKey(d);
  (*ov)->Show();  // after Close: nothing
  (*ov)->Hide();
  XSync(d, False);
  EXPECT_EQ(testing::findTopLevel(d, kWindowClass), 0u);
  EXPECT_EQ(escapes.count.load(), 2);
}

TEST(Overlay, CoversEveryMonitorAndOnesAddedLaterAndStaysOnTop) {
  XvfbDisplay x({.width = 2732, .height = 768});
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  Display* d = x.display();
  x.addMonitor("LEFT", 0, 0, 1366, 768, true, true);
  window(d, 1500, 100, 300, 200, kGreen);
  auto cover = std::make_shared<screen::Cover>();
  Escapes escapes;
  auto ov = NewOverlay(escapes.fn(), cover);
  ASSERT_TRUE(ov) << ov.error().text();
  const Window w = testing::findTopLevel(d, kWindowClass);
  ASSERT_NE(w, 0u);
  EXPECT_EQ(geometryOf(d, w), (Geometry{0, 0, 1366, 768}));

  x.addMonitor("RIGHT", 1366, 0, 1366, 768, false);
  EXPECT_TRUE(testing::eventually([&] { return geometryOf(d, w) == Geometry{0, 0, 2732, 768}; }));
  EXPECT_TRUE(testing::eventually([&] { return screenIsWhite(d, 2732, 768); }));

  // Raised above it, another window goes under it again.
  const Window late = window(d, 200, 200, 100, 100, kRed);
  XRaiseWindow(d, late);
  XSync(d, False);
  EXPECT_TRUE(testing::eventually([&] { return screenIsWhite(d, 2732, 768); }));

  // The session's picture of the right monitor is the desktop under the overlay.
  auto cap = screen::NewCovered(1, cover);
  ASSERT_TRUE(cap) << cap.error().text();
  const auto px = grab(**cap);
  ASSERT_EQ(px.size(), 1366u * 768 * 4);
  EXPECT_EQ(rgbAt(px, 1366, 1500 - 1366 + 10, 110), kGreen);
  EXPECT_EQ(rgbAt(px, 1366, 10, 10), 0u);  // the black root of -br
  (*ov)->Close();
}

bool covers(const std::optional<std::vector<screen::Rect>>& rects, screen::Rect r) {
  if (!rects) return false;
  for (const screen::Rect& q : *rects)
    if (q.x <= r.x && q.y <= r.y && q.x + q.w >= r.x + r.w && q.y + q.h >= r.y + r.h) return true;
  return false;
}

TEST(Overlay, DrawingUnderItIsNoticedPerWindowThoughTheScreenStaysStill) {
  XvfbDisplay x({.width = 800, .height = 600});
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  Display* d = x.display();
  const Window target = window(d, 100, 100, 200, 100, kRed);
  auto cover = std::make_shared<screen::Cover>();
  auto cap = screen::NewCovered(std::nullopt, cover);
  ASSERT_TRUE(cap) << cap.error().text();
  std::atomic<int> notices{0};
  ASSERT_TRUE((*cap)->WatchChanges([&] { ++notices; }));
  auto plain = screen::New();
  ASSERT_TRUE(plain) << plain.error().text();

  Escapes escapes;
  auto ov = NewOverlay(escapes.fn(), cover);
  ASSERT_TRUE(ov) << ov.error().text();
  EXPECT_TRUE((*cap)->MayHaveChanged());  // the cover went up
  ASSERT_TRUE(testing::eventually([&] {
    grab(**cap);
    return !(*cap)->MayHaveChanged();
  }));
  ASSERT_TRUE((*plain)->Grab());
  const int before = notices.load();

  GC gc = XCreateGC(d, target, 0, nullptr);
  XSetForeground(d, gc, kBlue);
  XFillRectangle(d, target, gc, 10, 10, 50, 20);
  XSync(d, False);
  EXPECT_TRUE(testing::eventually([&] { return notices.load() > before; }));
  EXPECT_TRUE(testing::eventually([&] { return (*cap)->MayHaveChanged(); }));
  // The screen shows the overlay, so the root's own damage says nothing.
  EXPECT_FALSE((*plain)->MayHaveChanged());
  auto px = grab(**cap);
  EXPECT_EQ(rgbAt(px, 800, 120, 115), kBlue);
  EXPECT_TRUE(covers((*cap)->Damaged(), {110, 110, 50, 20})) << "the drawn part is reported";

  // A move reports where the window was and where it is.
  XMoveWindow(d, target, 400, 300);
  XSync(d, False);
  EXPECT_TRUE(testing::eventually([&] { return (*cap)->MayHaveChanged(); }));
  px = grab(**cap);
  EXPECT_EQ(rgbAt(px, 800, 420, 315), kBlue);
  EXPECT_EQ(rgbAt(px, 800, 150, 150), 0u);
  EXPECT_TRUE(covers((*cap)->Damaged(), {100, 100, 200, 100}));
  EXPECT_TRUE(covers((*cap)->Damaged(), {400, 300, 200, 100}));
  XFreeGC(d, gc);

  // Down again: the plain picture, whole the first time.
  (*ov)->Hide();
  EXPECT_TRUE(testing::eventually([&] { return cover->Window() == 0; }));
  EXPECT_TRUE((*cap)->MayHaveChanged());
  px = grab(**cap);
  EXPECT_EQ(rgbAt(px, 800, 420, 315), kBlue);
  EXPECT_FALSE((*cap)->Damaged().has_value());
  (*ov)->Close();
}

}  // namespace
}  // namespace orbivane::privacy
