// X11 backend: synthetic input through the XTEST extension on a connection of its own.
// Keys are typed by keysym; a keysym the current keyboard mapping lacks is bound to a
// spare keycode for as long as it is held.
#include "inject/inject.hpp"
#include "inject/keymap.hpp"

#include "x11/connection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

namespace orbivane::inject {

namespace {

using x11::Connection;

constexpr const char* kNoXTest = "X 服务器没有 XTEST 扩展";
constexpr const char* kUnknownButton = "未知鼠标按键";
constexpr const char* kMotionOp = "XTestFakeMotionEvent";
constexpr const char* kButtonOp = "XTestFakeButtonEvent";
constexpr const char* kKeyOp = "XTestFakeKeyEvent";

constexpr unsigned kWheelUp = 4, kWheelDown = 5;

// A desktop position as the protocol carries it (16 bits); the server keeps the
// pointer on the screen itself, but a farther value would wrap around on the way.
int coordinate(int origin, int v) {
  return static_cast<int>(std::clamp<std::int64_t>(std::int64_t{origin} + v,
                                                   std::numeric_limits<std::int16_t>::min(),
                                                   std::numeric_limits<std::int16_t>::max()));
}

struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

class X11Injector final : public Injector {
 public:
  explicit X11Injector(std::unique_ptr<Connection> conn)
      : conn_(std::move(conn)), dpy_(conn_->get()), screen_(DefaultScreen(dpy_)) {
    // Another client's server grab must not stall the session's input (and our XSync).
    XTestGrabControl(dpy_, True);
    screenW_ = DisplayWidth(dpy_, screen_);
    screenH_ = DisplayHeight(dpy_, screen_);
  }

  // Keys typed through a spare keycode are let go and the keycode emptied again, so
  // neither a stuck key nor a foreign keysym outlives the session.
  ~X11Injector() override {
    if (conn_->lost()) return;
    for (const Borrowed& b : borrowed_) {
      XTestFakeKeyEvent(dpy_, b.code, False, CurrentTime);
      unbind(b.code);
    }
    // Whatever the controller still held when the session ended is let go, so no key
    // or button stays down on this desktop.
    for (KeyCode code : pressed_) XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    for (unsigned b : buttons_) XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
    for (KeyCode code : repeatOff_) setRepeat(code, true);
    conn_->sync();
  }

  base::Result<void> Button(int button, bool down, int x, int y) override {
    unsigned xbutton = 0;
    switch (button) {
      case ButtonLeft: xbutton = 1; break;
      case ButtonRight: xbutton = 3; break;
      case ButtonMiddle: xbutton = 2; break;
      default: return base::fail(kUnknownButton);
    }
    if (conn_->lost()) return base::fail(conn_->failure(kButtonOp));
    conn_->clear();
    moveTo(x, y);
    XTestFakeButtonEvent(dpy_, xbutton, down ? True : False, CurrentTime);
    note(buttons_, xbutton, down);
    return finish(kButtonOp);
  }

  base::Result<void> Key(std::uint16_t vk, bool down) override {
    const KeySym keysym = KeysymForVK(vk);
    if (keysym == 0) return base::fail(base::errorf("未知按键: {}", vk));
    // Mapping changes made by others since the last call, before looking the key up.
    if (!conn_->lost()) XPending(dpy_);
    if (conn_->lost()) return base::fail(conn_->failure(kKeyOp));
    drain();
    conn_->clear();

    const auto held = std::find_if(borrowed_.begin(), borrowed_.end(),
                                   [&](const Borrowed& b) { return b.keysym == keysym; });
    if (held != borrowed_.end()) {
      const KeyCode code = held->code;
      holdRepeat(code, down);
      XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
      if (!down) {
        borrowed_.erase(held);
        unbind(code);
      }
      return finish(kKeyOp);
    }
    KeyCode code = XKeysymToKeycode(dpy_, keysym);
    if (code == 0) {
      if (!down) return {};  // never pressed through us: nothing to let go
      auto spare = borrow(keysym);
      if (!spare) return base::fail(spare.error());
      code = *spare;
    }
    holdRepeat(code, down);
    XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime);
    return finish(kKeyOp);
  }

  base::Result<void> Move(int x, int y) override {
    if (conn_->lost()) return base::fail(conn_->failure(kMotionOp));
    conn_->clear();
    moveTo(x, y);
    return finish(kMotionOp);
  }

  void Refresh() override {
    if (conn_->lost()) return;
    // Xlib's screen record keeps the size from connection time; the root window has
    // the current one.
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (XGetGeometry(dpy_, RootWindow(dpy_, screen_), &root, &x, &y, &w, &h, &border, &depth)) {
      screenW_ = static_cast<int>(w);
      screenH_ = static_cast<int>(h);
    }
  }

  base::Result<void> Wheel(int delta, int x, int y) override {
    if (conn_->lost()) return base::fail(conn_->failure(kButtonOp));
    // The session carries notches as 16-bit values; more is not a real turn.
    const std::int64_t notches = std::min<std::int64_t>(std::abs(std::int64_t{delta}), 32768);
    const unsigned xbutton = delta > 0 ? kWheelUp : kWheelDown;
    conn_->clear();
    moveTo(x, y);
    for (std::int64_t i = 0; i < notches; ++i) {
      XTestFakeButtonEvent(dpy_, xbutton, True, CurrentTime);
      XTestFakeButtonEvent(dpy_, xbutton, False, CurrentTime);
    }
    return finish(kButtonOp);
  }

  void SetOrigin(int x, int y) override {
    originX_ = x;
    originY_ = y;
  }

 private:
  // A keysym typed through a keycode that had no keysyms.
  struct Borrowed {
    KeySym keysym;
    KeyCode code;
  };

  // The controller repeats a held key itself (its own key-downs arrive one by one); the
  // X server would repeat the faked key as well, so a key held through us does not
  // auto-repeat here until it is let go.
  template <class T>
  static void note(std::vector<T>& held, T what, bool down) {
    const auto it = std::find(held.begin(), held.end(), what);
    if (down && it == held.end()) held.push_back(what);
    if (!down && it != held.end()) held.erase(it);
  }

  void holdRepeat(KeyCode code, bool down) {
    note(pressed_, code, down);
    const auto off = std::find(repeatOff_.begin(), repeatOff_.end(), code);
    if (!down) {
      if (off != repeatOff_.end()) {
        setRepeat(code, true);
        repeatOff_.erase(off);
      }
      return;
    }
    if (off != repeatOff_.end()) return;
    XKeyboardState state{};
    XGetKeyboardControl(dpy_, &state);
    const bool repeats = state.global_auto_repeat == AutoRepeatModeOn &&
                         (state.auto_repeats[code / 8] & (1 << (code % 8))) != 0;
    if (!repeats) return;
    setRepeat(code, false);
    repeatOff_.push_back(code);
  }

  void setRepeat(KeyCode code, bool on) {
    XKeyboardControl control{};
    control.key = code;
    control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(dpy_, KBKey | KBAutoRepeatMode, &control);
  }

  void moveTo(int x, int y) {
    XTestFakeMotionEvent(dpy_, screen_, coordinate(originX_, x), coordinate(originY_, y), CurrentTime);
  }

  // Waits until the server has handled the operation's requests, so that its errors
  // are its own and the input has taken effect when the call returns.
  base::Result<void> finish(const char* op) {
    const bool failed = conn_->sync().has_value();
    drain();
    if (failed) return base::fail(conn_->failure(op));
    return {};
  }

  // Events read so far. Only mapping changes matter: Xlib's XKB code takes them in by
  // itself, a core-only Xlib needs XRefreshKeyboardMapping to keep XKeysymToKeycode
  // right. Unread events would pile up.
  void drain() {
    if (conn_->lost()) return;
    while (XQLength(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
    }
  }

  // Binds keysym to the highest keycode that has no keysyms (the top of the range is
  // where keyboards have no keys).
  base::Result<KeyCode> borrow(KeySym keysym) {
    int min = 0, max = 0;
    XDisplayKeycodes(dpy_, &min, &max);
    int per = 0;
    std::unique_ptr<KeySym, XFreeDeleter> map(
        XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min), max - min + 1, &per));
    if (map == nullptr || per <= 0) return base::fail(conn_->failure("XGetKeyboardMapping"));
    for (int code = max; code >= min; --code) {
      const KeySym* syms = map.get() + static_cast<std::ptrdiff_t>(code - min) * per;
      if (!std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; })) continue;
      KeySym both[2] = {keysym, keysym};  // the same with and without Shift
      XChangeKeyboardMapping(dpy_, code, 2, both, 1);
      if (conn_->sync()) return base::fail(conn_->failure("XChangeKeyboardMapping"));
      borrowed_.push_back({keysym, static_cast<KeyCode>(code)});
      return static_cast<KeyCode>(code);
    }
    return base::fail(base::errorf("{} 失败: 没有空闲的键码可用于 keysym 0x{:x}", kKeyOp, keysym));
  }

  void unbind(KeyCode code) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(dpy_, code, 2, none, 1);
  }

  std::unique_ptr<Connection> conn_;
  Display* dpy_;
  int screen_;
  // Read at creation and by Refresh. XTEST takes pixels and the server keeps the
  // pointer on the screen, so moves need neither scaling nor clamping by it.
  int screenW_ = 0, screenH_ = 0;
  int originX_ = 0, originY_ = 0;
  std::vector<Borrowed> borrowed_;
  std::vector<KeyCode> repeatOff_;  // held keys whose auto-repeat we switched off
  std::vector<KeyCode> pressed_;    // keys held through us
  std::vector<unsigned> buttons_;   // buttons held through us
};

}  // namespace

base::Result<std::unique_ptr<Injector>> New() {
  auto conn = x11::connect();
  if (!conn) return base::fail(conn.error());
  if (!(*conn)->xtest()) return base::fail(kNoXTest);
  return std::make_unique<X11Injector>(std::move(*conn));
}

}  // namespace orbivane::inject
