/*
 * Runs the Windows capturer against a real desktop by painting known colours on a window over the
 * primary monitor and reading them back from grabs. The fixture lists the monitors before each
 * test, and its window is created on first use and then only repainted. Since painting and
 * grabbing are not synchronised, the tests that compare colours poll until an expected pixel shows
 * and check the rest of that same grab. The other tests cover the monitor list, index errors and
 * use after closing.
 */
#include "screen/capture.hpp"
#include "screen/cover.hpp"

#include "tests/support/wait.hpp"
#include "tests/support/win32_window.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

namespace orbivane::screen {
namespace {

using testing::Win32Window;

constexpr std::uint32_t kBlack = 0x000000, kWhite = 0xffffff, kRed = 0xff0000, kGreen = 0x00ff00,
                        kBlue = 0x0000ff;
// Three different channels, exact on a 5/6/5-bit screen too.
constexpr std::uint32_t kMixed = 0x183408;

// 0xRRGGBB of the pixel at (x, y) of a grab.
std::uint32_t rgbAt(std::span<const std::uint8_t> px, int stride, int x, int y) {
  const std::uint8_t* p = px.data() + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4;
  // GDI stores blue first, so red is the third byte: kMixed (0x183408) lies in memory as 08 34 18,
  // and p[2] = 0x18 goes to the top.
  return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

struct Point {
  int x, y;
  std::uint32_t rgb;
};

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so tests can rely on
    // monitors_ and primary_ being filled.
    if (auto why = testing::NoDesktop()) GTEST_SKIP() << *why;
    auto list = ListMonitors();
    ASSERT_TRUE(list) << list.error().text();
    ASSERT_FALSE(list->empty());
    monitors_ = *list;
    primary_ = monitors_[static_cast<std::size_t>(PrimaryIndex(monitors_))];
  }
  static void TearDownTestSuite() { window_.reset(); }

  // A window over the whole primary monitor, black with the fills on it. One for all
  // the tests: wine takes seconds to let go of one.
  Win32Window& cover(std::vector<Win32Window::Fill> fills) {
    // The window keeps the geometry of the primary monitor as the first caller saw it; later tests
    // only repaint it.
    if (!window_)
      window_ = std::make_unique<Win32Window>(primary_.X, primary_.Y, primary_.W, primary_.H, kBlack);
    window_->Paint(std::move(fills));
    return *window_;
  }

  // Grabs until the pixel at (x, y) shows rgb: the window system draws on its own time.
  base::Result<std::span<const std::uint8_t>> grabShowing(Capturer& cap, int x, int y, std::uint32_t rgb) {
    // The result is a view into the capturer's own buffer, so it must not be used after Close.
    // When the time runs out the last grab is returned as it is, so callers still check the pixel
    // themselves.
    base::Result<std::span<const std::uint8_t>> px = cap.Grab();
    testing::eventually(
        [&] {
          px = cap.Grab();
          return px && rgbAt(*px, cap.Stride(), x, y) == rgb;
        },
        std::chrono::seconds(5));
    return px;
  }

  static inline std::unique_ptr<Win32Window> window_;
  std::vector<Monitor> monitors_;
  Monitor primary_;
};

TEST_F(Desktop, ListsTheMonitorsWithThePrimaryAtTheOrigin) {
  EXPECT_EQ(std::tie(primary_.X, primary_.Y), std::make_tuple(0, 0));
  EXPECT_EQ(std::tie(primary_.W, primary_.H),
            std::make_tuple(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)));
  EXPECT_TRUE(primary_.Name.starts_with("\\\\.\\DISPLAY")) << primary_.Name;
  for (std::size_t i = 0; i < monitors_.size(); ++i) EXPECT_EQ(monitors_[i].Index, static_cast<int>(i));

  // Under wine: the size of the X screen beneath.
  if (auto x = testing::HostShell("xdotool getdisplaygeometry")) {
    std::istringstream in(*x);
    int w = 0, h = 0;
    in >> w >> h;
    EXPECT_EQ(std::tie(primary_.W, primary_.H), std::tie(w, h)) << *x;
    EXPECT_EQ(monitors_.size(), 1u) << "one X screen without RandR monitors of its own";
  }
}

TEST_F(Desktop, CapturesAKnownPictureAndSeesChangesInTheSameBuffer) {
  const int w = primary_.W, h = primary_.H;
  // The fixed fills need this much room. At 640×480 the corner fill starts at (574, 412) and
  // overlaps the kMixed one, which spans 550 to 589 across, but the probe at (570, 420) stays left
  // of it.
  ASSERT_GE(w, 640);
  ASSERT_GE(h, 480);
  Win32Window& window = cover({{0, 0, 1, 1, kWhite},
                               {10, 20, 100, 50, kRed},
                               {300, 200, 200, 100, kGreen},
                               {w - 66, h - 68, 66, 68, kBlue},  // to the bottom-right corner
                               {550, 400, 40, 40, kMixed}});
  auto cap = New();
  ASSERT_TRUE(cap) << cap.error().text();
  Capturer& capturer = **cap;
  EXPECT_EQ(capturer.Size().width, w);
  EXPECT_EQ(capturer.Size().height, h);
  EXPECT_EQ(capturer.Stride(), w * 4);

  auto first = grabShowing(capturer, 550, 400, kMixed);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), static_cast<std::size_t>(w) * h * 4);
  // Probes sit on both sides of fill edges to catch shifts by one pixel: the red fill covers x 10
  // to 109 and y 20 to 69, so (109, 69) is red while (110, 69) and (109, 70) are black.
  const Point points[] = {
      {0, 0, kWhite},        {1, 0, kBlack},          {0, 1, kBlack},     {10, 20, kRed},
      {109, 69, kRed},       {110, 69, kBlack},       {109, 70, kBlack},  {9, 20, kBlack},
      {300, 200, kGreen},    {499, 299, kGreen},      {500, 299, kBlack}, {w - 66, h - 68, kBlue},
      {w - 1, h - 1, kBlue}, {w - 67, h - 1, kBlack}, {570, 420, kMixed},
  };
  for (const Point& p : points) EXPECT_EQ(rgbAt(*first, w * 4, p.x, p.y), p.rgb) << p.x << "," << p.y;

  // GDI tells nothing about drawing: the caller keeps polling and takes every grab as
  // new everywhere.
  EXPECT_TRUE(capturer.MayHaveChanged());
  EXPECT_FALSE(capturer.Damaged());
  EXPECT_FALSE(capturer.WatchChanges([] {}));

  window.Paint({{10, 20, 100, 50, kBlue}, {300, 200, 200, 100, kGreen}});
  auto second = grabShowing(capturer, 10, 20, kBlue);
  ASSERT_TRUE(second) << second.error().text();
  // Both grabs share one buffer, so first now shows the second picture; its checks had to come
  // before the repaint.
  EXPECT_EQ(second->data(), first->data());
  EXPECT_EQ(rgbAt(*second, w * 4, 10, 20), kBlue);
  EXPECT_EQ(rgbAt(*second, w * 4, 300, 200), kGreen);
  EXPECT_EQ(rgbAt(*second, w * 4, 550, 400), kBlack);
}

TEST_F(Desktop, EveryWayToOpenTakesItsMonitor) {
  Win32Window& window = cover({{0, 0, 20, 10, kRed}});
  auto shared = std::make_shared<Cover>();
  // The cover names the very window that is expected in the picture: this backend ignores the
  // cover, and the window stays visible unless it asks for exclusion itself.
  shared->Set(reinterpret_cast<std::uintptr_t>(window.handle()));
  struct Want {
    const char* name;
    base::Result<std::unique_ptr<Capturer>> cap;
  };
  const int primary = PrimaryIndex(monitors_);
  Want wants[] = {{"New", New()},
                  {"NewMonitor", NewMonitor(primary)},
                  {"NewCovered", NewCovered(std::nullopt, shared)},
                  {"NewCovered(index)", NewCovered(primary, nullptr)}};
  for (Want& want : wants) {
    ASSERT_TRUE(want.cap) << want.name << ": " << want.cap.error().text();
    Capturer& cap = **want.cap;
    EXPECT_EQ(cap.Size().width, primary_.W) << want.name;
    EXPECT_EQ(cap.Size().height, primary_.H) << want.name;
    auto px = grabShowing(cap, 19, 9, kRed);
    ASSERT_TRUE(px) << want.name << ": " << px.error().text();
    EXPECT_EQ(rgbAt(*px, cap.Stride(), 19, 9), kRed) << want.name;
    EXPECT_EQ(rgbAt(*px, cap.Stride(), 20, 9), kBlack) << want.name;
  }

  // The nearest invalid index on each side: with one monitor, 1 and -1.
  for (int index : {static_cast<int>(monitors_.size()), -1}) {
    auto bad = NewMonitor(index);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), fmt::format("显示器序号越界: {}", index));
  }
}

TEST_F(Desktop, AClosedCapturerFailsAsClosedAndClosesTwice) {
  auto cap = New();
  ASSERT_TRUE(cap) << cap.error().text();
  // A good grab first shows that the later failures come from closing.
  ASSERT_TRUE((*cap)->Grab());
  (*cap)->Close();
  (*cap)->Close();
  for (int i = 0; i < 2; ++i) {
    auto closed = (*cap)->Grab();
    ASSERT_FALSE(closed);
    EXPECT_TRUE(is(closed.error(), base::ErrClosed));
    EXPECT_EQ(closed.error().text(), "抓取器已关闭");
  }
}

}  // namespace
}  // namespace orbivane::screen
