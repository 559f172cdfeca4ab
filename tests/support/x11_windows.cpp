/*
 * Finds, closes, reads and compares windows of an X display on the caller's connection, and
 * watches top-level windows on a connection of its own. TopLevelWatch subscribes to the root's
 * substructure events, and its public waits each hand a condition to until, which takes events off
 * one shared queue. Events that do not match are dropped, so the waits must be called in the order
 * the events are expected: waiting for a destruction first also uses up a mapping that came before
 * it.
 */
#include "tests/support/x11_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace orbivane::testing {

// XQueryTree lists children from bottom to top, so of several matches the lowest in the stack is
// returned.
unsigned long findTopLevel(Display* dpy, std::string_view cls) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(dpy, children[i], &hint)) continue;
    if (hint.res_class != nullptr && std::string_view(hint.res_class) == cls) found = children[i];
    // XGetClassHint allocates both strings, and the caller has to free each, whether or not the
    // window matched.
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  if (children) XFree(children);
  return found;
}

void sendCloseBox(Display* dpy, unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  // Format 32 makes the receiver read the data as longs, data.l, whatever the size of a long.
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window. XFlush sends it
  // off but does not wait for that client to react.
  XSendEvent(dpy, window, False, NoEventMask, &ev);
  XFlush(dpy);
}

std::vector<std::uint8_t> windowPixels(Display* dpy, unsigned long window, int width, int height) {
  std::vector<std::uint8_t> out;
  // The window must be viewable and the rectangle must lie inside it, or the server answers with a
  // BadMatch error.
  XImage* img = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                          ZPixmap);
  if (img == nullptr) return out;
  out.reserve(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      // Lowest byte first: pixel 0x112233 is stored as 0x33, 0x22, 0x11. This is B, G, R where the
      // visual keeps blue in the low byte.
      out.push_back(static_cast<std::uint8_t>(p & 0xFF));
      out.push_back(static_cast<std::uint8_t>((p >> 8) & 0xFF));
      out.push_back(static_cast<std::uint8_t>((p >> 16) & 0xFF));
    }
  }
  XDestroyImage(img);
  return out;
}

double meanAbsDiff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Empty pictures count as different, so two failed captures do not pass for equal ones.
  // Otherwise {10, 20, 30} against {13, 20, 24} gives (3 + 0 + 6) / 3 = 3.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

std::string windowTitle(Display* dpy, unsigned long window) {
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  const Atom name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length 4096 is in 32-bit units, so up to 16384 bytes are read. A missing property or one
  // of another type leaves the title empty.
  if (XGetWindowProperty(dpy, window, name, 0, 4096, False, utf8, &type, &format, &n, &after, &data) == Success &&
      data != nullptr) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return out;
}

TopLevelWatch::TopLevelWatch(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
  if (dpy_ == nullptr) throw std::runtime_error("cannot connect to " + display);
  XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
  // Waits until the server has handled the subscription, so windows mapped right after
  // construction are not missed.
  XSync(dpy_, False);
}

TopLevelWatch::~TopLevelWatch() { XCloseDisplay(dpy_); }

template <class Match>
bool TopLevelWatch::until(Match match, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // XPending reads what has arrived; only with nothing queued is the socket waited on.
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type == MapNotify && match(MapNotify, ev.xmap.window, 0, 0)) return true;
      if (ev.type == ConfigureNotify &&
          match(ConfigureNotify, ev.xconfigure.window, ev.xconfigure.width, ev.xconfigure.height))
        return true;
      if (ev.type == DestroyNotify && match(DestroyNotify, ev.xdestroywindow.window, 0, 0)) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked only after the queue is drained, so an event that has already arrived is found even
    // with a limit of 0.
    if (left.count() <= 0) return false;
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    // The cast above rounds down, so one millisecond is added to keep from waking just before the
    // deadline. An early return merely starts another round.
    poll(&p, 1, static_cast<int>(left.count()) + 1);
  }
}

unsigned long TopLevelWatch::mapped(std::string_view cls, std::chrono::milliseconds limit) {
  Window found = 0;
  const bool ok = until(
      [&](int type, Window w, int, int) {
        if (type != MapNotify) return false;
        XClassHint hint{};
        // WM_CLASS is read when the notice is handled. A window with no class or another one is
        // passed over and the wait goes on.
        if (!XGetClassHint(dpy_, w, &hint)) return false;
        if (hint.res_class != nullptr && std::string_view(hint.res_class) == cls) found = w;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return found != 0;
      },
      limit);
  return ok ? found : 0;
}

bool TopLevelWatch::sized(unsigned long window, int width, int height, std::chrono::milliseconds limit) {
  // Only notices not yet taken count: a window that already has this size gives false at the limit
  // unless another ConfigureNotify arrives.
  return until([&](int type, Window w, int cw,
                   int ch) { return type == ConfigureNotify && w == window && cw == width && ch == height; },
               limit);
}

bool TopLevelWatch::destroyed(unsigned long window, std::chrono::milliseconds limit) {
  return until([&](int type, Window w, int, int) { return type == DestroyNotify && w == window; }, limit);
}

}  // namespace orbivane::testing
