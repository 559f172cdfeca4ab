/*
 * Drives the X11 injector against an Xvfb server and checks the outcome from the test's own X
 * connection. The fixture starts a server for each test, points DISPLAY at it and only then calls
 * New, which finds the server through that variable. Pointer moves are read back by asking the
 * server; keys and buttons are read as events of a focused window that covers the screen. To show
 * that nothing was sent, a test clicks a marker through the same injector and looks at what
 * arrived before it.
 */
#include "inject/inject.hpp"

#include "tests/support/env.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status…) must not meet its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <chrono>
#include <climits>
#include <optional>
#include <vector>

namespace orbivane::inject {
namespace {

using testing::ScopedEnv;
using testing::XvfbDisplay;

// The three ways to fail are told apart by their text: no DISPLAY at all, a display that cannot be
// reached, and a server that answers but lacks the extension.
TEST(Injector, NewSaysWhyThereIsNoDesktop) {
  {
    ScopedEnv env;
    env.unset("DISPLAY");
    auto inj = New();
    ASSERT_FALSE(inj);
    EXPECT_EQ(inj.error().text(), "XOpenDisplay 失败: 没有设置 DISPLAY");
  }
  {
    ScopedEnv env;
    env.set("DISPLAY", ":65000");
    auto inj = New();
    ASSERT_FALSE(inj);
    EXPECT_EQ(inj.error().text(), "XOpenDisplay 失败: 无法连接显示 \":65000\"");
  }
  // Here the connection itself succeeds, so the failure has to come from the check for the
  // extension.
  XvfbDisplay x({.extra_args = {"-extension", "XTEST"}});
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  auto inj = New();
  ASSERT_FALSE(inj);
  EXPECT_EQ(inj.error().text(), "X 服务器没有 XTEST 扩展");
}

// The server's screen and the test window both take this size, and the clamping cases expect the
// pointer at kW - 1 and kH - 1, so the three must stay equal.
constexpr int kW = 640, kH = 480;

// What a test window saw of one key or button event.
struct Seen {
  int type = 0;
  unsigned detail = 0;  // button, or keycode
  KeySym keysym = 0;    // of a key event, unshifted
  int x = 0, y = 0;     // on the root window
  // X reports the modifiers and buttons as they were just before the event, so a Shift press does
  // not show ShiftMask in its own state, but the next key does.
  unsigned state = 0;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("DISPLAY", x_.name());
    dpy_ = x_.display();
    auto inj = New();
    ASSERT_TRUE(inj) << inj.error().text();
    inj_ = std::move(*inj);
  }

  // Asks the server over the test's connection, not the injector's, so a move shows only once the
  // injector's request has really reached the server.
  std::pair<int, int> pointer() {
    Window root = 0, child = 0;
    int x = -1, y = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }

  // A window over the whole screen with the keyboard focus, receiving keys and buttons.
  void openWindow() {
    XSetWindowAttributes attrs{};
    // Keeps a window manager out of the mapping, so the window appears at (0, 0) in its full size
    // and window positions equal screen positions.
    attrs.override_redirect = True;
    attrs.event_mask =
        ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    const Window w = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kW, kH, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapWindow(dpy_, w);
    // X refuses the focus to a window that is not viewable yet, so the MapNotify must be seen
    // before XSetInputFocus. StructureNotifyMask above is what makes it arrive.
    ASSERT_TRUE(next({MapNotify})) << "the test window was not mapped";
    XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
    // The injector sends over another connection, and X keeps no order between connections.
    // Without this round trip its first key could overtake the focus change and miss the window.
    XSync(dpy_, False);
  }

  // The next event of one of the types, waiting a few seconds at most. Keyboard
  // mapping changes are taken in on the way, so keysyms of borrowed keycodes resolve.
  std::optional<XEvent> next(std::initializer_list<int> types) {
    // Fixed once, so that a stream of unwanted events cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      // The queue is drained before poll: events that Xlib has already read no longer make the
      // socket readable, and poll would sleep although they are there. XPending also flushes the
      // requests still buffered.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        // An event of another type is dropped, not kept for a later call, so a caller must name
        // every type it still wants to see.
        for (int t : types)
          if (ev.type == t) return ev;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      // The cast to milliseconds cuts the fraction off: with 4.7 ms left it gives 4, and the added
      // one makes poll wait 5 instead of waking just short of the deadline.
      poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }

  // Flattens the next key or button event into one Seen with positions on the root window. Empty
  // when none comes within the time limit of next().
  std::optional<Seen> input() {
    auto ev = next({ButtonPress, ButtonRelease, KeyPress, KeyRelease});
    if (!ev) return std::nullopt;
    if (ev->type == ButtonPress || ev->type == ButtonRelease) {
      const XButtonEvent& b = ev->xbutton;
      return Seen{.type = b.type, .detail = b.button, .x = b.x_root, .y = b.y_root, .state = b.state};
    }
    XKeyEvent& k = ev->xkey;
    return Seen{.type = k.type,
                .detail = k.keycode,
                .keysym = XLookupKeysym(&k, 0),
                .x = k.x_root,
                .y = k.y_root,
                .state = k.state};
  }

  // Clicks the left button at (x, y) and returns the events up to that click: what the
  // injector sent before it.
  std::vector<Seen> inputUntilMarker(int x = 1, int y = 1) {
    // The marker takes the injector's own connection, so it arrives after all that was sent
    // earlier, and no guessed delay is needed to prove silence.
    EXPECT_TRUE(inj_->Button(ButtonLeft, true, x, y));
    EXPECT_TRUE(inj_->Button(ButtonLeft, false, x, y));
    std::vector<Seen> seen;
    while (auto s = input()) {
      // The comparison ignores the origin, so this works only while the origin is (0, 0), and a
      // tested left click must not land on the marker's own place.
      if (s->type == ButtonPress && s->detail == 1 && s->x == x && s->y == y) {
        // Read here so that it does not turn up as the first event of the next call.
        input();  // its release
        return seen;
      }
      seen.push_back(*s);
    }
    ADD_FAILURE() << "the marker click did not arrive";
    return seen;
  }

  // Asks the server for the keycode's current keysyms. A keycode counts as empty only if each of
  // its columns holds NoSymbol; one remaining keysym is enough to make it used.
  bool mappingEmpty(unsigned code) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(code), 1, &per);
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[i] == NoSymbol;
    XFree(syms);
    return empty;
  }

  // Members are destroyed in reverse order: inj_, declared last, goes first and can still release
  // what it holds while this server runs.
  XvfbDisplay x_{{.width = kW, .height = kH}};
  ScopedEnv env_;
  Display* dpy_ = nullptr;
  std::unique_ptr<Injector> inj_;
};

TEST_F(Desktop, MovesLandWhereXPutsThemFromTheOrigin) {
  struct Case {
    int ox, oy, x, y, want_x, want_y;
  };
  // The sum of origin and position is what gets clamped: 600 + 100 gives 700 and ends at 639,
  // while -100 + 50 gives -50 and ends at 0. The INT_MAX rows would overflow if the sum were made
  // in int.
  const Case cases[] = {
      {0, 0, 10, 20, 10, 20},
      {0, 0, kW - 1, kH - 1, kW - 1, kH - 1},
      {100, 50, 10, 20, 110, 70},
      {-100, -100, 50, 150, 0, 50},
      {0, 0, -5, -7, 0, 0},
      {0, 0, 5000, 5000, kW - 1, kH - 1},
      {600, 400, 100, 100, kW - 1, kH - 1},
      {0, 0, 40000, 70000, kW - 1, kH - 1},  // beyond 16 bits: no wrap-around to the left
      {0, 0, INT_MAX, INT_MIN, kW - 1, 0},
      {INT_MAX, INT_MIN, INT_MAX, INT_MIN, kW - 1, 0},
  };
  for (const Case& c : cases) {
    inj_->SetOrigin(c.ox, c.oy);
    ASSERT_TRUE(inj_->Move(c.x, c.y));
    EXPECT_EQ(pointer(), std::make_pair(c.want_x, c.want_y))
        << "origin " << c.ox << "," << c.oy << " move " << c.x << "," << c.y;
  }
}

TEST_F(Desktop, ButtonsArriveAsXButtonsAtTheirPlace) {
  openWindow();
  inj_->SetOrigin(5, 7);
  // The session counts right as 2 and middle as 3; X has them the other way round.
  const std::pair<int, unsigned> buttons[] = {{ButtonLeft, 1}, {ButtonRight, 3}, {ButtonMiddle, 2}};
  int at = 30;
  for (auto [button, xbutton] : buttons) {
    // With the origin (5, 7), a press sent to (30, 31) must arrive at (35, 38), which is at + 5
    // and at + 8 below.
    ASSERT_TRUE(inj_->Button(button, true, at, at + 1));
    ASSERT_TRUE(inj_->Button(button, false, at, at + 1));
    for (int type : {ButtonPress, ButtonRelease}) {
      auto s = input();
      ASSERT_TRUE(s) << "button " << button;
      EXPECT_EQ(s->type, type);
      EXPECT_EQ(s->detail, xbutton);
      EXPECT_EQ(s->x, at + 5);
      EXPECT_EQ(s->y, at + 8);
    }
    // A new place for each button, so a press that failed to move the pointer first would show the
    // previous one.
    at += 40;
  }
}

TEST_F(Desktop, UnknownButtonsFailBeforeAnythingIsSent) {
  openWindow();
  // A known place away from (200, 200), so that a move made before the button is refused would be
  // noticed.
  ASSERT_TRUE(inj_->Move(100, 100));
  // In X, 4 and 5 are the wheel, so passing them through would scroll instead of failing.
  for (int button : {0, 4, 5, -1}) {
    for (bool down : {true, false}) {
      auto r = inj_->Button(button, down, 200, 200);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "未知鼠标按键");
    }
  }
  // Checked before the marker click, which itself moves the pointer.
  EXPECT_EQ(pointer(), std::make_pair(100, 100));
  EXPECT_TRUE(inputUntilMarker().empty());
}

TEST_F(Desktop, WheelNotchesArriveAsClicksOfButtonsFourAndFive) {
  openWindow();
  // X has no wheel event: each notch is a press and a release of button 4 (away from the user) or
  // 5. A delta of 3 thus gives six events, and 0 gives only the move.
  const std::pair<int, std::vector<unsigned>> cases[] = {
      {1, {4}}, {-1, {5}}, {3, {4, 4, 4}}, {-3, {5, 5, 5}}, {0, {}},
  };
  for (const auto& [delta, want] : cases) {
    ASSERT_TRUE(inj_->Wheel(delta, 50, 60));
    EXPECT_EQ(pointer(), std::make_pair(50, 60));
    std::vector<unsigned> presses;
    const std::vector<Seen> seen = inputUntilMarker();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].type, i % 2 == 0 ? ButtonPress : ButtonRelease) << "delta " << delta;
      EXPECT_EQ(std::make_pair(seen[i].x, seen[i].y), std::make_pair(50, 60));
      if (seen[i].type == ButtonPress) presses.push_back(seen[i].detail);
    }
    EXPECT_EQ(seen.size(), 2 * want.size()) << "delta " << delta;
    EXPECT_EQ(presses, want) << "delta " << delta;
  }
}

TEST_F(Desktop, KeysArriveWithTheirKeysym) {
  openWindow();
  // The plain Shift code 0x10 has no side and is expected as the left key; 0xA1 and 0xA5 name the
  // right-hand ones.
  const std::pair<std::uint16_t, KeySym> keys[] = {
      {0x41, XK_a},         {0x37, XK_7},       {0x0D, XK_Return},  {0x25, XK_Left},  {0x70, XK_F1},
      {0xBA, XK_semicolon}, {0x10, XK_Shift_L}, {0xA1, XK_Shift_R}, {0xA5, XK_Alt_R}, {0x5B, XK_Super_L},
  };
  for (auto [vk, keysym] : keys) {
    ASSERT_TRUE(inj_->Key(vk, true));
    ASSERT_TRUE(inj_->Key(vk, false));
    auto press = input();
    auto release = input();
    ASSERT_TRUE(press && release) << "vk 0x" << std::hex << vk;
    EXPECT_EQ(press->type, KeyPress);
    EXPECT_EQ(press->keysym, keysym) << "vk 0x" << std::hex << vk;
    EXPECT_EQ(release->type, KeyRelease);
    // The release must use the keycode of the press, or the server would keep the first key down.
    EXPECT_EQ(release->detail, press->detail);
  }
}

TEST_F(Desktop, HeldShiftShowsInTheStateOfTheNextKey) {
  openWindow();
  ASSERT_TRUE(inj_->Key(0xA0, true));
  ASSERT_TRUE(inj_->Key('A', true));
  ASSERT_TRUE(inj_->Key('A', false));
  ASSERT_TRUE(inj_->Key(0xA0, false));
  auto shift = input();
  auto a = input();
  ASSERT_TRUE(shift && a);
  EXPECT_EQ(shift->keysym, XK_Shift_L);
  EXPECT_EQ(a->keysym, XK_a);
  // The keysym above is looked up in the unshifted column and stays XK_a, so only the state tells
  // that Shift was held.
  EXPECT_NE(a->state & ShiftMask, 0u);
  // Skips the release of A to reach the release of Shift.
  input();
  auto shift_up = input();
  ASSERT_TRUE(shift_up);
  EXPECT_EQ(shift_up->type, KeyRelease);
  EXPECT_EQ(shift_up->keysym, XK_Shift_L);
}

TEST_F(Desktop, HeldKeysDoNotAutoRepeatHereAndNothingStaysDownAfterTheSession) {
  // The server keeps one repeat bit per keycode, eight to a byte: keycode 38 is bit 6 of byte 4.
  auto repeats = [&](KeyCode code) {
    XKeyboardState state{};
    XGetKeyboardControl(dpy_, &state);
    return (state.auto_repeats[code / 8] & (1 << (code % 8))) != 0;
  };
  const KeyCode a = XKeysymToKeycode(dpy_, XK_a);
  ASSERT_TRUE(repeats(a)) << "Xvfb repeats letters by default";
  // The controller sends its repeats as further presses, so the server's own repeat of this key
  // must be off while it is held, or both would type.
  ASSERT_TRUE(inj_->Key('A', true));
  EXPECT_FALSE(repeats(a));
  ASSERT_TRUE(inj_->Key('A', true));  // the controller's own repeat
  EXPECT_FALSE(repeats(a));
  // One release ends the hold even after two presses, and the repeat setting found before the
  // first press is back.
  ASSERT_TRUE(inj_->Key('A', false));
  EXPECT_TRUE(repeats(a));
  // A key and a button held when the session ends are let go, and the key repeats again.
  ASSERT_TRUE(inj_->Key('A', true));
  ASSERT_TRUE(inj_->Button(ButtonLeft, true, 5, 5));
  // Destroying the injector is the end of the session; the checks below ask the server, which
  // outlives it.
  inj_.reset();
  EXPECT_TRUE(repeats(a));
  char keys[32] = {};
  XQueryKeymap(dpy_, keys);
  EXPECT_EQ(keys[a / 8] & (1 << (a % 8)), 0) << "the key stayed down";
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & Button1Mask, 0u) << "the button stayed down";
}

// F23 and F24 are on no key of Xvfb's keyboard.
constexpr std::uint16_t kF23 = 0x86, kF24 = 0x87;

TEST_F(Desktop, KeysymsTheKeyboardLacksGoThroughSpareKeycodesThatAreEmptiedAfter) {
  // Zero means that no keycode carries the keysym. If one did, the injector could press it
  // directly and no spare keycode would be tested.
  ASSERT_EQ(XKeysymToKeycode(dpy_, XK_F23), 0) << "pick keysyms that Xvfb's keyboard lacks";
  ASSERT_EQ(XKeysymToKeycode(dpy_, XK_F24), 0);
  openWindow();
  // Each event is read before the next call: clients look keysyms up while the key is
  // held, and a keycode's keysym is gone once its key is let go.
  const auto send = [&](std::uint16_t vk, bool down) -> std::optional<Seen> {
    if (auto r = inj_->Key(vk, down); !r) {
      ADD_FAILURE() << r.error().text();
      return std::nullopt;
    }
    return input();
  };
  for (int round = 0; round < 2; ++round) {  // the injector's view of the mapping stays right
    SCOPED_TRACE(round);
    auto f24 = send(kF24, true);
    auto f23 = send(kF23, true);
    ASSERT_TRUE(f24 && f23);
    EXPECT_EQ(f24->type, KeyPress);
    EXPECT_EQ(f24->keysym, XK_F24);
    EXPECT_EQ(f23->type, KeyPress);
    EXPECT_EQ(f23->keysym, XK_F23);
    // Both keys are down together, so each needs a keycode of its own.
    EXPECT_NE(f24->detail, f23->detail);
    auto f24_up = send(kF24, false);
    ASSERT_TRUE(f24_up);
    EXPECT_EQ(f24_up->type, KeyRelease);
    EXPECT_EQ(f24_up->detail, f24->detail);
    EXPECT_TRUE(mappingEmpty(f24->detail));
    EXPECT_FALSE(mappingEmpty(f23->detail));  // still held
    auto f23_up = send(kF23, false);
    ASSERT_TRUE(f23_up);
    EXPECT_EQ(f23_up->type, KeyRelease);
    EXPECT_EQ(f23_up->detail, f23->detail);
    EXPECT_TRUE(mappingEmpty(f23->detail));
  }
  // Letting go of a key that was never pressed sends nothing.
  ASSERT_TRUE(inj_->Key(kF24, false));
  EXPECT_TRUE(inputUntilMarker().empty());
}

// The release has to reach clients before the keycode is emptied for good, and both must happen
// although no Key call with down = false was made.
TEST_F(Desktop, ClosingLetsGoOfBorrowedKeysAndEmptiesTheirKeycodes) {
  openWindow();
  ASSERT_TRUE(inj_->Key(kF24, true));
  auto press = input();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->keysym, XK_F24);
  inj_.reset();
  auto release = input();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->type, KeyRelease);
  EXPECT_EQ(release->detail, press->detail);
  EXPECT_TRUE(mappingEmpty(press->detail));
}

TEST_F(Desktop, UnknownKeysFailNamingTheCode) {
  // Codes without a known key are refused, and the message gives the code in decimal: 0xFF appears
  // as 255.
  for (std::uint16_t vk : {0, 7, 0xFF, 0x100}) {
    auto r = inj_->Key(vk, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "未知按键: " + std::to_string(vk));
  }
}

TEST_F(Desktop, FailsWithoutEndingTheProcessWhenTheServerIsGone) {
  ASSERT_TRUE(inj_->Move(1, 1));
  // This cuts the fixture's dpy_ off too, so nothing below may use pointer() or input(). Xlib's
  // default answer to a lost connection is to exit the process; reaching the checks at all is part
  // of the test.
  x_.stop();
  // The second round shows that the failure lasts, and that calls after the first one return as
  // well.
  for (int i = 0; i < 2; ++i) {
    auto move = inj_->Move(2, 2);
    ASSERT_FALSE(move);
    EXPECT_EQ(move.error().text(), "XTestFakeMotionEvent 失败: X 服务器连接已断开");
    auto button = inj_->Button(ButtonLeft, true, 2, 2);
    ASSERT_FALSE(button);
    EXPECT_EQ(button.error().text(), "XTestFakeButtonEvent 失败: X 服务器连接已断开");
    auto wheel = inj_->Wheel(1, 2, 2);
    ASSERT_FALSE(wheel);
    // Button and Wheel move the pointer too, yet the error they report names the button call.
    EXPECT_EQ(wheel.error().text(), "XTestFakeButtonEvent 失败: X 服务器连接已断开");
    auto key = inj_->Key('A', true);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().text(), "XTestFakeKeyEvent 失败: X 服务器连接已断开");
    // It has no result to check; it only has to return.
    inj_->Refresh();
  }
}

}  // namespace
}  // namespace orbivane::inject
