#include "tests/support/x11_windows.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace orbivane::testing {

unsigned long findTopLevel(Display* dpy, std::string_view cls) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && found == 0; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(dpy, children[i], &hint)) continue;
    if (hint.res_class != nullptr && std::string_view(hint.res_class) == cls) found = children[i];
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
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, window, False, NoEventMask, &ev);
  XFlush(dpy);
}

}  // namespace orbivane::testing
