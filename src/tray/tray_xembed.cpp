// The icon as an XEmbed system-tray icon, for desktops without a StatusNotifierWatcher:
// docked with the _NET_SYSTEM_TRAY_S<screen> manager, painted with the drawn logo; a
// double click shows the status, a right click a small menu of our own.
#include "tray/linux_internal.hpp"

#include "x11/connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <cairo-xlib.h>
#include <glib-unix.h>
#include <pango/pangocairo.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstring>

namespace orbivane::tray::detail {

namespace {

// The opcode that dock() puts into data.l[1] of its message.
constexpr long kRequestDock = 0;
constexpr long kXEmbedMapped = 1;
// Compared with the server's event times, so a slow event loop does not turn a double click into
// two single ones.
constexpr unsigned long kDoubleClickMs = 400;
// Space above the first row and below the last one.
constexpr int kMenuPad = 4;
constexpr int kRowPad = 6;
constexpr int kSeparatorHeight = 9;
constexpr int kMinRowHeight = 22;
constexpr const char* kFont = "Sans 10";
constexpr guint kTipDelayMs = 600;

// Pixel size of text in the menu's font.
std::pair<int, int> textSize(const std::string& text) {
  // One pixel is enough: the surface only gives Pango a Cairo context to measure with, and nothing
  // is drawn on it.
  cairo_surface_t* probe = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(probe);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(kFont);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  int w = 0, h = 0;
  // A line break in the text starts a new line of the layout, so a tip of two lines measures
  // taller.
  pango_layout_get_pixel_size(layout, &w, &h);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(probe);
  return {w, h};
}

// Draws text in the menu's font with its top-left corner at (x, y).
void drawText(cairo_t* cr, const std::string& text, double x, double y) {
  // Font and layout have to match those in textSize, because windows and rows are sized by what it
  // returns.
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(kFont);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
}

// One icon window docked in the tray, with at most one menu and one tooltip beside it, all on a
// connection of its own. A GLib source on the connection's socket calls pump(), which passes each
// event to handle(); an open menu gets it first through handleMenu(). The host supplies the tip
// and the entries and is told of activations and choices. It is held by reference and must outlive
// the icon.
class XEmbedIcon final : public Frontend {
 public:
  XEmbedIcon(Host& host, std::unique_ptr<x11::Connection> conn) : host_(host), conn_(std::move(conn)) {
    dpy_ = conn_->get();
    screen_ = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen_);
    // The selection is named per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
    selectionName_ = fmt::format("_NET_SYSTEM_TRAY_S{}", screen_);
    selection_ = XInternAtom(dpy_, selectionName_.c_str(), False);
    opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    managerAtom_ = XInternAtom(dpy_, "MANAGER", False);
    trayVisual_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_VISUAL", False);
    xembedInfo_ = XInternAtom(dpy_, "_XEMBED_INFO", False);
    netWmName_ = XInternAtom(dpy_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
  }

  ~XEmbedIcon() override {
    // Both sources carry this object as their user data, so they go first; a callback after this
    // point would reach a destroyed icon.
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
    }
    if (tipTimer_ != nullptr) {
      g_source_destroy(tipTimer_);
      g_source_unref(tipTimer_);
      tipTimer_ = nullptr;
    }
    if (conn_->lost()) return;  // the server and our windows are gone already
    closeMenu();
    hideTip();
    if (icon_ != None) XDestroyWindow(dpy_, icon_);
    if (colormap_ != None) XFreeColormap(dpy_, colormap_);
    // Waits for the server to carry out the requests while the connection is still open; conn_ is
    // closed only after this body.
    XSync(dpy_, False);
  }

  base::Result<void> Start(GMainContext* ctx) {
    ctx_ = ctx;
    XSelectInput(dpy_, root_, StructureNotifyMask);  // MANAGER: a tray that starts later
    // Asked after the root window's events were selected, so a tray that takes over in between is
    // still announced to handle().
    manager_ = XGetSelectionOwner(dpy_, selection_);
    if (manager_ == None) {
      return base::fail(base::errorf("没有 XEmbed 系统托盘（{} 无人持有）", selectionName_));
    }
    conn_->clear();
    // Delivers the DestroyNotify by which handle() learns that the tray has gone.
    XSelectInput(dpy_, manager_, StructureNotifyMask);
    createIcon();
    dock();
    // X requests fail asynchronously, so only this round trip tells whether creating and docking
    // went through.
    if (auto err = conn_->sync()) return base::fail(base::errorf("停靠到系统托盘失败: {}", *err));

    // source_ keeps the creator's reference beside the one the context takes, which is why the
    // destructor both destroys and unrefs it.
    source_ = g_unix_fd_source_new(ConnectionNumber(dpy_), G_IO_IN);
    g_source_set_callback(source_, G_SOURCE_FUNC(&XEmbedIcon::readable), this, nullptr);
    g_source_attach(source_, ctx);
    // The round trip above may have moved events into Xlib's queue, where the socket no longer
    // signals them, so they are handled now.
    pump();
    return {};
  }

  void TipChanged() override {
    setName(host_.Tip());
    // A visible tooltip is built anew, because its size and position depend on the text.
    if (tip_ != None) showTip();
    pump();
  }

 private:
  // Picks the tray's visual when it asks for one with alpha, so the icon's corners are
  // transparent; else the default visual over the tray's own background.
  void chooseVisual() {
    // The fallback comes first: a missing property, an unknown visual or one without depth 32
    // leaves these values in place.
    visual_ = DefaultVisual(dpy_, screen_);
    depth_ = DefaultDepth(dpy_, screen_);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, manager_, trayVisual_, 0, 1, False, XA_VISUALID, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && n == 1 && format == 32) {
      XVisualInfo want{};
      // Format 32 arrives as an array of longs, so the id is read as one.
      want.visualid = static_cast<VisualID>(*reinterpret_cast<unsigned long*>(data));
      int count = 0;
      if (XVisualInfo* info = XGetVisualInfo(dpy_, VisualIDMask, &want, &count); info != nullptr) {
        if (count > 0 && info->depth == 32) {
          visual_ = info->visual;
          depth_ = 32;
          // A window whose visual differs from its parent's needs a matching colormap. That
          // colormap_ is set also tells createIcon() and paintIcon() that the icon has alpha.
          colormap_ = XCreateColormap(dpy_, root_, visual_, AllocNone);
        }
        XFree(info);
      }
    }
    if (data != nullptr) XFree(data);
  }

  void createIcon() {
    chooseVisual();
    XSetWindowAttributes a{};
    unsigned long mask = CWEventMask | CWBorderPixel;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask |
                   EnterWindowMask | LeaveWindowMask;
    // Set explicitly because the default border is copied from the parent, which the server
    // refuses when the depths differ.
    a.border_pixel = 0;
    if (colormap_ != None) {
      a.colormap = colormap_;
      a.background_pixel = 0;
      mask |= CWColormap | CWBackPixel;
    } else {
      // Lets the tray's background show through. This needs the same depth as the parent, so it
      // serves only the default visual.
      a.background_pixmap = ParentRelative;
      mask |= CWBackPixmap;
    }
    // Starts as an unmapped child of the root window; the tray reparents and sizes it after
    // docking.
    icon_ = XCreateWindow(dpy_, root_, 0, 0, width_, height_, 0, depth_, InputOutput, visual_, mask, &a);
    // Version 0 and the mapped flag: the icon leaves mapping to the tray, which reads its wish
    // from here. Format 32 expects longs.
    const unsigned long info[2] = {0, kXEmbedMapped};
    XChangeProperty(dpy_, icon_, xembedInfo_, xembedInfo_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(info), 2);
    XClassHint hint{const_cast<char*>("orbivane"), const_cast<char*>("Orbivane")};
    XSetClassHint(dpy_, icon_, &hint);
    setName(host_.Tip());
  }

  // Trays that show a name on hover show the tip.
  void setName(const std::string& tip) {
    XChangeProperty(dpy_, icon_, netWmName_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(tip.data()), static_cast<int>(tip.size()));
    // The older name property keeps a fixed ASCII text; the tip, which may hold any UTF-8, goes
    // only into _NET_WM_NAME.
    XStoreName(dpy_, icon_, "Orbivane");
    XFlush(dpy_);
  }

  void dock() {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = manager_;
    ev.xclient.message_type = opcode_;
    ev.xclient.format = 32;
    // The layout of a tray message: time, opcode, then the window to dock.
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = kRequestDock;
    ev.xclient.data.l[2] = static_cast<long>(icon_);
    // With an empty mask the event goes to the client that created the manager window, whatever it
    // has selected.
    XSendEvent(dpy_, manager_, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  static gboolean readable(gint, GIOCondition, gpointer self) {
    // Removing the source once the connection is lost keeps a dead socket from waking the loop
    // again and again.
    return static_cast<XEmbedIcon*>(self)->pump() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // Handles what the server sent; false once the connection is gone.
  bool pump() {
    // lost() is asked again before every XPending, since handling the previous event may have
    // revealed that the connection is gone.
    while (!conn_->lost() && XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      handle(ev);
    }
    return !conn_->lost();
  }

  void handle(XEvent& ev) {
    // What the menu does not claim falls through, so the icon is still repainted and a vanishing
    // tray noticed while the menu is open.
    if (menu_ != None && handleMenu(ev)) return;
    switch (ev.type) {
      case Expose:
        // Expose events come in series; count is 0 on the last, so one paint covers them all.
        if (ev.xexpose.window == icon_ && ev.xexpose.count == 0) paintIcon();
        if (ev.xexpose.window == tip_ && ev.xexpose.count == 0) paintTip();
        break;
      case EnterNotify:
        if (ev.xcrossing.window == icon_) {
          // Remembered in root coordinates, because the tooltip is placed only after a delay.
          tipX_ = ev.xcrossing.x_root;
          tipY_ = ev.xcrossing.y_root;
          startTipTimer();
        }
        break;
      case LeaveNotify:
        if (ev.xcrossing.window == icon_) hideTip();
        break;
      case ConfigureNotify:
        if (ev.xconfigure.window == icon_) {
          // The tray decides the size; at least one pixel is kept for drawing.
          width_ = std::max(1, ev.xconfigure.width);
          height_ = std::max(1, ev.xconfigure.height);
          paintIcon();
        }
        break;
      case ButtonPress:
        if (ev.xbutton.window == icon_) hideTip();
        if (ev.xbutton.window == icon_ && ev.xbutton.button == Button1) {
          const Time t = ev.xbutton.time;
          // Presses at 1000 and 1200 are 200 ms apart and activate. Times are unsigned, so a
          // smaller t, as after a wrap of the server's clock, is ruled out before subtracting.
          if (lastClick_ != 0 && t >= lastClick_ && t - lastClick_ <= kDoubleClickMs) {
            // A third quick press then starts a new pair instead of activating again.
            lastClick_ = 0;
            host_.Activate();
          } else {
            lastClick_ = t;
          }
        }
        break;
      case ButtonRelease:
        // Opening on the release means that no release of the same click is left to land in the
        // new menu.
        if (ev.xbutton.window == icon_ && ev.xbutton.button == Button3)
          openMenu(ev.xbutton.x_root, ev.xbutton.y_root, ev.xbutton.time);
        break;
      case DestroyNotify:
        // The tray went away: our icon is not to stay on the desktop by itself.
        if (ev.xdestroywindow.window == manager_) {
          manager_ = None;
          XUnmapWindow(dpy_, icon_);
          XReparentWindow(dpy_, icon_, root_, 0, 0);
          XFlush(dpy_);
        }
        break;
      case ClientMessage:
        // A (new) tray took the selection: dock with it.
        if (ev.xclient.window == root_ && ev.xclient.message_type == managerAtom_ &&
            static_cast<Atom>(ev.xclient.data.l[1]) == selection_) {
          // A MANAGER message carries the selection in data.l[1], checked above because other
          // selections are announced the same way, and its new owner in data.l[2]. That window
          // needs its own event selection, or its end would go unnoticed.
          manager_ = static_cast<Window>(ev.xclient.data.l[2]);
          XSelectInput(dpy_, manager_, StructureNotifyMask);
          dock();
        }
        break;
      default: break;
    }
  }

  void paintIcon() {
    cairo_surface_t* s = cairo_xlib_surface_create(dpy_, icon_, visual_, width_, height_);
    cairo_t* cr = cairo_create(s);
    if (colormap_ != None) {
      // The old picture is wiped to transparent first, as drawing with OVER alone would leave it
      // showing through.
      cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
      cairo_paint(cr);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    } else {
      // Fills the window with the parent's background again, on which the logo is then drawn.
      XClearWindow(dpy_, icon_);
    }
    // The logo is square and centred: a window of 30 by 22 gives size 22 and a shift of 4 to the
    // right.
    const double size = std::min(width_, height_);
    cairo_translate(cr, (width_ - size) / 2, (height_ - size) / 2);
    DrawIcon(cr, size);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    XFlush(dpy_);
  }

  // ---- the menu: an override-redirect window holding the pointer and keyboard ----

  struct Row {
    MenuItem item;
    // Measured from the menu's top edge. Rows follow each other without gaps, so a position
    // belongs to at most one.
    int y = 0, h = 0;
  };

  // ---- the tooltip: the tip in a small window by the pointer after a moment ----

  void startTipTimer() {
    // Drops a timer that is still waiting, so there is never more than one.
    hideTip();
    tipTimer_ = g_timeout_source_new(kTipDelayMs);
    g_source_set_callback(
        tipTimer_,
        [](gpointer self) -> gboolean {
          auto* icon = static_cast<XEmbedIcon*>(self);
          // Returning G_SOURCE_REMOVE takes the source off its context but not our reference. It
          // is dropped and the pointer cleared, or hideTip() would release it a second time.
          g_source_unref(icon->tipTimer_);
          icon->tipTimer_ = nullptr;
          icon->showTip();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // On the context that also serves the socket, so timer and events are handled by the same
    // loop.
    g_source_attach(tipTimer_, ctx_);
  }

  void hideTip() {
    // Covers both stages: a tooltip still waiting for its time and one already on the screen.
    if (tipTimer_ != nullptr) {
      g_source_destroy(tipTimer_);
      g_source_unref(tipTimer_);
      tipTimer_ = nullptr;
    }
    if (tip_ != None) {
      XDestroyWindow(dpy_, tip_);
      XFlush(dpy_);
      tip_ = None;
    }
  }

  void showTip() {
    // A tooltip would cover the open menu.
    if (menu_ != None) return;
    if (tip_ != None) {
      XDestroyWindow(dpy_, tip_);
      tip_ = None;
    }
    tipText_ = host_.Tip();
    if (tipText_.empty()) return;
    const auto [tw, th] = textSize(tipText_);
    tipW_ = tw + 2 * kRowPad;
    tipH_ = th + kRowPad;
    const int sw = DisplayWidth(dpy_, screen_), sh = DisplayHeight(dpy_, screen_);
    // For a pointer at (100, 100) the tip goes to (112, 118), moved left if it would cross the
    // right edge.
    int x = std::clamp(tipX_ + 12, 0, std::max(0, sw - tipW_));
    int y = tipY_ + 18;
    // With no room below, it goes above the pointer: on a screen 768 high, a pointer at 760 and a
    // tip of 30 give 760 - 30 - 6 = 724.
    if (y + tipH_ > sh) y = std::max(0, tipY_ - tipH_ - 6);
    XSetWindowAttributes a{};
    // Keeps the window manager from framing, placing or focusing the window.
    a.override_redirect = True;
    a.background_pixel = WhitePixel(dpy_, screen_);
    a.border_pixel = BlackPixel(dpy_, screen_);
    a.event_mask = ExposureMask;
    tip_ = XCreateWindow(dpy_, root_, x, y, tipW_, tipH_, 1, CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
    XClassHint hint{const_cast<char*>("orbivane-tray-tip"), const_cast<char*>("Orbivane")};
    XSetClassHint(dpy_, tip_, &hint);
    XMapRaised(dpy_, tip_);
    XFlush(dpy_);
  }

  void paintTip() {
    // The tooltip copies its visual from the root window, so it is drawn with the default one and
    // not with visual_, which belongs to the icon.
    cairo_surface_t* s = cairo_xlib_surface_create(dpy_, tip_, DefaultVisual(dpy_, screen_), tipW_, tipH_);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.97, 0.97, 0.98);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
    // showTip() added kRowPad to the text's height, so half of it goes above the text and half
    // below.
    drawText(cr, tipText_, kRowPad, kRowPad / 2.0);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    XFlush(dpy_);
  }

  void openMenu(int x, int y, Time time) {
    // An earlier menu goes first, so rows_ and hover_ describe the one menu that is open.
    closeMenu();
    hideTip();
    rows_.clear();
    hover_ = -1;

    // The least width, and the first row's position. Four entries of the minimum height and two
    // separators give 4 + 4 * 22 + 2 * 9 + 4 = 114 pixels of height.
    int width = 120, top = kMenuPad;
    for (MenuItem& item : host_.Menu()) {
      int h = kSeparatorHeight;
      if (!item.separator) {
        const auto [tw, th] = textSize(item.label);
        // Two pads on either side of the label; paintMenu() starts the text at the same distance.
        width = std::max(width, tw + 4 * kRowPad);
        h = std::max(kMinRowHeight, th + kRowPad);
      }
      rows_.push_back({std::move(item), top, h});
      top += h;
    }
    menuW_ = width;
    menuH_ = top + kMenuPad;

    // Inside the screen, above the pointer when there is no room below.
    const int sw = DisplayWidth(dpy_, screen_), sh = DisplayHeight(dpy_, screen_);
    if (x + menuW_ > sw) x = std::max(0, sw - menuW_);
    if (y + menuH_ > sh) y = std::max(0, y - menuH_);

    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = WhitePixel(dpy_, screen_);
    a.border_pixel = BlackPixel(dpy_, screen_);
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                   LeaveWindowMask;
    menu_ = XCreateWindow(dpy_, root_, x, y, menuW_, menuH_, 1, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
    XClassHint hint{const_cast<char*>("orbivane-tray-menu"), const_cast<char*>("Orbivane")};
    XSetClassHint(dpy_, menu_, &hint);
    // Mapped before the grabs, which the server refuses for a window that is not viewable. The
    // pointer grab reports events elsewhere in the menu's coordinates, which lets handleMenu()
    // recognise a press outside.
    XMapRaised(dpy_, menu_);
    // A click anywhere else closes it, like any pop-up menu.
    XGrabPointer(dpy_, menu_, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                 GrabModeAsync, None, None, time);
    // An override-redirect window is not given the focus by the window manager, so the keys have
    // to be grabbed.
    XGrabKeyboard(dpy_, menu_, False, GrabModeAsync, GrabModeAsync, time);
    XFlush(dpy_);
  }

  void closeMenu() {
    // Without a menu there is nothing to release, so callers need not check first.
    if (menu_ == None) return;
    XUngrabPointer(dpy_, CurrentTime);
    XUngrabKeyboard(dpy_, CurrentTime);
    XDestroyWindow(dpy_, menu_);
    XFlush(dpy_);
    menu_ = None;
  }

  // The row under (x, y) in the menu's coordinates that can be chosen, or -1.
  int rowAt(int x, int y) const {
    if (x < 0 || x >= menuW_) return -1;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& r = rows_[i];
      // The lower edge is exclusive: a row at 4 with height 22 covers 4 to 25, and 26 belongs to
      // the next. The padding belongs to no row.
      if (y >= r.y && y < r.y + r.h) return r.item.separator || !r.item.enabled ? -1 : static_cast<int>(i);
    }
    return -1;
  }

  // Moves the keyboard selection by step over the rows that can be chosen.
  void step(int by) {
    const int n = static_cast<int>(rows_.size());
    int i = hover_;
    for (int k = 0; k < n; ++k) {
      // Without a selection it begins at the first or last row, otherwise it wraps: of six rows, 5
      // + 1 leads to 0 and 0 - 1 to 5. If row 0 is disabled and row 1 a separator, the first Down
      // lands on row 2.
      i = i < 0 ? (by > 0 ? 0 : n - 1) : (i + by + n) % n;
      if (!rows_[i].item.separator && rows_[i].item.enabled) break;
    }
    setHover(i);
  }

  void setHover(int i) {
    // The pointer sends many motions within one row; only a change is worth a repaint.
    if (i == hover_) return;
    hover_ = i;
    paintMenu();
  }

  void choose(int row) {
    // row must be a valid index; both callers pass one that is not negative. The id is read and
    // the menu closed first, so the grabs are released before the host acts on the choice.
    const int id = rows_[row].item.id;
    closeMenu();
    host_.Choose(id);
  }

  // True when ev belonged to the open menu.
  bool handleMenu(XEvent& ev) {
    switch (ev.type) {
      case Expose:
        // An Expose of the icon is left to handle().
        if (ev.xexpose.window != menu_) return false;
        if (ev.xexpose.count == 0) paintMenu();
        return true;
      case MotionNotify:
        if (ev.xmotion.window != menu_) return false;
        setHover(rowAt(ev.xmotion.x, ev.xmotion.y));
        return true;
      case LeaveNotify:
        if (ev.xcrossing.window != menu_) return false;
        setHover(-1);
        return true;
      case ButtonPress:
      case ButtonRelease: {
        if (ev.xbutton.window != menu_) return false;
        const int x = ev.xbutton.x, y = ev.xbutton.y;
        // Because of the grab, clicks anywhere on the screen arrive here, with coordinates that
        // may be negative or beyond the menu.
        const bool inside = x >= 0 && y >= 0 && x < menuW_ && y < menuH_;
        if (!inside) {
          // Only a press outside closes the menu; a release there is swallowed without effect.
          if (ev.type == ButtonPress) closeMenu();
        } else if (ev.type == ButtonRelease) {
          if (const int row = rowAt(x, y); row >= 0) choose(row);
        }
        return true;
      }
      case KeyPress: {
        if (ev.xkey.window != menu_) return false;
        // Index 0 is the key without modifiers, so Shift or Caps Lock makes no difference.
        const KeySym sym = XLookupKeysym(&ev.xkey, 0);
        if (sym == XK_Escape) {
          closeMenu();
        } else if (sym == XK_Up) {
          step(-1);
        } else if (sym == XK_Down) {
          step(1);
        } else if ((sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) && hover_ >= 0) {
          choose(hover_);
        }
        // Other keys are swallowed as well while the menu holds the keyboard.
        return true;
      }
      default: return false;
    }
  }

  void paintMenu() {
    if (menu_ == None) return;
    cairo_surface_t* s = cairo_xlib_surface_create(dpy_, menu_, DefaultVisual(dpy_, screen_), menuW_, menuH_);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 0.97, 0.97, 0.98);
    // Everything is painted anew each time, which also removes the previous highlight.
    cairo_paint(cr);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
      const Row& r = rows_[i];
      if (r.item.separator) {
        cairo_set_source_rgb(cr, 0.82, 0.83, 0.86);
        // A separator is 9 high and 9 / 2 is 4, so the line has four pixels above it and four
        // below.
        cairo_rectangle(cr, kRowPad, r.y + r.h / 2, menuW_ - 2 * kRowPad, 1);
        cairo_fill(cr);
        continue;
      }
      if (static_cast<int>(i) == hover_) {
        cairo_set_source_rgb(cr, 0x2f / 255.0, 0x86 / 255.0, 1.0);  // the logo's blue
        cairo_rectangle(cr, 1, r.y, menuW_ - 2, r.h);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
      } else if (!r.item.enabled) {
        cairo_set_source_rgb(cr, 0.5, 0.5, 0.53);
      } else {
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.12);
      }
      const int th = textSize(r.item.label).second;
      // Centres the label in its row: text 16 high in a row of 22 starts 3 pixels down.
      drawText(cr, r.item.label, 2 * kRowPad, r.y + (r.h - th) / 2.0);
    }
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    XFlush(dpy_);
  }

  Host& host_;
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_ = nullptr;
  int screen_ = 0;
  std::string selectionName_;
  // None means that there is no such window at present; the checks throughout the class rely on
  // it.
  Window root_ = None, manager_ = None, icon_ = None, menu_ = None;
  Atom selection_ = None, opcode_ = None, managerAtom_ = None, trayVisual_ = None, xembedInfo_ = None,
       netWmName_ = None, utf8_ = None;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  Colormap colormap_ = None;
  // Holds until the first ConfigureNotify brings the size the tray has chosen.
  int width_ = 22, height_ = 22;
  // 0 means that no first click is waiting for its second.
  Time lastClick_ = 0;
  GMainContext* ctx_ = nullptr;
  GSource* source_ = nullptr;
  // Not null only while a tooltip is waiting to appear.
  GSource* tipTimer_ = nullptr;
  Window tip_ = None;
  std::string tipText_;
  int tipX_ = 0, tipY_ = 0, tipW_ = 0, tipH_ = 0;
  std::vector<Row> rows_;
  // hover_ is an index into rows_, or -1 when no row is selected.
  int hover_ = -1, menuW_ = 0, menuH_ = 0;
};

}  // namespace

// Events are handled only while ctx is being run, and host must live as long as the returned icon.
base::Result<std::unique_ptr<Frontend>> StartXEmbed(Host& host, GMainContext* ctx) {
  auto conn = x11::connect();
  if (!conn) return base::fail(conn.error());
  auto icon = std::make_unique<XEmbedIcon>(host, std::move(*conn));
  // On failure the icon is destroyed on return, and its destructor removes whatever Start had
  // already created.
  if (auto r = icon->Start(ctx); !r) return base::fail(r.error());
  return std::unique_ptr<Frontend>(std::move(icon));
}

}  // namespace orbivane::tray::detail
