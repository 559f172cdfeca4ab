// Looking at and poking the windows of a test display from the test's own connection.
#pragma once

#include <string_view>

struct _XDisplay;  // Xlib's Display, kept out of this header

namespace orbivane::testing {

// The first top-level window whose WM_CLASS class is cls; 0 when there is none.
unsigned long findTopLevel(_XDisplay* dpy, std::string_view cls);

// What a window manager sends when the user presses a window's close box.
void sendCloseBox(_XDisplay* dpy, unsigned long window);

}  // namespace orbivane::testing
