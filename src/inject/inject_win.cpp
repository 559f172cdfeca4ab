// Windows backend: synthetic input through SendInput. The session's key codes are
// Windows virtual-key codes already; each key also carries its scan code (for programs
// that read those) and the extended flag of the keys right of the main block. Mouse
// positions go as absolute coordinates over the whole virtual desktop.
#include "inject/inject.hpp"

#include "base/win32.hpp"
#include "inject/keymap.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace orbivane::inject {

namespace {

constexpr const char* kUnknownButton = "未知鼠标按键";
constexpr const char* kNoDesktop = "没有可注入输入的桌面（可能运行在无桌面会话中）";

// The session carries wheel notches as 16-bit values; more is not a real turn, and
// ±32768 × WHEEL_DELTA still fits mouseData.
constexpr int kMaxNotches = 32768;

using base::win32::PhysicalPixels;

// Keys whose scan codes come with the E0 prefix: the navigation block, the right-hand
// modifiers, the pad's divide key, and the Windows, menu and media keys.
constexpr auto kExtended = [] {
  std::array<bool, 256> out{};
  for (int vk : {VK_CANCEL, VK_SNAPSHOT, VK_INSERT, VK_DELETE, VK_LWIN, VK_RWIN, VK_APPS, VK_SLEEP, VK_DIVIDE,
                 VK_NUMLOCK, VK_RCONTROL, VK_RMENU})
    out[static_cast<std::size_t>(vk)] = true;
  for (int vk = VK_PRIOR; vk <= VK_DOWN; ++vk) out[static_cast<std::size_t>(vk)] = true;
  for (int vk = VK_BROWSER_BACK; vk <= VK_LAUNCH_APP2; ++vk) out[static_cast<std::size_t>(vk)] = true;
  return out;
}();

// Scan codes of the keys that sit in the same place on every keyboard, for when the
// layout names none (wine's layouts lack the pad's digits, F13–F24 and the media keys).
constexpr auto kFixedScan = [] {
  std::array<std::uint8_t, 256> out{};
  const std::pair<int, std::uint8_t> keys[] = {
      {VK_NUMPAD0, 0x52},
      {VK_NUMPAD1, 0x4F},
      {VK_NUMPAD2, 0x50},
      {VK_NUMPAD3, 0x51},
      {VK_NUMPAD4, 0x4B},
      {VK_NUMPAD5, 0x4C},
      {VK_NUMPAD6, 0x4D},
      {VK_NUMPAD7, 0x47},
      {VK_NUMPAD8, 0x48},
      {VK_NUMPAD9, 0x49},
      {VK_MULTIPLY, 0x37},
      {VK_ADD, 0x4E},
      {VK_SUBTRACT, 0x4A},
      {VK_DECIMAL, 0x53},
      {VK_DIVIDE, 0x35},
      {VK_F13, 0x64},
      {VK_F14, 0x65},
      {VK_F15, 0x66},
      {VK_F16, 0x67},
      {VK_F17, 0x68},
      {VK_F18, 0x69},
      {VK_F19, 0x6A},
      {VK_F20, 0x6B},
      {VK_F21, 0x6C},
      {VK_F22, 0x6D},
      {VK_F23, 0x6E},
      {VK_F24, 0x76},
      {VK_SLEEP, 0x5F},
      {VK_BROWSER_BACK, 0x6A},
      {VK_BROWSER_FORWARD, 0x69},
      {VK_BROWSER_REFRESH, 0x67},
      {VK_BROWSER_STOP, 0x68},
      {VK_BROWSER_SEARCH, 0x65},
      {VK_BROWSER_FAVORITES, 0x66},
      {VK_BROWSER_HOME, 0x32},
      {VK_VOLUME_MUTE, 0x20},
      {VK_VOLUME_DOWN, 0x2E},
      {VK_VOLUME_UP, 0x30},
      {VK_MEDIA_NEXT_TRACK, 0x19},
      {VK_MEDIA_PREV_TRACK, 0x10},
      {VK_MEDIA_STOP, 0x24},
      {VK_MEDIA_PLAY_PAUSE, 0x22},
      {VK_LAUNCH_MAIL, 0x6C},
      {VK_LAUNCH_MEDIA_SELECT, 0x6D},
      {VK_LAUNCH_APP1, 0x6B},
      {VK_LAUNCH_APP2, 0x21},
  };
  for (auto [vk, scan] : keys) out[static_cast<std::size_t>(vk)] = scan;
  return out;
}();

// A desktop coordinate: the origin plus a picture position, without overflow.
std::int64_t desktop(int origin, int v) { return std::int64_t{origin} + v; }

int clampInt(std::int64_t v) {
  return static_cast<int>(
      std::clamp<std::int64_t>(v, std::numeric_limits<int>::min() / 2, std::numeric_limits<int>::max() / 2));
}

class SendInputInjector final : public Injector {
 public:
  SendInputInjector() { Refresh(); }

  // Whatever the controller still held when the session ended is let go, so no key
  // or button stays down on this desktop.
  ~SendInputInjector() override {
    std::vector<INPUT> up;
    for (std::uint16_t vk : pressed_) up.push_back(keyInput(vk, false));
    for (int button : buttons_) up.push_back(mouseInput(buttonFlag(button, false)));
    if (!up.empty()) SendInput(static_cast<UINT>(up.size()), up.data(), sizeof(INPUT));
  }

  base::Result<void> Button(int button, bool down, int x, int y) override {
    if (button != ButtonLeft && button != ButtonRight && button != ButtonMiddle)
      return base::fail(kUnknownButton);
    // One event: the move comes first, then the button, at the new place.
    INPUT in = moveInput(x, y);
    in.mi.dwFlags |= buttonFlag(button, down);
    if (auto ok = send(in); !ok) return ok;
    note(buttons_, button, down);
    return {};
  }

  base::Result<void> Key(std::uint16_t vk, bool down) override {
    if (KeysymForVK(vk) == 0) return base::fail(base::errorf("未知按键: {}", vk));
    if (auto ok = send(keyInput(vk, down)); !ok) return ok;
    note(pressed_, vk, down);
    return {};
  }

  base::Result<void> Move(int x, int y) override { return send(moveInput(x, y)); }

  void Refresh() override {
    PhysicalPixels physical;
    screenX_ = GetSystemMetrics(SM_XVIRTUALSCREEN);
    screenY_ = GetSystemMetrics(SM_YVIRTUALSCREEN);
    screenW_ = GetSystemMetrics(SM_CXVIRTUALSCREEN);
    screenH_ = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  }

  base::Result<void> Wheel(int delta, int x, int y) override {
    INPUT in = moveInput(x, y);
    if (delta != 0) {
      in.mi.dwFlags |= MOUSEEVENTF_WHEEL;
      const int notches = std::clamp(delta, -kMaxNotches, kMaxNotches);
      in.mi.mouseData = static_cast<DWORD>(notches * WHEEL_DELTA);
    }
    return send(in);
  }

  void SetOrigin(int x, int y) override {
    originX_ = x;
    originY_ = y;
  }

  bool hasDesktop() const { return screenW_ > 0 && screenH_ > 0; }

 private:
  template <class T>
  static void note(std::vector<T>& held, T what, bool down) {
    const auto it = std::find(held.begin(), held.end(), what);
    if (down && it == held.end()) held.push_back(what);
    if (!down && it != held.end()) held.erase(it);
  }

  static DWORD buttonFlag(int button, bool down) {
    switch (button) {
      case ButtonLeft: return down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
      case ButtonRight: return down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
      default: return down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    }
  }

  static INPUT mouseInput(DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    return in;
  }

  // An absolute move to the picture position (x, y): kept on the desktop, then scaled
  // onto 0–65535 over the virtual desktop.
  INPUT moveInput(int x, int y) const {
    const int dx = clampInt(desktop(originX_, x) - screenX_), dy = clampInt(desktop(originY_, y) - screenY_);
    const auto [nx, ny] = normalize(dx, dy, screenW_, screenH_);
    INPUT in = mouseInput(MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK);
    in.mi.dx = nx;
    in.mi.dy = ny;
    return in;
  }

  static INPUT keyInput(std::uint16_t vk, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    // The layout's own code where it has one: letters and punctuation move between
    // layouts.
    WORD scan = static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC) & 0xff);
    if (scan == 0) scan = kFixedScan[vk & 0xff];
    in.ki.wScan = scan;
    if (kExtended[vk & 0xff]) in.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    if (!down) in.ki.dwFlags |= KEYEVENTF_KEYUP;
    return in;
  }

  // Fails when the system took none of it: another desktop has the input (the secure
  // one of a password prompt or the lock screen), or the call was refused.
  static base::Result<void> send(INPUT in) {
    if (SendInput(1, &in, sizeof in) == 1) return {};
    return base::fail(base::errorf("SendInput 失败: {}", base::win32::message(GetLastError())));
  }

  // The virtual desktop in physical pixels; read at creation and by Refresh.
  int screenX_ = 0, screenY_ = 0, screenW_ = 0, screenH_ = 0;
  int originX_ = 0, originY_ = 0;
  std::vector<std::uint16_t> pressed_;  // keys held through us
  std::vector<int> buttons_;            // buttons held through us
};

}  // namespace

base::Result<std::unique_ptr<Injector>> New() {
  auto inj = std::make_unique<SendInputInjector>();
  if (!inj->hasDesktop()) return base::fail(kNoDesktop);
  return inj;
}

}  // namespace orbivane::inject
