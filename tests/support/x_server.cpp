/*
 * Reads the display number an X server reports, ends and reaps a server process, and paints on the
 * root window. Waits are bounded by the caller's limit, except the one after SIGKILL.
 */
#include "tests/support/x_server.hpp"

#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>

namespace orbivane::testing::detail {

namespace {

// The bits of one 8-bit colour value in a visual's mask.
unsigned long channel(std::uint32_t value, unsigned long mask) {
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  // Scales 8 bits to the width of the mask, then moves them into place. For mask 0xF800 (5 bits,
  // shift 11) 0xFF becomes 31 and then 0xF800; a 10-bit mask shifts the value up by 2 instead.
  const unsigned long v = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
  return (v << shift) & mask;
}

}  // namespace

DisplayNumber read_display_number(int fd, std::chrono::milliseconds limit) {
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of file comes only once every write end is closed, so the caller must close its own copy
    // before calling.
    if (n <= 0) return {.number = {}, .ended = true};
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') return {.number = number, .ended = false};
      // Digits add up across reads: "1" followed by "2\n" gives "12".
      if (buf[i] >= '0' && buf[i] <= '9') number += buf[i];
    }
  }
}

bool reap(pid_t pid, int limit_ms) {
  // A pidfd becomes readable when its process ends, which gives waiting for one child a time
  // limit. If it cannot be opened, the waitpid below checks once without waiting.
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, limit_ms);
    close(fd);
  }
  return waitpid(pid, nullptr, WNOHANG) == pid;
}

void kill_and_reap(pid_t pid, int limit_ms) {
  kill(pid, SIGTERM);
  if (!reap(pid, limit_ms)) {
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no limit.
    waitpid(pid, nullptr, 0);
  }
}

void fill_root(Display* d, int x, int y, int w, int h, std::uint32_t rgb) {
  const int screen = DefaultScreen(d);
  const Visual* v = DefaultVisual(d, screen);
  const unsigned long pixel = channel((rgb >> 16) & 0xff, v->red_mask) |
                              channel((rgb >> 8) & 0xff, v->green_mask) | channel(rgb & 0xff, v->blue_mask);
  const Window root = RootWindow(d, screen);
  GC gc = XCreateGC(d, root, 0, nullptr);
  XSetForeground(d, gc, pixel);
  XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(d, gc);
  XSync(d, False);
}

}  // namespace orbivane::testing::detail
