// X11 pictures of the desktop without the cover window. The screen itself shows the
// cover, so while it is up the desktop is put together again from the windows' own
// pixmaps: every child of the root is redirected (automatically, so the server still
// paints the screen), and each picture is the root's background (a backdrop window at
// the bottom that shows it) and then every viewable top-level but the cover, bottom to
// top, from its named pixmap with XRender, into a canvas pixmap read through MIT-SHM.
// Change notices come from a DAMAGE object per top-level, since the root's damage is
// silent under the cover.
#include "screen/cover.hpp"
#include "screen/pixels.hpp"

#include "x11/connection.hpp"
#include "x11/shared_image.hpp"

#include <optional>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrender.h>
#include <X11/extensions/shape.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

namespace orbivane::screen {

namespace {

using x11::Connection;

constexpr int kMaxDamageRects = 64;
constexpr int kMaxSide = 32767;
constexpr const char* kBackdropClass = "OrbivanePrivacyBackdrop";
// How often the watcher looks whether the cover went up or down.
constexpr std::chrono::milliseconds kCoverPoll{50};

bool empty(const Rect& r) { return r.w <= 0 || r.h <= 0; }

XRectangle xrect(const Rect& r) {
  return {static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.w),
          static_cast<unsigned short>(r.h)};
}

Rect intersect(const Rect& a, const Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Rect bounds(const Rect& a, const Rect& b) {
  if (empty(a)) return b;
  if (empty(b)) return a;
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

struct imageDeleter {
  void operator()(XImage* img) const { XDestroyImage(img); }
};

struct extensions {
  int damageEvent = 0;
  int shapeEvent = 0;
  bool shape = false;
  bool shm = false;
};

// Whether the server can compose (Composite 0.2 for named pixmaps, Render, DAMAGE,
// XFixes 2 for regions); the event bases it reports.
std::optional<extensions> query(Display* dpy) {
  extensions ext;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XCompositeQueryExtension(dpy, &event, &error)) return std::nullopt;
  major = 0, minor = 2;
  if (!XCompositeQueryVersion(dpy, &major, &minor) || (major == 0 && minor < 2)) return std::nullopt;
  if (!XRenderQueryExtension(dpy, &event, &error)) return std::nullopt;
  if (!XDamageQueryExtension(dpy, &ext.damageEvent, &error)) return std::nullopt;
  if (!XFixesQueryExtension(dpy, &event, &error)) return std::nullopt;
  major = 2, minor = 0;
  if (!XFixesQueryVersion(dpy, &major, &minor) || major < 2) return std::nullopt;
  ext.shape = XShapeQueryExtension(dpy, &ext.shapeEvent, &error);
  ext.shm = XShmQueryExtension(dpy);
  return ext;
}

// One child of the root as the server last told us.
struct topLevel {
  Window id = 0;
  Rect outer;  // with its border, in root coordinates
  int border = 0;
  bool viewable = false;
  bool output = false;  // InputOutput: it has pixels
  XRenderPictFormat* format = nullptr;
  Damage damage = 0;
  bool drawn = false;   // damage notices since its damage was last emptied
  bool shaped = false;  // its bounding shape is not its rectangle
  XserverRegion shape = 0;
  Pixmap pixmap = 0;  // its contents, named while it is viewable at this size
  Picture picture = 0;
};

// The top-levels of a display in stacking order (bottom first), kept current from the
// root's structure notices, and what was drawn on them from their damage. Used by one
// thread, on its connection.
class tracker {
 public:
  tracker(Connection& conn, extensions ext) : conn_(conn), ext_(ext) {
    Display* dpy = conn_.get();
    root_ = DefaultRootWindow(dpy);
  }
  ~tracker() { release(); }
  tracker(const tracker&) = delete;
  tracker& operator=(const tracker&) = delete;

  // Redirects the root's children and learns them; under a server grab so no notice
  // is about a state older than the list.
  bool start() {
    Display* dpy = conn_.get();
    conn_.clear();
    std::optional<x11::ServerGrab> grab(std::in_place, conn_);
    XCompositeRedirectSubwindows(dpy, root_, CompositeRedirectAutomatic);
    redirected_ = true;
    XSelectInput(dpy, root_, SubstructureNotifyMask | StructureNotifyMask);
    Window rootBack = 0, parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, root_, &rootBack, &parent, &children, &n)) {
      for (unsigned i = 0; i < n; ++i) add(children[i], nullptr);
      if (children != nullptr) XFree(children);
    }
    XWindowAttributes ra{};
    if (XGetWindowAttributes(dpy, root_, &ra)) root_size_ = {0, 0, ra.width, ra.height};
    grab.reset();
    const bool ok = !conn_.sync() && !conn_.lost();
    all_ = true;
    return ok;
  }

  // Forgets every window and undoes the redirection; harmless when repeated.
  void release() {
    Display* dpy = conn_.get();
    if (!conn_.lost()) {
      for (topLevel& t : windows_) drop(t, true);
      if (redirected_) XCompositeUnredirectSubwindows(dpy, root_, CompositeRedirectAutomatic);
      XSelectInput(dpy, root_, NoEventMask);
      XSync(dpy, False);
    }
    windows_.clear();
    redirected_ = false;
  }

  // Takes the queued notices; true when something may have been drawn outside the
  // window left out.
  bool take(Window excluded) {
    Display* dpy = conn_.get();
    bool changed = false;
    while (!conn_.lost() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      changed |= handle(ev, excluded);
    }
    return changed || conn_.lost();
  }

  // Empties the damage of the windows that reported some, so they report again.
  void subtract() {
    Display* dpy = conn_.get();
    for (topLevel& t : windows_)
      if (t.drawn && t.damage != 0) {
        XDamageSubtract(dpy, t.damage, None, None);
        t.drawn = false;
      }
  }

  // What changed since the last call, in root coordinates; nothing when anything may have.
  std::optional<std::vector<Rect>> takeDamage() {
    auto rects = std::exchange(rects_, {});
    if (std::exchange(all_, false)) return std::nullopt;
    return rects;
  }

  void invalidate() { all_ = true; }

  std::vector<topLevel>& windows() { return windows_; }
  const Rect& rootSize() const { return root_size_; }
  Window root() const { return root_; }

  // Frees what was named for a window (its pixmap and picture, and its shape when
  // withShape); the next picture names it afresh.
  void unname(topLevel& t, bool withShape) {
    Display* dpy = conn_.get();
    if (t.picture != 0) XRenderFreePicture(dpy, t.picture);
    if (t.pixmap != 0) XFreePixmap(dpy, t.pixmap);
    t.picture = 0;
    t.pixmap = 0;
    if (withShape && t.shape != 0) {
      XFixesDestroyRegion(dpy, t.shape);
      t.shape = 0;
    }
  }

 private:
  topLevel* find(Window w) {
    for (topLevel& t : windows_)
      if (t.id == w) return &t;
    return nullptr;
  }

  std::size_t position(Window w) const {
    for (std::size_t i = 0; i < windows_.size(); ++i)
      if (windows_[i].id == w) return i;
    return windows_.size();
  }

  // Learns a window (on top of the others); from its creation notice when there is one.
  void add(Window w, const XCreateWindowEvent* created) {
    if (find(w) != nullptr) return;
    Display* dpy = conn_.get();
    XWindowAttributes a{};
    conn_.clear();
    if (!XGetWindowAttributes(dpy, w, &a)) return;  // already gone
    topLevel t;
    t.id = w;
    t.output = a.c_class == InputOutput;
    if (created != nullptr) {
      t.border = created->border_width;
      t.outer = {created->x, created->y, created->width + 2 * t.border, created->height + 2 * t.border};
      t.viewable = false;
    } else {
      t.border = a.border_width;
      t.outer = {a.x, a.y, a.width + 2 * t.border, a.height + 2 * t.border};
      t.viewable = a.map_state == IsViewable;
    }
    if (t.output) {
      t.format = XRenderFindVisualFormat(dpy, a.visual);
      t.damage = XDamageCreate(dpy, w, XDamageReportBoundingBox);
      if (ext_.shape) {
        XShapeSelectInput(dpy, w, ShapeNotifyMask);
        t.shaped = isShaped(w);
      }
    }
    windows_.push_back(t);
    if (t.viewable) mark(t.outer);
  }

  bool isShaped(Window w) {
    Bool bounding = False, clip = False;
    int bx = 0, by = 0, cx = 0, cy = 0;
    unsigned bw = 0, bh = 0, cw = 0, ch = 0;
    if (!XShapeQueryExtents(conn_.get(), w, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch))
      return false;
    return bounding != False;
  }

  void drop(topLevel& t, bool destroyDamage) {
    unname(t, true);
    if (destroyDamage && t.damage != 0) XDamageDestroy(conn_.get(), t.damage);
    t.damage = 0;
  }

  void remove(Window w, bool destroyed) {
    const std::size_t i = position(w);
    if (i == windows_.size()) return;
    topLevel& t = windows_[i];
    if (t.viewable) mark(t.outer);
    // A destroyed window takes its damage with it.
    drop(t, !destroyed);
    windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(i));
  }

  // Moves a window just above sibling (to the bottom for None).
  void restack(Window w, Window sibling) {
    const std::size_t i = position(w);
    if (i == windows_.size()) return;
    topLevel t = windows_[i];
    windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(i));
    std::size_t at = 0;
    if (sibling != None) {
      const std::size_t s = position(sibling);
      at = s == windows_.size() ? windows_.size() : s + 1;
    }
    windows_.insert(windows_.begin() + static_cast<std::ptrdiff_t>(at), t);
  }

  void mark(const Rect& r) {
    if (empty(r)) return;
    if (rects_.size() >= kMaxDamageRects) {
      Rect box = r;
      for (const Rect& q : rects_) box = bounds(box, q);
      rects_.assign(1, box);
      return;
    }
    rects_.push_back(r);
  }

  bool handle(const XEvent& ev, Window excluded) {
    if (ev.type == ext_.damageEvent + XDamageNotify) {
      const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(ev);
      topLevel* t = find(d.drawable);
      if (t == nullptr) return false;
      t->drawn = true;
      if (t->id == excluded || !t->viewable) return false;
      const Rect inner{t->outer.x + t->border + d.area.x, t->outer.y + t->border + d.area.y, d.area.width,
                       d.area.height};
      mark(intersect(inner, t->outer));
      return true;
    }
    if (ext_.shape && ev.type == ext_.shapeEvent + ShapeNotify) {
      const auto& s = reinterpret_cast<const XShapeEvent&>(ev);
      topLevel* t = find(s.window);
      if (t == nullptr || s.kind != ShapeBounding) return false;
      if (t->shape != 0) XFixesDestroyRegion(conn_.get(), t->shape);
      t->shape = 0;
      t->shaped = s.shaped != False;
      if (t->id == excluded || !t->viewable) return false;
      mark(t->outer);
      return true;
    }
    switch (ev.type) {
      case CreateNotify:
        if (ev.xcreatewindow.parent != root_) return false;
        add(ev.xcreatewindow.window, &ev.xcreatewindow);
        return false;  // not viewable yet
      case DestroyNotify:
        if (ev.xdestroywindow.event != root_) return false;
        remove(ev.xdestroywindow.window, true);
        return ev.xdestroywindow.window != excluded;
      case ReparentNotify:
        if (ev.xreparent.event != root_) return false;
        if (ev.xreparent.parent == root_) {
          add(ev.xreparent.window, nullptr);
        } else {
          remove(ev.xreparent.window, false);
        }
        return ev.xreparent.window != excluded;
      case MapNotify:
      case UnmapNotify: {
        const Window w = ev.type == MapNotify ? ev.xmap.window : ev.xunmap.window;
        if ((ev.type == MapNotify ? ev.xmap.event : ev.xunmap.event) != root_) return false;
        topLevel* t = find(w);
        if (t == nullptr) return false;
        t->viewable = ev.type == MapNotify;
        unname(*t, false);
        if (w == excluded) return false;
        mark(t->outer);
        return true;
      }
      case ConfigureNotify: {
        const XConfigureEvent& c = ev.xconfigure;
        if (c.window == root_) {
          root_size_ = {0, 0, c.width, c.height};
          all_ = true;
          return true;
        }
        if (c.event != root_) return false;
        topLevel* t = find(c.window);
        if (t == nullptr) return false;
        const Rect before = t->outer;
        const int border = t->border;
        t->border = c.border_width;
        t->outer = {c.x, c.y, c.width + 2 * c.border_width, c.height + 2 * c.border_width};
        if (t->outer.w != before.w || t->outer.h != before.h || border != t->border) unname(*t, true);
        const bool viewable = t->viewable;
        restack(c.window, c.above);
        if (c.window == excluded || !viewable) return false;
        mark(before);
        mark(t->outer);
        return true;
      }
      case GravityNotify: {
        if (ev.xgravity.event != root_) return false;
        topLevel* t = find(ev.xgravity.window);
        if (t == nullptr) return false;
        const Rect before = t->outer;
        t->outer.x = ev.xgravity.x;
        t->outer.y = ev.xgravity.y;
        if (t->id == excluded || !t->viewable) return false;
        mark(before);
        mark(t->outer);
        return true;
      }
      case CirculateNotify: {
        if (ev.xcirculate.event != root_) return false;
        const std::size_t i = position(ev.xcirculate.window);
        if (i == windows_.size()) return false;
        topLevel t = windows_[i];
        windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(i));
        if (ev.xcirculate.place == PlaceOnTop) {
          windows_.push_back(t);
        } else {
          windows_.insert(windows_.begin(), t);
        }
        if (t.id == excluded || !t.viewable) return false;
        mark(t.outer);
        return true;
      }
      default: return false;
    }
  }

  Connection& conn_;
  extensions ext_;
  Window root_ = 0;
  Rect root_size_;
  bool redirected_ = false;
  std::vector<topLevel> windows_;  // bottom first
  std::vector<Rect> rects_;        // drawn since the last takeDamage
  bool all_ = true;                // anything may have changed
};

// Puts pictures of a fixed rectangle together from the windows' pixmaps.
class composer {
 public:
  static std::unique_ptr<composer> Open(Rect rect) {
    auto conn = std::make_unique<Connection>();
    if (!conn->ok()) return nullptr;
    auto ext = query(conn->get());
    if (!ext) return nullptr;
    std::unique_ptr<composer> c(new composer(std::move(conn), *ext, rect));
    if (!c->start()) return nullptr;
    return c;
  }

  ~composer() {
    Display* dpy = conn_->get();
    tracker_.release();
    if (!conn_->lost()) {
      if (canvasPicture_ != 0) XRenderFreePicture(dpy, canvasPicture_);
      if (canvas_ != 0) XFreePixmap(dpy, canvas_);
      if (backdrop_ != 0) XDestroyWindow(dpy, backdrop_);
    }
    releaseImage();
    if (!conn_->lost()) XSync(dpy, False);
  }

  bool MayHaveChanged(Window excluded) {
    dirty_ |= tracker_.take(excluded);
    return dirty_;
  }

  std::optional<std::vector<Rect>> Damaged() const { return damaged_; }

  base::Result<std::span<const std::uint8_t>> Grab(Window excluded) {
    if (conn_->lost()) return base::fail(base::errorf("合成抓屏失败: {}", x11::kServerLost));
    // A window left out that was not before: its place is drawn afresh.
    if (excluded != excluded_) tracker_.invalidate();
    excluded_ = excluded;
    damaged_.reset();
    std::optional<std::vector<Rect>> parts;
    base::Result<void> ok;
    for (int attempt = 0; attempt < 2; ++attempt) {
      tracker_.take(excluded);
      followRoot();
      tracker_.subtract();
      parts = takeDamage();
      ok = composeAndRead(excluded, parts ? std::optional<std::vector<Rect>>(rootDamage_) : std::nullopt);
      if (ok) break;
      known_ = false;
    }
    dirty_ = false;
    if (!ok) return base::fail(std::move(ok.error()));
    if (known_) damaged_ = std::move(parts);
    known_ = true;
    return pixels();
  }

 private:
  composer(std::unique_ptr<Connection> conn, extensions ext, Rect rect)
      : conn_(std::move(conn)), ext_(ext), tracker_(*conn_, ext), rect_(rect) {}

  bool start() {
    Display* dpy = conn_->get();
    const int screen = DefaultScreen(dpy);
    visual_ = DefaultVisual(dpy, screen);
    depth_ = DefaultDepth(dpy, screen);
    if (visual_->c_class != TrueColor) return false;
    XImage* probe =
        XCreateImage(dpy, visual_, static_cast<unsigned>(depth_), ZPixmap, 0, nullptr, 1, 1, 32, 0);
    if (probe == nullptr) return false;
    const PixelFormat format{.bits_per_pixel = probe->bits_per_pixel,
                             .msb_first = probe->byte_order == MSBFirst,
                             .red_mask = static_cast<std::uint32_t>(visual_->red_mask),
                             .green_mask = static_cast<std::uint32_t>(visual_->green_mask),
                             .blue_mask = static_cast<std::uint32_t>(visual_->blue_mask)};
    bitsPerPixel_ = probe->bits_per_pixel;
    XDestroyImage(probe);
    auto converter = PixelConverter::For(format);
    if (!converter) return false;
    converter_ = std::move(*converter);

    if (!tracker_.start()) return false;
    root_size_ = tracker_.rootSize();
    const Window root = tracker_.root();

    // The root's background, as a window at the bottom that shows it (the root itself
    // cannot be redirected); input passes through it to the root.
    conn_->clear();
    XSetWindowAttributes wa{};
    wa.background_pixmap = ParentRelative;
    wa.override_redirect = True;
    backdrop_ = XCreateWindow(dpy, root, 0, 0, static_cast<unsigned>(std::max(root_size_.w, 1)),
                              static_cast<unsigned>(std::max(root_size_.h, 1)), 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWBackPixmap | CWOverrideRedirect, &wa);
    XClassHint hint{const_cast<char*>(kBackdropClass), const_cast<char*>(kBackdropClass)};
    XSetClassHint(dpy, backdrop_, &hint);
    if (ext_.shape) XShapeCombineRectangles(dpy, backdrop_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XLowerWindow(dpy, backdrop_);
    XMapWindow(dpy, backdrop_);

    canvas_ = XCreatePixmap(dpy, root, static_cast<unsigned>(rect_.w), static_cast<unsigned>(rect_.h),
                            static_cast<unsigned>(depth_));
    canvasFormat_ = XRenderFindVisualFormat(dpy, visual_);
    if (canvasFormat_ == nullptr) return false;
    canvasPicture_ = XRenderCreatePicture(dpy, canvas_, canvasFormat_, 0, nullptr);
    if (conn_->sync()) return false;
    if (ext_.shm) shared_ = x11::SharedImage::Attach(*conn_, visual_, depth_, rect_.w, rect_.h);
    if (!shared_) ext_.shm = false;
    direct_ = ext_.shm && converter_->Identity() && shared_->get()->bytes_per_line == rect_.w * 4;
    if (!direct_) out_.assign(static_cast<std::size_t>(rect_.w) * static_cast<std::size_t>(rect_.h) * 4, 0);
    return true;
  }

  void releaseImage() { shared_.reset(); }


  // The backdrop keeps the root's size.
  void followRoot() {
    const Rect now = tracker_.rootSize();
    if (now == root_size_ || empty(now)) return;
    root_size_ = now;
    XResizeWindow(conn_->get(), backdrop_, static_cast<unsigned>(now.w), static_cast<unsigned>(now.h));
  }

  // The damage in capture coordinates; rootDamage_ keeps it in root coordinates.
  std::optional<std::vector<Rect>> takeDamage() {
    auto rects = tracker_.takeDamage();
    rootDamage_.clear();
    if (!rects) return std::nullopt;
    rootDamage_ = *rects;
    std::vector<Rect> out;
    for (const Rect& r : *rects) {
      const Rect in = intersect(r, rect_);
      if (!empty(in)) out.push_back({in.x - rect_.x, in.y - rect_.y, in.w, in.h});
    }
    return out;
  }

  // Draws what may have changed (damage in root coordinates; everything for nothing)
  // and reads the canvas; nothing at all when nothing was drawn since a good picture.
  base::Result<void> composeAndRead(Window excluded, const std::optional<std::vector<Rect>>& damage) {
    Display* dpy = conn_->get();
    conn_->clear();
    const bool whole = !canvasValid_ || !damage;
    std::vector<XRectangle> limitRects;
    if (whole) {
      limitRects.push_back(xrect(rect_));
    } else {
      for (const Rect& r : *damage)
        if (const Rect in = intersect(r, rect_); !empty(in)) limitRects.push_back(xrect(in));
      if (limitRects.empty()) return {};  // the canvas and the picture read from it still hold
    }
    canvasValid_ = false;  // until this picture has been read
    // Off the root (a monitor partly off the screen) stays black.
    if (whole && intersect(rect_, root_size_) != rect_) {
      const XRenderColor black{0, 0, 0, 0xffff};
      XRenderFillRectangle(dpy, PictOpSrc, canvasPicture_, &black, 0, 0, static_cast<unsigned>(rect_.w),
                           static_cast<unsigned>(rect_.h));
    }
    // What each window shows, from the top down: its shape less what lies above it (a
    // window with alpha hides nothing), within the part to draw. Only that is drawn, so
    // each pixel is drawn about once whatever the windows' sizes. Regions live in the
    // server: no round trips.
    const XserverRegion limit =
        XFixesCreateRegion(dpy, limitRects.data(), static_cast<int>(limitRects.size()));
    const XserverRegion above = XFixesCreateRegion(dpy, nullptr, 0);
    struct draw {
      topLevel* t;
      XserverRegion visible;
      bool alpha;
    };
    std::vector<draw> draws;
    auto& windows = tracker_.windows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      topLevel& t = *it;
      if (!t.viewable || !t.output || t.id == excluded || t.format == nullptr) continue;
      if (empty(intersect(t.outer, rect_))) continue;
      const bool alpha = t.format->type == PictTypeDirect && t.format->direct.alphaMask != 0;
      XserverRegion mine = 0;
      if (t.shaped) {
        if (t.shape == 0) t.shape = XFixesCreateRegionFromWindow(dpy, t.id, WindowRegionBounding);
        mine = XFixesCreateRegion(dpy, nullptr, 0);
        XFixesCopyRegion(dpy, mine, t.shape);
        XFixesTranslateRegion(dpy, mine, t.outer.x + t.border, t.outer.y + t.border);
      } else {
        XRectangle r = xrect(t.outer);
        mine = XFixesCreateRegion(dpy, &r, 1);
      }
      const XserverRegion visible = XFixesCreateRegion(dpy, nullptr, 0);
      XFixesSubtractRegion(dpy, visible, mine, above);
      XFixesIntersectRegion(dpy, visible, visible, limit);
      if (!alpha) XFixesUnionRegion(dpy, above, above, mine);
      XFixesDestroyRegion(dpy, mine);
      draws.push_back({&t, visible, alpha});
    }
    XFixesDestroyRegion(dpy, above);
    XFixesDestroyRegion(dpy, limit);

    std::vector<topLevel*> named;  // this time; forgotten again when something failed
    for (auto it = draws.rbegin(); it != draws.rend(); ++it) {
      topLevel& t = *it->t;
      if (t.pixmap == 0) {
        t.pixmap = XCompositeNameWindowPixmap(dpy, t.id);
        t.picture = XRenderCreatePicture(dpy, t.pixmap, t.format, 0, nullptr);
        named.push_back(&t);
      }
      const Rect on = intersect(t.outer, rect_);
      XFixesSetPictureClipRegion(dpy, canvasPicture_, -rect_.x, -rect_.y, it->visible);
      XRenderComposite(dpy, it->alpha ? PictOpOver : PictOpSrc, t.picture, None, canvasPicture_,
                       on.x - t.outer.x, on.y - t.outer.y, 0, 0, on.x - rect_.x, on.y - rect_.y,
                       static_cast<unsigned>(on.w), static_cast<unsigned>(on.h));
      XFixesDestroyRegion(dpy, it->visible);
    }
    XFixesSetPictureClipRegion(dpy, canvasPicture_, 0, 0, None);
    bool read = false;
    std::unique_ptr<XImage, imageDeleter> img;
    if (ext_.shm) {
      read = XShmGetImage(dpy, canvas_, shared_->get(), 0, 0, AllPlanes);
    } else {
      img.reset(XGetImage(dpy, canvas_, 0, 0, static_cast<unsigned>(rect_.w), static_cast<unsigned>(rect_.h),
                          AllPlanes, ZPixmap));
      read = img != nullptr && img->bits_per_pixel == bitsPerPixel_ && img->width == rect_.w &&
             img->height == rect_.h && img->bytes_per_line >= rect_.w * (img->bits_per_pixel / 8);
    }
    if (!read || conn_->error()) {
      auto err = conn_->failure(ext_.shm ? "合成抓屏 XShmGetImage" : "合成抓屏 XGetImage");
      // A window that went away while it was named: named again once its notices are in.
      for (topLevel* t : named) tracker_.unname(*t, false);
      return base::fail(std::move(err));
    }
    canvasValid_ = true;
    if (!direct_) {
      const XImage& src = ext_.shm ? *shared_->get() : *img;
      converter_->Convert(reinterpret_cast<const std::uint8_t*>(src.data),
                          static_cast<std::size_t>(src.bytes_per_line), rect_.w, rect_.h, out_.data(),
                          static_cast<std::size_t>(rect_.w) * 4);
    }
    return {};
  }

  std::span<const std::uint8_t> pixels() const {
    const std::size_t size = static_cast<std::size_t>(rect_.w) * static_cast<std::size_t>(rect_.h) * 4;
    if (direct_) return {reinterpret_cast<const std::uint8_t*>(shared_->get()->data), size};
    return {out_.data(), size};
  }

  std::unique_ptr<Connection> conn_;
  extensions ext_;
  tracker tracker_;
  const Rect rect_;
  Rect root_size_;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  int bitsPerPixel_ = 32;  // of the screen's images
  std::optional<PixelConverter> converter_;
  Window backdrop_ = 0;
  Pixmap canvas_ = 0;
  XRenderPictFormat* canvasFormat_ = nullptr;
  Picture canvasPicture_ = 0;
  std::unique_ptr<x11::SharedImage> shared_;  // the canvas's image, when ext_.shm
  bool direct_ = false;
  std::vector<std::uint8_t> out_;
  Window excluded_ = 0;
  bool dirty_ = true;
  bool known_ = false;
  bool canvasValid_ = false;  // the canvas holds the last picture read from it
  std::vector<Rect> rootDamage_;
  std::optional<std::vector<Rect>> damaged_;
};

// Change notices while the cover is up, on a connection and thread of its own: the
// damage of every top-level but the cover, and the cover going up or down.
class coverWatcher {
 public:
  static std::unique_ptr<coverWatcher> Start(std::shared_ptr<const Cover> cover,
                                             std::function<void()> notify) {
    auto conn = std::make_unique<Connection>();
    if (!conn->ok()) return nullptr;
    auto ext = query(conn->get());
    if (!ext) return nullptr;
    const int stop = eventfd(0, EFD_CLOEXEC);
    if (stop < 0) return nullptr;
    std::unique_ptr<coverWatcher> w(new coverWatcher(std::move(conn), *ext, std::move(cover), stop));
    w->thread_ = std::jthread([p = w.get(), fn = std::move(notify)] { p->run(fn); });
    return w;
  }

  ~coverWatcher() {
    const std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    tracker_.reset();
    close(stop_);
  }

 private:
  coverWatcher(std::unique_ptr<Connection> conn, extensions ext, std::shared_ptr<const Cover> cover, int stop)
      : conn_(std::move(conn)), ext_(ext), cover_(std::move(cover)), stop_(stop) {}

  void run(const std::function<void()>& notify) {
    Display* dpy = conn_->get();
    pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {stop_, POLLIN, 0}};
    while (!conn_->lost()) {
      const Window excluded = static_cast<Window>(cover_->Window());
      if ((excluded != 0) != (tracker_ != nullptr)) {
        if (excluded != 0) {
          tracker_ = std::make_unique<tracker>(*conn_, ext_);
          if (!tracker_->start()) tracker_.reset();
        } else {
          tracker_.reset();
        }
        notify();
      }
      if (tracker_) {
        if (tracker_->take(excluded)) {
          tracker_->subtract();
          XSync(dpy, False);
          notify();
          continue;  // the sync may have queued more notices
        }
      } else {
        while (XPending(dpy) > 0) {
          XEvent ev;
          XNextEvent(dpy, &ev);
        }
      }
      if (poll(fds, 2, static_cast<int>(kCoverPoll.count())) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        notify();
        break;
      }
    }
  }

  std::unique_ptr<Connection> conn_;
  extensions ext_;
  std::shared_ptr<const Cover> cover_;
  int stop_;
  std::unique_ptr<tracker> tracker_;  // while the cover is up
  std::jthread thread_;
};

// The plain capturer while the cover is down, the composer while it is up.
class coveredCapturer final : public Capturer {
 public:
  coveredCapturer(std::unique_ptr<Capturer> plain, std::shared_ptr<const Cover> cover, Rect rect)
      : plain_(std::move(plain)), cover_(std::move(cover)), rect_(rect) {}
  ~coveredCapturer() override { Close(); }

  PixelSize Size() const override { return plain_->Size(); }

  base::Result<std::span<const std::uint8_t>> Grab() override {
    if (closed_) return base::fail(base::Error("抓取器已关闭").with_id(base::ErrClosed));
    Window excluded = static_cast<Window>(cover_->Window());
    if (excluded == 0) {
      composer_.reset();
      auto px = plain_->Grab();
      // The cover is set before its window shows: when it is still unset, the
      // picture was read before the window was there.
      excluded = static_cast<Window>(cover_->Window());
      if (excluded == 0) {
        if (px) switched_ = std::exchange(last_, Mode::plain) != Mode::plain;
        return px;
      }
    }
    if (!composer_ && !unavailable_) {
      composer_ = composer::Open(rect_);
      unavailable_ = composer_ == nullptr;  // tried once per capturer: no such server
    }
    if (!composer_) {
      // Nothing to compose with: the screen as it is.
      auto px = plain_->Grab();
      if (px) switched_ = std::exchange(last_, Mode::plain) != Mode::plain;
      return px;
    }
    auto px = composer_->Grab(excluded);
    if (px) switched_ = std::exchange(last_, Mode::composed) != Mode::composed;
    return px;
  }

  std::optional<std::vector<Rect>> Damaged() const override {
    if (switched_) return std::nullopt;
    if (last_ == Mode::composed) return composer_ ? composer_->Damaged() : std::nullopt;
    return plain_->Damaged();
  }

  bool MayHaveChanged() override {
    const Window excluded = static_cast<Window>(cover_->Window());
    const Mode now = excluded != 0 && !unavailable_ ? Mode::composed : Mode::plain;
    if (now != last_) return true;
    if (now == Mode::composed) return !composer_ || composer_->MayHaveChanged(excluded);
    return plain_->MayHaveChanged();
  }

  bool WatchChanges(std::function<void()> notify) override {
    if (closed_ || watcher_) return false;
    if (!plain_->WatchChanges(notify)) return false;
    watcher_ = coverWatcher::Start(cover_, std::move(notify));
    // Without notices under the cover the loop must poll; the plain watcher's notices
    // only wake it more often.
    return watcher_ != nullptr;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    watcher_.reset();
    composer_.reset();
    plain_->Close();
  }

 private:
  enum class Mode { none, plain, composed };

  std::unique_ptr<Capturer> plain_;
  std::shared_ptr<const Cover> cover_;
  const Rect rect_;  // in root coordinates
  std::unique_ptr<composer> composer_;
  std::unique_ptr<coverWatcher> watcher_;
  bool unavailable_ = false;
  bool closed_ = false;
  Mode last_ = Mode::none;
  bool switched_ = true;  // the last grab was the first of its mode
};

}  // namespace

base::Result<std::unique_ptr<Capturer>> NewCovered(std::optional<int> monitor,
                                                   std::shared_ptr<const Cover> cover) {
  auto plain = monitor ? NewMonitor(*monitor) : New();
  if (!plain) return base::fail(std::move(plain.error()));
  if (!cover) return plain;
  // The same rectangle as the plain capturer's: its monitor, else the whole screen.
  Rect rect{0, 0, (*plain)->Size().width, (*plain)->Size().height};
  if (auto monitors = ListMonitors(); monitors && !monitors->empty()) {
    const int at = monitor ? *monitor : PrimaryIndex(*monitors);
    if (at >= 0 && static_cast<std::size_t>(at) < monitors->size()) {
      const Monitor& m = (*monitors)[static_cast<std::size_t>(at)];
      if (m.W == rect.w && m.H == rect.h) rect = {m.X, m.Y, m.W, m.H};
    }
  }
  if (rect.w > kMaxSide || rect.h > kMaxSide) return plain;
  return std::unique_ptr<Capturer>(
      std::make_unique<coveredCapturer>(std::move(*plain), std::move(cover), rect));
}

}  // namespace orbivane::screen
