// X11 backend of the viewer window: a top-level window on a connection of its own,
// driven by one loop on the thread that called Run. Other threads never touch that
// connection: they leave requests (title, focus, close, the first fit) and pictures in
// the window's Impl and wake the loop through an eventfd it polls beside the X socket.
// Pictures go to a server-side pixmap once per Present (MIT-SHM where the server can
// share our memory) and are painted from there, scaled by XRender.
#include "ui/viewer.hpp"

#include "base/io.hpp"
#include "inject/keymap.hpp"
#include "ui/viewer_internal.hpp"
#include "x11/connection.hpp"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orbivane::ui {

namespace {

constexpr int kInitialW = 1280, kInitialH = 800;
// A window manager maps our window when it has framed it; past this we go on without
// waiting (it may start the window iconic).
constexpr auto kMapLimit = std::chrono::seconds(2);

// Input event kinds and mouse buttons as the session numbers them.
constexpr std::uint8_t kKindMove = 1, kKindButton = 2, kKindWheel = 3, kKindKey = 4;
constexpr std::uint8_t kButtonLeft = 1, kButtonRight = 2, kButtonMiddle = 3;

}  // namespace

// What other threads hand to the window thread.
struct Window::Impl {
  Frame frame;
  int wake = -1;  // eventfd polled by the loop

  std::mutex mu;  // guards the fields below
  bool gone = false;
  std::optional<std::string> title;
  std::optional<std::pair<int, int>> fit;  // size of the first picture
  bool focus = false;
  bool close = false;

  ~Impl() {
    if (wake >= 0) ::close(wake);
  }

  // A full counter (EAGAIN) means a wake is pending anyway.
  void poke() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
  }

  // Runs change on the requests and wakes the loop, unless the window is gone.
  template <class F>
  void request(F&& change) {
    {
      std::lock_guard lock(mu);
      if (gone) return;
      change();
    }
    poke();
  }
};

Window::Window(Token, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

void Window::Present(const codec::Picture& picture) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->gone) return;
  }
  const Frame::Stored s = impl_->frame.Store(picture);
  if (!s.stored) return;
  if (s.first) {
    impl_->request([&] { impl_->fit = std::pair(picture.W, picture.H); });
  } else if (s.wake) {
    impl_->poke();
  }
}

void Window::SetTitle(std::string_view text) {
  auto title = windowTitle(text);
  if (!title) return;
  impl_->request([&] { impl_->title = std::move(*title); });
}

void Window::Focus() {
  impl_->request([&] { impl_->focus = true; });
}

void Window::Close() {
  impl_->request([&] { impl_->close = true; });
}

namespace {

using x11::Connection;

struct ImageDeleter {
  void operator()(XImage* img) const {
    img->data = nullptr;  // the pixels belong to the surface (a vector or the shared segment)
    XDestroyImage(img);
  }
};

// The window and everything on the server that belongs to it; window thread only.
class Viewer {
 public:
  Viewer(std::unique_ptr<Connection> conn, InputSink* sink, Window::Impl& shared)
      : conn_(std::move(conn)), dpy_(conn_->get()), sink_(sink), shared_(shared) {}

  ~Viewer() {
    if (conn_->lost()) return;
    releaseSurface();
    if (winPic_ != 0) XRenderFreePicture(dpy_, winPic_);
    if (gc_ != nullptr) XFreeGC(dpy_, gc_);
    if (win_ != 0) XDestroyWindow(dpy_, win_);
    conn_->sync();  // before the shared segment goes: the server is done with it
  }

  base::Result<void> create(std::string_view title) {
    const int screen = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen);
    visual_ = DefaultVisual(dpy_, screen);
    depth_ = DefaultDepth(dpy_, screen);

    const char* names[] = {"WM_PROTOCOLS", "WM_DELETE_WINDOW",   "_NET_WM_NAME",
                           "UTF8_STRING",  "_NET_ACTIVE_WINDOW", "_NET_SUPPORTING_WM_CHECK"};
    Atom atoms[std::size(names)] = {};
    conn_->clear();
    if (!XInternAtoms(dpy_, const_cast<char**>(names), static_cast<int>(std::size(names)), False, atoms))
      return base::fail(conn_->failure("XInternAtoms"));
    wmProtocols_ = atoms[0], wmDelete_ = atoms[1], netWmName_ = atoms[2], utf8_ = atoms[3];
    netActive_ = atoms[4], netCheck_ = atoms[5];

    XSetWindowAttributes a{};
    a.background_pixel = BlackPixel(dpy_, screen);
    a.border_pixel = BlackPixel(dpy_, screen);
    a.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask | KeyPressMask | KeyReleaseMask |
                   ButtonPressMask | ButtonReleaseMask | PointerMotionMask;
    win_ = XCreateWindow(dpy_, root_, 0, 0, kInitialW, kInitialH, 0, depth_, InputOutput, visual_,
                         CWBackPixel | CWBorderPixel | CWEventMask, &a);
    char className[] = "OrbivaneController";  // res_name and res_class
    XClassHint cls{className, className};
    XSetClassHint(dpy_, win_, &cls);
    XWMHints hints{};
    hints.flags = InputHint | StateHint;
    hints.input = True;
    hints.initial_state = NormalState;
    XSetWMHints(dpy_, win_, &hints);
    XSetWMProtocols(dpy_, win_, &wmDelete_, 1);
    if (auto t = windowTitle(title)) setTitle(*t);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    XSetForeground(dpy_, gc_, BlackPixel(dpy_, screen));
    setUpPainting();
    // The server's repeats then come as presses alone; the pair check in onKey covers
    // servers without it.
    Bool detectable = False;
    XkbSetDetectableAutoRepeat(dpy_, True, &detectable);
    readNumLock();
    XMapWindow(dpy_, win_);
    if (auto err = conn_->sync()) return base::fail(base::errorf("XCreateWindow 失败: {}", *err));

    awaitMap();
    if (conn_->lost()) return base::fail(conn_->failure("XMapWindow"));
    XWindowAttributes wa{};
    if (XGetWindowAttributes(dpy_, win_, &wa)) cw_ = wa.width, ch_ = wa.height;
    return {};
  }

  std::pair<int, int> clientSize() const { return {cw_, ch_}; }

  // Until the window is destroyed or the server is gone.
  base::Result<void> loop() {
    const int xfd = ConnectionNumber(dpy_);
    for (;;) {
      while (win_ != 0 && !conn_->lost() && XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        onEvent(ev);
      }
      if (conn_->lost()) return base::fail(conn_->failure("XNextEvent"));
      if (win_ != 0) takeRequests();
      if (win_ == 0) return {};
      if (shared_.frame.Take([&](int w, int h, std::span<const std::uint8_t> px) { upload(w, h, px); }))
        putSurface();
      if (dirty_) paint();
      if (XPending(dpy_) > 0) continue;  // replies above read events in
      if (conn_->lost()) continue;
      // Woken by the server or by another thread's request; Close and a lost server
      // both end the wait.
      pollfd fds[2] = {{xfd, POLLIN, 0}, {shared_.wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return base::fail(base::sys_error("poll", errno));
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        [[maybe_unused]] const ssize_t r = ::read(shared_.wake, &n, sizeof n);
      }
    }
  }

 private:
  // The standard 32-bit layout that Frame's B,G,R,A bytes are in, for painting without
  // RENDER.
  bool plainTrueColor() const {
    return visual_->c_class == TrueColor && depth_ == 24 && visual_->red_mask == 0xff0000 &&
           visual_->green_mask == 0xff00 && visual_->blue_mask == 0xff;
  }

  void setUpPainting() {
    int eventBase = 0, errorBase = 0;
    if (XRenderQueryExtension(dpy_, &eventBase, &errorBase)) {
      const XRenderPictFormat* winFmt = XRenderFindVisualFormat(dpy_, visual_);
      argb_ = XRenderFindStandardFormat(dpy_, PictStandardARGB32);
      if (winFmt != nullptr && argb_ != nullptr) {
        XRenderPictureAttributes pa{};
        winPic_ = XRenderCreatePicture(dpy_, win_, winFmt, 0, &pa);
      }
    }
    // Without RENDER the picture is copied unscaled (its top-left part shows), and only
    // on a display whose pixels have Frame's layout; elsewhere nothing is drawn.
    canDraw_ = winPic_ != 0 || plainTrueColor();
    int major = 0, minor = 0;
    Bool pixmaps = False;
    // Shared memory needs our byte order on the server, which a local server has.
    shm_ = XShmQueryVersion(dpy_, &major, &minor, &pixmaps) && ImageByteOrder(dpy_) == LSBFirst;
  }

  void awaitMap() {
    const auto deadline = std::chrono::steady_clock::now() + kMapLimit;
    XEvent ev;
    while (!conn_->lost() && !XCheckTypedWindowEvent(dpy_, win_, MapNotify, &ev)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()) + 1);
    }
  }

  void setTitle(const std::string& text) {
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    const int n = static_cast<int>(std::min<std::size_t>(text.size(), 1 << 20));
    XChangeProperty(dpy_, win_, netWmName_, utf8_, 8, PropModeReplace, data, n);
    XChangeProperty(dpy_, win_, XA_WM_NAME, utf8_, 8, PropModeReplace, data, n);
  }

  void takeRequests() {
    std::optional<std::string> title;
    std::optional<std::pair<int, int>> fit;
    bool focus = false, close = false;
    {
      std::lock_guard lock(shared_.mu);
      title = std::exchange(shared_.title, std::nullopt);
      fit = std::exchange(shared_.fit, std::nullopt);
      focus = std::exchange(shared_.focus, false);
      close = std::exchange(shared_.close, false);
    }
    if (close) return destroy();
    if (title) setTitle(*title);
    if (fit) fitTo(fit->first, fit->second);
    if (focus) raise();
  }

  void destroy() {
    if (winPic_ != 0) XRenderFreePicture(dpy_, winPic_);
    winPic_ = 0;
    XDestroyWindow(dpy_, win_);  // also ends our keyboard grab
    win_ = 0;
  }

  // The primary monitor's size (the first monitor when none is primary), or the
  // screen's.
  std::pair<int, int> screenSize() {
    int major = 0, minor = 0;
    if (conn_->randr() && XRRQueryVersion(dpy_, &major, &minor) &&
        (major > 1 || (major == 1 && minor >= 5))) {
      int n = 0;
      std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> list(XRRGetMonitors(dpy_, root_, True, &n),
                                                                       &XRRFreeMonitors);
      if (list != nullptr && n > 0) {
        const XRRMonitorInfo* m = std::find_if(list.get(), list.get() + n, [](auto& m) { return m.primary; });
        if (m == list.get() + n) m = list.get();
        return {m->width, m->height};
      }
    }
    ::Window r = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy_, root_, &r, &x, &y, &w, &h, &border, &depth)) return {0, 0};
    return {static_cast<int>(w), static_cast<int>(h)};
  }

  void fitTo(int remoteW, int remoteH) {
    const auto [sw, sh] = screenSize();
    const auto [w, h] = firstFitClientSize(remoteW, remoteH, sw, sh);
    if (w > 0 && h > 0) XResizeWindow(dpy_, win_, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }

  bool managed() {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(dpy_, root_, netCheck_, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                          &after, &data) == Success &&
                       type == XA_WINDOW && n == 1;
    if (data != nullptr) XFree(data);
    return found;
  }

  void raise() {
    XMapRaised(dpy_, win_);  // an iconified window is restored by its manager
    if (managed()) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = win_;
      ev.xclient.message_type = netActive_;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // on the user's behalf: a click in the session list
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    }
    XWindowAttributes wa{};
    if (XGetWindowAttributes(dpy_, win_, &wa) && wa.map_state == IsViewable)
      XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
  }

  // ---- events --------------------------------------------------------------------

  void onEvent(XEvent& ev) {
    switch (ev.type) {
      case Expose: dirty_ = true; break;
      case ConfigureNotify:
        if (ev.xconfigure.window == win_ && (ev.xconfigure.width != cw_ || ev.xconfigure.height != ch_)) {
          cw_ = ev.xconfigure.width;
          ch_ = ev.xconfigure.height;
          dirty_ = true;
        }
        break;
      case ClientMessage:
        if (ev.xclient.message_type == wmProtocols_ && ev.xclient.format == 32 &&
            static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete_)
          destroy();
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.window == win_) win_ = 0;  // by someone else
        break;
      case FocusIn:
      case FocusOut: onFocus(ev.xfocus); break;
      case KeyPress:
      case KeyRelease: onKey(ev.xkey); break;
      case MotionNotify: onMotion(ev); break;
      case ButtonPress:
      case ButtonRelease: onButton(ev.xbutton); break;
      case MappingNotify:
        XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.xmapping.request != MappingPointer) readNumLock();
        break;
      default: break;
    }
  }

  // While the window has the focus the keyboard is ours, so that Alt+F4, Alt+Tab and
  // F10 reach the host instead of the local window manager. A grab that someone else
  // held (a window manager switching windows) is taken once it ends (mode Ungrab); the
  // focus that only follows the pointer is not the window's.
  void onFocus(const XFocusChangeEvent& f) {
    if (f.detail == NotifyPointer) return;
    if (f.type == FocusIn) {
      if (!grabbed_ && f.mode != NotifyGrab)
        grabbed_ = XGrabKeyboard(dpy_, win_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    } else if (grabbed_ && (f.mode == NotifyNormal || f.mode == NotifyWhileGrabbed) &&
               f.detail != NotifyInferior) {
      XUngrabKeyboard(dpy_, CurrentTime);
      grabbed_ = false;
    }
  }

  void send(const proto::InputEvent& e) {
    if (sink_ != nullptr) sink_->SendInput(e);
  }

  std::pair<int, int> mapped(int x, int y) const {
    const auto [rw, rh] = shared_.frame.Size();
    return mapPoint(x, y, cw_, ch_, rw, rh);
  }

  // X repeats a held key as a release and a press with the same time; only the press
  // goes on, as a repeated key-down.
  bool repeatFollows(const XKeyEvent& release) {
    if (XEventsQueued(dpy_, QueuedAfterReading) == 0) return false;
    XEvent next;
    XPeekEvent(dpy_, &next);
    return next.type == KeyPress && next.xkey.window == release.window &&
           next.xkey.keycode == release.keycode && next.xkey.time == release.time;
  }

  // The modifier bit that Num Lock sets (0 when it has none).
  void readNumLock() {
    numLock_ = 0;
    const KeyCode code = XKeysymToKeycode(dpy_, XK_Num_Lock);
    XModifierKeymap* map = XGetModifierMapping(dpy_);
    if (map == nullptr) return;
    for (int mod = 0; mod < 8 && code != 0; ++mod)
      for (int i = 0; i < map->max_keypermod; ++i)
        if (map->modifiermap[mod * map->max_keypermod + i] == code) numLock_ |= 1u << mod;
    XFreeModifiermap(map);
  }

  void onKey(XKeyEvent& k) {
    const bool down = k.type == KeyPress;
    if (!down && repeatFollows(k)) return;
    // The key's own keysym, without Shift: Shift+1 is '1' with Shift held. Keypad keys
    // under Num Lock are the digits, as on Windows.
    KeySym sym = XLookupKeysym(&k, 0);
    if ((k.state & numLock_) != 0 && (k.state & ShiftMask) == 0) {
      const KeySym second = XLookupKeysym(&k, 1);
      if (IsKeypadKey(second)) sym = second;
    }
    const std::uint16_t vk = messageVK(inject::VKForKeysym(static_cast<std::uint32_t>(sym)));
    if (vk == 0) return;
    send({.Kind = kKindKey, .Down = down, .VK = vk});
  }

  void onMotion(XEvent& ev) {
    // Only the latest of the moves already queued counts, as a window system that
    // coalesces moves would report.
    while (XEventsQueued(dpy_, QueuedAlready) > 0) {
      XEvent next;
      XPeekEvent(dpy_, &next);
      if (next.type != MotionNotify || next.xmotion.window != ev.xmotion.window) break;
      XNextEvent(dpy_, &ev);
    }
    const auto [x, y] = mapped(ev.xmotion.x, ev.xmotion.y);
    send({.Kind = kKindMove, .X = x, .Y = y});
  }

  void onButton(const XButtonEvent& b) {
    const bool down = b.type == ButtonPress;
    const auto [x, y] = mapped(b.x, b.y);
    switch (b.button) {
      case Button1: send({.Kind = kKindButton, .X = x, .Y = y, .Button = kButtonLeft, .Down = down}); break;
      case Button3: send({.Kind = kKindButton, .X = x, .Y = y, .Button = kButtonRight, .Down = down}); break;
      case Button2: send({.Kind = kKindButton, .X = x, .Y = y, .Button = kButtonMiddle, .Down = down}); break;
      case Button4:  // one wheel notch per press; the release carries nothing
      case Button5:
        if (down)
          send({.Kind = kKindWheel, .X = x, .Y = y, .Delta = std::int16_t(b.button == Button4 ? 1 : -1)});
        break;
      default: break;  // 6 and 7: horizontal scrolling, which the session does not carry
    }
  }

  // ---- pictures --------------------------------------------------------------------

  // Called under the frame's lock: makes the surface fit the picture and copies it into
  // the surface's image.
  void upload(int w, int h, std::span<const std::uint8_t> px) {
    if (!canDraw_) return;
    if (w != sw_ || h != sh_ || image_ == nullptr) makeSurface(w, h);
    if (image_ == nullptr) return;
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    for (int y = 0; y < h; ++y)
      std::memcpy(image_->data + static_cast<std::ptrdiff_t>(y) * image_->bytes_per_line,
                  px.data() + static_cast<std::size_t>(y) * row, row);
    uploaded_ = true;
  }

  // Sends the image to the pixmap, outside the frame's lock.
  void putSurface() {
    if (!uploaded_) return;
    uploaded_ = false;
    const auto w = static_cast<unsigned>(sw_), h = static_cast<unsigned>(sh_);
    if (segment_.shmaddr != nullptr) {
      // The next upload rewrites the segment: the server must have read it by then.
      conn_->clear();
      XShmPutImage(dpy_, pixmap_, pixGc_, image_.get(), 0, 0, 0, 0, w, h, False);
      if (conn_->sync()) {  // shared memory failed us after all: the picture goes the slow way
        shm_ = false;
        releaseSurface();
        shared_.frame.Again();
        shared_.poke();
        return;
      }
    } else {
      XPutImage(dpy_, pixmap_, pixGc_, image_.get(), 0, 0, 0, 0, w, h);
    }
    dirty_ = true;
  }

  void makeSurface(int w, int h) {
    releaseSurface();
    const int depth = winPic_ != 0 ? 32 : depth_;  // ARGB32 is there for RENDER on any visual
    conn_->clear();
    pixmap_ = XCreatePixmap(dpy_, win_, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            static_cast<unsigned>(depth));
    pixGc_ = XCreateGC(dpy_, pixmap_, 0, nullptr);
    if (winPic_ != 0) {
      XRenderPictureAttributes pa{};
      pa.repeat = RepeatPad;  // the scaled edges blend with the edge pixels, not with nothing
      srcPic_ = XRenderCreatePicture(dpy_, pixmap_, argb_, CPRepeat, &pa);
      XRenderSetPictureFilter(dpy_, srcPic_, FilterBilinear, nullptr, 0);
    }
    if (conn_->sync()) return releaseSurface();  // too large for the server: nothing is drawn
    if (!(shm_ && attachShm(w, h, depth))) {
      plain_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
      image_.reset(XCreateImage(dpy_, visual_, static_cast<unsigned>(depth), ZPixmap, 0,
                                reinterpret_cast<char*>(plain_.data()), static_cast<unsigned>(w),
                                static_cast<unsigned>(h), 32, w * 4));
      if (image_ == nullptr || image_->bits_per_pixel != 32) return releaseSurface();
      image_->byte_order = LSBFirst;  // Frame's byte order; Xlib swaps for the server if need be
    }
    sw_ = w;
    sh_ = h;
  }

  // False when the server cannot share our memory (a remote display); the image then
  // goes through the connection.
  bool attachShm(int w, int h, int depth) {
    std::unique_ptr<XImage, ImageDeleter> img(
        XShmCreateImage(dpy_, visual_, static_cast<unsigned>(depth), ZPixmap, nullptr, &segment_,
                        static_cast<unsigned>(w), static_cast<unsigned>(h)));
    if (img == nullptr || img->bits_per_pixel != 32) return false;
    const std::size_t size = static_cast<std::size_t>(img->bytes_per_line) * static_cast<std::size_t>(h);
    segment_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (segment_.shmid < 0) return false;
    void* addr = shmat(segment_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(segment_.shmid, IPC_RMID, nullptr);
      segment_ = {};
      return false;
    }
    segment_.shmaddr = img->data = static_cast<char*>(addr);
    segment_.readOnly = True;
    conn_->clear();
    XShmAttach(dpy_, &segment_);
    const auto err = conn_->sync();
    // From here the segment disappears with its last user, whatever becomes of us.
    shmctl(segment_.shmid, IPC_RMID, nullptr);
    if (err) {
      shmdt(addr);
      segment_ = {};
      return false;
    }
    attached_ = true;
    image_ = std::move(img);
    return true;
  }

  void releaseSurface() {
    if (srcPic_ != 0) XRenderFreePicture(dpy_, srcPic_);
    if (pixGc_ != nullptr) XFreeGC(dpy_, pixGc_);
    if (pixmap_ != 0) XFreePixmap(dpy_, pixmap_);
    srcPic_ = 0, pixGc_ = nullptr, pixmap_ = 0;
    image_.reset();
    plain_ = {};
    if (segment_.shmaddr != nullptr) {
      // Requests are handled in order: a put already sent reads the segment before the
      // detach, and the server keeps its own mapping until then.
      if (attached_) XShmDetach(dpy_, &segment_);
      shmdt(segment_.shmaddr);
    }
    segment_ = {};
    attached_ = false;
    sw_ = sh_ = 0;
  }

  void paint() {
    dirty_ = false;
    if (pixmap_ == 0 || cw_ <= 0 || ch_ <= 0) return;  // no picture yet: the background stays
    if (winPic_ == 0) {
      const int w = std::min(sw_, cw_), h = std::min(sh_, ch_);
      XCopyArea(dpy_, pixmap_, win_, gc_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 0);
      if (cw_ > w)
        XFillRectangle(dpy_, win_, gc_, w, 0, static_cast<unsigned>(cw_ - w), static_cast<unsigned>(ch_));
      if (ch_ > h)
        XFillRectangle(dpy_, win_, gc_, 0, h, static_cast<unsigned>(w), static_cast<unsigned>(ch_ - h));
      return;
    }
    const FitRect f = fitRect(cw_, ch_, sw_, sh_);
    if (f.scale <= 0) return;
    // The transform maps window pixels to picture pixels.
    const XFixed inv = XDoubleToFixed(1 / f.scale);
    XTransform t = {{{inv, 0, 0}, {0, inv, 0}, {0, 0, XDoubleToFixed(1)}}};
    XRenderSetPictureTransform(dpy_, srcPic_, &t);
    XRenderComposite(dpy_, PictOpSrc, srcPic_, 0, winPic_, 0, 0, 0, 0, f.ox, f.oy,
                     static_cast<unsigned>(f.dw), static_cast<unsigned>(f.dh));
    const auto rect = [](int x, int y, int w, int h) {
      return XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                        static_cast<unsigned short>(h)};
    };
    XRectangle bars[4];
    int n = 0;
    if (f.oy > 0) bars[n++] = rect(0, 0, cw_, f.oy);
    if (ch_ > f.oy + f.dh) bars[n++] = rect(0, f.oy + f.dh, cw_, ch_ - f.oy - f.dh);
    if (f.ox > 0) bars[n++] = rect(0, f.oy, f.ox, f.dh);
    if (cw_ > f.ox + f.dw) bars[n++] = rect(f.ox + f.dw, f.oy, cw_ - f.ox - f.dw, f.dh);
    if (n > 0) {
      const XRenderColor black{0, 0, 0, 0xffff};
      XRenderFillRectangles(dpy_, PictOpSrc, winPic_, &black, bars, n);
    }
  }

  std::unique_ptr<Connection> conn_;
  Display* dpy_;
  InputSink* sink_;
  Window::Impl& shared_;

  ::Window root_ = 0, win_ = 0;  // win_ 0: destroyed
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Atom wmProtocols_ = 0, wmDelete_ = 0, netWmName_ = 0, utf8_ = 0, netActive_ = 0, netCheck_ = 0;
  GC gc_ = nullptr;
  int cw_ = 0, ch_ = 0;   // client size
  bool dirty_ = false;    // to be painted
  bool grabbed_ = false;  // the keyboard is ours
  unsigned numLock_ = 0;  // modifier mask of Num Lock

  // Painting: the window's RENDER picture (0 without RENDER), the surface holding the
  // last picture (pixmap, its RENDER picture, the image it is uploaded from).
  bool canDraw_ = false;
  const XRenderPictFormat* argb_ = nullptr;
  ::Picture winPic_ = 0;
  bool shm_ = false;
  Pixmap pixmap_ = 0;
  GC pixGc_ = nullptr;
  ::Picture srcPic_ = 0;
  int sw_ = 0, sh_ = 0;
  std::unique_ptr<XImage, ImageDeleter> image_;
  std::vector<std::uint8_t> plain_;  // the image's pixels without shared memory
  XShmSegmentInfo segment_{};
  bool attached_ = false;
  bool uploaded_ = false;  // the image holds a picture not yet sent
};

}  // namespace

base::Result<void> Window::Run(std::string_view title, InputSink* sink,
                               std::function<void(std::shared_ptr<Window>)> onCreated) {
  auto conn = x11::connect();
  if (!conn) return base::fail(base::wrapf(conn.error(), "创建窗口失败: {}"));
  auto impl = std::make_unique<Impl>();
  impl->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return base::fail(base::wrapf(base::sys_error("eventfd", errno), "创建窗口失败: {}"));
  Impl& shared = *impl;
  auto window = std::make_shared<Window>(Token{}, std::move(impl));

  base::Result<void> result;
  {
    Viewer viewer(std::move(*conn), sink, shared);
    if (auto ok = viewer.create(title); !ok) return base::fail(base::wrapf(ok.error(), "创建窗口失败: {}"));
    const auto [cw, ch] = viewer.clientSize();
    (void)base::standard_output()->Write(fmt::format("窗口已创建，客户区 {}x{}\n", cw, ch));
    if (onCreated) onCreated(window);
    result = viewer.loop();
  }
  std::lock_guard lock(shared.mu);
  shared.gone = true;
  return result;
}

}  // namespace orbivane::ui
