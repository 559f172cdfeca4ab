/*
 * Runs the tray icon against private services and checks what the desktop side gets to see.
 * TrayTest gives each test its own session bus with a watcher and no display, so it covers the
 * StatusNotifierItem and dbusmenu path. XEmbedTest has a watcher that reports no host and an Xvfb
 * server, where TrayManager plays the system tray. The tests drive the icon from outside, by bus
 * calls or made-up X events, and poll with eventually() where an effect may arrive later.
 */
#include "tray/tray.hpp"
#include "tray/testing/watcher.hpp"

#include "tests/support/env.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/xvfb.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

// After gtest: Xlib's macros (None, Bool, Status…) must not meet its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's type macro; here it is Options::Status

#include "x11/connection.hpp"

namespace orbivane::tray {
namespace {

using tray_testing::SessionBus;
using tray_testing::VariantPtr;
using tray_testing::Watcher;

using namespace std::chrono_literals;
using testing::eventually;
using testing::TempHome;

// A throw-away home whose runtime folder exists (the bus daemon wants it).
struct RuntimeHome : TempHome {
  // TempHome is constructed before this body runs, and XDG_RUNTIME_DIR must be set by then: a null
  // pointer cannot become a path.
  RuntimeHome() { std::filesystem::create_directories(std::getenv("XDG_RUNTIME_DIR")); }
};

// Every test: a throw-away home, a private bus with a watcher, no X display.
class TrayTest : public ::testing::Test {
 protected:
  // The members below are built before this body, so the bus already has an address. The
  // environment has to be in place before a test calls Tray::Run.
  TrayTest() {
    home_.env().set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    home_.env().unset("DISPLAY");
    home_.env().unset("WAYLAND_DISPLAY");
  }

  // A failed start is recorded without ending the test and comes back as null, which is why
  // callers follow with ASSERT_TRUE. The streamed error() is evaluated only when the expectation
  // fails.
  std::unique_ptr<Tray> run(Options opts) {
    auto t = Tray::Run(std::move(opts));
    EXPECT_TRUE(t.has_value()) << t.error().text();
    return t ? std::move(*t) : nullptr;
  }

  // The order of these members matters: the bus starts in the home's folder and the watcher
  // connects to the bus. Destruction runs the other way round, so the home goes last.
  RuntimeHome home_;
  SessionBus bus_{home_.home()};
  // Optional so that a test can take the watcher away and put a new one on the same bus.
  std::optional<Watcher> watcher_{std::in_place, bus_.address()};
};

TEST_F(TrayTest, ItemRegistersWithItsPropertiesAndTheTipCutAtACharacter) {
  // 126 units, then an emoji of two units that would make 128: it goes as a whole.
  const std::string tip = std::string(126, 'a') + "\xF0\x9F\x98\x80" + "tail";
  auto tray = run({.Tip = tip});
  ASSERT_TRUE(tray);

  const auto regs = watcher_->registrations();
  ASSERT_EQ(regs.size(), 1u);
  // Only the part up to the process id and its dash is fixed; the test leaves the rest of the name
  // open.
  EXPECT_TRUE(regs[0].service.starts_with("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-"))
      << regs[0].service;
  EXPECT_TRUE(watcher_->hasOwner(regs[0].service));

  // Values are compared as text, so the boolean ItemIsMenu is written as "false" here.
  const std::pair<const char*, const char*> expected[] = {
      {"Category", "ApplicationStatus"}, {"Id", "orbivane"},   {"Title", "Orbivane"}, {"Status", "Active"},
      {"ItemIsMenu", "false"},           {"Menu", "/MenuBar"},
  };
  for (const auto& [name, value] : expected) EXPECT_EQ(watcher_->itemString(name), value) << name;
  // 126 letters, not 127 units with half an emoji; the "tail" behind the emoji must be gone too.
  EXPECT_EQ(watcher_->tooltipTitle(), std::string(126, 'a'));

  // The pixmaps: three square sizes of ARGB32, opaque in the middle.
  VariantPtr pixmaps = watcher_->item("IconPixmap");
  ASSERT_TRUE(pixmaps);
  ASSERT_EQ(g_variant_n_children(pixmaps.get()), 3u);
  for (gsize i = 0; i < 3; ++i) {
    gint32 w = 0, h = 0;
    GVariant* bytes = nullptr;
    // "@ay" hands out a new reference to the byte array; owned takes it over so that it is
    // released in each round.
    g_variant_get_child(pixmaps.get(), i, "(ii@ay)", &w, &h, &bytes);
    VariantPtr owned(bytes);
    gsize n = 0;
    const auto* px = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
    EXPECT_EQ(w, h);
    EXPECT_EQ(n, static_cast<gsize>(w) * h * 4);
    // A pixel is four bytes with alpha first. In a 22-pixel square the middle one would start at
    // byte (11 * 22 + 11) * 4 = 1012.
    EXPECT_EQ(px[(static_cast<std::size_t>(h / 2) * w + w / 2) * 4], 255) << "alpha in the middle of " << w;
    EXPECT_EQ(px[0], 0) << "transparent corner of " << w;
  }
  // Asks at the path that the Menu property announced above, so the two have to agree.
  VariantPtr version = watcher_->property(regs[0].service, "/MenuBar", "com.canonical.dbusmenu", "Version");
  ASSERT_TRUE(version);
  EXPECT_EQ(g_variant_get_uint32(version.get()), 3u);
}

TEST_F(TrayTest, ActivateCallsOnShow) {
  std::atomic<int> shown{0};
  auto tray = run({.Tip = "Orbivane", .OnShow = [&] { ++shown; }});
  ASSERT_TRUE(tray);
  // Both methods must end in the same callback, one call each, which makes the count 2.
  for (const char* method : {"Activate", "SecondaryActivate"}) {
    auto r = watcher_->call(watcher_->item(), "/StatusNotifierItem", "org.kde.StatusNotifierItem", method,
                            g_variant_new("(ii)", 10, 10));
    EXPECT_TRUE(r.has_value()) << r.error();
  }
  // The counter is atomic and polled because the callback need not run on the test's thread or
  // before the reply arrives.
  EXPECT_TRUE(eventually([&] { return shown == 2; }));
  // 102 is the id of the "显示状态" entry, so the menu leads to the same callback and brings the count
  // to 3.
  ASSERT_TRUE(watcher_->click(102).has_value());
  EXPECT_TRUE(eventually([&] { return shown == 3; }));
}

TEST_F(TrayTest, StatusBoxWithoutAStatusSaysUnknown) {
  // No display: the box goes to the terminal.
  auto tray = run({.Tip = "Orbivane", .Status = [] { return std::string(); }});
  ASSERT_TRUE(tray);
  const std::string item = watcher_->item();
  ::testing::internal::CaptureStderr();
  auto r = watcher_->click(102);
  // The icon handles one call at a time: once this is answered the box has been shown.
  auto after = watcher_->menu("AboutToShow", g_variant_new("(i)", 0));
  // The capture ends before the first ASSERT, which could otherwise return from the test with
  // stderr still captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(after.has_value()) << after.error();
  // With no OnShow given, the entry shows the built-in box. An empty status leaves the fixed name
  // on the first line and "状态未知" on the second.
  EXPECT_NE(err.find("Orbivane 状态: Orbivane 被控端\n状态未知"), std::string::npos) << err;
}

struct LayoutCase {
  // May be null or return an empty string; in both cases the first row falls back to "Orbivane
  // 被控端".
  std::function<std::string()> status;
  std::string label;  // as the menu carries it: "_" doubled, as dbusmenu wants
};

TEST_F(TrayTest, LayoutHasTheEntriesInOrder) {
  const LayoutCase cases[] = {
      {[] { return std::string("在线 · 2 个会话"); }, "在线 · 2 个会话"},
      {nullptr, "Orbivane 被控端"},
      {[] { return std::string(); }, "Orbivane 被控端"},
      {[] { return std::string("设备_1 在线"); }, "设备__1 在线"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto tray = run({.Tip = "Orbivane", .Status = c.status});
    ASSERT_TRUE(tray);
    // Parent 0 is the root, depth -1 asks for the whole tree, and the empty list of names asks for
    // all properties.
    auto r = watcher_->menu("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    ASSERT_TRUE(r.has_value()) << r.error();
    // The reply is (revision, node) and a node is (id, properties, children). Child 1 is therefore
    // the root node, whose child 2 holds the entries.
    VariantPtr root(g_variant_get_child_value(r->get(), 1));
    gint32 rootId = -1;
    g_variant_get_child(root.get(), 0, "i", &rootId);
    EXPECT_EQ(rootId, 0);
    VariantPtr children(g_variant_get_child_value(root.get(), 2));
    std::vector<std::string> seen;
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
      // Each entry is boxed in a variant of its own and has to be unwrapped before its id and
      // properties can be read.
      VariantPtr boxed(g_variant_get_child_value(children.get(), i));
      VariantPtr child(g_variant_get_variant(boxed.get()));
      gint32 id = 0;
      g_variant_get_child(child.get(), 0, "i", &id);
      VariantPtr props(g_variant_get_child_value(child.get(), 1));
      // g_variant_lookup leaves its output alone when a key is absent, so these initial values act
      // as the defaults: no label, ordinary type, enabled. The "&s" strings point into props, so
      // the row must be built while props lives.
      const char *label = "", *type = "";
      gboolean enabled = TRUE;
      g_variant_lookup(props.get(), "label", "&s", &label);
      g_variant_lookup(props.get(), "type", "&s", &type);
      g_variant_lookup(props.get(), "enabled", "b", &enabled);
      // Separators are written without their id, so the expected list does not depend on how they
      // are numbered.
      std::string row =
          std::string(type) == "separator" ? std::string("---") : std::to_string(id) + " " + label;
      if (!enabled) row += " (disabled)";
      seen.push_back(row);
    }
    // The fourth case, for example, starts with "100 设备__1 在线 (disabled)": the status row is
    // information only, and its underscore arrives doubled.
    const std::vector<std::string> expected = {
        "100 " + c.label + " (disabled)", "---", "102 显示状态", "101 打开日志目录", "---", "103 退出"};
    EXPECT_EQ(seen, expected);
    // A process may hold one tray at a time, so this one has to end before the next case starts
    // its own.
    tray.reset();
  }
}

// xdg-open replaced by a script that records its argument.
struct StubOpener {
  explicit StubOpener(RuntimeHome& home) : record(home.home() / "opened") {
    const auto bin = home.home() / "bin";
    std::filesystem::create_directories(bin);
    // The script writes under a temporary name and renames it at the end. Once the record exists,
    // its content is therefore complete.
    testing::write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > \"" + record.string() +
                                              ".tmp\" && mv \"" + record.string() + ".tmp\" \"" +
                                              record.string() + "\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // The stub's folder goes first so that it is found before an installed xdg-open; the old PATH
    // stays because the script needs mv.
    home.env().set("PATH", bin.string() + ":" + std::getenv("PATH"));
  }
  // Appears only once the stub has run, so its existence is the signal to wait for.
  std::filesystem::path record;
};

TEST_F(TrayTest, LogEntryCreatesAndOpensTheFolder) {
  StubOpener opener(home_);
  const auto given = home_.home() / "state" / "logs";
  // An empty LogDir falls back to an "Orbivane" folder below the system's temporary directory.
  const std::pair<std::string, std::filesystem::path> cases[] = {
      {given.string(), given},
      {"", std::filesystem::temp_directory_path() / "Orbivane"},
  };
  for (const auto& [logDir, folder] : cases) {
    SCOPED_TRACE(folder.string());
    // Without this the wait below would end at once on the record of the previous case.
    std::filesystem::remove(opener.record);
    auto tray = run({.Tip = "Orbivane", .LogDir = logDir});
    ASSERT_TRUE(tray);
    auto r = watcher_->click(101);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(opener.record); }));
    EXPECT_EQ(testing::read_text(opener.record), folder.string());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: the folder must be open to its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
}

TEST_F(TrayTest, ExitEndsTheIconAndTheSlotIsFreeAgain) {
  std::atomic<int> exits{0};
  auto tray = run({.Tip = "Orbivane", .OnExit = [&] { ++exits; }});
  ASSERT_TRUE(tray);
  const std::string item = watcher_->item();

  // The refused start must not disturb the first icon, which still has to answer the click below.
  auto second = Tray::Run({.Tip = "second"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "托盘已经创建（一个进程只允许一个）");

  auto clicked = watcher_->click(103);
  ASSERT_TRUE(clicked.has_value()) << clicked.error();
  EXPECT_TRUE(tray->WaitDone(20s));
  EXPECT_EQ(exits, 1);
  // Polled, so the test does not assume that the bus name is already gone when WaitDone returns.
  EXPECT_TRUE(eventually([&] { return !watcher_->hasOwner(item); }));
  tray->Stop();  // after the end: nothing happens

  // The first Tray object still exists here, so it is the end of the icon that frees the slot, not
  // the destructor.
  auto again = run({.Tip = "again"});
  ASSERT_TRUE(again);
  // The watcher's list still counts the first icon's registration, so the new one makes two.
  EXPECT_EQ(watcher_->registrations().size(), 2u);
  EXPECT_EQ(watcher_->tooltipTitle(), "again");
  again->Stop();
  // Stop may be repeated; the second call must neither fail nor hang.
  again->Stop();
  EXPECT_TRUE(again->WaitDone(20s));
  EXPECT_EQ(exits, 1);
}

TEST_F(TrayTest, SetTipUpdatesTheToolTipAndSignals) {
  auto tray = run({.Tip = "Orbivane"});
  ASSERT_TRUE(tray);
  EXPECT_EQ(watcher_->tooltipTitle(), "Orbivane");
  tray->SetTip("Orbivane\n在线");
  EXPECT_TRUE(eventually([&] { return watcher_->signals("NewToolTip") >= 1; }));
  EXPECT_TRUE(eventually([&] { return watcher_->signals("LayoutUpdated") >= 1; }));
  // No polling here: once the signals are out, the new tip must already be readable.
  EXPECT_EQ(watcher_->tooltipTitle(), "Orbivane\n在线");
}

TEST_F(TrayTest, ANewWatcherGetsTheItemAgain) {
  auto tray = run({.Tip = "Orbivane"});
  ASSERT_TRUE(tray);
  const std::string item = watcher_->item();
  watcher_.reset();  // the panel restarts
  watcher_.emplace(bus_.address());
  // The same bus name as before shows that the running icon registered again and was not replaced
  // by a new one.
  EXPECT_EQ(watcher_->item(), item);
  EXPECT_EQ(watcher_->tooltipTitle(), "Orbivane");
}

TEST_F(TrayTest, WrongMenuCallsAreRefused) {
  std::atomic<int> exits{0};
  auto tray = run({.Tip = "Orbivane", .OnExit = [&] { ++exits; }});
  ASSERT_TRUE(tray);
  // An unknown item, a wrongly typed call, an event that is not a click.
  EXPECT_FALSE(watcher_->click(999).has_value());
  // Event takes (isvu). This call must fail on its types alone, although its text names the exit
  // entry.
  EXPECT_FALSE(watcher_->menu("Event", g_variant_new("(ss)", "103", "clicked")).has_value());
  // An event of another kind is answered without error but must not trigger the entry, here 103,
  // the exit.
  EXPECT_TRUE(watcher_->menu("Event", g_variant_new("(isvu)", 103, "hovered", g_variant_new_int32(0), 0u))
                  .has_value());
  // Calls are handled one at a time, so an answer to this one means that the earlier ones are done
  // and the checks below do not come too early.
  auto r = watcher_->menu("GetLayout", g_variant_new("(ii@as)", 0, 0, g_variant_new_strv(nullptr, 0)));
  ASSERT_TRUE(r.has_value());
  // A limit of zero turns the wait into a plain question whether the icon has ended.
  EXPECT_FALSE(tray->WaitDone(0ms));
  EXPECT_EQ(exits, 0);
}

// ---- without a watcher: the XEmbed system tray ----

// A tray manager on its own X connection (on $DISPLAY; errors of windows that vanish
// meanwhile are the connection's, not the process's end): owns _NET_SYSTEM_TRAY_S0 and
// embeds what asks to dock.
class TrayManager {
 public:
  TrayManager() {
    auto conn = x11::connect();
    // A constructor cannot use ASSERT macros, so a missing display is reported by an exception,
    // which gtest counts as a failure of the test.
    if (!conn) throw std::runtime_error(conn.error().text());
    conn_ = std::move(*conn);
    dpy_ = conn_->get();
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 200, 40, 0, 0, 0);
    XMapWindow(dpy_, window_);
    // Ownership must be settled before Tray::Run, because the icon gives up when nobody holds the
    // selection. The XSync makes sure the server has carried this out.
    XSetSelectionOwner(dpy_, XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False), window_, CurrentTime);
    XSync(dpy_, False);
  }

  // The window of the first dock request, embedded and shown; None when none came.
  Window awaitDock() {
    const Atom opcode = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XEvent ev;
    // In a dock request data.l[1] is the opcode, 0 for docking, and data.l[2] the icon's window.
    // No event selection is needed, since an event sent with an empty mask goes to the client that
    // created the window.
    if (!next(ev, [&](const XEvent& e) {
          return e.type == ClientMessage && e.xclient.message_type == opcode && e.xclient.data.l[1] == 0;
        }))
      return None;
    const auto icon = static_cast<Window>(ev.xclient.data.l[2]);
    XReparentWindow(dpy_, icon, window_, 0, 0);
    // The icon does not map itself; showing it is the tray's part.
    XMapWindow(dpy_, icon);
    XSync(dpy_, False);
    return icon;
  }

  // The event reaches only clients that selected mask on the window, so mask must match what the
  // icon asked for there.
  void send(Window to, long mask, XEvent ev) {
    ev.xany.window = to;
    XSendEvent(dpy_, to, False, mask, &ev);
    XSync(dpy_, False);
  }
  void button(Window to, int type, unsigned button, int x, int y, Time time) {
    XEvent ev{};
    ev.xbutton.type = type;
    ev.xbutton.button = button;
    ev.xbutton.x = x;
    ev.xbutton.y = y;
    // The root position is made up as 100 plus the window's; the icon places its menu by it.
    ev.xbutton.x_root = 100 + x;
    ev.xbutton.y_root = 100 + y;
    // The test chooses the timestamp, so the gap between two clicks needs no real waiting.
    ev.xbutton.time = time;
    ev.xbutton.same_screen = True;
    send(to, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, ev);
  }

  // A mapped override-redirect top-level window of the icon (the menu
  // "orbivane-tray-menu", the tooltip "orbivane-tray-tip"); None when there is none.
  Window popup(std::string_view name) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    Window found = None;
    if (XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &n) == 0) return None;
    for (unsigned i = 0; i < n; ++i) {
      // A window may vanish after XQueryTree listed it; a zero return skips it.
      XWindowAttributes a;
      XClassHint hint{};
      if (XGetWindowAttributes(dpy_, children[i], &a) == 0 || !a.override_redirect ||
          a.map_state != IsViewable)
        continue;
      if (XGetClassHint(dpy_, children[i], &hint) != 0) {
        // The loop goes on after a match. The list runs from bottom to top, so the topmost match
        // wins.
        if (hint.res_name == name) found = children[i];
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  std::string text(Window w, const char* name) {
    const Atom atom = XInternAtom(dpy_, name, False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // The length counts units of four bytes, so up to 16384 bytes are read. A missing property or
    // another format gives an empty string.
    if (XGetWindowProperty(dpy_, w, atom, 0, 4096, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && format == 8)
      out.assign(reinterpret_cast<const char*>(data), n);
    if (data != nullptr) XFree(data);
    return out;
  }
  void crossing(Window to, int type) {
    XEvent ev{};
    ev.xcrossing.type = type;
    ev.xcrossing.x_root = 100;
    ev.xcrossing.y_root = 100;
    send(to, type == EnterNotify ? EnterWindowMask : LeaveWindowMask, ev);
  }
  std::pair<int, int> size(Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(dpy_, w, &a);
    return {a.width, a.height};
  }
  std::vector<unsigned long> cardinals(Window w, const char* name) {
    const Atom atom = XInternAtom(dpy_, name, False);
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(dpy_, w, atom, 0, 16, False, AnyPropertyType, &type, &format, &n, &after, &data) ==
            Success &&
        data != nullptr && format == 32) {
      // Xlib delivers 32-bit format data as an array of longs, even where a long has 64 bits.
      const auto* v = reinterpret_cast<const unsigned long*>(data);
      out.assign(v, v + n);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

 private:
  template <class Pred>
  bool next(XEvent& ev, Pred pred, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The queue is emptied before sleeping, because events that Xlib has already read no longer
      // wake poll. Events that do not match are dropped.
      while (XPending(dpy_) > 0) {
        XNextEvent(dpy_, &ev);
        if (pred(ev)) return true;
      }
      // Worked out anew in each round, so unrelated events cannot stretch the limit.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

  // Owns the display that dpy_ points to.
  std::unique_ptr<x11::Connection> conn_;
  Display* dpy_ = nullptr;
  Window window_ = None;
};

// A private bus whose watcher has no host (a panel without a tray), and an X server.
class XEmbedTest : public ::testing::Test {
 protected:
  XEmbedTest() {
    home_.env().set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    home_.env().set("DISPLAY", xvfb_.name());
  }

  RuntimeHome home_;
  SessionBus bus_{home_.home()};
  // Without a host the watcher receives no registration, and the start moves on to XEmbed.
  Watcher watcher_{bus_.address(), /*hostRegistered=*/false};
  testing::XvfbDisplay xvfb_;
};

TEST_F(XEmbedTest, DocksWithTheTrayAndAnswersClicks) {
  // Has to exist before Tray::Run, which looks for the tray only while starting.
  TrayManager manager;
  std::atomic<int> shown{0}, exits{0};
  auto tray = Tray::Run({.Tip = "Orbivane", .OnExit = [&] { ++exits; }, .OnShow = [&] { ++shown; }});
  ASSERT_TRUE(tray.has_value()) << tray.error().text();
  EXPECT_TRUE(watcher_.registrations().empty());

  const Window icon = manager.awaitDock();
  ASSERT_NE(icon, None);
  // Version 0, then the flag that asks the tray to map the icon.
  EXPECT_EQ(manager.cardinals(icon, "_XEMBED_INFO"), (std::vector<unsigned long>{0, 1}));

  // The pointer resting on the icon shows the tip; leaving hides it.
  (*tray)->SetTip("Orbivane\n在线");
  EXPECT_TRUE(eventually([&] { return manager.text(icon, "_NET_WM_NAME") == "Orbivane\n在线"; }));
  manager.crossing(icon, EnterNotify);
  EXPECT_TRUE(eventually([&] { return manager.popup("orbivane-tray-tip") != None; }));
  manager.crossing(icon, LeaveNotify);
  EXPECT_TRUE(eventually([&] { return manager.popup("orbivane-tray-tip") == None; }));

  // A double click shows the status; two clicks far apart do not.
  manager.button(icon, ButtonPress, Button1, 5, 5, 1000);
  // 200 ms after the first press, within the icon's limit of 400, so this makes a double click.
  manager.button(icon, ButtonPress, Button1, 5, 5, 1200);
  EXPECT_TRUE(eventually([&] { return shown == 1; }));
  // The double click used up its pair, so this press begins a new one; the next follows after 4000
  // ms, too late to complete it.
  manager.button(icon, ButtonPress, Button1, 5, 5, 5000);
  manager.button(icon, ButtonPress, Button1, 5, 5, 9000);

  // A right click opens the menu; its last row is "退出".
  manager.button(icon, ButtonRelease, Button3, 5, 5, 9500);
  Window menu = None;
  ASSERT_TRUE(eventually([&] { return (menu = manager.popup("orbivane-tray-menu")) != None; }));
  const auto [w, h] = manager.size(menu);
  // The last row ends 4 pixels above the bottom and is at least 22 high, so 10 pixels up lies
  // inside it.
  manager.button(menu, ButtonRelease, Button1, w / 2, h - 10, 9600);
  EXPECT_TRUE((*tray)->WaitDone(20s));
  EXPECT_EQ(exits, 1);
  // The slow clicks were sent before the menu click on the same connection, so they have been
  // handled by now and would show here.
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(manager.popup("orbivane-tray-menu"), None);
}

TEST_F(XEmbedTest, NeitherWatcherNorTrayIsAnError) {
  // No tray on this display; then no display at all.
  for (const bool display : {true, false}) {
    SCOPED_TRACE(display);
    // The first round has a display where nobody owns the tray selection; the second has no
    // display to connect to.
    if (!display) home_.env().unset("DISPLAY");
    auto tray = Tray::Run({.Tip = "Orbivane"});
    ASSERT_FALSE(tray.has_value());
    EXPECT_TRUE(tray.error().text().starts_with("添加托盘图标失败: ")) << tray.error().text();
  }
  // The failed starts left the slot free.
  home_.env().set("DISPLAY", xvfb_.name());
  // Only now does the display get a tray, so this start can succeed if the slot is free.
  TrayManager manager;
  auto tray = Tray::Run({.Tip = "Orbivane"});
  ASSERT_TRUE(tray.has_value()) << tray.error().text();
  EXPECT_NE(manager.awaitDock(), None);
}

}  // namespace
}  // namespace orbivane::tray
