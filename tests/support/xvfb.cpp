/*
 * Runs a private Xvfb as a child process and draws on it over one lazily opened Xlib connection.
 * The constructor spawns the server with its output going to an unnamed temporary file, then waits
 * on a pipe for the display number, from which name_ is made. fill() and addMonitor() both go
 * through display(), so they need a server that has not been stopped. stop() resets pid_ and dpy_,
 * and the destructor calls it.
 */
#include "tests/support/xvfb.hpp"

#include "tests/support/x_server.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace orbivane::testing {

namespace {

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr int kStopLimitMs = 10000;
constexpr int kChildDisplayFd = 3;

// A descriptor above the ones the child's file actions use.
int highFd(int fd) {
  // Moves fd to number 10 or higher and closes the original. If the pipe's write end already were
  // descriptor 3, the child's dup2 onto 3 could leave close-on-exec set, and Xvfb would start
  // without it.
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (high < 0) throw std::runtime_error("fcntl F_DUPFD_CLOEXEC failed");
  return high;
}

std::string readAll(int fd) {
  std::string text;
  // The child writes through duplicates of this descriptor and so shares its offset, which stands
  // at the end of the output until rewound.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; text.size() < 65536 && (n = read(fd, buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

XvfbDisplay::XvfbDisplay() : XvfbDisplay(Options{}) {}

XvfbDisplay::XvfbDisplay(Options o) {
  const std::string tmp = std::filesystem::temp_directory_path().string();
  const int log = open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (log < 0) throw std::runtime_error("cannot create a log file for Xvfb in " + tmp);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    close(log);
    throw std::runtime_error("pipe failed");
  }
  const int ready_rd = highFd(fds[0]);
  const int ready_wr = highFd(fds[1]);

  std::vector<std::string> argv = {
      "Xvfb",
      "-displayfd",
      std::to_string(kChildDisplayFd),
      "-screen",
      "0",
      std::to_string(o.width) + "x" + std::to_string(o.height) + "x" + std::to_string(o.depth),
      "-nolisten",
      "tcp",
      "+extension",
      "RANDR",
      "-noreset",  // the picture and monitors outlive their clients
      "-br"};
  argv.insert(argv.end(), o.extra_args.begin(), o.extra_args.end());
  std::vector<char*> args;
  // The pointers refer into argv's strings, so argv must not change from here until the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, log, 1);
  posix_spawn_file_actions_adddup2(&actions, log, 2);
  posix_spawn_file_actions_adddup2(&actions, ready_wr, kChildDisplayFd);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, the read end sees end of file once Xvfb exits, rather than
  // staying open until the time limit.
  close(ready_wr);
  if (rc != 0) {
    close(ready_rd);
    close(log);
    pid_ = -1;
    throw std::runtime_error("cannot start Xvfb (is it installed?)");
  }

  // Xvfb writes its display number and a newline once it accepts clients.
  const auto [number, ended] = detail::read_display_number(ready_rd, kStartLimit);
  close(ready_rd);
  if (number.empty()) {
    // The destructor does not run for a constructor that throws, so the child has to be ended
    // here.
    detail::kill_and_reap(pid_, kStopLimitMs);
    pid_ = -1;
    const std::string output = readAll(log);
    close(log);
    throw std::runtime_error(
        std::string(ended ? "Xvfb ended before it was ready" : "Xvfb was not ready in time") +
        "; its output:\n" + output);
  }
  close(log);
  name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() { stop(); }

_XDisplay* XvfbDisplay::display() {
  if (dpy_ == nullptr) {
    if (pid_ < 0) throw std::runtime_error("Xvfb " + name_ + " was stopped");
    dpy_ = XOpenDisplay(name_.c_str());
    if (dpy_ == nullptr) throw std::runtime_error("cannot connect to Xvfb " + name_);
  }
  return dpy_;
}

void XvfbDisplay::fill(int x, int y, int w, int h, std::uint32_t rgb) {
  Display* d = display();
  detail::fill_root(d, x, y, w, h, rgb);
}

void XvfbDisplay::stop() {
  // The connection goes before the server: Xlib's default reaction to a lost connection is to exit
  // the whole process.
  if (dpy_ != nullptr) {
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  if (pid_ > 0) {
    detail::kill_and_reap(pid_, kStopLimitMs);
    pid_ = -1;
  }
}

void XvfbDisplay::addMonitor(const char* name, int x, int y, int w, int h, bool primary, bool output) {
  Display* d = display();
  const Window root = DefaultRootWindow(d);
  XRRMonitorInfo* m = XRRAllocateMonitor(d, output ? 1 : 0);
  m->name = XInternAtom(d, name, False);
  m->primary = primary;
  m->x = x;
  m->y = y;
  m->width = w;
  m->height = h;
  // Physical size in millimetres at four pixels each, about 100 dpi: a width of 1366 gives 341.
  m->mwidth = w / 4;
  m->mheight = h / 4;
  if (output) {
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    m->outputs[0] = res->outputs[0];
    XRRFreeScreenResources(res);
  }
  XRRSetMonitor(d, root, m);
  XFree(m);
  XSync(d, False);
}

}  // namespace orbivane::testing
