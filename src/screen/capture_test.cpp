/*
 * Draws known rectangles on Xvfb servers and reads them back through the capture functions,
 * comparing single pixels at and just beyond the edges. DISPLAY is pointed at the server before a
 * capturer is opened or monitors are listed. Further tests lay out monitors by hand, follow change
 * notices, resize the root window and stop the server under an open capturer. The last one runs
 * without a server and checks the errors.
 */
#include "screen/capture.hpp"

#include "tests/support/env.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/xvfb.hpp"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, Status…) must not meet its headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <optional>
#include <thread>

namespace orbivane::screen {
namespace {

using testing::ScopedEnv;
using testing::XvfbDisplay;

constexpr std::uint32_t kBlack = 0x000000, kWhite = 0xffffff, kRed = 0xff0000, kGreen = 0x00ff00,
                        kBlue = 0x0000ff;
// With 5 bits, 0x84 becomes 16, and repeating the top bits gives 16*8+4 = 132, which is 0x84
// again. With 6 bits, 0x82 becomes 32, and 32*4+2 = 130 is 0x82.
constexpr std::uint32_t kGrey = 0x848284;  // exact on a 5/6/5-bit screen too

// 0xRRGGBB of the pixel at (x, y) of a grab.
std::uint32_t rgbAt(std::span<const std::uint8_t> px, int stride, int x, int y) {
  const std::uint8_t* p = px.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  // The bytes lie in memory as B, G, R, so red is at offset 2. The fourth byte has no meaning and
  // must stay out of the comparison.
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

struct Point {
  int x, y;
  std::uint32_t rgb;
};

// Lets a test find its monitor whatever order the server lists them in; gives nothing when the
// name is absent.
std::optional<Monitor> byName(const std::vector<Monitor>& list, const std::string& name) {
  for (const Monitor& m : list)
    if (m.Name == name) return m;
  return std::nullopt;
}

struct ScreenCase {
  const char* name;
  int depth;
  std::vector<std::string> args;
  const char* list_error;  // of ListMonitors, nullptr when it lists the monitors
};

// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class Screens : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(Screens, CapturesAKnownPictureAndSeesChangesInTheSameBuffer) {
  const ScreenCase& c = GetParam();
  XvfbDisplay x({.width = 1366, .height = 768, .depth = c.depth, .extra_args = c.args});
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  // A single white pixel at the origin: a picture shifted by one column or row would miss it.
  x.fill(0, 0, 1, 1, kWhite);
  x.fill(10, 20, 100, 50, kRed);
  x.fill(700, 300, 200, 100, kGreen);
  x.fill(1300, 700, 66, 68, kBlue);  // to the bottom-right corner
  x.fill(500, 500, 40, 40, kGrey);

  auto list = ListMonitors();
  // Failing to list the monitors must not stop New, which then captures the whole screen, so the
  // test goes on in both branches.
  if (c.list_error != nullptr) {
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), c.list_error);
  } else {
    EXPECT_TRUE(list) << list.error().text();
  }
  auto cap = New();
  ASSERT_TRUE(cap) << cap.error().text();
  Capturer& capturer = **cap;
  EXPECT_EQ(capturer.Size().width, 1366);
  EXPECT_EQ(capturer.Size().height, 768);
  EXPECT_EQ(capturer.Stride(), 1366 * 4);

  auto first = capturer.Grab();
  ASSERT_TRUE(first) << first.error().text();
  // The exact size means there is no padding after the rows, which the offsets in rgbAt rely on.
  ASSERT_EQ(first->size(), 1366u * 768u * 4u);
  // Points come in pairs around the edges. Red covers x 10 to 109 and y 20 to 69, so (109, 69) is
  // the last red pixel while (110, 69) and (109, 70) are black.
  const Point points[] = {
      {0, 0, kWhite},     {1, 0, kBlack},     {0, 1, kBlack},     {10, 20, kRed},      {109, 69, kRed},
      {110, 69, kBlack},  {109, 70, kBlack},  {9, 20, kBlack},    {700, 300, kGreen},  {899, 399, kGreen},
      {900, 399, kBlack}, {1300, 700, kBlue}, {1365, 767, kBlue}, {1299, 767, kBlack}, {520, 520, kGrey},
  };
  for (const Point& p : points) EXPECT_EQ(rgbAt(*first, 1366 * 4, p.x, p.y), p.rgb) << p.x << "," << p.y;

  // Nothing drawn since the grab: the capturer can say so without reading pixels.
  EXPECT_FALSE(capturer.MayHaveChanged());
  x.fill(10, 20, 100, 50, kBlue);
  // The change notice reaches the capturer asynchronously, so the test waits for it instead of
  // asking once.
  EXPECT_TRUE(testing::eventually([&] { return capturer.MayHaveChanged(); }));
  auto second = capturer.Grab();
  ASSERT_TRUE(second) << second.error().text();
  // Both spans are the same buffer, so the first one now shows the second picture; keep a copy if
  // the old pixels are needed.
  EXPECT_EQ(second->data(), first->data());
  EXPECT_EQ(rgbAt(*second, 1366 * 4, 10, 20), kBlue);
  // The area that was not redrawn must still be right after the buffer is overwritten.
  EXPECT_EQ(rgbAt(*second, 1366 * 4, 700, 300), kGreen);
  // Grabbing uses up the pending change, so the answer is false again until something else is
  // drawn.
  EXPECT_FALSE(capturer.MayHaveChanged());
}

// The same picture is checked on four servers: a plain one, one without shared memory, one without
// RandR, where listing fails but capturing works, and a 16-bit one whose pixels must still come
// out as four bytes. GoogleTest builds the test names from the case names, so these may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Capture, Screens,
                         ::testing::Values(ScreenCase{"SharedMemory", 24, {}, nullptr},
                                           ScreenCase{
                                               "WithoutSharedMemory", 24, {"-extension", "MIT-SHM"}, nullptr},
                                           ScreenCase{"WithoutRandRTheWholeRoot",
                                                      24,
                                                      {"-extension", "RANDR"},
                                                      "XRRGetMonitors 失败: X 服务器没有 RandR 扩展"},
                                           ScreenCase{"SixteenBitConverted", 16, {}, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Monitors, NewTakesThePrimaryAndNewMonitorTheListPosition) {
  XvfbDisplay x;
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  x.addMonitor("LEFT", 0, 0, 600, 400, false, true);
  x.addMonitor("RIGHT", 600, 100, 500, 300, true);  // set second, primary
  x.fill(0, 0, 600, 400, kRed);
  x.fill(600, 100, 500, 300, kGreen);

  auto list = ListMonitors();
  ASSERT_TRUE(list) << list.error().text();
  // Must stop on a different count, as the two references below index the list.
  ASSERT_EQ(list->size(), 2u);
  // The X server reports the primary monitor first.
  const Monitor& right = (*list)[0];
  const Monitor& left = (*list)[1];
  EXPECT_EQ(right.Index, 0);
  EXPECT_EQ(right.Name, "RIGHT");
  EXPECT_TRUE(right.Primary);
  EXPECT_EQ(std::tie(right.X, right.Y, right.W, right.H), std::make_tuple(600, 100, 500, 300));
  EXPECT_EQ(left.Index, 1);
  EXPECT_EQ(left.Name, "LEFT");
  EXPECT_FALSE(left.Primary);
  EXPECT_EQ(std::tie(left.X, left.Y, left.W, left.H), std::make_tuple(0, 0, 600, 400));

  struct Want {
    base::Result<std::unique_ptr<Capturer>> cap;
    int w, h;
    std::uint32_t rgb;
  };
  // New has to agree with NewMonitor(0), since RIGHT is both primary and first in the list. All
  // three capturers are open at the same time.
  Want wants[] = {
      {New(), 500, 300, kGreen}, {NewMonitor(0), 500, 300, kGreen}, {NewMonitor(1), 600, 400, kRed}};
  for (Want& want : wants) {
    ASSERT_TRUE(want.cap) << want.cap.error().text();
    Capturer& cap = **want.cap;
    EXPECT_EQ(cap.Size().width, want.w);
    EXPECT_EQ(cap.Size().height, want.h);
    auto px = cap.Grab();
    ASSERT_TRUE(px) << px.error().text();
    // Opposite corners of the same colour show that the rectangle starts at the monitor's own
    // origin and ends at its last pixel.
    EXPECT_EQ(rgbAt(*px, cap.Stride(), 0, 0), want.rgb);
    EXPECT_EQ(rgbAt(*px, cap.Stride(), want.w - 1, want.h - 1), want.rgb);
  }

  // With two monitors, 2 is the first position past the end.
  for (int index : {2, -1}) {
    auto bad = NewMonitor(index);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), fmt::format("显示器序号越界: {}", index));
  }
}

// Whether (x, y) lies in one of the rectangles.
bool covered(const std::vector<Rect>& rects, int x, int y) {
  // Right and bottom edges are exclusive: a rectangle with x 50 and w 30 covers columns 50 to 79.
  for (const Rect& r : rects)
    if (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h) return true;
  return false;
}

TEST(Changes, DamageComesInTheMonitorsCoordinatesAndTheWatcherWakesOnDrawing) {
  XvfbDisplay x;
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  x.addMonitor("LEFT", 0, 0, 600, 400, false, true);
  x.addMonitor("RIGHT", 600, 100, 500, 300, true);
  auto cap = NewMonitor(0);  // RIGHT, the primary, listed first
  ASSERT_TRUE(cap) << cap.error().text();
  Capturer& c = **cap;
  // Atomic because the callback runs on a thread of the capturer while the test reads the count.
  std::atomic<int> notices{0};
  ASSERT_TRUE(c.WatchChanges([&] { ++notices; }));
  EXPECT_FALSE(c.WatchChanges([] {}));  // one watcher

  ASSERT_TRUE(c.Grab());
  EXPECT_FALSE(c.Damaged()) << "the first picture is new everywhere";
  ASSERT_TRUE(c.Grab());
  // A list that is present but empty means that nothing changed between the two grabs; no list
  // would mean that anything may have.
  ASSERT_TRUE(c.Damaged());
  EXPECT_TRUE(c.Damaged()->empty());

  // Every drawing after a notice is noticed again.
  for (int i = 0; i < 3; ++i) {
    // Read before drawing, so that a notice arriving at once still counts as new.
    const int seen = notices.load();
    // This pixel is on LEFT, outside the captured monitor, and the watcher is expected to wake all
    // the same. A notice is therefore a reason to look, not proof of a change in the rectangle.
    x.fill(0, 0, 1, 1, i % 2 == 0 ? kWhite : kBlack);
    ASSERT_TRUE(testing::eventually([&] { return notices.load() > seen; })) << i;
  }
  // Takes in the damage of the loop above, so the next list describes only the drawing that
  // follows.
  ASSERT_TRUE(c.Grab());

  const int before = notices.load();
  x.fill(650, 150, 30, 20, kBlue);  // (50, 50) on RIGHT
  x.fill(10, 10, 5, 5, kRed);       // on LEFT only
  EXPECT_TRUE(testing::eventually([&] { return notices.load() > before; }));
  // Waited for separately, since a notice may arrive before the capturer itself knows of the
  // change.
  EXPECT_TRUE(testing::eventually([&] { return c.MayHaveChanged(); }));
  auto px = c.Grab();
  ASSERT_TRUE(px) << px.error().text();
  EXPECT_EQ(rgbAt(*px, c.Stride(), 50, 50), kBlue);
  const auto damaged = c.Damaged();
  ASSERT_TRUE(damaged);
  // The four corners of the blue area: 650-600 = 50 and 150-100 = 50, then 30 columns to 79 and 20
  // rows to 69.
  for (auto [px_, py] : {std::pair{50, 50}, {79, 50}, {50, 69}, {79, 69}})
    EXPECT_TRUE(covered(*damaged, px_, py)) << px_ << "," << py;
  // Far from the drawing, so reporting the whole monitor as damaged would not pass.
  EXPECT_FALSE(covered(*damaged, 200, 200));
  // Rectangles are relative to the monitor and clipped to its 500 by 300 pixels, so a caller can
  // index the picture with them.
  for (const Rect& r : *damaged) {
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + r.w, 500);
    EXPECT_LE(r.y + r.h, 300);
  }

  // Closed: no more notices reach the caller.
  c.Close();
  // Read after Close has returned; from then on the count must stand still.
  const int closed = notices.load();
  x.fill(650, 150, 30, 20, kGreen);
  // Gives a late notice time to arrive, as there is no event to wait for when nothing should
  // happen.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(notices.load(), closed);
}

TEST(Monitors, PartlyOffTheScreenIsListedWhereItIsAndBlackOffTheScreen) {
  XvfbDisplay x;
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  x.fill(0, 0, 1366, 768, kWhite);
  x.fill(0, 0, 200, 150, kRed);
  x.fill(1266, 668, 100, 100, kGreen);
  // Starts 100 left of and 50 above the screen, so the screen's origin is at (100, 50) in this
  // monitor's own coordinates.
  x.addMonitor("LEFTUP", -100, -50, 300, 200, false);
  // Reaches to 1466 by 868 on a screen of 1366 by 768, so just its top-left 100 by 100 pixels show
  // anything.
  x.addMonitor("CORNER", 1266, 668, 200, 200, false);
  x.addMonitor("AWAY", 2000, 0, 100, 100, false);

  auto list = ListMonitors();
  ASSERT_TRUE(list) << list.error().text();
  const auto leftup = byName(*list, "LEFTUP"), corner = byName(*list, "CORNER"), away = byName(*list, "AWAY");
  ASSERT_TRUE(leftup && corner && away);
  EXPECT_EQ(std::tie(leftup->X, leftup->Y, leftup->W, leftup->H), std::make_tuple(-100, -50, 300, 200));
  EXPECT_EQ(std::tie(corner->X, corner->Y), std::make_tuple(1266, 668));

  struct Case {
    int index;
    std::vector<Point> points;  // in the capture's own coordinates
  };
  const Case cases[] = {
      {leftup->Index,
       {{100, 50, kRed}, {299, 199, kRed}, {99, 50, kBlack}, {100, 49, kBlack}, {0, 0, kBlack}}},
      {corner->Index,
       {{0, 0, kGreen}, {99, 99, kGreen}, {100, 0, kBlack}, {0, 100, kBlack}, {199, 199, kBlack}}},
  };
  for (const Case& c : cases) {
    auto cap = NewMonitor(c.index);
    ASSERT_TRUE(cap) << cap.error().text();
    // The capture keeps the monitor's full size, including the part off the screen, which reads as
    // black.
    EXPECT_EQ((*cap)->Size().width, (*list)[c.index].W);
    auto px = (*cap)->Grab();
    ASSERT_TRUE(px) << px.error().text();
    ASSERT_EQ(px->size(), static_cast<std::size_t>((*cap)->Stride()) * (*list)[c.index].H);
    for (const Point& p : c.points)
      EXPECT_EQ(rgbAt(*px, (*cap)->Stride(), p.x, p.y), p.rgb)
          << (*list)[c.index].Name << " " << p.x << "," << p.y;
  }

  // Its left edge at 2000 is beyond the screen's width, so no pixel is visible. It is listed, yet
  // opening it fails.
  auto off = NewMonitor(away->Index);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(), "抓取区域不在屏幕内: 100×100 位于 (2000, 0)");
}

// Switches Xvfb's only output off (its mode would not fit) and resizes the root window.
void resizeRoot(Display* d, int w, int h) {
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  // Passing no mode and no outputs turns the CRTC off. This has to come before the resize, because
  // RandR refuses a screen size that an active CRTC does not fit in.
  XRRSetCrtcConfig(d, res, res->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  XRRFreeScreenResources(res);
  XRRSetScreenSize(d, root, w, h, w / 4, h / 4);
  // Waits until the server has handled the requests, so that later drawing and grabs meet the new
  // size.
  XSync(d, False);
}

TEST(Capturer, KeepsItsRectangleWhenTheScreenShrinksAndGrowsBack) {
  XvfbDisplay x;
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  auto cap = New();
  ASSERT_TRUE(cap) << cap.error().text();
  Capturer& capturer = **cap;
  const int stride = capturer.Stride();

  resizeRoot(x.display(), 800, 600);
  x.fill(0, 0, 800, 600, kRed);
  auto small = capturer.Grab();
  ASSERT_TRUE(small) << small.error().text();
  // The size was fixed at creation, so buffer and stride stay valid for the caller although the
  // root is now 800 by 600.
  EXPECT_EQ(capturer.Size().width, 1366);
  ASSERT_EQ(small->size(), 1366u * 768u * 4u);
  // The last pixel still on the shrunken screen, followed by the first column and the first row
  // beyond it, which must be black and not keep old content.
  EXPECT_EQ(rgbAt(*small, stride, 799, 599), kRed);
  EXPECT_EQ(rgbAt(*small, stride, 800, 0), kBlack);
  EXPECT_EQ(rgbAt(*small, stride, 0, 600), kBlack);

  // With its output off, RandR reports no monitor: New takes the whole root window.
  auto none = ListMonitors();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "没有检测到任何显示器");
  auto root = New();
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ((*root)->Size().width, 800);
  EXPECT_EQ((*root)->Size().height, 600);

  resizeRoot(x.display(), 1366, 768);
  x.fill(0, 0, 1366, 768, kGreen);
  // The capturer opened at the start works again over its full rectangle without being reopened.
  auto big = capturer.Grab();
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(rgbAt(*big, stride, 0, 0), kGreen);
  EXPECT_EQ(rgbAt(*big, stride, 1365, 767), kGreen);
}

// By default Xlib ends the process when the connection is lost, so getting an ordinary error back
// is part of what is tested.
TEST(Capturer, SurvivesItsServerGoingAwayAndClosesTwice) {
  XvfbDisplay x;
  ScopedEnv env;
  env.set("DISPLAY", x.name());
  auto cap = New();
  ASSERT_TRUE(cap) << cap.error().text();
  ASSERT_TRUE((*cap)->Grab());

  x.stop();
  // The second attempt must fail in the same way as the first.
  for (int i = 0; i < 2; ++i) {
    auto px = (*cap)->Grab();
    ASSERT_FALSE(px);
    EXPECT_EQ(px.error().text(), "XShmGetImage 失败: X 服务器连接已断开");
  }
  (*cap)->Close();
  (*cap)->Close();
  // After Close the error is ErrClosed and no longer the lost connection, so callers can tell the
  // two apart.
  auto closed = (*cap)->Grab();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(is(closed.error(), base::ErrClosed));
}

TEST(Capturer, WithoutADisplayNewCannotTellTheScreenSize) {
  // One pass has DISPLAY unset, the other names a display that cannot be opened. The cast gives
  // both list elements the same type, which the loop's initializer list needs.
  for (const char* display : {static_cast<const char*>(nullptr), ":65000"}) {
    ScopedEnv env;
    if (display != nullptr) {
      env.set("DISPLAY", display);
    } else {
      env.unset("DISPLAY");
    }
    auto cap = New();
    ASSERT_FALSE(cap);
    // New falls back to the whole screen when listing fails, so its error is about the screen
    // size, while ListMonitors reports the failed connection itself.
    EXPECT_EQ(cap.error().text(), "拿不到屏幕尺寸（可能运行在无桌面会话中）");
    auto list = ListMonitors();
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().text().starts_with("XOpenDisplay 失败")) << list.error().text();
  }
}

}  // namespace
}  // namespace orbivane::screen
