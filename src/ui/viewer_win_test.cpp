#include "ui/viewer.hpp"

#include "ui/viewer_test_support.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace orbivane::ui {
namespace {

using proto::InputEvent;
using namespace viewertest;

constexpr wchar_t kClass[] = L"OrbivaneController";

// The viewer's window once it is shown.
HWND shown() {
  HWND w = nullptr;
  EXPECT_TRUE(eventually([&] {
    w = FindWindowW(kClass, nullptr);
    return w != nullptr && IsWindowVisible(w);
  })) << "no viewer window";
  return w;
}

std::pair<int, int> clientSize(HWND w) {
  RECT r{};
  if (!GetClientRect(w, &r)) return {0, 0};
  return {r.right, r.bottom};
}

std::string title(HWND w) {
  wchar_t text[512] = {};
  const int n = GetWindowTextW(w, text, static_cast<int>(std::size(text)));
  std::string out(static_cast<std::size_t>(n) * 3, '\0');
  out.resize(static_cast<std::size_t>(
      WideCharToMultiByte(CP_UTF8, 0, text, n, out.data(), static_cast<int>(out.size()), nullptr, nullptr)));
  return out;
}

// What the close box sends.
void pressCloseBox(HWND w) { PostMessageW(w, WM_SYSCOMMAND, SC_CLOSE, 0); }

struct Spot {
  int x, y;
  std::uint32_t rgb;
};

// The window's client area shows each spot's colour (within a little).
bool shows(HWND w, const std::vector<Spot>& spots) {
  const HDC dc = GetDC(w);
  if (dc == nullptr) return false;
  bool all = true;
  for (const Spot& s : spots) {
    const COLORREF c = GetPixel(dc, s.x, s.y);
    const int got[] = {GetRValue(c), GetGValue(c), GetBValue(c)};
    const int want[] = {int(s.rgb >> 16 & 0xff), int(s.rgb >> 8 & 0xff), int(s.rgb & 0xff)};
    for (int i = 0; i < 3; ++i) all = all && c != CLR_INVALID && std::abs(got[i] - want[i]) <= 8;
  }
  ReleaseDC(w, dc);
  return all;
}

void sendInputs(std::vector<INPUT> in) {
  ASSERT_EQ(SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT)), in.size());
}

INPUT mouse(DWORD flags, DWORD data = 0) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dwFlags = flags;
  in.mi.mouseData = data;
  return in;
}

INPUT key(WORD vk, bool down) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
  return in;
}

// The mouse at client point (x, y) of w: moved there, and doing what flags say.
INPUT pointer(HWND w, int x, int y, DWORD flags = 0, DWORD data = 0) {
  POINT p{x, y};
  ClientToScreen(w, &p);
  // Absolute positions are in 65536ths of the screen, rounded down to its pixels.
  const auto norm = [](LONG v, int side) {
    return static_cast<LONG>((std::int64_t{v} * 65536 + side - 1) / side);
  };
  INPUT in = mouse(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | flags, data);
  in.mi.dx = norm(p.x, GetSystemMetrics(SM_CXSCREEN));
  in.mi.dy = norm(p.y, GetSystemMetrics(SM_CYSCREEN));
  return in;
}

// An 800×600 picture fits the window to 800×600; a 1600×900 one then shows at half
// size between bars 75 pixels high, and the window keeps its size.
void presentTwoSizes(Running& r, HWND w) {
  r.window->Present(quadrants(800, 600, kRed, kGreen, kBlue, kWhite));
  ASSERT_TRUE(eventually([&] { return clientSize(w) == std::pair(800, 600); }))
      << "client " << clientSize(w).first << "×" << clientSize(w).second;
  EXPECT_TRUE(eventually([&] {
    return shows(w, {{200, 150, kRed}, {600, 150, kGreen}, {200, 450, kBlue}, {600, 450, kWhite}});
  }));

  r.window->Present(quadrants(1600, 900, kYellow, kCyan, kWhite, kRed));
  EXPECT_TRUE(eventually([&] {
    return shows(w, {{400, 30, kBlack},
                     {400, 570, kBlack},
                     {200, 187, kYellow},
                     {600, 187, kCyan},
                     {200, 412, kWhite},
                     {600, 412, kRed},
                     {5, 80, kYellow},
                     {795, 520, kRed},
                     {400, 74, kBlack},
                     {400, 526, kBlack}});
  }));
  EXPECT_EQ(clientSize(w), std::pair(800, 600));
}

TEST(Viewer, AppearsWithItsTitleAndClosesByTheCloseBox) {
  ::testing::internal::CaptureStdout();
  Running r("Orbivane - 正在连接 123456");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const HWND w = shown();
  ASSERT_NE(w, nullptr);
  const auto [cw, ch] = clientSize(w);
  EXPECT_EQ(out, "窗口已创建，客户区 " + std::to_string(cw) + "x" + std::to_string(ch) + "\n");
  // 1280×800, unless the screen is too small for that: Windows then makes it smaller.
  RECT frame{0, 0, 1280, 800};
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(w, GWL_EXSTYLE)));
  if (frame.right - frame.left <= GetSystemMetrics(SM_CXMAXTRACK) &&
      frame.bottom - frame.top <= GetSystemMetrics(SM_CYMAXTRACK)) {
    EXPECT_EQ(std::pair(cw, ch), std::pair(1280, 800));
  } else {
    EXPECT_TRUE(cw <= 1280 && ch <= 800 && cw > 0 && ch > 0) << cw << "×" << ch;
  }
  EXPECT_EQ(title(w), "Orbivane - 正在连接 123456");

  r.window->SetTitle(std::string_view("bad\0title", 9));  // ignored
  r.window->SetTitle("Orbivane - 远程桌面");
  EXPECT_TRUE(eventually([&] { return title(w) == "Orbivane - 远程桌面"; })) << title(w);

  pressCloseBox(w);
  ASSERT_TRUE(r.ended());
  EXPECT_TRUE(r.result());
  EXPECT_FALSE(IsWindow(w));
}

// The close box is taken whatever the window is doing when it comes: here while it
// takes in a first picture and fits itself to it. (A few rounds: under wine without a
// window manager each window takes two seconds to go.)
TEST(Viewer, TheCloseBoxIsTakenWhileAPictureComesIn) {
  const codec::Picture picture = quadrants(1280, 720, kRed, kGreen, kBlue, kWhite);
  for (int i = 0; i < 5; ++i) {
    Running r("x");
    const HWND w = shown();
    ASSERT_NE(w, nullptr);
    r.window->Present(picture);
    pressCloseBox(w);
    ASSERT_TRUE(r.ended()) << "close " << i << " was not taken";
    EXPECT_TRUE(r.result());
  }
}

TEST(Viewer, CloseFromAnotherThreadEndsRunAndLaterCallsAreHarmless) {
  Running r("x");
  const HWND w = shown();
  ASSERT_NE(w, nullptr);
  std::thread([win = r.window] { win->Close(); }).join();
  ASSERT_TRUE(r.ended());
  EXPECT_TRUE(r.result());
  EXPECT_FALSE(IsWindow(w));
  r.window->Present(quadrants(64, 64, kRed, kRed, kRed, kRed));
  r.window->SetTitle("y");
  r.window->Focus();
  r.window->Close();
}

TEST(Viewer, PaintsThePictureScaledIntoTheFitRectangle) {
  Running r("x");
  const HWND w = shown();
  ASSERT_NE(w, nullptr);
  ASSERT_NO_FATAL_FAILURE(presentTwoSizes(r, w));

  // Another picture of the same size shows; the bars stay.
  r.window->Present(quadrants(1600, 900, kBlue, kBlue, kGreen, kGreen));
  EXPECT_TRUE(eventually([&] {
    return shows(w, {{200, 187, kBlue}, {600, 412, kGreen}, {400, 30, kBlack}, {400, 570, kBlack}});
  }));

  // Resized by the user: the picture is laid out again, now with bars left and right.
  RECT frame{0, 0, 1000, 450};
  AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(w, GWL_EXSTYLE)));
  SetWindowPos(w, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
               SWP_NOMOVE | SWP_NOZORDER);
  ASSERT_EQ(clientSize(w), std::pair(1000, 450));
  EXPECT_TRUE(eventually([&] {
    return shows(w, {{50, 225, kBlack}, {950, 225, kBlack}, {300, 100, kBlue}, {700, 350, kGreen}});
  }));
}

// The first picture sizes the window to fit it, but to 90 % of the monitor at most.
TEST(Viewer, FitsABigFirstPictureToNinetyPercentOfTheMonitor) {
  Running r("x");
  const HWND w = shown();
  ASSERT_NE(w, nullptr);
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi));
  const int mw = mi.rcMonitor.right - mi.rcMonitor.left, mh = mi.rcMonitor.bottom - mi.rcMonitor.top;
  r.window->Present(quadrants(mw * 2, mh * 2, kRed, kGreen, kBlue, kWhite));
  EXPECT_TRUE(eventually([&] { return clientSize(w) == std::pair(mw * 9 / 10, mh * 9 / 10); }))
      << clientSize(w).first << "×" << clientSize(w).second << " on " << mw << "×" << mh;
}

// Another program's window on a thread of its own, holding the hot key Alt+F4: it
// counts the key presses it gets and the times the hot key fired.
class OtherWindow {
 public:
  OtherWindow() {
    std::promise<HWND> made;
    thread_ = std::thread([&] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = [](HWND h, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
        auto* self = reinterpret_cast<OtherWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
        if (self != nullptr && (m == WM_KEYDOWN || m == WM_SYSKEYDOWN)) self->keys_ += 1;
        if (self != nullptr && m == WM_HOTKEY) self->hotKeys_ += 1;
        if (m == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(h, m, wp, lp);
      };
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"OrbivaneViewerTestOther";
      RegisterClassExW(&wc);
      const HWND h = CreateWindowExW(0, wc.lpszClassName, L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                     300, 200, nullptr, nullptr, wc.hInstance, nullptr);
      SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
      const bool hotKey = h != nullptr && RegisterHotKey(h, 1, MOD_ALT | MOD_NOREPEAT, VK_F4);
      made.set_value(hotKey ? h : nullptr);
      MSG msg;
      while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    });
    hwnd = made.get_future().get();
  }
  ~OtherWindow() {
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    thread_.join();
  }
  int keys() const { return keys_; }
  int hotKeys() const { return hotKeys_; }

  HWND hwnd = nullptr;

 private:
  std::atomic<int> keys_ = 0, hotKeys_ = 0;
  std::thread thread_;
};

TEST(Viewer, InputArrivesMappedOntoTheRemoteScreen) {
  Recorder sink;
  Running r("x", &sink);
  const HWND w = shown();
  ASSERT_NE(w, nullptr);
  ASSERT_NO_FATAL_FAILURE(presentTwoSizes(r, w));  // 1600×900 at half size, 75-pixel bars
  auto mv = [](int x, int y) { return InputEvent{.Kind = 1, .X = x, .Y = y}; };
  auto btn = [](std::uint8_t b, bool down, int x = 800, int y = 450) {
    return InputEvent{.Kind = 2, .X = x, .Y = y, .Button = b, .Down = down};
  };
  auto wheel = [](int delta) {
    return InputEvent{.Kind = 3, .X = 800, .Y = 450, .Delta = std::int16_t(delta)};
  };
  auto vk = [](std::uint16_t code, bool down) { return InputEvent{.Kind = 4, .Down = down, .VK = code}; };

  // Under wine a move of the X pointer can come late and put the pointer back for a
  // moment, so each press brings its place along, and presses are compared without the
  // moves around them.
  sendInputs({pointer(w, 10, 20)});  // on the top bar (after what the pointer's first place gave)
  ASSERT_TRUE(sink.skipTo(mv(20, 0)));
  sendInputs({pointer(w, 400, 300)});
  ASSERT_TRUE(sink.skipTo(mv(800, 450)));

  auto at = [&](DWORD flags, DWORD data = 0) { return pointer(w, 400, 300, flags, data); };
  sendInputs({at(MOUSEEVENTF_LEFTDOWN), at(MOUSEEVENTF_LEFTUP), at(MOUSEEVENTF_RIGHTDOWN),
              at(MOUSEEVENTF_RIGHTUP), at(MOUSEEVENTF_MIDDLEDOWN), at(MOUSEEVENTF_MIDDLEUP),
              at(MOUSEEVENTF_XDOWN, XBUTTON1), at(MOUSEEVENTF_XUP, XBUTTON1), at(MOUSEEVENTF_WHEEL, 120),
              at(MOUSEEVENTF_WHEEL, static_cast<DWORD>(-240)), at(MOUSEEVENTF_WHEEL, 60),
              at(MOUSEEVENTF_HWHEEL, 120), at(MOUSEEVENTF_LEFTDOWN), at(MOUSEEVENTF_LEFTUP)});
  EXPECT_EQ(sink.takeIgnoringMoves(11),
            (std::vector<InputEvent>{
                btn(1, true), btn(1, false), btn(2, true), btn(2, false), btn(3, true),
                btn(3, false),                                               // the side button gave nothing
                wheel(1), wheel(-2), wheel(1), btn(1, true), btn(1, false),  // nor the horizontal wheel
            }));

  // A drag past the window's left edge goes on, at the remote screen's edge.
  sendInputs({at(MOUSEEVENTF_LEFTDOWN)});
  EXPECT_EQ(sink.takeIgnoringMoves(1), std::vector({btn(1, true)}));
  sendInputs({pointer(w, -20, 300)});
  EXPECT_TRUE(sink.skipTo(mv(0, 450)));
  sendInputs({pointer(w, -20, 300, MOUSEEVENTF_LEFTUP)});
  EXPECT_EQ(sink.takeIgnoringMoves(1), std::vector({btn(1, false, 0, 450)}));

  // Keys and presses keep their order: Shift+click.
  r.window->Focus();
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == w; }));
  sendInputs({key(VK_SHIFT, true), at(MOUSEEVENTF_LEFTDOWN), at(MOUSEEVENTF_LEFTUP), key(VK_SHIFT, false)});
  EXPECT_EQ(sink.takeIgnoringMoves(4),
            (std::vector<InputEvent>{vk(0x10, true), btn(1, true), btn(1, false), vk(0x10, false)}));

  // Keys go as their codes, modifiers by the generic ones. What the system would act
  // on (here another program's hot key Alt+F4; F10 and the Windows key) goes to the
  // host instead.
  OtherWindow other;
  ASSERT_NE(other.hwnd, nullptr) << "no hot key";
  r.window->Focus();
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == w; }));
  sendInputs({key(VK_LSHIFT, true), key('1', true), key('1', false), key(VK_LSHIFT, false),
              key(VK_MENU, true), key(VK_F4, true), key(VK_F4, false), key(VK_MENU, false), key(VK_F10, true),
              key(VK_F10, false), key(VK_LWIN, true), key(VK_LWIN, false), key(VK_RCONTROL, true),
              key(VK_RCONTROL, false), key(VK_NUMLOCK, true), key(VK_NUMLOCK, false)});
  EXPECT_EQ(sink.take(16),
            (std::vector<InputEvent>{vk(0x10, true), vk(0x31, true), vk(0x31, false), vk(0x10, false),
                                     vk(0x12, true), vk(0x73, true), vk(0x73, false), vk(0x12, false),
                                     vk(0x79, true), vk(0x79, false), vk(0x5B, true), vk(0x5B, false),
                                     vk(0x11, true), vk(0x11, false), vk(0x90, true), vk(0x90, false)}));
  EXPECT_TRUE(IsWindow(w)) << "Alt+F4 closed the viewer";
  EXPECT_EQ(other.hotKeys(), 0) << "the hot key reached the other program";

  // The other window in front: the keys and the hot key are its own.
  SetForegroundWindow(other.hwnd);
  ASSERT_TRUE(eventually([&] { return GetForegroundWindow() == other.hwnd; }));
  sendInputs({key('A', true), key('A', false), key(VK_MENU, true), key(VK_F4, true), key(VK_F4, false),
              key(VK_MENU, false)});
  EXPECT_TRUE(eventually([&] { return other.keys() >= 2 && other.hotKeys() == 1; }))
      << other.keys() << " keys, " << other.hotKeys() << " hot keys";

  // Focus restores the viewer from the taskbar, and the keys are its own again.
  ShowWindow(w, SW_MINIMIZE);
  ASSERT_TRUE(eventually([&] { return IsIconic(w) != FALSE; }));
  r.window->Focus();
  ASSERT_TRUE(eventually([&] { return !IsIconic(w) && GetForegroundWindow() == w; }));
  const int before = other.keys();
  sendInputs({key('B', true), key('B', false)});
  EXPECT_EQ(sink.take(2), (std::vector<InputEvent>{vk(0x42, true), vk(0x42, false)}));
  EXPECT_EQ(other.keys(), before);
  EXPECT_EQ(clientSize(w), std::pair(800, 600));
}

}  // namespace
}  // namespace orbivane::ui
