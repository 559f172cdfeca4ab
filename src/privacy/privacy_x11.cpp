// X11 overlay: an override-redirect white window over the union of the RandR monitors,
// with an empty input shape and no focus, so that input injected by the session falls
// through to the windows below. It is raised again whenever another top-level is
// mapped or stacked above it, and spans the screen again when the monitors change.
// Ctrl+Alt+Shift+P is grabbed on the root, under every combination of Caps Lock and
// Num Lock, only while it shows. One connection and one thread own the window; the
// other threads hand it commands.
#include "privacy/privacy.hpp"

#include "x11/connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace orbivane::privacy {

namespace {

using x11::Connection;

constexpr unsigned kHotMods = ControlMask | Mod1Mask | ShiftMask;

enum class command { show, hide, close };

class x11Overlay final : public Overlay {
 public:
  static base::Result<std::unique_ptr<Overlay>> Open(std::function<void()> onExit,
                                                     std::shared_ptr<screen::Cover> cover) {
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return base::fail(base::errorf("eventfd 失败: {}", std::strerror(errno)));
    std::unique_ptr<x11Overlay> ov(new x11Overlay(std::move(onExit), std::move(cover), wake));
    std::promise<base::Result<void>> ready;
    auto started = ready.get_future();
    ov->thread_ = std::jthread([p = ov.get(), r = std::move(ready)]() mutable { p->run(r); });
    if (auto ok = started.get(); !ok) {
      ov->thread_.join();
      return base::fail(std::move(ok.error()));
    }
    return std::unique_ptr<Overlay>(std::move(ov));
  }

  ~x11Overlay() override {
    Close();
    close(wake_);
  }

  void Show() override { post(command::show); }
  void Hide() override { post(command::hide); }

  void Close() override {
    post(command::close);
    if (thread_.joinable()) thread_.join();
  }

 private:
  x11Overlay(std::function<void()> onExit, std::shared_ptr<screen::Cover> cover, int wake)
      : onExit_(std::move(onExit)), cover_(std::move(cover)), wake_(wake) {}

  void post(command c) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      commands_.push_back(c);
    }
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  // The window thread: reports once whether the window exists, then serves it.
  void run(std::promise<base::Result<void>>& ready) {
    auto ok = create();
    if (!ok) {
      end();
      ready.set_value(base::fail(std::move(ok.error())));
      return;
    }
    show();
    ready.set_value({});
    serve();
    hide();
    if (!conn_->lost()) {
      XDestroyWindow(conn_->get(), window_);
      XSync(conn_->get(), False);
    }
    // The escape task may still be telling the session; it ends before we do.
    if (escape_.joinable()) escape_.join();
    end();
  }

  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    commands_.clear();
  }

  base::Result<void> create() {
    conn_ = std::make_unique<Connection>();
    if (!conn_->ok()) return base::fail("XOpenDisplay 失败: 没有可用的 X 显示");
    Display* dpy = conn_->get();
    root_ = DefaultRootWindow(dpy);
    const int screen = DefaultScreen(dpy);
    int shapeEvent = 0, shapeError = 0;
    if (!XShapeQueryExtension(dpy, &shapeEvent, &shapeError))
      return base::fail("X 服务器没有 SHAPE 扩展，遮挡层会挡住输入");
    int rrError = 0;
    randr_ = XRRQueryExtension(dpy, &rrEvent_, &rrError);
    int compositeEvent = 0, compositeError = 0;
    composite_ = XCompositeQueryExtension(dpy, &compositeEvent, &compositeError);

    conn_->clear();
    XSetWindowAttributes wa{};
    wa.override_redirect = True;
    wa.background_pixel = WhitePixel(dpy, screen);
    wa.border_pixel = 0;
    wa.event_mask = ExposureMask;
    window_ = XCreateWindow(dpy, root_, 0, 0, 200, 100, 0, CopyFromParent, InputOutput, CopyFromParent,
                            CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &wa);
    XClassHint cls{const_cast<char*>(kWindowClass), const_cast<char*>(kWindowClass)};
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;  // never takes the focus
    Xutf8SetWMProperties(dpy, window_, kWindowTitle, kWindowTitle, nullptr, 0, nullptr, &hints, &cls);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    XChangeProperty(dpy, window_, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kWindowTitle),
                    static_cast<int>(std::strlen(kWindowTitle)));
    // No input region: clicks and pointer moves go to whatever lies below.
    XShapeCombineRectangles(dpy, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);

    // Others mapped or raised above it, and changes of the screen.
    XSelectInput(dpy, root_, SubstructureNotifyMask | StructureNotifyMask);
    if (randr_)
      XRRSelectInput(dpy, root_,
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);

    hotKey_ = XKeysymToKeycode(dpy, XK_p);
    numLock_ = numLockMask(dpy);
    if (auto err = conn_->sync()) return base::fail(base::errorf("创建遮挡窗口失败: {}", *err));
    return {};
  }

  static unsigned numLockMask(Display* dpy) {
    unsigned mask = Mod2Mask;
    const KeyCode num = XKeysymToKeycode(dpy, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy);
    if (map == nullptr || num == 0) {
      if (map != nullptr) XFreeModifiermap(map);
      return mask;
    }
    for (int m = 0; m < 8; ++m)
      for (int k = 0; k < map->max_keypermod; ++k)
        if (map->modifiermap[m * map->max_keypermod + k] == num) mask = 1u << m;
    XFreeModifiermap(map);
    return mask;
  }

  // The union of the monitors; the root window when there are none to read.
  void span() {
    Display* dpy = conn_->get();
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool any = false;
    if (randr_) {
      int n = 0;
      XRRMonitorInfo* list = XRRGetMonitors(dpy, root_, True, &n);
      for (int i = 0; list != nullptr && i < n; ++i) {
        const XRRMonitorInfo& m = list[i];
        if (m.width <= 0 || m.height <= 0) continue;
        if (!any) {
          x0 = m.x, y0 = m.y, x1 = m.x + m.width, y1 = m.y + m.height;
          any = true;
        } else {
          x0 = std::min(x0, m.x), y0 = std::min(y0, m.y);
          x1 = std::max(x1, m.x + m.width), y1 = std::max(y1, m.y + m.height);
        }
      }
      if (list != nullptr) XRRFreeMonitors(list);
    }
    if (!any) {
      XWindowAttributes ra{};
      if (!XGetWindowAttributes(dpy, root_, &ra)) return;
      x0 = 0, y0 = 0, x1 = ra.width, y1 = ra.height;
    }
    XMoveResizeWindow(dpy, window_, x0, y0, static_cast<unsigned>(std::max(x1 - x0, 1)),
                      static_cast<unsigned>(std::max(y1 - y0, 1)));
  }

  void grabKeys(bool grab) {
    Display* dpy = conn_->get();
    if (hotKey_ == 0) return;
    const unsigned locks[] = {0, LockMask, numLock_, LockMask | numLock_};
    for (unsigned lock : locks) {
      if (grab) {
        // Best effort: when another client holds the combination there is no escape key.
        XGrabKey(dpy, hotKey_, kHotMods | lock, root_, False, GrabModeAsync, GrabModeAsync);
      } else {
        XUngrabKey(dpy, hotKey_, kHotMods | lock, root_);
      }
    }
  }

  void show() {
    Display* dpy = conn_->get();
    conn_->clear();
    span();
    // The windows keep their contents in pixmaps of their own from before the overlay
    // covers them, so the session's capture can show what lies beneath.
    if (composite_ && !shown_) XCompositeRedirectSubwindows(dpy, root_, CompositeRedirectAutomatic);
    // Named before it shows, so that no picture of the session has it in.
    if (cover_) cover_->Set(window_);
    XMapRaised(dpy, window_);
    if (!shown_) grabKeys(true);
    shown_ = true;
    XSync(dpy, False);
  }

  void hide() {
    if (!shown_ || conn_->lost()) {
      shown_ = false;
      if (cover_) cover_->Set(0);
      return;
    }
    Display* dpy = conn_->get();
    conn_->clear();
    grabKeys(false);
    XUnmapWindow(dpy, window_);
    if (composite_) XCompositeUnredirectSubwindows(dpy, root_, CompositeRedirectAutomatic);
    XSync(dpy, False);
    shown_ = false;
    if (cover_) cover_->Set(0);
  }

  void serve() {
    Display* dpy = conn_->get();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      std::deque<command> todo;
      {
        std::lock_guard lock(mu_);
        todo.swap(commands_);
      }
      for (command c : todo) {
        if (c == command::close) return;
        if (c == command::show) show();
        if (c == command::hide) hide();
      }
      while (!conn_->lost() && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        handle(ev);
      }
      if (conn_->lost()) return;
      XFlush(dpy);
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
      if (fds[1].revents != 0) {
        std::uint64_t n = 0;
        (void)!read(wake_, &n, sizeof n);
      }
    }
  }

  void handle(XEvent& ev) {
    Display* dpy = conn_->get();
    if (randr_ && ev.type == rrEvent_ + RRScreenChangeNotify) {
      XRRUpdateConfiguration(&ev);
      if (shown_) span();
      return;
    }
    if (randr_ && ev.type == rrEvent_ + RRNotify) {
      if (shown_) span();
      return;
    }
    switch (ev.type) {
      case KeyPress:
        if (shown_ && ev.xkey.keycode == hotKey_ && (ev.xkey.state & kHotMods) == kHotMods) escape();
        return;
      case ConfigureNotify:
        if (ev.xconfigure.window == root_) {
          XRRUpdateConfiguration(&ev);
          if (shown_) span();
          return;
        }
        // Someone stacked right above us: back on top.
        if (shown_ && ev.xconfigure.window != window_ && ev.xconfigure.above == window_)
          XRaiseWindow(dpy, window_);
        return;
      case MapNotify:
        if (shown_ && ev.xmap.window != window_) XRaiseWindow(dpy, window_);
        return;
      case CirculateNotify:
        if (shown_ && ev.xcirculate.window != window_ && ev.xcirculate.place == PlaceOnTop)
          XRaiseWindow(dpy, window_);
        return;
      default: return;
    }
  }

  // The local user's escape: hidden at once, the session told on a task of its own.
  void escape() {
    hide();
    if (escape_.joinable()) escape_.join();
    if (onExit_) escape_ = std::jthread([fn = onExit_] { fn(); });
  }

  std::function<void()> onExit_;
  std::shared_ptr<screen::Cover> cover_;
  const int wake_;
  std::mutex mu_;  // guards commands_ and ended_
  std::deque<command> commands_;
  bool ended_ = false;  // the window thread serves no more commands
  // The window thread's own.
  std::unique_ptr<Connection> conn_;
  Window root_ = 0;
  Window window_ = 0;
  bool randr_ = false;
  int rrEvent_ = 0;
  bool composite_ = false;
  KeyCode hotKey_ = 0;
  unsigned numLock_ = Mod2Mask;
  bool shown_ = false;
  std::jthread escape_;
  std::jthread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Overlay>> NewOverlay(std::function<void()> onExit,
                                                  std::shared_ptr<screen::Cover> cover) {
  return x11Overlay::Open(std::move(onExit), std::move(cover));
}

}  // namespace orbivane::privacy
