// X11 backend: monitors from RandR 1.5; pictures of the root window through one
// MIT-SHM image per capturer, or XGetImage where shared memory cannot be used (a
// remote display, a server without the extension).
#include "screen/capture.hpp"
#include "screen/pixels.hpp"

#include "base/text.hpp"
#include "x11/connection.hpp"
#include "x11/shared_image.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <thread>
#include <optional>
#include <utility>

namespace orbivane::screen {

namespace {

constexpr const char* kNoScreenSize = "拿不到屏幕尺寸（可能运行在无桌面会话中）";
// X coordinates and sizes are 16-bit; anything larger is not a real screen.
constexpr int kMaxSide = 32767;
constexpr int kMaxDamageRects = 64;

using x11::Connection;
using x11::connect;
using x11::kServerLost;

base::Result<std::vector<Monitor>> listMonitors(Connection& conn) {
  Display* dpy = conn.get();
  int major = 0, minor = 0;
  if (!conn.randr() || !XRRQueryVersion(dpy, &major, &minor))
    return base::fail("XRRGetMonitors 失败: X 服务器没有 RandR 扩展");
  if (major < 1 || (major == 1 && minor < 5))
    return base::fail(base::errorf("XRRGetMonitors 失败: X 服务器的 RandR {}.{} 低于 1.5", major, minor));

  conn.clear();
  int n = 0;
  std::unique_ptr<XRRMonitorInfo, decltype(&XRRFreeMonitors)> list(
      XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &n), &XRRFreeMonitors);
  if (n < 0 || (n > 0 && list == nullptr)) return base::fail(conn.failure("XRRGetMonitors"));
  if (n == 0) return base::fail("没有检测到任何显示器");

  std::vector<Monitor> monitors;
  monitors.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const XRRMonitorInfo& m = list.get()[i];
    Monitor mon{.Index = i, .X = m.x, .Y = m.y, .W = m.width, .H = m.height, .Primary = m.primary != 0};
    if (char* name = XGetAtomName(dpy, m.name)) {
      mon.Name = name;
      XFree(name);
    }
    monitors.push_back(std::move(mon));
  }
  return monitors;
}

struct ImageDeleter {
  void operator()(XImage* img) const { XDestroyImage(img); }
};

bool empty(const Rect& r) { return r.w <= 0 || r.h <= 0; }

Rect intersect(const Rect& a, const Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// Damage notices of the root window on a connection and thread of their own, so the
// session loop can sleep until something is drawn.
class changeWatcher {
 public:
  // Nothing when the server has no DAMAGE or the thread cannot be set up.
  static std::unique_ptr<changeWatcher> Start(std::function<void()> notify) {
    auto conn = std::make_unique<Connection>();
    if (!conn->ok()) return nullptr;
    Display* dpy = conn->get();
    int event = 0, error = 0;
    if (!XDamageQueryExtension(dpy, &event, &error)) return nullptr;
    conn->clear();
    const Damage damage = XDamageCreate(dpy, DefaultRootWindow(dpy), XDamageReportNonEmpty);
    if (conn->sync()) return nullptr;
    const int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) return nullptr;
    std::unique_ptr<changeWatcher> w(new changeWatcher(std::move(conn), damage, event, stop));
    w->thread_ = std::jthread([p = w.get(), fn = std::move(notify)] { p->run(fn); });
    return w;
  }

  ~changeWatcher() {
    const std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    if (!conn_->lost()) XDamageDestroy(conn_->get(), damage_);
    close(stop_);
  }

 private:
  changeWatcher(std::unique_ptr<Connection> conn, Damage damage, int event, int stop)
      : conn_(std::move(conn)), damage_(damage), event_(event), stop_(stop) {}

  void run(const std::function<void()>& notify) {
    Display* dpy = conn_->get();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_, POLLIN, 0}};
    while (!conn_->lost()) {
      bool drawn = false;
      while (XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == event_ + XDamageNotify) drawn = true;
      }
      if (drawn) {
        // Emptied, so that the next drawing is reported again. The server has done so
        // before the notice: whatever it had drawn until then, a grab after the notice
        // sees, and anything later is reported anew.
        XDamageSubtract(dpy, damage_, None, None);
        XSync(dpy, False);
        notify();
        continue;  // the sync may have queued more events
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        notify();  // the server is gone: let the loop find out
        break;
      }
    }
  }

  std::unique_ptr<Connection> conn_;
  Damage damage_;
  int event_;
  int stop_;
  std::jthread thread_;
};

// Captures a fixed rectangle of the root window. The part outside the root window
// (a monitor partly off the screen, or a screen that shrank) stays black.
class X11Capturer final : public Capturer {
 public:
  static base::Result<std::unique_ptr<Capturer>> Open(std::unique_ptr<Connection> conn, Rect rect) {
    if (empty(rect)) return base::fail("抓取区域尺寸为 0");
    if (rect.w > kMaxSide || rect.h > kMaxSide)
      return base::fail(base::errorf("抓取区域过大: {}×{}", rect.w, rect.h));
    std::unique_ptr<X11Capturer> cap(new X11Capturer(std::move(conn), rect));
    if (auto ok = cap->start(); !ok) return base::fail(ok.error());
    return cap;
  }

  ~X11Capturer() override { Close(); }

  PixelSize Size() const override { return {rect_.w, rect_.h}; }

  base::Result<std::span<const std::uint8_t>> Grab() override {
    if (!conn_) return base::fail(base::Error("抓取器已关闭").with_id(base::ErrClosed));
    const char* op = use_shm_ ? "XShmGetImage" : "XGetImage";
    if (!conn_->lost()) followRoot();
    if (conn_->lost()) return base::fail(base::errorf("{} 失败: {}", op, kServerLost));
    if (empty(visible_)) return pixels();

    // From here on what is drawn shows as damage again (also what is drawn while we read).
    std::optional<std::vector<Rect>> parts = takeDamage();
    damaged_.reset();
    auto ok = read(op);
    if (!ok) {
      known_ = false;  // the next picture is compared with an older one
      return base::fail(std::move(ok.error()));
    }
    if (known_) damaged_ = std::move(parts);
    known_ = parts.has_value();
    return pixels();
  }

  std::optional<std::vector<Rect>> Damaged() const override { return damaged_; }

  bool WatchChanges(std::function<void()> notify) override {
    if (!conn_ || damage_ == 0 || watcher_) return false;
    watcher_ = changeWatcher::Start(std::move(notify));
    return watcher_ != nullptr;
  }

  bool MayHaveChanged() override {
    if (!conn_ || damage_ == 0 || conn_->lost()) return true;
    followRoot();  // takes the damage notices too
    return dirty_ || conn_->lost();
  }

  void Close() override {
    if (!conn_) return;
    watcher_.reset();
    if (!conn_->lost()) {
      if (damage_ != 0) XDamageDestroy(conn_->get(), damage_);
      if (parts_ != 0) XFixesDestroyRegion(conn_->get(), parts_);
    }
    damage_ = 0;
    parts_ = 0;
    releaseImage();
    out_ = {};
    conn_.reset();
  }

 private:
  X11Capturer(std::unique_ptr<Connection> conn, Rect rect) : conn_(std::move(conn)), rect_(rect) {}

  base::Result<void> start() {
    Display* dpy = conn_->get();
    const int screen = DefaultScreen(dpy);
    root_ = RootWindow(dpy, screen);
    visual_ = DefaultVisual(dpy, screen);
    depth_ = DefaultDepth(dpy, screen);
    if (visual_->c_class != TrueColor)
      return base::fail(base::errorf("不支持的像素格式: 屏幕的视觉类型 {} 不是 TrueColor", visual_->c_class));

    // Xlib's layout for images of this depth and visual: what both ways of reading give.
    XImage* probe =
        XCreateImage(dpy, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, nullptr, 1, 1, 32, 0);
    if (probe == nullptr) return base::fail("XCreateImage 失败");
    format_ = PixelFormat{.bits_per_pixel = probe->bits_per_pixel,
                          .msb_first = probe->byte_order == MSBFirst,
                          .red_mask = static_cast<std::uint32_t>(visual_->red_mask),
                          .green_mask = static_cast<std::uint32_t>(visual_->green_mask),
                          .blue_mask = static_cast<std::uint32_t>(visual_->blue_mask)};
    XDestroyImage(probe);
    auto converter = PixelConverter::For(format_);
    if (!converter) return base::fail(converter.error());
    converter_ = std::move(*converter);

    // Root size changes arrive as events, so a grab never asks for pixels off the screen.
    XSelectInput(dpy, root_, StructureNotifyMask);
    Window root_back = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    conn_->clear();
    if (!XGetGeometry(dpy, root_, &root_back, &x, &y, &w, &h, &border, &depth))
      return base::fail(conn_->failure("XGetGeometry"));
    root_size_ = {0, 0, static_cast<int>(w), static_cast<int>(h)};
    visible_ = intersect(rect_, root_size_);
    if (empty(visible_))
      return base::fail(
          base::errorf("抓取区域不在屏幕内: {}×{} 位于 ({}, {})", rect_.w, rect_.h, rect_.x, rect_.y));
    use_shm_ = XShmQueryExtension(dpy);
    // Anything drawn on the screen is reported once until the next grab takes it.
    int damageError = 0;
    if (XDamageQueryExtension(dpy, &damageEvent_, &damageError)) {
      conn_->clear();
      damage_ = XDamageCreate(dpy, root_, XDamageReportNonEmpty);
      if (conn_->sync()) damage_ = 0;  // refused: polling as before
    }
    // What was drawn, as rectangles, where XFixes regions can be read back.
    int fixesEvent = 0, fixesError = 0;
    if (damage_ != 0 && XFixesQueryExtension(dpy, &fixesEvent, &fixesError)) {
      conn_->clear();
      parts_ = XFixesCreateRegion(dpy, nullptr, 0);
      if (conn_->sync()) parts_ = 0;
    }
    prepare();
    return {};
  }

  // Sets up reading of visible_: the shared image where it can be used, and the output
  // buffer unless the shared image is the output itself.
  void prepare() {
    releaseImage();
    if (use_shm_ && !empty(visible_)) {
      // Without it (a server on another machine) the caller reads with XGetImage.
      shared_ = x11::SharedImage::Attach(*conn_, visual_, depth_, visible_.w, visible_.h);
      if (!shared_) use_shm_ = false;
    }
    direct_ = use_shm_ && visible_ == rect_ && converter_->Identity() &&
              shared_->get()->bytes_per_line == static_cast<int>(rect_.w) * 4;
    if (direct_) {
      out_ = {};
    } else {
      out_.assign(static_cast<std::size_t>(rect_.w) * static_cast<std::size_t>(rect_.h) * 4, 0);
    }
  }

  void releaseImage() { shared_.reset(); }


  // Empties the damage; what it held, in capture coordinates, when it can be read.
  std::optional<std::vector<Rect>> takeDamage() {
    if (damage_ == 0) return std::nullopt;
    Display* dpy = conn_->get();
    dirty_ = false;
    if (parts_ == 0) {
      XDamageSubtract(dpy, damage_, None, None);
      return std::nullopt;
    }
    XDamageSubtract(dpy, damage_, None, parts_);
    int n = 0;
    XRectangle bounds{};
    conn_->clear();
    std::unique_ptr<XRectangle, int (*)(void*)> list(XFixesFetchRegionAndBounds(dpy, parts_, &n, &bounds),
                                                     &XFree);
    if (conn_->error() || (n > 0 && list == nullptr)) return std::nullopt;
    std::vector<Rect> out;
    auto add = [&](const XRectangle& r) {
      const Rect in = intersect({r.x, r.y, r.width, r.height}, rect_);
      if (!empty(in)) out.push_back({in.x - rect_.x, in.y - rect_.y, in.w, in.h});
    };
    // Many small pieces cost more to walk than the box around them.
    if (n > kMaxDamageRects) {
      add(bounds);
    } else {
      for (int i = 0; i < n; ++i) add(list.get()[i]);
    }
    return out;
  }

  base::Result<void> read(const char* op) {
    Display* dpy = conn_->get();
    conn_->clear();
    if (use_shm_) {
      if (!XShmGetImage(dpy, root_, shared_->get(), visible_.x, visible_.y, AllPlanes))
        return base::fail(conn_->failure(op));
      if (!direct_) copyIn(*shared_->get());
      return {};
    }
    std::unique_ptr<XImage, ImageDeleter> img(
        XGetImage(dpy, root_, visible_.x, visible_.y, static_cast<unsigned>(visible_.w),
                  static_cast<unsigned>(visible_.h), AllPlanes, ZPixmap));
    if (!img) return base::fail(conn_->failure(op));
    const bool msb = img->byte_order == MSBFirst;
    if (img->bits_per_pixel != format_.bits_per_pixel || msb != format_.msb_first ||
        img->width != visible_.w || img->height != visible_.h ||
        img->bytes_per_line < visible_.w * (img->bits_per_pixel / 8))
      return base::fail(base::errorf("{} 失败: 图像格式与屏幕不符", op));
    copyIn(*img);
    return {};
  }

  // Takes note of root window resizes; a changed visible part is read afresh.
  void followRoot() {
    Display* dpy = conn_->get();
    Rect root = root_size_;
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ConfigureNotify && ev.xconfigure.window == root_)
        root = {0, 0, ev.xconfigure.width, ev.xconfigure.height};
      if (damage_ != 0 && ev.type == damageEvent_ + XDamageNotify) dirty_ = true;
    }
    if (root == root_size_) return;
    dirty_ = true;
    known_ = false;
    root_size_ = root;
    const Rect visible = intersect(rect_, root_size_);
    if (visible == visible_) return;
    visible_ = visible;
    prepare();
  }

  // Converts a picture of visible_ into its place in the output.
  void copyIn(const XImage& img) {
    const std::size_t stride = static_cast<std::size_t>(rect_.w) * 4;
    std::uint8_t* dst = out_.data() + static_cast<std::size_t>(visible_.y - rect_.y) * stride +
                        static_cast<std::size_t>(visible_.x - rect_.x) * 4;
    converter_->Convert(reinterpret_cast<const std::uint8_t*>(img.data),
                        static_cast<std::size_t>(img.bytes_per_line), visible_.w, visible_.h, dst, stride);
  }

  std::span<const std::uint8_t> pixels() const {
    const std::size_t size = static_cast<std::size_t>(rect_.w) * static_cast<std::size_t>(rect_.h) * 4;
    if (direct_) return {reinterpret_cast<const std::uint8_t*>(shared_->get()->data), size};
    return {out_.data(), size};
  }

  std::unique_ptr<Connection> conn_;
  const Rect rect_;  // the captured rectangle in root window coordinates
  Rect visible_;     // the part of it on the root window
  Rect root_size_;
  Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  PixelFormat format_;
  std::optional<PixelConverter> converter_;
  bool use_shm_ = false;
  Damage damage_ = 0;    // the root's damage, when the server has the extension
  int damageEvent_ = 0;  // its first event code
  bool dirty_ = true;    // damage seen since the last grab
  XserverRegion parts_ = 0;  // receives the damage at each grab, when XFixes is there
  bool known_ = false;       // the damage since the last good grab is complete
  std::optional<std::vector<Rect>> damaged_;  // what the last grab reports
  std::unique_ptr<changeWatcher> watcher_;
  std::unique_ptr<x11::SharedImage> shared_;  // the shared image of visible_, when use_shm_
  bool direct_ = false;                        // shared_ holds the output as it is
  std::vector<std::uint8_t> out_;  // the output otherwise
};

}  // namespace

base::Result<std::vector<Monitor>> ListMonitors() {
  auto conn = connect();
  if (!conn) return base::fail(conn.error());
  return listMonitors(**conn);
}

base::Result<std::unique_ptr<Capturer>> New() {
  auto conn = std::make_unique<Connection>();
  if (!conn->ok()) return base::fail(kNoScreenSize);
  Rect rect;
  if (auto monitors = listMonitors(*conn)) {
    const Monitor& m = (*monitors)[static_cast<std::size_t>(PrimaryIndex(*monitors))];
    rect = {m.X, m.Y, m.W, m.H};
  } else {
    Display* dpy = conn->get();
    rect = {0, 0, DisplayWidth(dpy, DefaultScreen(dpy)), DisplayHeight(dpy, DefaultScreen(dpy))};
    if (empty(rect)) return base::fail(kNoScreenSize);
  }
  return X11Capturer::Open(std::move(conn), rect);
}

base::Result<std::unique_ptr<Capturer>> NewMonitor(int index) {
  auto conn = connect();
  if (!conn) return base::fail(conn.error());
  auto monitors = listMonitors(**conn);
  if (!monitors) return base::fail(monitors.error());
  if (index < 0 || static_cast<std::size_t>(index) >= monitors->size())
    return base::fail(base::errorf("显示器序号越界: {}", index));
  const Monitor& m = (*monitors)[static_cast<std::size_t>(index)];
  return X11Capturer::Open(std::move(*conn), {m.X, m.Y, m.W, m.H});
}

}  // namespace orbivane::screen
