// Looking at and poking the windows of a test display from the test's own connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <string_view>

struct _XDisplay;  // Xlib's Display, kept out of this header

namespace orbivane::testing {

// The first top-level window whose WM_CLASS class is cls; 0 when there is none.
unsigned long findTopLevel(_XDisplay* dpy, std::string_view cls);

// What a window manager sends when the user presses a window's close box.
void sendCloseBox(_XDisplay* dpy, unsigned long window);

// The pixels of a window (or the root) as B, G, R bytes per pixel; empty on failure.
std::vector<std::uint8_t> windowPixels(_XDisplay* dpy, unsigned long window, int width, int height);
// The mean absolute difference of two such pictures per byte; huge when their sizes differ.
double meanAbsDiff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
// The window's UTF-8 title (_NET_WM_NAME).
std::string windowTitle(_XDisplay* dpy, unsigned long window);

}  // namespace orbivane::testing
