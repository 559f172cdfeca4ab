// A whole host session for real: the reference server's relay on loopback, RunHost
// with the X11 capturer and injector on a private Xvfb display, and a controller
// that speaks the frame protocol over the relay.
#include "codec/codec.hpp"
#include "client/frame_buffer.hpp"
#include "codec/jpeg.hpp"
#include "host/host.hpp"
#include "link/relay.hpp"
#include "link/link.hpp"
#include "proto/monitor.hpp"
#include "proto/privacy.hpp"
#include "proto/proto.hpp"
#include "proto/vdisplay.hpp"
#include "tests/support/env.hpp"
#include "tests/support/memory_writer.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace orbivane::host {
namespace {

using namespace std::chrono_literals;
using orbivane::testing::ServerProcess;
using orbivane::testing::WsClient;
using orbivane::testing::XvfbDisplay;

constexpr int kW = 1024, kH = 768;

// The root window's pixels as B,G,R,X rows.
base::Bytes rootPixels(Display* dpy) {
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, AllPlanes, ZPixmap);
  base::Bytes out(static_cast<std::size_t>(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const unsigned long p = XGetPixel(img, x, y);
      std::uint8_t* o = &out[(static_cast<std::size_t>(y) * kW + x) * 4];
      o[0] = static_cast<std::uint8_t>(p & 0xFF);
      o[1] = static_cast<std::uint8_t>((p >> 8) & 0xFF);
      o[2] = static_cast<std::uint8_t>((p >> 16) & 0xFF);
      o[3] = 255;
    }
  }
  XDestroyImage(img);
  return out;
}

// Mean absolute difference per channel between a decoded RGBA picture and B,G,R,X pixels.
double meanDiff(const codec::Picture& pic, const base::Bytes& bgrx) {
  double sum = 0;
  const std::size_t n = static_cast<std::size_t>(pic.W) * pic.H;
  for (std::size_t i = 0; i < n; ++i) {
    sum += std::abs(pic.RGBA[i * 4 + 0] - bgrx[i * 4 + 2]);
    sum += std::abs(pic.RGBA[i * 4 + 1] - bgrx[i * 4 + 1]);
    sum += std::abs(pic.RGBA[i * 4 + 2] - bgrx[i * 4 + 0]);
  }
  return sum / static_cast<double>(n * 3);
}

// The pointer's position, once it is at want or after a few seconds.
std::pair<int, int> pointerAt(Display* dpy, std::pair<int, int> want) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  std::pair<int, int> at{-1, -1};
  while (std::chrono::steady_clock::now() < until) {
    Window root = 0, child = 0;
    int wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &at.first, &at.second, &wx, &wy, &mask);
    if (at == want) break;
    std::this_thread::sleep_for(10ms);
  }
  return at;
}

class HostSession : public ::testing::Test {
 protected:
  HostSession() : xvfb_(XvfbDisplay::Options{.width = kW, .height = kH}) {
    home_.env().set("DISPLAY", xvfb_.name());
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) home_.env().unset(name);
    // Something to look at: panels in several colours.
    xvfb_.fill(0, 0, kW, kH, 0x203040);
    xvfb_.fill(0, 0, kW, 60, 0x3070C0);
    xvfb_.fill(40, 100, 300, 400, 0xE0E0E0);
    xvfb_.fill(500, 200, 400, 300, 0x80A020);
    device_ = server_.make_device();
    session_ = server_.resolve(device_.code, device_.password, "client-1");
  }

  ~HostSession() override {
    ctx_.cancel();
    if (host_.valid()) host_.wait_for(20s);
  }

  // Starts RunHost on the relay as the agent would.
  void startHost(HostOptions opts) {
    opts.Logger = std::make_shared<logging::Logger>(log_, "");
    host_ = std::async(std::launch::async, [this, o = std::move(opts)]() mutable -> base::Result<void> {
      auto conn = link::RelayHost(ctx_, server_.base_url(), session_.session_id, device_.token);
      if (!conn) return base::fail(conn.error());
      link::ConnRelay relay(std::move(*conn), ctx_.clock());
      o.Desktop = desktop_.get();
      return RunHost(ctx_, relay, std::move(o));
    });
    ASSERT_EQ(ctl_.connect(server_.port(),
                           orbivane::testing::relay_controller_target(session_.session_id, device_.id, "client-1"),
                           session_.token),
              101);
  }

  // The next message from the host.
  base::Bytes next(std::chrono::milliseconds limit = 10s) {
    auto r = ctl_.read(limit);
    if (r.got != WsClient::Got::kMessage) {
      ADD_FAILURE() << "no message from the host: " << r.error;
      return {};
    }
    return base::Bytes(r.data.begin(), r.data.end());
  }

  // The next message of the type, skipping others (keepalives).
  base::Bytes nextOf(std::uint8_t type, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      base::Bytes m = next(limit);
      if (m.empty() || proto::FrameType(m) == type) return m;
    }
    return {};
  }

  bool send(const base::Bytes& frame) { return ctl_.write(std::string(frame.begin(), frame.end())); }

  XvfbDisplay xvfb_;
  orbivane::testing::TempHome home_;
  ServerProcess server_;
  orbivane::testing::TestDevice device_;
  orbivane::testing::ResolvedSession session_;
  base::Context ctx_ = base::Context::background().with_cancel();
  std::shared_ptr<orbivane::testing::MemoryWriter> log_ = std::make_shared<orbivane::testing::MemoryWriter>();
  std::unique_ptr<Desktop> desktop_ = NewDesktop();
  std::future<base::Result<void>> host_;
  WsClient ctl_;
};

TEST_F(HostSession, StreamsTheScreenAndEndsWithTheRelay) {
  startHost(HostOptions{.Codec = "jpeg"});

  auto caps = proto::DecodeCaps(next());
  ASSERT_TRUE(caps) << caps.error().text();
  EXPECT_EQ(*caps, (proto::Caps{"jpeg", kW, kH, 20, true, true, true, true}));  // frag too
  auto monitors = proto::DecodeMonitors(next());
  ASSERT_TRUE(monitors) << monitors.error().text();
  ASSERT_EQ(monitors->Monitors.size(), 1u);
  EXPECT_EQ(monitors->Current, 0);
  EXPECT_EQ(monitors->Monitors[0].W, kW);
  auto vd = proto::DecodeVDisplay(next());
  ASSERT_TRUE(vd) << vd.error().text();
  EXPECT_EQ(vd->Count, 0);

  // The first picture is the whole screen.
  auto full = proto::DecodeFrame(next());
  ASSERT_TRUE(full) << full.error().text();
  ASSERT_TRUE(full->Frame.Full);
  EXPECT_EQ(full->Seq, 0u);
  auto pic = codec::DecodeJPEG(full->Frame.JPEG, kW, kH);
  ASSERT_TRUE(pic);
  ASSERT_EQ(pic->W, kW);
  ASSERT_EQ(pic->H, kH);
  EXPECT_LT(meanDiff(*pic, rootPixels(xvfb_.display())), 3.0);

  // A change on screen comes as the tiles around it.
  xvfb_.fill(130, 140, 20, 20, 0xFF0000);
  auto tiles = proto::DecodeFrame(nextOf(proto::TypeTileFrame));
  ASSERT_TRUE(tiles) << tiles.error().text();
  EXPECT_EQ(tiles->Seq, 1u);
  ASSERT_EQ(tiles->Frame.Tiles.size(), 1u);
  EXPECT_EQ(tiles->Frame.Tiles[0].X, 128);
  EXPECT_EQ(tiles->Frame.Tiles[0].Y, 128);
  auto tile = codec::DecodeJPEG(tiles->Frame.Tiles[0].JPEG, 64, 64);
  ASSERT_TRUE(tile);
  const std::uint8_t* red = &tile->RGBA[(static_cast<std::size_t>(20) * 64 + 10) * 4];  // (138, 148) on screen
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 60);

  // Asked for, the whole picture again.
  ASSERT_TRUE(send(proto::EncodeKeyframeRequest()));
  auto again = proto::DecodeFrame(nextOf(proto::TypeFullFrame));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->Seq, 2u);

  // A quiet screen: after 5 s a keepalive with the number of the next picture.
  auto keepalive = nextOf(proto::TypeKeepalive, 10s);
  EXPECT_EQ(proto::KeepaliveSeq(keepalive), 3u);

  // The controller leaves: the relay closes the host's side and the session ends cleanly.
  ctl_.close();
  ASSERT_EQ(host_.wait_for(15s), std::future_status::ready);
  auto result = host_.get();
  EXPECT_TRUE(result) << result.error().text();
}

// Changes drawn all over the screen, some while the host is reading or encoding:
// the controller's picture, built from the tiles alone, ends up as the screen (the host
// looks only at the tiles under the damage).
TEST_F(HostSession, ScatteredChangesBuildTheScreenFromTilesAlone) {
  startHost(HostOptions{.MaxFPS = 60, .Codec = "jpeg"});
  client::FrameBuffer fb;
  std::pair<int, int> lastMiss{-1, -1};
  std::string missInfo;
  auto take = [&](std::chrono::milliseconds limit) {
    auto r = ctl_.read(limit);
    if (r.got != WsClient::Got::kMessage) return false;
    const base::Bytes m(r.data.begin(), r.data.end());
    const auto type = proto::FrameType(m);
    if (type == proto::TypeFullFrame || type == proto::TypeTileFrame) {
      auto d = proto::DecodeFrame(m);
      if (!d) {
        ADD_FAILURE() << d.error().text();
      } else {
        EXPECT_TRUE(fb.Apply(*d));
      }
    }
    return true;
  };
  // At the centre of every change the picture has the screen's colour: a tile left out
  // shows there, the JPEG's blur at edges does not (points near a later change's edge
  // are left out).
  struct area {
    int x, y, w, h;
  };
  std::vector<area> drawn;
  std::vector<std::pair<int, int>> points;
  auto pointsClearOfEdges = [&] {
    points.clear();
    for (std::size_t i = 0; i < drawn.size(); ++i) {
      const int cx = drawn[i].x + drawn[i].w / 2, cy = drawn[i].y + drawn[i].h / 2;
      bool clear = true;
      for (std::size_t j = i + 1; j < drawn.size(); ++j) {
        const area& r = drawn[j];
        const bool near = cx > r.x - 8 && cx < r.x + r.w + 8 && cy > r.y - 8 && cy < r.y + r.h + 8;
        const bool inside = cx > r.x + 8 && cx < r.x + r.w - 8 && cy > r.y + 8 && cy < r.y + r.h - 8;
        if (near && !inside) clear = false;
      }
      if (clear) points.emplace_back(cx, cy);
    }
  };
  auto matches = [&] {
    const base::Bytes root = rootPixels(xvfb_.display());
    bool same = false;
    fb.With([&](const codec::Picture* p, bool) {
      if (p == nullptr || p->W != kW || p->H != kH) return;
      same = true;
      for (auto [x, y] : points) {
        const std::size_t i = (static_cast<std::size_t>(y) * kW + x) * 4;
        for (int c = 0; c < 3; ++c)
          if (std::abs(p->RGBA[i + c] - root[i + 2 - c]) > 48) {
            same = false;
            lastMiss = {x, y};
            missInfo = fmt::format("got {},{},{} want {},{},{}", p->RGBA[i], p->RGBA[i + 1], p->RGBA[i + 2], root[i + 2], root[i + 1], root[i]);
          }
      }
    });
    return same;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!matches() && std::chrono::steady_clock::now() < until) take(100ms);
  ASSERT_TRUE(matches()) << "the first picture";

  unsigned rnd = 11;
  const std::uint32_t colours[] = {0xFF0000, 0x00C000, 0x2040FF, 0xFFFFFF, 0x101010};
  for (int i = 0; i < 40; ++i) {
    rnd = rnd * 1103515245u + 12345u;
    const int x = static_cast<int>(rnd >> 8) % (kW - 70), y = static_cast<int>(rnd >> 16) % (kH - 70);
    const int w = 16 + static_cast<int>(rnd % 54), h = 16 + static_cast<int>((rnd >> 3) % 54);
    xvfb_.fill(x, y, w, h, colours[i % 5]);
    drawn.push_back({x, y, w, h});
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 4));
  }
  pointsClearOfEdges();
  ASSERT_GE(points.size(), 20u);
  const auto settle = std::chrono::steady_clock::now() + 10s;
  while (!matches() && std::chrono::steady_clock::now() < settle) take(100ms);
  EXPECT_TRUE(matches()) << "differs at " << lastMiss.first << "," << lastMiss.second << " " << missInfo;
}

// The privacy screen for real: the people at the host see white, the controller the
// desktop underneath with what changes there, and the host's hot key takes it down and
// tells the controller.
TEST_F(HostSession, PrivacyScreenHidesTheHostNotTheSession) {
  Display* dpy = xvfb_.display();
  // The desktop is a window (under the privacy screen the session sees the windows and
  // the root's background, not drawing on the root itself).
  XSetWindowAttributes wa{};
  wa.background_pixel = 0x203040;
  wa.override_redirect = True;
  const Window desk = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWBackPixel | CWOverrideRedirect, &wa);
  XMapWindow(dpy, desk);
  GC gc = XCreateGC(dpy, desk, 0, nullptr);
  auto paint = [&](int x, int y, int w, int h, unsigned long rgb) {
    XSetForeground(dpy, gc, rgb);
    XFillRectangle(dpy, desk, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XSync(dpy, False);
  };
  paint(40, 100, 300, 400, 0xE0E0E0);
  paint(500, 200, 400, 300, 0x80A020);
  const base::Bytes desktop = rootPixels(dpy);

  startHost(HostOptions{.MaxFPS = 30, .Codec = "jpeg"});
  client::FrameBuffer fb;
  int privacyOff = 0;
  auto take = [&](std::chrono::milliseconds limit) {
    auto r = ctl_.read(limit);
    if (r.got != WsClient::Got::kMessage) return;
    const base::Bytes m(r.data.begin(), r.data.end());
    const auto type = proto::FrameType(m);
    if (type == proto::TypeFullFrame || type == proto::TypeTileFrame) {
      if (auto d = proto::DecodeFrame(m)) {
        EXPECT_TRUE(fb.Apply(*d));
      }
    }
    if (type == proto::TypePrivacy && proto::DecodePrivacy(m) == false) ++privacyOff;
  };
  auto seen = [&](const base::Bytes& want) {
    double diff = 1e9;
    fb.With([&](const codec::Picture* p, bool) {
      if (p != nullptr && p->W == kW && p->H == kH) diff = meanDiff(*p, want);
    });
    return diff < 3.0;
  };
  auto until = [&](auto pred) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < end) take(100ms);
    return pred();
  };
  ASSERT_TRUE(until([&] { return seen(desktop); })) << "the first picture" << [&] { double d = -1; fb.With([&](const codec::Picture* p, bool) { if (p) d = meanDiff(*p, desktop); }); return d; }();

  ASSERT_TRUE(send(proto::encodeJSONFrame(proto::TypePrivacy, proto::PrivacyState{.On = true})));
  EXPECT_TRUE(log_->waitFor("[隐私屏] 遮挡层已显示"));
  const base::Bytes white(static_cast<std::size_t>(kW) * kH * 4, 0xFF);
  EXPECT_EQ(rootPixels(dpy), white);

  // Drawn under the screen: the controller sees it, the host does not.
  paint(130, 140, 200, 100, 0xFF0000);
  base::Bytes changed = desktop;
  for (int y = 140; y < 240; ++y)
    for (int x = 130; x < 330; ++x) {
      std::uint8_t* o = &changed[(static_cast<std::size_t>(y) * kW + x) * 4];
      o[0] = 0, o[1] = 0, o[2] = 0xFF;
    }
  EXPECT_TRUE(until([&] { return seen(changed); })) << "the change under the privacy screen";
  EXPECT_EQ(rootPixels(dpy), white);

  // The host's own user presses Ctrl+Alt+Shift+P.
  for (KeySym k : {XK_Control_L, XK_Alt_L, XK_Shift_L, XK_p}) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, 0);
  for (KeySym k : {XK_p, XK_Shift_L, XK_Alt_L, XK_Control_L})
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), False, 0);
  XSync(dpy, False);
  EXPECT_TRUE(until([&] { return privacyOff == 1; })) << "TypePrivacy off";
  EXPECT_TRUE(log_->waitFor("[隐私屏] 本机用户按热键收起遮挡"));
  EXPECT_TRUE(until([&] { return rootPixels(dpy) == changed; }));
  XFreeGC(dpy, gc);
}

TEST_F(HostSession, InputLandsAtTheScaledPosition) {
  Display* dpy = xvfb_.display();
  // An invisible window over the screen that reports the clicks.
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  attrs.event_mask = ButtonPressMask | ButtonReleaseMask;
  const Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, 0, InputOnly, CopyFromParent,
                                   CWOverrideRedirect | CWEventMask, &attrs);
  XMapWindow(dpy, win);
  XSync(dpy, False);

  // Half-size pictures: every controller position counts twice on the screen.
  startHost(HostOptions{.MaxWidth = kW / 2, .MaxHeight = kH / 2, .Codec = "jpeg"});
  auto caps = proto::DecodeCaps(nextOf(proto::TypeCaps));
  ASSERT_TRUE(caps);
  auto full = proto::DecodeFrame(nextOf(proto::TypeFullFrame));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Frame.W, kW / 2);

  ASSERT_TRUE(send(proto::EncodeInput(proto::InputMouseMove, 100, 50, 0, false, 0, 0)));
  EXPECT_EQ(pointerAt(dpy, {200, 100}), (std::pair{200, 100}));
  const auto until = std::chrono::steady_clock::now() + 10s;

  ASSERT_TRUE(send(proto::EncodeInput(proto::InputMouseButton, 150, 120, 2, true, 0, 0)));
  ASSERT_TRUE(send(proto::EncodeInput(proto::InputMouseButton, 150, 120, 2, false, 0, 0)));
  std::vector<std::string> seen;
  while (seen.size() < 2 && std::chrono::steady_clock::now() < until + 5s) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type == ButtonPress || ev.type == ButtonRelease)
        seen.push_back(fmt::format("{} {} {} {}", ev.type == ButtonPress ? "press" : "release", ev.xbutton.button,
                                   ev.xbutton.x, ev.xbutton.y));
    }
    std::this_thread::sleep_for(10ms);
  }
  // The right button is X's button 3.
  EXPECT_EQ(seen, (std::vector<std::string>{"press 3 300 240", "release 3 300 240"}));
  XDestroyWindow(dpy, win);
  XSync(dpy, False);
}

TEST_F(HostSession, SharesThePrimaryMonitorAndSwitchesOnRequest) {
  Display* dpy = xvfb_.display();
  xvfb_.addMonitor("LEFT", 0, 0, 400, kH, false, true);
  xvfb_.addMonitor("RIGHT", 400, 0, kW - 400, kH, true, false);

  // Out of range: the primary monitor is shared.
  startHost(HostOptions{.Codec = "jpeg", .MonitorIndex = 5});
  auto caps = proto::DecodeCaps(nextOf(proto::TypeCaps));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->Width, kW - 400);
  auto list = proto::DecodeMonitors(nextOf(proto::TypeMonitors));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->Monitors.size(), 2u);
  const auto& current = list->Monitors[static_cast<std::size_t>(list->Current)];
  EXPECT_EQ(current.Name, "RIGHT");
  EXPECT_TRUE(current.Primary);
  const int left = list->Current == 0 ? 1 : 0;
  auto full = proto::DecodeFrame(nextOf(proto::TypeFullFrame));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Frame.W, kW - 400);

  // Positions are on the shared monitor, wherever it lies on the desktop.
  ASSERT_TRUE(send(proto::EncodeInput(proto::InputMouseMove, 10, 20, 0, false, 0, 0)));
  EXPECT_EQ(pointerAt(dpy, {410, 20}), (std::pair{410, 20}));

  ASSERT_TRUE(send(proto::EncodeMonitorSel(left)));
  auto switched = proto::DecodeMonitors(nextOf(proto::TypeMonitors));
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->Current, left);
  auto picture = proto::DecodeFrame(nextOf(proto::TypeFullFrame));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->Frame.W, 400);
  EXPECT_EQ(picture->Frame.H, kH);
  ASSERT_TRUE(send(proto::EncodeInput(proto::InputMouseMove, 10, 20, 0, false, 0, 0)));
  EXPECT_EQ(pointerAt(dpy, {10, 20}), (std::pair{10, 20}));
  EXPECT_NE(log_->text().find(fmt::format("[会话] 已切换到显示器 {}（400x{}）", left + 1, kH)), std::string::npos);
}

}  // namespace
}  // namespace orbivane::host
