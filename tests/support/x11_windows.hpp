// Looking at and poking the windows of a test display from the test's own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Follows what happens to the top-level windows of a display, from its construction on,
// on a connection of its own: each call waits on the server's notices (no polling) for
// at most its limit, taking the notices in the order they came.
class TopLevelWatch {
 public:
  // Throws std::runtime_error when the display cannot be opened.
  explicit TopLevelWatch(const std::string& display);
  ~TopLevelWatch();
  TopLevelWatch(const TopLevelWatch&) = delete;
  TopLevelWatch& operator=(const TopLevelWatch&) = delete;

  _XDisplay* display() const { return dpy_; }

  // The next top-level of WM_CLASS class cls that is mapped; 0 when none is in time.
  unsigned long mapped(std::string_view cls, std::chrono::milliseconds limit);
  // True once window has been given the size width×height.
  bool sized(unsigned long window, int width, int height, std::chrono::milliseconds limit);
  // True once window has been destroyed.
  bool destroyed(unsigned long window, std::chrono::milliseconds limit);

 private:
  // Takes notices until match(type, window, width, height) holds for one of them.
  template <class Match>
  bool until(Match match, std::chrono::milliseconds limit);

  _XDisplay* dpy_ = nullptr;
};

}  // namespace orbivane::testing
