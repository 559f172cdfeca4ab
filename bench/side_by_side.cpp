// Orbivane beside a VNC server on one machine, in one run. A 1920×1080 Xvfb is the
// host's screen; each system shows it on its own larger viewer Xvfb, unscaled:
//   - Orbivane: the reference server on loopback (no direct path), the program as
//     headless host, and the program's viewer (-connect), in H.264 and in tiles;
//   - VNC: x11vnc on the host's screen and xtigervncviewer with Tight encoding.
// The systems take turns (A B C A B C ...), each turn a fresh host and viewer on the
// same deterministic drawing, and three phases are measured:
//   still    nothing changes: host and viewer CPU, bytes per second host→viewer;
//   load     a moving box and scrolling text drawn at 20 steps a second: the same,
//            and how many of the 20 steps a second the viewer shows;
//   latency  single squares drawn after quiet gaps: time until the viewer shows them.
// The medians over the turns go out as a Markdown table with the ratios to VNC.
//
// CPU is utime+stime from /proc/PID/stat (all threads of the process). Bytes are
// tcpi_bytes_acked (ss -tie) summed over the host process's own TCP sockets: for
// x11vnc its connection to the viewer, for Orbivane its connections to the server
// (relay and control channel), which carry what the viewer gets.
#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace t = orbivane::testing;
namespace fs = std::filesystem;

constexpr int kW = 1920, kH = 1080;          // the host's screen
constexpr int kViewW = 2200, kViewH = 1300;  // a viewer's screen: the picture fits unscaled
constexpr int kStepsPerSecond = 20;

// Set by SIGINT/SIGTERM/SIGHUP; every wait checks it, so the run unwinds and stops
// what it started.
volatile std::sig_atomic_t g_interrupted = 0;

void onSignal(int) { g_interrupted = 1; }

void checkInterrupt() {
  if (g_interrupted) throw std::runtime_error("interrupted");
}

void sleepFor(Clock::duration d) {
  const auto end = Clock::now() + d;
  while (Clock::now() < end) {
    checkInterrupt();
    std::this_thread::sleep_for(std::min<Clock::duration>(end - Clock::now(), 50ms));
  }
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------------
// Options

struct Options {
  int rounds = 3;
  std::vector<std::string> systems = {"h264", "tiles", "vnc"};
  std::set<std::string> phases = {"still", "load", "latency"};
  double phaseSeconds = 8;
  double settleSeconds = 2;
  int changes = 40;
  bool verbose = false;
};

std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

constexpr const char* kUsage = R"(usage: side_by_side [options]
  --rounds N          turns per system (default 3)
  --systems LIST      of h264,tiles,vnc (default all three, in that order)
  --phases LIST       of still,load,latency (default all)
  --phase-seconds S   length of the still and load phases (default 8)
  --settle-seconds S  wait before each phase (default 2)
  --changes N         changes in the latency phase (default 40)
  --verbose           per-turn numbers
)";

Options parseOptions(int argc, char** argv) {
  Options o;
  const auto number = [](const std::string& flag, const char* v, double lo, double hi) {
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (end == v || *end != '\0' || !(d >= lo && d <= hi))
      throw std::runtime_error(fmt::format("{}: want a number from {} to {}, got \"{}\"", flag, lo, hi, v));
    return d;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> const char* {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--rounds") {
      o.rounds = static_cast<int>(number(a, value(), 1, 100));
    } else if (a == "--systems") {
      o.systems = splitList(value());
      for (const auto& s : o.systems)
        if (s != "h264" && s != "tiles" && s != "vnc")
          throw std::runtime_error("unknown system \"" + s + "\"");
      if (o.systems.empty()) throw std::runtime_error("--systems: none given");
    } else if (a == "--phases") {
      o.phases.clear();
      for (const auto& p : splitList(value())) {
        if (p != "still" && p != "load" && p != "latency")
          throw std::runtime_error("unknown phase \"" + p + "\"");
        o.phases.insert(p);
      }
      if (o.phases.empty()) throw std::runtime_error("--phases: none given");
    } else if (a == "--phase-seconds") {
      o.phaseSeconds = number(a, value(), 1, 600);
    } else if (a == "--settle-seconds") {
      o.settleSeconds = number(a, value(), 0, 60);
    } else if (a == "--changes") {
      o.changes = static_cast<int>(number(a, value(), 1, 10000));
    } else if (a == "--verbose" || a == "-v") {
      o.verbose = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      throw std::runtime_error("unknown option \"" + a + "\"\n" + kUsage);
    }
  }
  return o;
}

// ---------------------------------------------------------------------------------
// Processes

// A program beside the benchmark, its output in a log file. It dies with the
// benchmark (PR_SET_PDEATHSIG) and is ended by the destructor: SIGTERM, then SIGKILL
// after 10 s.
class Proc {
 public:
  Proc(std::string name, std::vector<std::string> argv,
       const std::vector<std::pair<std::string, std::string>>& env, const fs::path& log)
      : name_(std::move(name)), log_(log) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v(*e);
      const auto key = v.substr(0, v.find('='));
      bool replaced = false;
      for (const auto& [n, value] : env) replaced = replaced || n == key;
      if (!replaced) vars.emplace_back(v);
    }
    for (const auto& [n, value] : env)
      if (!value.empty()) vars.push_back(n + "=" + value);
    std::vector<char*> envp, args;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) throw std::runtime_error("cannot open " + log.string());
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(out, 2);
      execve(args[0], args.data(), envp.data());
      _exit(127);
    }
    close(out);
    close(in);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Proc() { stop(); }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  std::string log() const { return t::read_text(log_); }
  bool running() {
    if (ended_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  // Throws with the log's end when the program has ended.
  void checkRunning() {
    if (!running()) throw std::runtime_error(fmt::format("{} ended early; its output:\n{}", name_, tail()));
  }
  std::string tail() const {
    const std::string text = log();
    return text.size() > 3000 ? "..." + text.substr(text.size() - 3000) : text;
  }
  void stop() {
    if (pid_ <= 0 || ended_) return;
    kill(pid_, SIGTERM);
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms))
      if (!running()) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ended_ = true;
  }

 private:
  std::string name_;
  fs::path log_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Waits up to limit for pred, else throws what.
template <class F>
void waitFor(const std::string& what, Clock::duration limit, F pred) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    checkInterrupt();
    if (Clock::now() >= end)
      throw std::runtime_error(fmt::format("timed out after {:.0f} s: {}", seconds(limit), what));
    std::this_thread::sleep_for(20ms);
  }
}

// Clock ticks of user + system time of the process (all its threads).
std::int64_t cpuTicks(pid_t pid) {
  const std::string stat = t::read_text(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) throw std::runtime_error(fmt::format("process {} is gone", pid));
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  std::int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {  // fields 14 and 15, counted from 1
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

double cpuPercent(std::int64_t ticks, Clock::duration wall) {
  return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds(wall);
}

// The socket inodes a process holds.
std::set<std::string> socketInodes(pid_t pid) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
  }
  return out;
}

// Bytes acknowledged by the peer, summed over the process's TCP sockets whose remote
// (peerPort > 0) or local (localPort > 0) port is the one given.
std::int64_t tcpBytesSent(pid_t pid, int peerPort, int localPort) {
  const auto inodes = socketInodes(pid);
  const t::ProcessResult r = t::run_process({"/usr/bin/ss", "-tieanH"}, 10s);
  if (r.exit_code != 0) throw std::runtime_error("ss failed: " + r.err);
  // A socket is one line, its details on the next one when that starts with white space.
  std::vector<std::string> records;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !records.empty())
      records.back() += " " + line;
    else
      records.push_back(line);
  }
  std::int64_t total = 0;
  for (const auto& rec : records) {
    std::istringstream words(rec);
    std::string state, recvq, sendq, local, peer;
    words >> state >> recvq >> sendq >> local >> peer;
    const auto port = [](const std::string& addr) {
      const auto colon = addr.rfind(':');
      return colon == std::string::npos ? -1 : std::atoi(addr.c_str() + colon + 1);
    };
    if (peerPort > 0 && port(peer) != peerPort) continue;
    if (localPort > 0 && port(local) != localPort) continue;
    const auto ino = rec.find(" ino:");
    if (ino == std::string::npos || !inodes.contains(rec.substr(ino + 5, rec.find(' ', ino + 5) - ino - 5)))
      continue;
    const auto acked = rec.find("bytes_acked:");
    if (acked != std::string::npos) total += std::atoll(rec.c_str() + acked + 12);
  }
  return total;
}

int freeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free TCP port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------------
// Pictures

struct Rgb {
  int r = 0, g = 0, b = 0;
};

Rgb rgbOf(std::uint32_t v) {
  return {static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff), static_cast<int>(v & 0xff)};
}

int distance(Rgb a, Rgb b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

// An X connection of its own (one per thread) with a GC for drawing in 24-bit colour.
class Screen {
 public:
  explicit Screen(const std::string& name) : dpy_(XOpenDisplay(name.c_str())) {
    if (dpy_ == nullptr) throw std::runtime_error("cannot open display " + name);
    root_ = DefaultRootWindow(dpy_);
    gc_ = XCreateGC(dpy_, root_, 0, nullptr);
  }
  ~Screen() {
    XFreeGC(dpy_, gc_);
    XCloseDisplay(dpy_);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  Display* dpy() const { return dpy_; }
  Window root() const { return root_; }
  GC gc() const { return gc_; }

  void fill(int x, int y, int w, int h, std::uint32_t rgb) {
    XSetForeground(dpy_, gc_, rgb);
    XFillRectangle(dpy_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }
  void sync() { XSync(dpy_, False); }

  // A copy of a part of the screen, as 0xRRGGBB values.
  struct Image {
    int w = 0, h = 0;
    std::vector<std::uint32_t> px;
    Rgb at(int x, int y) const { return rgbOf(px[static_cast<std::size_t>(y) * w + x]); }
    // The mean colour of a square around (x, y).
    Rgb mean(int x, int y, int half) const {
      long r = 0, g = 0, b = 0, n = 0;
      for (int yy = std::max(0, y - half); yy < std::min(h, y + half); ++yy)
        for (int xx = std::max(0, x - half); xx < std::min(w, x + half); ++xx) {
          const Rgb c = at(xx, yy);
          r += c.r, g += c.g, b += c.b, ++n;
        }
      if (n == 0) return {};
      return {static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)};
    }
  };
  Image grab(int x, int y, int w, int h) {
    XImage* img =
        XGetImage(dpy_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (img == nullptr) throw std::runtime_error("XGetImage failed");
    Image out{w, h, std::vector<std::uint32_t>(static_cast<std::size_t>(w) * h)};
    const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
    for (int yy = 0; yy < h; ++yy) {
      const auto* row = reinterpret_cast<const std::uint32_t*>(img->data + static_cast<std::ptrdiff_t>(yy) *
                                                                               img->bytes_per_line);
      for (int xx = 0; xx < w; ++xx)
        out.px[static_cast<std::size_t>(yy) * w + xx] =
            (direct ? row[xx] : XGetPixel(img, xx, yy)) & 0xffffff;
    }
    XDestroyImage(img);
    return out;
  }

 private:
  Display* dpy_;
  Window root_ = 0;
  GC gc_ = nullptr;
};

// Where things are on the host's screen.
constexpr std::uint32_t kBackground = 0x2a3540;
constexpr int kLocX = 40, kLocY = 40, kLocCell = 16, kLocCells = 4;      // the pattern that finds the picture
constexpr int kMarkX = 200, kMarkY = 40, kMarkCell = 24, kMarkBits = 8;  // the step number, in bits
constexpr int kBoxArea[4] = {40, 140, 900, 900};                         // x, y, w, h
constexpr int kBoxSide = 120;
constexpr int kTextX = 1000, kTextY = 140, kTextW = 880, kTextH = 900, kLine = 15;
constexpr int kChangeArea[4] = {60, 160, 1800, 880};  // where the latency squares go
constexpr int kSquare = 64;

// Greys, each far from its neighbours: both codecs keep brightness at full resolution
// (colour only at half), so the pattern's edges stay where they are.
int locatorGrey(int cx, int cy) {
  static constexpr int kGreys[16] = {255, 0, 160, 60, 0, 200, 30, 255, 110, 255, 0, 180, 40, 140, 230, 0};
  return kGreys[(cy * kLocCells + cx) % 16];
}

std::uint32_t locatorColour(int cx, int cy) {
  return static_cast<std::uint32_t>(locatorGrey(cx, cy)) * 0x010101;
}

int luma(Rgb c) { return (c.r * 299 + c.g * 587 + c.b * 114) / 1000; }

// The static picture everything starts from.
void drawBase(Screen& s) {
  s.fill(0, 0, kW, kH, kBackground);
  for (int cy = 0; cy < kLocCells; ++cy)
    for (int cx = 0; cx < kLocCells; ++cx)
      s.fill(kLocX + cx * kLocCell, kLocY + cy * kLocCell, kLocCell, kLocCell, locatorColour(cx, cy));
  s.fill(kMarkX, kMarkY, kMarkCell * kMarkBits, kMarkCell, 0x000000);
  // Some fixed detail, so that the still screen is not one flat colour.
  for (int i = 0; i < 24; ++i)
    s.fill(500 + i * 50, 40, 40, 60, 0x406080 + static_cast<std::uint32_t>(i) * 0x050301);
  s.fill(kTextX, kTextY, kTextW, kTextH, 0xf0f0f0);
  s.fill(kBoxArea[0], kBoxArea[1], kBoxArea[2], kBoxArea[3], 0x304050);
  s.sync();
}

// Step n of the workload: the box at a place and in a colour from n, the text area
// scrolled by a line with a new line at the bottom, and last the step number.
void drawStep(Screen& s, std::int64_t n) {
  const auto boxAt = [](std::int64_t k) {
    const auto tri = [](std::int64_t v, int span) {
      const std::int64_t p = v % (2 * span);
      return static_cast<int>(p < span ? p : 2 * span - p);
    };
    return std::pair(kBoxArea[0] + tri(k * 17, kBoxArea[2] - kBoxSide),
                     kBoxArea[1] + tri(k * 11, kBoxArea[3] - kBoxSide));
  };
  if (n > 0) {
    const auto [px, py] = boxAt(n - 1);
    s.fill(px, py, kBoxSide, kBoxSide, 0x304050);
  }
  const auto [x, y] = boxAt(n);
  const auto colour = static_cast<std::uint32_t>((n * 0x3b) & 0xff) << 16 |
                      static_cast<std::uint32_t>((n * 0x61) & 0xff) << 8 |
                      static_cast<std::uint32_t>((n * 0x17) & 0xff);
  s.fill(x, y, kBoxSide, kBoxSide, colour | 0x404040);

  XCopyArea(s.dpy(), s.root(), s.root(), s.gc(), kTextX, kTextY + kLine, kTextW, kTextH - kLine, kTextX,
            kTextY);
  s.fill(kTextX, kTextY + kTextH - kLine, kTextW, kLine, 0xf0f0f0);
  const std::string line = fmt::format(
      "{:08d}  The quick brown fox jumps over the lazy dog; pack my box with five dozen liquor jugs {:x}", n,
      static_cast<std::uint64_t>(n) * 2654435761u);
  XSetForeground(s.dpy(), s.gc(), 0x101010);
  XDrawString(s.dpy(), s.root(), s.gc(), kTextX + 6 + static_cast<int>(n % 7) * 3, kTextY + kTextH - 4,
              line.c_str(), static_cast<int>(line.size()));

  for (int b = 0; b < kMarkBits; ++b)
    s.fill(kMarkX + b * kMarkCell, kMarkY, kMarkCell, kMarkCell, (n >> b & 1) != 0 ? 0xffffff : 0x000000);
  XFlush(s.dpy());
}

// For a look at what went wrong (the temporary folders go with the run).
void savePpm(const Screen::Image& img, const fs::path& path) {
  std::string out = fmt::format("P6\n{} {}\n255\n", img.w, img.h);
  for (const auto v : img.px)
    out += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  t::write_text(path, out);
}

// Finds the host's picture on a viewer's screen: the top-left corner's offset there
// (viewer = host + offset), or nothing.
std::optional<std::pair<int, int>> findPicture(Screen& viewer) {
  const Screen::Image img = viewer.grab(0, 0, kViewW, kViewH);
  constexpr int span = kLocCell * kLocCells;
  // The cells' corners and centres, in brightness; the best match within 30 on average.
  constexpr int kSamples = kLocCells * kLocCells * 5;
  long best = 30L * kSamples;
  std::optional<std::pair<int, int>> at;
  for (int y = 0; y + span <= kViewH; ++y)
    for (int x = 0; x + span <= kViewW; ++x) {
      long sad = 0;
      for (int cell = 0; cell < kLocCells * kLocCells && sad < best; ++cell) {
        const int cx = cell % kLocCells, cy = cell / kLocCells, want = locatorGrey(cx, cy);
        for (const auto& [dx, dy] : {std::pair{kLocCell / 2, kLocCell / 2},
                                     {0, 0},
                                     {kLocCell - 1, 0},
                                     {0, kLocCell - 1},
                                     {kLocCell - 1, kLocCell - 1}})
          sad += std::abs(luma(img.at(x + cx * kLocCell + dx, y + cy * kLocCell + dy)) - want);
      }
      if (sad < best) best = sad, at = std::pair(x, y);
    }
  if (!at) return std::nullopt;
  const int ox = at->first - kLocX, oy = at->second - kLocY;
  if (ox < 0 || oy < 0 || ox + kW > kViewW || oy + kH > kViewH) return std::nullopt;
  return std::pair(ox, oy);
}

// The step number shown in the marker (mod 2^kMarkBits), or nothing while it is
// unclear (a picture half painted, blurred).
std::optional<int> readMarker(Screen& viewer, std::pair<int, int> off) {
  const Screen::Image img =
      viewer.grab(off.first + kMarkX, off.second + kMarkY, kMarkCell * kMarkBits, kMarkCell);
  int v = 0;
  for (int b = 0; b < kMarkBits; ++b) {
    const Rgb c = img.mean(b * kMarkCell + kMarkCell / 2, kMarkCell / 2, 4);
    const int y = luma(c);
    if (y > 170) {
      v |= 1 << b;
    } else if (y > 85) {
      return std::nullopt;
    }
  }
  return v;
}

// Deterministic numbers for places and gaps (the same for every system).
class Lcg {
 public:
  explicit Lcg(std::uint64_t seed) : s_(seed * 6364136223846793005ull + 1442695040888963407ull) {}
  std::uint32_t next() {
    s_ = s_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s_ >> 33);
  }
  int range(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint32_t>(hi - lo + 1));
  }

 private:
  std::uint64_t s_;
};

// ---------------------------------------------------------------------------------
// One turn of one system

struct Sample {
  double hostCpu = NAN, viewerCpu = NAN, kbps = NAN;
  double serverCpu = NAN;  // Orbivane: the reference server relaying the pictures
};

struct Turn {
  Sample still, load;
  double pictures = NAN;  // distinct steps shown per second in the load phase
  double latMedian = NAN, latP90 = NAN;
  int missed = 0;  // changes not shown within the limit
};

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double pos = q * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(pos);
  const std::size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// What runs for one turn: the host and viewer processes and how to count the host's bytes.
struct Running {
  std::unique_ptr<Proc> host, viewer;
  int peerPort = 0, localPort = 0;  // which of the host's TCP sockets carry the pictures
  pid_t relay = -1;                 // the reference server, for Orbivane
  std::int64_t bytes() const { return tcpBytesSent(host->pid(), peerPort, localPort); }
  void check() const {
    host->checkRunning();
    viewer->checkRunning();
  }
};

class Bench {
 public:
  explicit Bench(Options o) : o_(std::move(o)) {
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      home_.env().unset(name);
    logs_ = home_.home() / "logs";
    fs::create_directories(logs_);
    const bool orbivane = std::ranges::any_of(o_.systems, [](const auto& s) { return s != "vnc"; });
    if (orbivane) {
      server_ = std::make_unique<t::ServerProcess>();
      server_->add_user("host@example.com", "host-pass-1");
    }
    Screen s(host_.name());
    drawBase(s);
  }

  std::map<std::string, std::vector<Turn>> run() {
    std::map<std::string, std::vector<Turn>> all;
    for (int r = 0; r < o_.rounds; ++r)
      for (const auto& sys : o_.systems) {
        fmt::print(stderr, "round {}/{}: {}\n", r + 1, o_.rounds, label(sys));
        Turn turn = runTurn(sys, r);
        if (o_.verbose) printTurn(turn);
        all[sys].push_back(turn);
      }
    return all;
  }

  static std::string label(const std::string& sys) {
    if (sys == "h264") return "Orbivane H.264";
    if (sys == "tiles") return "Orbivane tiles";
    return "VNC (x11vnc + TigerVNC, Tight)";
  }

 private:
  void printTurn(const Turn& t) const {
    fmt::print(
        stderr,
        "  still: host {:.1f}% viewer {:.1f}% server {:.1f}% {:.2f} KB/s | load: host {:.1f}% viewer {:.1f}% "
        "server {:.1f}% {:.1f} KB/s {:.1f} pictures/s | latency median {:.1f} ms p90 {:.1f} ms missed {}\n",
        t.still.hostCpu, t.still.viewerCpu, t.still.serverCpu, t.still.kbps, t.load.hostCpu, t.load.viewerCpu,
        t.load.serverCpu, t.load.kbps, t.pictures, t.latMedian, t.latP90, t.missed);
  }

  Running startOrbivane(const std::string& sys, int round) {
    Running run;
    const fs::path bin = t::orbivane_binary();
    const std::string tag = fmt::format("{}-{}", sys, round + 1);
    run.host = std::make_unique<Proc>(
        "the Orbivane host",
        std::vector<std::string>{bin.string(), "-headless", "-server", server_->base_url(), "-email",
                                 "host@example.com", "-password", "host-pass-1"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", host_.name()},
                                                         {"ORBIVANE_CODEC", sys == "tiles" ? "jpeg" : ""}},
        logs_ / (tag + "-host.log"));
    std::optional<t::HostLine> line;
    waitFor("the Orbivane host's code line", 30s, [&] {
      run.host->checkRunning();
      return (line = t::host_line(run.host->log())).has_value();
    });
    run.viewer = std::make_unique<Proc>(
        "the Orbivane viewer",
        std::vector<std::string>{bin.string(), "-server", server_->base_url(), "-connect", line->code,
                                 "-connect-pass", line->password, "-no-log"},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", viewer_.name()}},
        logs_ / (tag + "-viewer.log"));
    run.peerPort = server_->port();
    run.relay = server_->pid();
    return run;
  }

  Running startVnc(int round) {
    Running run;
    const int port = freeTcpPort();
    const std::string tag = fmt::format("vnc-{}", round + 1);
    run.host = std::make_unique<Proc>(
        "x11vnc",
        std::vector<std::string>{"/usr/bin/x11vnc", "-display", host_.name(), "-rfbport",
                                 std::to_string(port), "-localhost", "-nopw", "-shared", "-forever",
                                 "-noipv6", "-q"},
        std::vector<std::pair<std::string, std::string>>{}, logs_ / (tag + "-x11vnc.log"));
    waitFor("x11vnc listening on port " + std::to_string(port), 20s, [&] {
      run.host->checkRunning();
      return run.host->log().find("PORT=" + std::to_string(port)) != std::string::npos;
    });
    run.viewer = std::make_unique<Proc>(
        "xtigervncviewer",
        std::vector<std::string>{"/usr/bin/xtigervncviewer", "-AutoSelect=0", "-PreferredEncoding=Tight",
                                 "-QualityLevel=8", "-CompressLevel=2", "-FullScreen=0", "-RemoteResize=0",
                                 "-Shared=1", "-ViewOnly=1", "-SecurityTypes=None",
                                 fmt::format("127.0.0.1::{}", port)},
        std::vector<std::pair<std::string, std::string>>{{"DISPLAY", viewer_.name()}},
        logs_ / (tag + "-viewer.log"));
    run.localPort = port;
    return run;
  }

  Turn runTurn(const std::string& sys, int round) {
    Screen hostScreen(host_.name());
    drawBase(hostScreen);
    Screen viewScreen(viewer_.name());
    viewScreen.fill(0, 0, kViewW, kViewH, 0x000000);
    viewScreen.sync();

    Running run = sys == "vnc" ? startVnc(round) : startOrbivane(sys, round);
    std::pair<int, int> off;
    try {
      waitFor("the first picture on the viewer's screen (" + label(sys) + ")", 40s, [&] {
        run.check();
        const auto found = findPicture(viewScreen);
        if (found) off = *found;
        return found.has_value();
      });
    } catch (const std::runtime_error& e) {
      const fs::path shot = outer_ / fmt::format("side_by_side-{}.ppm", sys);
      savePpm(viewScreen.grab(0, 0, kViewW, kViewH), shot);
      throw std::runtime_error(fmt::format("{}\n--- {}:\n{}\n--- {}:\n{}\n(the viewer's screen: {})",
                                           e.what(), run.host->name(), run.host->tail(), run.viewer->name(),
                                           run.viewer->tail(), shot.string()));
    }
    if (o_.verbose) fmt::print(stderr, "  picture at +{}+{} on the viewer's screen\n", off.first, off.second);

    Turn turn;
    const auto settle =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.settleSeconds));
    const auto phase =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.phaseSeconds));
    if (o_.phases.contains("still")) {
      sleepFor(settle);
      turn.still = measure(run, phase, [] {});
    }
    if (o_.phases.contains("load")) turn = loadPhase(run, viewScreen, off, settle, phase, turn);
    if (o_.phases.contains("latency")) latencyPhase(run, hostScreen, viewScreen, off, settle, round, turn);
    run.check();
    run.viewer->stop();
    run.host->stop();
    return turn;
  }

  // CPU of host and viewer and the host's bytes over a phase of the given length;
  // during() runs in between (it may block for the phase).
  template <class F>
  Sample measure(Running& run, Clock::duration length, F during) {
    run.check();
    const std::int64_t h0 = cpuTicks(run.host->pid()), v0 = cpuTicks(run.viewer->pid());
    const std::int64_t s0 = run.relay > 0 ? cpuTicks(run.relay) : 0;
    const std::int64_t b0 = run.bytes();
    const auto t0 = Clock::now();
    during();
    sleepFor(t0 + length - Clock::now());
    const std::int64_t h1 = cpuTicks(run.host->pid()), v1 = cpuTicks(run.viewer->pid());
    const std::int64_t s1 = run.relay > 0 ? cpuTicks(run.relay) : 0;
    const std::int64_t b1 = run.bytes();
    const auto wall = Clock::now() - t0;
    run.check();
    return {cpuPercent(h1 - h0, wall), cpuPercent(v1 - v0, wall),
            static_cast<double>(b1 - b0) / 1000.0 / seconds(wall),
            run.relay > 0 ? cpuPercent(s1 - s0, wall) : NAN};
  }

  Turn loadPhase(Running& run, Screen& viewScreen, std::pair<int, int> off, Clock::duration settle,
                 Clock::duration length, Turn turn) {
    // The drawing runs on its own thread at fixed times; this thread polls the viewer.
    std::atomic<bool> stop = false;
    std::atomic<std::int64_t> drawn = 0;
    const auto start = Clock::now();
    std::jthread drawer([&] {
      Screen s(host_.name());
      for (std::int64_t n = 1; !stop; ++n) {
        std::this_thread::sleep_until(start + n * std::chrono::microseconds(1000000 / kStepsPerSecond));
        drawStep(s, n);
        s.sync();
        drawn = n;
      }
    });
    struct Stop {
      std::atomic<bool>& flag;
      ~Stop() { flag = true; }  // before the drawer is joined, also on the way out of an error
    } stopper{stop};
    std::set<std::int64_t> seen;
    std::optional<int> last;
    long polls = 0, unclear = 0;
    const auto pollFor = [&](Clock::duration d) {
      for (const auto end = Clock::now() + d; Clock::now() < end; std::this_thread::sleep_for(2ms)) {
        checkInterrupt();
        const auto v = readMarker(viewScreen, off);
        ++polls;
        if (!v) ++unclear;
        // The same value twice in a row: not a picture caught half painted.
        if (v && last && *v == *last) {
          const std::int64_t now = drawn;
          const std::int64_t n = now - ((now - *v) % (1 << kMarkBits) + (1 << kMarkBits)) % (1 << kMarkBits);
          if (n > 0) seen.insert(n);
        }
        last = v;
      }
    };
    pollFor(settle);
    const std::int64_t first = drawn + 1;
    turn.load = measure(run, length, [&] { pollFor(length); });
    const std::int64_t lastStep = drawn;
    // The steps drawn in the window, shown in it or a little later.
    pollFor(1500ms);
    const auto shown =
        std::ranges::count_if(seen, [&](std::int64_t n) { return n >= first && n <= lastStep; });
    if (lastStep >= first)
      turn.pictures =
          static_cast<double>(shown) * kStepsPerSecond / static_cast<double>(lastStep - first + 1);
    if (o_.verbose) {
      fmt::print(stderr, "  load: steps {}..{}, {} shown; {} polls, {} of them unclear\n", first, lastStep,
                 shown, polls, unclear);
      // The host's own report, where it gives one.
      const std::string log = run.host->log();
      const auto at = log.rfind(" fps，");
      if (at != std::string::npos) {
        const auto from = log.rfind('\n', at);
        fmt::print(stderr, "  host says: {}\n", log.substr(from + 1, log.find('\n', at) - from - 1));
      }
    }
    return turn;
  }

  void latencyPhase(Running& run, Screen& hostScreen, Screen& viewScreen, std::pair<int, int> off,
                    Clock::duration settle, int round, Turn& turn) {
    static constexpr std::uint32_t kColours[] = {0xff2020, 0x20ff20, 0x2020ff, 0xffff20,
                                                 0xff20ff, 0x20ffff, 0xffffff};
    sleepFor(settle);
    Lcg rng(static_cast<std::uint64_t>(round) + 7);
    std::vector<double> ms;
    int missed = 0;
    for (int k = 0; k < o_.changes; ++k) {
      sleepFor(std::chrono::milliseconds(rng.range(150, 400)));
      run.check();
      const int x = rng.range(kChangeArea[0], kChangeArea[0] + kChangeArea[2] - kSquare);
      const int y = rng.range(kChangeArea[1], kChangeArea[1] + kChangeArea[3] - kSquare);
      // The colour farthest from what is there now (squares may overlap).
      const Rgb under = hostScreen.grab(x + kSquare / 2 - 4, y + kSquare / 2 - 4, 8, 8).mean(4, 4, 4);
      std::uint32_t colour = kColours[0];
      for (const auto c : kColours)
        if (distance(rgbOf(c), under) > distance(rgbOf(colour), under)) colour = c;
      const auto sample = [&] {
        return viewScreen.grab(off.first + x + kSquare / 2 - 4, off.second + y + kSquare / 2 - 4, 8, 8)
            .mean(4, 4, 4);
      };
      const Rgb before = sample();
      hostScreen.fill(x, y, kSquare, kSquare, colour);
      hostScreen.sync();
      const auto t0 = Clock::now();
      bool shown = false;
      while (!shown && Clock::now() - t0 < 3s) {
        // Shown: nearer the new colour than the old one, and near it (a first lossy
        // picture of the square counts).
        const Rgb got = sample();
        shown = distance(got, rgbOf(colour)) < std::min(120, distance(got, before));
        if (!shown) std::this_thread::sleep_for(1ms);
      }
      if (shown) {
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      } else {
        ++missed;
      }
    }
    turn.latMedian = percentile(ms, 0.5);
    turn.latP90 = percentile(ms, 0.9);
    turn.missed = missed;
  }

  Options o_;
  fs::path outer_ = fs::temp_directory_path();  // before home_ points TMPDIR into itself
  t::TempHome home_;
  fs::path logs_;
  t::XvfbDisplay host_{t::XvfbDisplay::Options{.width = kW, .height = kH}};
  t::XvfbDisplay viewer_{t::XvfbDisplay::Options{.width = kViewW, .height = kViewH}};
  std::unique_ptr<t::ServerProcess> server_;
};

// ---------------------------------------------------------------------------------
// The table

double medianOf(const std::vector<Turn>& turns, double Turn::*field) {
  std::vector<double> v;
  for (const auto& t : turns)
    if (!std::isnan(t.*field)) v.push_back(t.*field);
  return percentile(v, 0.5);
}

double medianOf(const std::vector<Turn>& turns, Sample Turn::*phase, double Sample::*field) {
  std::vector<double> v;
  for (const auto& t : turns)
    if (!std::isnan(t.*phase.*field)) v.push_back(t.*phase.*field);
  return percentile(v, 0.5);
}

std::string cell(double v, int digits) { return std::isnan(v) ? "–" : fmt::format("{:.{}f}", v, digits); }

void printTable(const Options& o, const std::map<std::string, std::vector<Turn>>& all) {
  struct Row {
    std::string name;
    std::function<double(const std::vector<Turn>&)> get;
    int digits;
    std::string phase;
  };
  const std::vector<Row> rows = {
      {"still: host CPU (% of a core)",
       [](const auto& v) { return medianOf(v, &Turn::still, &Sample::hostCpu); }, 1, "still"},
      {"still: host→viewer bytes/s",
       [](const auto& v) { return 1000 * medianOf(v, &Turn::still, &Sample::kbps); }, 0, "still"},
      {"still: viewer CPU (%)", [](const auto& v) { return medianOf(v, &Turn::still, &Sample::viewerCpu); },
       1, "still"},
      {"still: relay server CPU (%)",
       [](const auto& v) { return medianOf(v, &Turn::still, &Sample::serverCpu); }, 1, "still"},
      {"20 Hz: host CPU (%)", [](const auto& v) { return medianOf(v, &Turn::load, &Sample::hostCpu); }, 1,
       "load"},
      {"20 Hz: host→viewer KB/s", [](const auto& v) { return medianOf(v, &Turn::load, &Sample::kbps); }, 1,
       "load"},
      {"20 Hz: viewer CPU (%)", [](const auto& v) { return medianOf(v, &Turn::load, &Sample::viewerCpu); }, 1,
       "load"},
      {"20 Hz: relay server CPU (%)",
       [](const auto& v) { return medianOf(v, &Turn::load, &Sample::serverCpu); }, 1, "load"},
      {"20 Hz: pictures shown per second (of 20)", [](const auto& v) { return medianOf(v, &Turn::pictures); },
       1, "load"},
      {"latency median (ms)", [](const auto& v) { return medianOf(v, &Turn::latMedian); }, 1, "latency"},
      {"latency p90 (ms)", [](const auto& v) { return medianOf(v, &Turn::latP90); }, 1, "latency"},
  };
  const bool vnc = all.contains("vnc");
  std::vector<std::string> systems;
  for (const auto& s : o.systems)
    if (all.contains(s)) systems.push_back(s);
  std::string head = "| measure |", rule = "|---|";
  for (const auto& s : systems) head += " " + Bench::label(s) + " |", rule += "---:|";
  if (vnc)
    for (const auto& s : systems)
      if (s != "vnc") head += " " + Bench::label(s).substr(9) + " / VNC |", rule += "---:|";
  fmt::print(
      "\nMedians over {} round(s); phases {:.0f} s after {:.0f} s settling; {} latency changes per "
      "round.\n\n",
      o.rounds, o.phaseSeconds, o.settleSeconds, o.changes);
  fmt::print("{}\n{}\n", head, rule);
  for (const auto& row : rows) {
    if (!o.phases.contains(row.phase)) continue;
    std::string line = "| " + row.name + " |";
    std::map<std::string, double> v;
    for (const auto& s : systems) line += " " + cell(v[s] = row.get(all.at(s)), row.digits) + " |";
    if (vnc)
      for (const auto& s : systems)
        if (s != "vnc") line += " " + (v["vnc"] > 0 ? cell(v[s] / v["vnc"], 2) : std::string("–")) + " |";
    fmt::print("{}\n", line);
  }
  if (o.phases.contains("latency")) {
    std::string missed = "| latency: changes not shown within 3 s (all rounds) |";
    for (const auto& s : systems) {
      int m = 0;
      for (const auto& t : all.at(s)) m += t.missed;
      missed += " " + std::to_string(m) + " |";
    }
    if (vnc)
      for (const auto& s : systems)
        if (s != "vnc") missed += " |";
    fmt::print("{}\n", missed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  XInitThreads();
  // A failed request (a grab outside the screen, a window gone) is an error of that
  // call, not the end of the process with everything it started.
  XSetErrorHandler([](Display*, XErrorEvent* e) {
    fmt::print(stderr, "side_by_side: X error {} (request {})\n", e->error_code, e->request_code);
    return 0;
  });
  try {
    const Options o = parseOptions(argc, argv);
    const bool vnc = std::ranges::find(o.systems, "vnc") != o.systems.end();
    if (vnc)
      for (const char* p : {"/usr/bin/x11vnc", "/usr/bin/xtigervncviewer"})
        if (!fs::exists(p))
          throw std::runtime_error(
              fmt::format("{} is missing: apt-get install -y x11vnc tigervnc-viewer", p));
    std::map<std::string, std::vector<Turn>> all;
    {
      Bench bench(o);
      all = bench.run();
    }
    printTable(o, all);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "side_by_side: {}\n", e.what());
    return 1;
  }
}
