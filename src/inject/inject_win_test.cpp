/*
 * Drives the SendInput injector on the real desktop and checks the messages that a test window
 * receives, the cursor position and, where it can be asked, the pointer of the X server beneath
 * wine. All tests share one window, while each gets a new injector. SetUp brings the window to the
 * front and throws away its old messages, so a test sees only its own input. Tests then wait for a
 * number of matching messages, or click a marker in the window's corner to learn that no button
 * message came before it.
 */
#include "inject/inject.hpp"

#include "tests/support/wait.hpp"
#include "tests/support/win32_window.hpp"

#include <gtest/gtest.h>

#include <windowsx.h>

#include <climits>
#include <cstdio>
#include <optional>
#include <vector>

namespace orbivane::inject {
namespace {

using testing::Win32Window;
using Message = Win32Window::Message;

// The test window's place on the desktop.
constexpr int kLeft = 100, kTop = 80, kW = 400, kH = 300;

// The range holds the presses, releases and double clicks of the three buttons. WM_MOUSEMOVE lies
// just below it and WM_MOUSEWHEEL just above, so moves and turns are not counted.
bool isButton(UINT id) { return id >= WM_LBUTTONDOWN && id <= WM_MBUTTONDBLCLK; }
// This range also takes in character messages such as WM_CHAR, so a test that counts presses and
// releases names their ids itself.
bool isKey(UINT id) { return id >= WM_KEYFIRST && id <= WM_KEYLAST; }

std::vector<Message> only(const std::vector<Message>& all, bool (*pred)(UINT)) {
  std::vector<Message> out;
  for (const Message& m : all)
    if (pred(m.id)) out.push_back(m);
  return out;
}

class Desktop : public ::testing::Test {
 protected:
  // One window for all the tests: wine takes seconds to let go of one.
  static void SetUpTestSuite() {
    // Without a desktop window_ stays null, which is why SetUp has to skip before it touches the
    // window.
    if (!testing::NoDesktop()) window_ = std::make_unique<Win32Window>(kLeft, kTop, kW, kH, 0x808080);
  }
  static void TearDownTestSuite() { window_.reset(); }

  void SetUp() override {
    if (auto why = testing::NoDesktop()) GTEST_SKIP() << *why;
    window_->Activate();
    // Taken after Activate, so that messages caused by the activation are dropped together with
    // those the previous test left.
    window_->Take();
    // Keys go to the foreground window; with another one in front they would be typed into that
    // program.
    ASSERT_EQ(GetForegroundWindow(), window_->handle()) << "the test window must have the input";
    auto inj = New();
    ASSERT_TRUE(inj) << inj.error().text();
    inj_ = std::move(*inj);
  }

  // Gives (-1, -1) when the position cannot be read, which matches no expected place.
  static std::pair<int, int> cursor() {
    POINT p{-1, -1};
    GetCursorPos(&p);
    return {p.x, p.y};
  }

  // Under wine: where the X server beneath has its pointer.
  static std::optional<std::pair<int, int>> xPointer() {
    // An empty result means that the tool is not there or its output has another form; the caller
    // then leaves the X check out.
    auto out = testing::HostShell("xdotool getmouselocation");
    int x = 0, y = 0;
    if (!out || std::sscanf(out->c_str(), "x:%d y:%d", &x, &y) != 2) return std::nullopt;
    return std::pair{x, y};
  }

  // Waits for n messages that pred picks, and returns them (and forgets the rest).
  std::vector<Message> await(std::size_t n, bool (*pred)(UINT)) {
    // Running out of time is not reported here: the caller gets fewer messages than it asked for
    // and must check the size.
    window_->WaitFor([&](const std::vector<Message>& all) { return only(all, pred).size() >= n; });
    return only(window_->Take(), pred);
  }

  // Clicks the left button in the window's top-left corner and returns the button
  // messages up to that click: what the injector sent before it.
  std::vector<Message> buttonsUntilMarker() {
    // The click lands on the client position (0, 0), whose packed lparam is 0, and that is how it
    // is recognised. It therefore needs an origin of (0, 0), and no tested click in that corner.
    EXPECT_TRUE(inj_->Button(ButtonLeft, true, kLeft, kTop));
    EXPECT_TRUE(inj_->Button(ButtonLeft, false, kLeft, kTop));
    std::vector<Message> seen;
    window_->WaitFor([&](const std::vector<Message>& all) {
      const auto buttons = only(all, &isButton);
      // Waits for the release, not just the press, so that neither half of the marker is left in
      // the queue.
      return !buttons.empty() && buttons.back().id == WM_LBUTTONUP && buttons.back().lparam == 0;
    });
    for (const Message& m : only(window_->Take(), &isButton)) {
      if (m.id == WM_LBUTTONDOWN && m.lparam == 0) return seen;
      seen.push_back(m);
    }
    ADD_FAILURE() << "the marker click did not arrive";
    return seen;
  }

  static inline std::unique_ptr<Win32Window> window_;
  std::unique_ptr<Injector> inj_;
};

TEST_F(Desktop, MovesLandWhereTheyAreSentFromTheOriginOnTheXServerToo) {
  // The edge cases follow the size of the desktop they run on; they expect its top-left corner at
  // (0, 0).
  const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  struct Case {
    int ox, oy, x, y, want_x, want_y;
  };
  // Small positions test the rounding in normalize: on a desktop 1920 wide, x = 10 scales to
  // 341.33. Sent as 342 it maps back to pixel 10, while 341 would give 9. The sums beyond the
  // desktop are clamped to its last pixel.
  const Case cases[] = {
      {0, 0, 10, 20, 10, 20},
      {0, 0, 1, 1, 1, 1},
      {0, 0, w - 1, h - 1, w - 1, h - 1},
      {100, 50, 10, 20, 110, 70},
      {-100, -100, 50, 150, 0, 50},
      {0, 0, -5, -7, 0, 0},
      {0, 0, 5000, 5000, w - 1, h - 1},
      {w - 40, h - 80, 100, 100, w - 1, h - 1},
      {0, 0, 40000, 70000, w - 1, h - 1},
      {0, 0, INT_MAX, INT_MIN, w - 1, 0},
      {INT_MAX, INT_MIN, INT_MAX, INT_MIN, w - 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "origin " << c.ox << "," << c.oy << " move " << c.x << "," << c.y);
    inj_->SetOrigin(c.ox, c.oy);
    ASSERT_TRUE(inj_->Move(c.x, c.y));
    const auto want = std::make_pair(c.want_x, c.want_y);
    EXPECT_TRUE(testing::eventually([&] { return cursor() == want; }, std::chrono::seconds(5)))
        << cursor().first << "," << cursor().second;
    if (auto x = xPointer()) {
      EXPECT_EQ(*x, want) << "the X pointer";
    }
  }
}

TEST_F(Desktop, ButtonsArriveAtTheirPlaceInTheWindow) {
  inj_->SetOrigin(5, 7);
  // Each session button with the messages of its press and its release.
  const std::pair<int, std::pair<UINT, UINT>> buttons[] = {{ButtonLeft, {WM_LBUTTONDOWN, WM_LBUTTONUP}},
                                                           {ButtonRight, {WM_RBUTTONDOWN, WM_RBUTTONUP}},
                                                           {ButtonMiddle, {WM_MBUTTONDOWN, WM_MBUTTONUP}}};
  int at = 130;
  for (auto [button, ids] : buttons) {
    SCOPED_TRACE(button);
    ASSERT_TRUE(inj_->Button(button, true, at, at + 1));
    ASSERT_TRUE(inj_->Button(button, false, at, at + 1));
    const auto seen = await(2, &isButton);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, ids.first);
    EXPECT_EQ(seen[1].id, ids.second);
    for (const Message& m : seen) {
      // Client coordinates: the desktop position less the window's corner.
      EXPECT_EQ(GET_X_LPARAM(m.lparam), at + 5 - kLeft);
      EXPECT_EQ(GET_Y_LPARAM(m.lparam), at + 8 - kTop);
    }
    // The next button goes 60 pixels further on, so a press without its own move would show the
    // old place; the last one, at 250, is still inside the window.
    at += 60;
  }
}

TEST_F(Desktop, UnknownButtonsFailBeforeAnythingIsSent) {
  ASSERT_TRUE(inj_->Move(200, 200));
  for (int button : {0, 4, 5, -1}) {
    for (bool down : {true, false}) {
      auto r = inj_->Button(button, down, 250, 250);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "未知鼠标按键");
    }
  }
  // Read before the marker click moves the cursor.
  EXPECT_EQ(cursor(), std::make_pair(200, 200));
  EXPECT_TRUE(buttonsUntilMarker().empty());
}

// Unlike the X backend, which clicks once per notch, one message carries the whole turn: 3 notches
// give a single delta of 3 × 120 = 360.
TEST_F(Desktop, WheelNotchesArriveAsOneTurnOfThatManyDeltas) {
  for (int delta : {1, -1, 3, -3, 0}) {
    SCOPED_TRACE(delta);
    ASSERT_TRUE(inj_->Wheel(delta, 150, 160));
    EXPECT_EQ(cursor(), std::make_pair(150, 160));
    // A zero delta is a plain move, so there is no wheel message to wait for.
    if (delta == 0) {
      EXPECT_TRUE(buttonsUntilMarker().empty());
      EXPECT_TRUE(only(window_->Take(), [](UINT id) { return id == WM_MOUSEWHEEL; }).empty());
      continue;
    }
    const auto wheel = await(1, [](UINT id) { return id == WM_MOUSEWHEEL; });
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(wheel[0].wparam), delta * WHEEL_DELTA);
    // The wheel's position is on the desktop, not in the window.
    EXPECT_EQ(GET_X_LPARAM(wheel[0].lparam), 150);
    EXPECT_EQ(GET_Y_LPARAM(wheel[0].lparam), 160);
  }
}

TEST_F(Desktop, KeysArriveWithTheirCodeScanCodeAndExtendedFlag) {
  struct Case {
    std::uint16_t vk;
    UINT down;      // the message of the press
    WPARAM code;    // the code it carries: modifiers without their side
    unsigned scan;  // of a US keyboard
    bool extended;
  };
  // The left arrow and the pad's 4 share scan code 0x4B and differ only in the extended flag. The
  // side of a modifier is likewise left to scan code and flag: both Shifts arrive as VK_SHIFT,
  // with 0x2A or 0x36. Right Alt comes as a system key message.
  const Case cases[] = {
      {'A', WM_KEYDOWN, 'A', 0x1E, false},
      {'7', WM_KEYDOWN, '7', 0x08, false},
      {VK_RETURN, WM_KEYDOWN, VK_RETURN, 0x1C, false},
      {VK_F1, WM_KEYDOWN, VK_F1, 0x3B, false},
      {VK_OEM_1, WM_KEYDOWN, VK_OEM_1, 0x27, false},
      {VK_LEFT, WM_KEYDOWN, VK_LEFT, 0x4B, true},
      {VK_DELETE, WM_KEYDOWN, VK_DELETE, 0x53, true},
      {VK_DIVIDE, WM_KEYDOWN, VK_DIVIDE, 0x35, true},
      {VK_NUMPAD4, WM_KEYDOWN, VK_NUMPAD4, 0x4B, false},
      {VK_F13, WM_KEYDOWN, VK_F13, 0x64, false},
      {VK_VOLUME_MUTE, WM_KEYDOWN, VK_VOLUME_MUTE, 0x20, true},
      {VK_LSHIFT, WM_KEYDOWN, VK_SHIFT, 0x2A, false},
      {VK_RSHIFT, WM_KEYDOWN, VK_SHIFT, 0x36, false},
      {VK_RCONTROL, WM_KEYDOWN, VK_CONTROL, 0x1D, true},
      {VK_RMENU, WM_SYSKEYDOWN, VK_MENU, 0x38, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "vk 0x" << std::hex << c.vk);
    ASSERT_TRUE(inj_->Key(c.vk, true));
    ASSERT_TRUE(inj_->Key(c.vk, false));
    // Character messages are left out, so that exactly one press and one release are counted.
    const auto seen = await(2, [](UINT id) {
      return id == WM_KEYDOWN || id == WM_KEYUP || id == WM_SYSKEYDOWN || id == WM_SYSKEYUP;
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].id, c.down);
    // Both the plain and the system key message have their release one number above the press.
    EXPECT_EQ(seen[1].id, c.down + 1);  // its release
    for (const Message& m : seen) {
      EXPECT_EQ(m.wparam, c.code);
      // A key message packs the scan code into bits 16 to 23 of lparam and the extended flag into
      // bit 24.
      EXPECT_EQ((m.lparam >> 16) & 0xff, c.scan);
      EXPECT_EQ(((m.lparam >> 24) & 1) != 0, c.extended);
    }
    // Bit 31 marks a release. The cast to 32 bits comes first because lparam is signed and wider
    // on 64-bit Windows, where a shift could bring down copies of the sign.
    EXPECT_EQ(static_cast<std::uint32_t>(seen[1].lparam) >> 31, 1u) << "a release";
  }
}

TEST_F(Desktop, HeldKeysAndButtonsAreLetGoWhenTheInjectorEnds) {
  ASSERT_TRUE(inj_->Key('A', true));
  ASSERT_TRUE(inj_->Button(ButtonLeft, true, kLeft + 10, kTop + 10));
  // Makes sure that the press has been delivered before the injector goes away.
  ASSERT_EQ(await(1, &isButton).size(), 1u);
  inj_.reset();
  const auto seen = await(2, [](UINT id) { return id == WM_KEYUP || id == WM_LBUTTONUP; });
  ASSERT_EQ(seen.size(), 2u);
  // The destructor queues the held keys before the held buttons in a single SendInput call, hence
  // this order.
  EXPECT_EQ(seen[0].id, WM_KEYUP);
  EXPECT_EQ(seen[0].wparam, WPARAM{'A'});
  EXPECT_EQ(seen[1].id, WM_LBUTTONUP);
  // The high bit of GetKeyState tells that a key is down; the low one is only its toggle.
  EXPECT_EQ(GetKeyState('A') & 0x8000, 0) << "the key stayed down";
  EXPECT_EQ(GetKeyState(VK_LBUTTON) & 0x8000, 0) << "the button stayed down";
}

TEST_F(Desktop, UnknownKeysFailNamingTheCode) {
  // 0x100 does not fit the 256 entries of the scan code tables, where its low byte would pass for
  // code 0, so it has to be refused before an event is built.
  for (std::uint16_t vk : {0, 7, 0xFF, 0x100}) {
    auto r = inj_->Key(vk, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "未知按键: " + std::to_string(vk));
  }
  EXPECT_TRUE(only(window_->Take(), &isKey).empty());
}

}  // namespace
}  // namespace orbivane::inject
