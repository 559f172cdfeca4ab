/*
 * Runs an Xorg server with the dummy driver out of a temporary directory that holds its
 * configuration, output and log. The constructor spawns the server and waits on a pipe for its
 * display number, which becomes name_. display() connects on first use, and size() and fill()
 * share that connection. stop() closes the connection, ends the process and removes the directory,
 * in that order; it can be called again, and the destructor and failed starts rely on it. A pid_
 * of -1 means there is no process to end.
 */
#include "tests/support/xorg_dummy.hpp"

#include "tests/support/x_server.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;

namespace orbivane::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kXorg = "/usr/lib/xorg/Xorg";
constexpr const char* kDummyDriver = "/usr/lib/xorg/modules/drivers/dummy_drv.so";
constexpr auto kStartLimit = std::chrono::seconds(30);
constexpr int kStopLimitMs = 10000;
// Must stay below 10, the lowest descriptor highFd gives out.
constexpr int kChildDisplayFd = 3;

// Enough video memory for a 1024×768 desktop with several 2560×1440 displays beside
// it, and a pixel clock that takes their modes; the monitor ranges take any mode. No
// input devices are added and no GPU is bound, so nothing of the machine is touched.
std::string config(int width, int height) {
  return "Section \"ServerFlags\"\n"
         "  Option \"AutoAddDevices\" \"false\"\n"
         "  Option \"AutoEnableDevices\" \"false\"\n"
         "  Option \"AutoAddGPU\" \"false\"\n"
         "  Option \"AutoBindGPU\" \"false\"\n"
         "  Option \"DontVTSwitch\" \"true\"\n"
         "EndSection\n"
         "Section \"Device\"\n"
         "  Identifier \"dummy\"\n"
         "  Driver \"dummy\"\n"
         "  VideoRam 262144\n"
         "  DacSpeed 1000\n"
         "EndSection\n"
         "Section \"Monitor\"\n"
         "  Identifier \"monitor\"\n"
         "  HorizSync 5.0-1000.0\n"
         "  VertRefresh 5.0-200.0\n"
         "  Option \"Primary\" \"true\"\n"
         "EndSection\n"
         "Section \"Screen\"\n"
         "  Identifier \"screen\"\n"
         "  Device \"dummy\"\n"
         "  Monitor \"monitor\"\n"
         "  DefaultDepth 24\n"
         "  SubSection \"Display\"\n"
         "    Depth 24\n"
         "    Modes \"" +
         std::to_string(width) + "x" + std::to_string(height) +
         "\"\n"
         "  EndSubSection\n"
         "EndSection\n";
}

// Moves a pipe end to 10 or above, clear of descriptors 0 to 3 that the child's file actions
// overwrite. If the write end were 1, for example, opening output.txt would replace it. fd is
// closed even when the copy fails.
int highFd(int fd) {
  const int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close(fd);
  if (high < 0) throw std::runtime_error("fcntl F_DUPFD_CLOEXEC failed");
  return high;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the last 64 KiB, so a long log loses its start and not the lines nearest the failure. A
  // file that cannot be opened gives an empty string.
  if (text.size() > 65536) text.erase(0, text.size() - 65536);
  return text;
}

}  // namespace

// An empty result means the server can be started; otherwise it is the reason why not.
std::string XorgDummyDisplay::unavailable() {
  if (geteuid() != 0) return "Xorg with the dummy driver runs only as root";
  if (access(kXorg, X_OK) != 0) return std::string(kXorg) + " is missing (xserver-xorg-core)";
  if (access(kDummyDriver, R_OK) != 0)
    return std::string(kDummyDriver) + " is missing (xserver-xorg-video-dummy)";
  return {};
}

XorgDummyDisplay::XorgDummyDisplay() : XorgDummyDisplay(Options{}) {}

XorgDummyDisplay::XorgDummyDisplay(Options o) {
  if (auto why = unavailable(); !why.empty()) throw std::runtime_error(why);
  std::string tmpl = (fs::temp_directory_path() / "orbivane-xorg-XXXXXX").string();
  // mkdtemp writes the final name over the X's in place, so tmpl holds the real path afterwards.
  // dir_ is set only once the directory exists, since stop() removes whatever it names.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  fs::create_directories(dir_ / "conf.d");
  // The temporary stream closes at the end of the statement, so the file is complete before Xorg
  // starts.
  std::ofstream(dir_ / "xorg.conf") << config(o.width, o.height);
  // An empty folder counts as a missing one; a file without sections keeps it quiet.
  std::ofstream(dir_ / "conf.d" / "00-none.conf") << "# nothing beyond xorg.conf\n";
  const fs::path log = dir_ / "xorg.log";

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const int ready_rd = highFd(fds[0]);
  const int ready_wr = highFd(fds[1]);

  std::vector<std::string> argv = {kXorg, "-displayfd", std::to_string(kChildDisplayFd), "-config",
                                   (dir_ / "xorg.conf").string(), "-configdir", (dir_ / "conf.d").string(),
                                   "-logfile", log.string(), "-nolisten", "tcp", "-noreset",
                                   // the console stays as it is
                                   "-sharevts", "-novtswitch"};
  // The pointers lead into the strings of argv, which must stay unchanged until the spawn. The
  // null pointer ends the list.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  const std::string out = (dir_ / "output.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in order: 1 must be open before 2 becomes a copy of it. The copy on descriptor
  // 3 lacks close-on-exec, so it reaches Xorg while ready_wr itself is closed on exec.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, ready_wr, kChildDisplayFd);
  // Its own process group: a terminal's signals for the test do not reach it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const int rc = posix_spawn(&pid_, kXorg, &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy left open the pipe would show no end of file when Xorg dies early, and the
  // start would wait out its full 30 s.
  close(ready_wr);
  if (rc != 0) {
    close(ready_rd);
    // A failed posix_spawn leaves the pid unspecified, so it is reset before stop() could signal
    // it.
    pid_ = -1;
    stop();
    throw std::runtime_error("cannot start Xorg");
  }

  const auto [number, ended] = detail::read_display_number(ready_rd, kStartLimit);
  close(ready_rd);
  if (number.empty()) {
    // Ended before its files are read, so the text is complete; and they are read before stop(),
    // which deletes them. The destructor does not run when the constructor throws, so the clean-up
    // is called here.
    detail::kill_and_reap(pid_, kStopLimitMs);
    pid_ = -1;
    const std::string text = readFile(out) + readFile(log);
    stop();
    throw std::runtime_error(
        std::string(ended ? "Xorg ended before it was ready" : "Xorg was not ready in time") +
        "; its output and log:\n" + text);
  }
  name_ = ":" + number;
}

XorgDummyDisplay::~XorgDummyDisplay() { stop(); }

_XDisplay* XorgDummyDisplay::display() {
  if (dpy_ == nullptr) {
    // Once the server is stopped, another one may take its display number, so no new connection is
    // tried.
    if (pid_ < 0) throw std::runtime_error("Xorg " + name_ + " was stopped");
    dpy_ = XOpenDisplay(name_.c_str());
    if (dpy_ == nullptr) throw std::runtime_error("cannot connect to Xorg " + name_);
  }
  return dpy_;
}

std::pair<int, int> XorgDummyDisplay::size() {
  Display* d = display();
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  // Asks the server for the root's present size; the width and height Xlib stores with the
  // connection date from when it was opened.
  XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth);
  return {static_cast<int>(w), static_cast<int>(h)};
}

void XorgDummyDisplay::fill(int x, int y, int w, int h, std::uint32_t rgb) {
  Display* d = display();
  detail::fill_root(d, x, y, w, h, rgb);
}

void XorgDummyDisplay::stop() {
  // The connection goes first, while the server still answers: Xlib treats a lost server as a
  // fatal error.
  if (dpy_ != nullptr) {
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
  }
  if (pid_ > 0) {
    detail::kill_and_reap(pid_, kStopLimitMs);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    // Taking an error code keeps a failed removal from throwing, as stop() also runs in the
    // destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    dir_.clear();
  }
}

}  // namespace orbivane::testing
