// X11 backend: the virtual displays are RandR outputs of a virtual display driver (see
// isVirtualOutput), the primary output excluded. One is attached when its CRTC shows a
// mode. Every call opens its own connection and reads the live configuration; changes
// are made under a server grab, so that no other client changes the screen between
// the reading and the writing.
#include "vdisplay/vdisplay.hpp"

#include "base/text.hpp"
#include "x11/connection.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace orbivane::vdisplay {

namespace {

using x11::Connection;

// Attach ends with this after trying each dark output, so it covers a missing free CRTC as well as
// a mode or configuration the server refused.
constexpr const char* kNoFreeOutput = "接入虚拟屏失败：没有可用的显示输出";

// Xrandr allocates these replies itself, so each kind must go back through its own XRRFree
// function; a plain delete would be undefined behaviour.
struct ResourcesDeleter {
  void operator()(XRRScreenResources* r) const { XRRFreeScreenResources(r); }
};
struct OutputDeleter {
  void operator()(XRROutputInfo* o) const { XRRFreeOutputInfo(o); }
};
struct CrtcDeleter {
  void operator()(XRRCrtcInfo* c) const { XRRFreeCrtcInfo(c); }
};

// Copied out of the server's reply, which is freed at the end of each loop pass in readLayout, so
// the values stay usable afterwards.
struct crtcState {
  RRCrtc id = 0;
  int x = 0, y = 0, w = 0, h = 0;
  RRMode mode = 0;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
  // Mode 0 is None in X11: the CRTC scans out nothing, whatever position it reports.
  bool active() const { return mode != 0; }
};

struct outputState {
  RROutput id = 0;
  std::string name;
  RRCrtc crtc = 0;
  std::vector<RRCrtc> crtcs;  // the CRTCs that can drive it
  std::vector<RRMode> modes;
};

// One reading of the screen's configuration.
struct layout {
  // Kept for the layout's whole life: displayMode searches its mode table, and XRRSetCrtcConfig
  // takes its configuration timestamp from it.
  std::unique_ptr<XRRScreenResources, ResourcesDeleter> res;
  std::vector<crtcState> crtcs;
  std::vector<outputState> outputs;
  RROutput primary = 0;
  int width = 0, height = 0;  // the screen's size now

  // The pointer leads into the crtcs vector, so it must not outlive the layout. An id that was not
  // in the reading gives nullptr.
  const crtcState* crtc(RRCrtc id) const {
    for (const crtcState& c : crtcs)
      if (c.id == id) return &c;
    return nullptr;
  }
  // Being assigned to a CRTC is not enough: the CRTC must also be in the reading and have a mode.
  // Monitors, Attach and Detach share this test for an attached display.
  const crtcState* shown(const outputState& o) const {
    const crtcState* c = o.crtc != 0 ? crtc(o.crtc) : nullptr;
    return c != nullptr && c->active() ? c : nullptr;
  }
  // The driver's outputs, in the server's order.
  std::vector<const outputState*> virtuals() const {
    std::vector<const outputState*> out;
    for (const outputState& o : outputs)
      if (o.id != primary && isVirtualOutput(o.name)) out.push_back(&o);
    return out;
  }
  // Where the desktop ends on the right; 0 with nothing shown.
  int rightEdge() const {
    // CRTCs at x 0 and x 1920, widths 1920 and 1280, give max(1920, 3200) = 3200, the x where
    // Attach puts the next display.
    int edge = 0;
    for (const crtcState& c : crtcs)
      if (c.active()) edge = std::max(edge, c.x + c.w);
    return edge;
  }
};

// Version 1.3 is the floor because XRRGetScreenResourcesCurrent and XRRGetOutputPrimary arrived
// with it: 1.2 is refused, 1.3 passes. Any failed query drops the whole reading, so callers never
// work on a partial layout.
base::Result<layout> readLayout(Connection& conn) {
  Display* dpy = conn.get();
  int major = 0, minor = 0;
  if (!conn.randr() || !XRRQueryVersion(dpy, &major, &minor) || major < 1 || (major == 1 && minor < 3))
    return base::fail("读取显示配置失败: X 服务器没有 RandR 1.3");
  const Window root = DefaultRootWindow(dpy);
  conn.clear();
  layout l;
  // The Current variant returns what the server already knows; XRRGetScreenResources would make it
  // probe the hardware again, which can be slow.
  l.res.reset(XRRGetScreenResourcesCurrent(dpy, root));
  if (!l.res) return base::fail(conn.failure("XRRGetScreenResourcesCurrent"));
  {
    Window r = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    // Asks the server for the root window's size. DisplayWidth and DisplayHeight hold values
    // stored in the client when the connection opened, which may be older than this reading.
    if (!XGetGeometry(dpy, root, &r, &x, &y, &w, &h, &border, &depth))
      return base::fail(conn.failure("XGetGeometry"));
    l.width = static_cast<int>(w);
    l.height = static_cast<int>(h);
  }
  for (int i = 0; i < l.res->ncrtc; ++i) {
    std::unique_ptr<XRRCrtcInfo, CrtcDeleter> info(XRRGetCrtcInfo(dpy, l.res.get(), l.res->crtcs[i]));
    if (!info) return base::fail(conn.failure("XRRGetCrtcInfo"));
    l.crtcs.push_back({.id = l.res->crtcs[i],
                       .x = info->x,
                       .y = info->y,
                       .w = static_cast<int>(info->width),
                       .h = static_cast<int>(info->height),
                       .mode = info->mode,
                       .rotation = info->rotation,
                       .outputs = {info->outputs, info->outputs + info->noutput}});
  }
  for (int i = 0; i < l.res->noutput; ++i) {
    std::unique_ptr<XRROutputInfo, OutputDeleter> info(XRRGetOutputInfo(dpy, l.res.get(), l.res->outputs[i]));
    if (!info) return base::fail(conn.failure("XRRGetOutputInfo"));
    l.outputs.push_back({.id = l.res->outputs[i],
                         .name = std::string(info->name, static_cast<std::size_t>(info->nameLen)),
                         .crtc = info->crtc,
                         .crtcs = {info->crtcs, info->crtcs + info->ncrtc},
                         .modes = {info->modes, info->modes + info->nmode}});
  }
  // Without a primary output the server takes the first one shown as the main one.
  l.primary = XRRGetOutputPrimary(dpy, root);
  // Must run after both vectors are filled, since shown looks through them. The output picked here
  // is then left out of virtuals; with nothing shown, primary stays 0 and excludes none.
  if (l.primary == 0) {
    for (const outputState& o : l.outputs)
      if (l.shown(o) != nullptr) {
        l.primary = o.id;
        break;
      }
  }
  return l;
}

// The screen's size in pixels, keeping its resolution in millimetres.
std::optional<std::string> setScreenSize(Connection& conn, const layout& l, int w, int h) {
  Display* dpy = conn.get();
  const int screen = DefaultScreen(dpy);
  // The ratio comes from the size known at connection time, with 96 dpi (25.4 mm per inch) when
  // that is zero. A screen of 1920 px and 508 mm grown to 3840 px is declared as 1016 mm wide.
  const double mmPerPxX = DisplayWidth(dpy, screen) > 0
                              ? static_cast<double>(DisplayWidthMM(dpy, screen)) / DisplayWidth(dpy, screen)
                              : 25.4 / 96;
  const double mmPerPxY = DisplayHeight(dpy, screen) > 0
                              ? static_cast<double>(DisplayHeightMM(dpy, screen)) / DisplayHeight(dpy, screen)
                              : 25.4 / 96;
  if (w == l.width && h == l.height) return std::nullopt;
  conn.clear();
  // Adding 0.5 rounds to the nearest millimetre, and the lower bound of 1 keeps a tiny ratio from
  // declaring a screen of 0 mm.
  XRRSetScreenSize(dpy, DefaultRootWindow(dpy), w, h, std::max(1, static_cast<int>(w * mmPerPxX + 0.5)),
                   std::max(1, static_cast<int>(h * mmPerPxY + 0.5)));
  return conn.sync();
}

// The mode of a new display: one the server has by our name, else made now.
base::Result<RRMode> displayMode(Connection& conn, const layout& l) {
  const Timings t = cvtTimings(kWidth, kHeight, kRefresh);
  // The name is the key for reuse: 1920, 1080 and 60 would give 1920x1080_60.00. Mode names are
  // unique on a server, so creating the same one for a second display would fail.
  const std::string name = fmt::format("{}x{}_{:.2f}", kWidth, kHeight, kRefresh);
  for (int i = 0; i < l.res->nmode; ++i) {
    const XRRModeInfo& m = l.res->modes[i];
    if (std::string_view(m.name, m.nameLength) == name) return m.id;
  }
  XRRModeInfo info{};
  info.width = static_cast<unsigned>(t.HDisplay);
  info.height = static_cast<unsigned>(t.VDisplay);
  // The timings count in kHz and RandR in Hz: 148500 becomes 148500000.
  info.dotClock = static_cast<unsigned long>(t.ClockKHz) * 1000;
  info.hSyncStart = static_cast<unsigned>(t.HSyncStart);
  info.hSyncEnd = static_cast<unsigned>(t.HSyncEnd);
  info.hTotal = static_cast<unsigned>(t.HTotal);
  info.vSyncStart = static_cast<unsigned>(t.VSyncStart);
  info.vSyncEnd = static_cast<unsigned>(t.VSyncEnd);
  info.vTotal = static_cast<unsigned>(t.VTotal);
  // The field is a plain char pointer although the call only reads it; name must live until
  // XRRCreateMode has returned.
  info.name = const_cast<char*>(name.c_str());
  info.nameLength = static_cast<unsigned>(name.size());
  // Negative horizontal and positive vertical sync is the polarity pair of standard CVT timings.
  info.modeFlags = RR_HSyncNegative | RR_VSyncPositive;
  conn.clear();
  // X errors arrive apart from the return value, so both the synced error and a zero id count as
  // failure.
  const RRMode mode = XRRCreateMode(conn.get(), DefaultRootWindow(conn.get()), &info);
  if (auto err = conn.sync(); err || mode == 0)
    return base::fail(base::errorf("接入虚拟屏失败: 创建 {} 模式失败: {}", name, err.value_or("未知错误")));
  return mode;
}

// A CRTC that can drive the output and drives nothing now.
std::optional<RRCrtc> freeCrtc(const layout& l, const outputState& o) {
  // Limited to the CRTCs this output can use. One without a mode but with outputs still assigned
  // is passed over, so that no other output's assignment is taken away.
  for (RRCrtc id : o.crtcs)
    if (const crtcState* c = l.crtc(id); c != nullptr && !c->active() && c->outputs.empty()) return id;
  return std::nullopt;
}

// Each call locks, connects and takes a fresh layout, so no configuration is carried from one call
// to the next. Attach and Detach also grab the server before reading.
class x11Driver final : public Driver {
 public:
  base::Result<std::vector<Monitor>> Monitors() override {
    std::lock_guard lock(mu_);
    auto conn = x11::connect();
    if (!conn) return base::fail(std::move(conn.error()));
    auto l = readLayout(**conn);
    if (!l) return base::fail(std::move(l.error()));
    std::vector<Monitor> out;
    for (const outputState* o : l->virtuals()) {
      Monitor m{.Name = o->name};
      // A dark output is still listed, with its name and without position or size, so callers can
      // see that it is available.
      if (const crtcState* c = l->shown(*o)) {
        m.Attached = true;
        m.Width = c->w;
        m.Height = c->h;
        m.X = c->x;
        m.Y = c->y;
      }
      out.push_back(std::move(m));
    }
    return out;
  }

  // Places the new display at the right edge of the desktop, top aligned, on the first dark
  // virtual output that the server accepts. Returns that output's name, which Detach takes back.
  base::Result<std::string> Attach() override {
    std::lock_guard lock(mu_);
    auto conn = x11::connect();
    if (!conn) return base::fail(std::move(conn.error()));
    Connection& c = **conn;
    Display* dpy = c.get();
    // Taken before the layout is read, so the free CRTC and the right edge still hold when they
    // are used. Declared after the connection, it is destroyed first, while the connection is
    // still open.
    x11::ServerGrab grab(c);
    auto l = readLayout(c);
    if (!l) return base::fail(std::move(l.error()));
    const auto virtuals = l->virtuals();
    if (virtuals.empty()) return base::fail(std::string(kInstallHint));
    std::vector<const outputState*> off;
    for (const outputState* o : virtuals)
      if (l->shown(*o) == nullptr) off.push_back(o);
    if (off.empty()) return base::fail(base::errorf("虚拟屏已全部接入（驱动提供 {} 块）", virtuals.size()));

    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    if (!XRRGetScreenSizeRange(dpy, DefaultRootWindow(dpy), &minW, &minH, &maxW, &maxH))
      return base::fail(c.failure("XRRGetScreenSizeRange"));
    const int x = l->rightEdge();
    // Only grows: a desktop ending at 1920 plus a display 1920 wide needs 3840, but a screen
    // already 5000 wide keeps 5000. The display sits at y 0, so its own height is enough.
    const int w = std::max(l->width, x + kWidth), h = std::max(l->height, kHeight);
    if (w > maxW || h > maxH)
      return base::fail(base::errorf("接入虚拟屏失败：屏幕最大 {}x{}，放不下 {}x{}", maxW, maxH, w, h));
    auto mode = displayMode(c, *l);
    if (!mode) return base::fail(std::move(mode.error()));

    bool grown = false;
    // A failure on one output is not final; the loop moves on to the next dark one.
    for (const outputState* o : off) {
      const auto crtc = freeCrtc(*l, *o);
      if (!crtc) continue;
      c.clear();
      // A CRTC can show a mode only on outputs that list it, so the mode is added first unless an
      // earlier attach already did so.
      if (std::find(o->modes.begin(), o->modes.end(), *mode) == o->modes.end())
        XRRAddOutputMode(dpy, o->id, *mode);
      if (c.sync()) continue;
      // The screen must be large enough before the CRTC is set, since the server rejects a CRTC
      // reaching past its edge. Later passes reuse the enlarged screen.
      if (!grown) {
        if (auto err = setScreenSize(c, *l, w, h))
          return base::fail(base::errorf("接入虚拟屏失败: 扩大屏幕失败: {}", *err));
        grown = true;
      }
      c.clear();
      RROutput id = o->id;
      const Status st =
          XRRSetCrtcConfig(dpy, l->res.get(), *crtc, CurrentTime, x, 0, *mode, RR_Rotate_0, &id, 1);
      // Two separate outcomes are checked: an X protocol error, and a RandR status that can refuse
      // the change without one.
      if (!c.sync() && st == RRSetConfigSuccess) return o->name;
    }
    // Nothing was switched on: the screen goes back to its size.
    if (grown) (void)setScreenSize(c, *l, l->width, l->height);
    return base::fail(kNoFreeOutput);
  }

  base::Result<void> Detach(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto conn = x11::connect();
    if (!conn) return base::fail(std::move(conn.error()));
    Connection& c = **conn;
    Display* dpy = c.get();
    x11::ServerGrab grab(c);
    auto l = readLayout(c);
    if (!l) return base::fail(std::move(l.error()));
    // Both sides are lowered, so ASCII case does not matter. An output that exists but is dark
    // gets the same answer as an unknown name.
    const std::string wanted = base::ascii_lower(name);
    const outputState* out = nullptr;
    for (const outputState& o : l->outputs)
      if (base::ascii_lower(o.name) == wanted && l->shown(o) != nullptr) out = &o;
    if (out == nullptr) return base::fail(base::errorf("{} 当前没有接入桌面", name));
    // Safe to dereference, because out was only set where shown returned a CRTC.
    const crtcState& crtc = *l->shown(*out);

    // What stays shown once the output is off: its CRTC goes dark unless it drives others.
    std::vector<RROutput> rest;
    for (RROutput id : crtc.outputs)
      if (id != out->id) rest.push_back(id);
    // Bounds of what remains. With 1920x1080 at x 0 and the leaving display at x 1920, right is
    // 1920 and bottom 1080. Other displays are not moved, so removing a middle one leaves a gap.
    int right = 0, bottom = 0;
    for (const crtcState& other : l->crtcs) {
      if (!other.active() || (other.id == crtc.id && rest.empty())) continue;
      right = std::max(right, other.x + other.w);
      bottom = std::max(bottom, other.y + other.h);
    }
    // No active CRTC would remain, so the request is refused before anything has been changed.
    if (right == 0 || bottom == 0) return base::fail(std::string(kLastScreen));

    c.clear();
    // Mode 0 with no outputs switches the CRTC off. If it mirrors to others, it is set again with
    // the same position, mode and rotation and only the remaining outputs.
    const Status st =
        rest.empty()
            ? XRRSetCrtcConfig(dpy, l->res.get(), crtc.id, CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0)
            : XRRSetCrtcConfig(dpy, l->res.get(), crtc.id, CurrentTime, crtc.x, crtc.y, crtc.mode,
                               crtc.rotation, rest.data(), static_cast<int>(rest.size()));
    if (auto err = c.sync()) return base::fail(base::errorf("摘除虚拟屏失败: {}", *err));
    if (st != RRSetConfigSuccess) return base::fail(base::errorf("摘除虚拟屏失败: {}", st));

    int minW = 0, minH = 0, maxW = 0, maxH = 0;
    if (!XRRGetScreenSizeRange(dpy, DefaultRootWindow(dpy), &minW, &minH, &maxW, &maxH))
      return base::fail(c.failure("XRRGetScreenSizeRange"));
    // Comes after the CRTC change, the reverse of Attach, because the screen may not become
    // smaller than an active CRTC. The server's minimum wins where the remaining area is smaller.
    if (auto err = setScreenSize(c, *l, std::max(minW, right), std::max(minH, bottom)))
      return base::fail(base::errorf("摘除虚拟屏失败: 缩小屏幕失败: {}", *err));
    return {};
  }

 private:
  std::mutex mu_;  // one change at a time from this process
};

}  // namespace

std::unique_ptr<Driver> New() { return std::make_unique<x11Driver>(); }

}  // namespace orbivane::vdisplay
