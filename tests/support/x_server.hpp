// What the test X servers (Xvfb, Xorg with the dummy driver) share: ending the server
// process and drawing on its root window.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

struct _XDisplay;  // Xlib's Display, kept out of this header

namespace orbivane::testing::detail {

// What a server started with -displayfd writes to fd once it takes clients: its display
// number (digits up to a newline); empty when it ended (ended set) or limit passed first.
struct DisplayNumber {
  std::string number;
  bool ended = false;
};
DisplayNumber read_display_number(int fd, std::chrono::milliseconds limit);

// Waits up to limit_ms for pid to end and reaps it; false when it is still running.
bool reap(pid_t pid, int limit_ms);

// SIGTERM, then SIGKILL when it has not ended after limit_ms; reaped either way.
void kill_and_reap(pid_t pid, int limit_ms);

// Fills a rectangle of the root window with 0xRRGGBB (in the visual's own bits) and
// waits until the server has drawn it.
void fill_root(_XDisplay* d, int x, int y, int w, int h, std::uint32_t rgb);

}  // namespace orbivane::testing::detail
