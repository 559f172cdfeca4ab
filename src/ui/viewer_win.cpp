// Windows backend of the viewer window: a top-level window made by the thread that
// called Run and driven by that thread's message loop. Other threads never touch the
// window: they leave requests (title, focus, close, the first fit) and pictures in the
// window's Impl and post it a wake message. A picture is copied once into a bitmap in
// memory (reallocated only when the size changes) and stretched from there.
#include "ui/viewer.hpp"

#include "base/io.hpp"
#include "ui/viewer_internal.hpp"

#include <windows.h>
#include <windowsx.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orbivane::ui {

namespace {

constexpr int kInitialW = 1280, kInitialH = 800;
constexpr wchar_t kClassName[] = L"OrbivaneController";
constexpr DWORD kStyle = WS_OVERLAPPEDWINDOW, kExStyle = 0;
// Posted to the window: requests or a picture wait.
constexpr UINT kWakeMessage = WM_APP + 1;
// Posted by the keyboard hook: wParam the virtual-key code, lParam 1 for a press.
constexpr UINT kKeyMessage = WM_APP + 2;
// More input than a window's queue holds.
constexpr int kMaxQueuedInput = 10000;

// Input event kinds and mouse buttons as the session numbers them.
constexpr std::uint8_t kKindMove = 1, kKindButton = 2, kKindWheel = 3, kKindKey = 4;
constexpr std::uint8_t kButtonLeft = 1, kButtonRight = 2, kButtonMiddle = 3;

base::Error win32Error(std::string_view op, DWORD code = GetLastError()) {
  return base::errorf("{} 失败: 错误 {}", op, code);
}

std::wstring wide(std::string_view s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

}  // namespace

// What other threads hand to the window thread.
struct Window::Impl {
  Frame frame;

  std::mutex mu;        // guards the fields below
  HWND hwnd = nullptr;  // set once the window exists
  bool gone = false;    // destroyed: nothing is posted any more
  std::optional<std::string> title;
  std::optional<std::pair<int, int>> fit;  // size of the first picture
  bool focus = false;
  bool close = false;

  // A full queue drops the wake; the next one takes everything waiting.
  void poke() {
    std::lock_guard lock(mu);
    if (!gone && hwnd != nullptr) PostMessageW(hwnd, kWakeMessage, 0, 0);
  }

  // Runs change on the requests and wakes the window, unless it is gone.
  template <class F>
  void request(F&& change) {
    std::lock_guard lock(mu);
    if (gone) return;
    change();
    if (hwnd != nullptr) PostMessageW(hwnd, kWakeMessage, 0, 0);
  }
};

Window::Window(Token, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

void Window::Present(const codec::Picture& picture) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->gone) return;
  }
  const Frame::Stored s = impl_->frame.Store(picture);
  if (!s.stored) return;
  if (s.first) {
    impl_->request([&] { impl_->fit = std::pair(picture.W, picture.H); });
  } else if (s.wake) {
    impl_->poke();
  }
}

void Window::SetTitle(std::string_view text) {
  auto title = windowTitle(text);
  if (!title) return;
  impl_->request([&] { impl_->title = std::move(*title); });
}

void Window::Focus() {
  impl_->request([&] { impl_->focus = true; });
}

void Window::Close() {
  impl_->request([&] { impl_->close = true; });
}

namespace {

struct HookDeleter {
  void operator()(HHOOK h) const { UnhookWindowsHookEx(h); }
};
using Hook = std::unique_ptr<std::remove_pointer_t<HHOOK>, HookDeleter>;

bool isViewer(HWND w) {
  wchar_t name[std::size(kClassName) + 1] = {};
  return w != nullptr && GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId() &&
         GetClassNameW(w, name, static_cast<int>(std::size(name))) > 0 && std::wcscmp(name, kClassName) == 0;
}

// Lock keys keep their local meaning (the keypad's codes follow the local Num Lock),
// so they take the window's ordinary key messages.
bool locksKey(DWORD vk) { return vk == VK_NUMLOCK || vk == VK_CAPITAL || vk == VK_SCROLL; }

// Installed by the viewer's thread while its window has the focus (or is being given
// it), and called on that thread: the keys that the system would act on before any
// window (Alt+Tab, the Windows keys, Ctrl+Esc, other programs' hot keys) reach the host
// instead. The key is handed to the window as a posted message, so that the hook
// returns at once. Posted messages are taken before input, so the input already queued
// for the window (a click before a Shift release) is moved ahead of it first.
LRESULT CALLBACK keyboardHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
    const HWND fg = GetForegroundWindow();
    if (!locksKey(k->vkCode) && isViewer(fg)) {
      MSG m;
      // Bounded: a hook that does not return holds up every keyboard of the system.
      for (int i = 0; i < kMaxQueuedInput && PeekMessageW(&m, fg, 0, 0, PM_REMOVE | PM_QS_INPUT); ++i)
        PostMessageW(m.hwnd, m.message, m.wParam, m.lParam);
      if (PostMessageW(fg, kKeyMessage, k->vkCode, (k->flags & LLKHF_UP) == 0 ? 1 : 0)) return 1;
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// Fails (null) only when the system is out of resources; the window's key messages
// then carry what the system leaves to it.
Hook keyboardHookOn() {
  return Hook(SetWindowsHookExW(WH_KEYBOARD_LL, &keyboardHook, GetModuleHandleW(nullptr), 0));
}

// The window and its back buffer; window thread only.
class Viewer {
 public:
  Viewer(InputSink* sink, Window::Impl& shared) : sink_(sink), shared_(shared) {}

  ~Viewer() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  base::Result<void> create(std::string_view title) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = &Viewer::proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClassName;
    // Every viewer registers it; the first one's registration serves them all.
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return base::fail(win32Error("RegisterClassExW"));

    RECT r{0, 0, kInitialW, kInitialH};
    AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
    const std::wstring text = wide(windowTitle(title).value_or(""));
    if (CreateWindowExW(kExStyle, kClassName, text.c_str(), kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                        r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, this) == nullptr)
      return base::fail(win32Error("CreateWindowExW"));
    ShowWindow(hwnd_, SW_SHOWNORMAL);
    UpdateWindow(hwnd_);
    std::lock_guard lock(shared_.mu);
    shared_.hwnd = hwnd_;
    return {};
  }

  std::pair<int, int> clientSize() const { return {cw_, ch_}; }

  // Until the window is destroyed. No WM_QUIT is posted: the thread's queue is left as
  // it was found.
  base::Result<void> loop() {
    MSG msg;
    while (hwnd_ != nullptr) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got < 0) return base::fail(win32Error("GetMessageW"));
      if (got == 0) {  // someone else's quit: ours to pass on once the window is gone
        PostQuitMessage(static_cast<int>(msg.wParam));
        return {};
      }
      // No TranslateMessage: the session carries keys, not characters.
      DispatchMessageW(&msg);
    }
    return {};
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
      auto* self = static_cast<Viewer*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      self->hwnd_ = hwnd;
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<Viewer*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wParam, lParam);
    if (msg == WM_NCDESTROY) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      self->hwnd_ = nullptr;
      return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    return self->onMessage(msg, wParam, lParam);
  }

  LRESULT onMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
      case kWakeMessage: onWake(); return 0;
      case WM_SIZE:
        cw_ = LOWORD(lParam);
        ch_ = HIWORD(lParam);
        return 0;
      case WM_ERASEBKGND: return 1;  // WM_PAINT covers every pixel
      case WM_PAINT: {
        PAINTSTRUCT ps;
        if (const HDC dc = BeginPaint(hwnd_, &ps)) {
          paint(dc);
          EndPaint(hwnd_, &ps);
        }
        return 0;
      }
      case WM_SETFOCUS:
        if (!hook_) hook_ = keyboardHookOn();
        return 0;
      case WM_KILLFOCUS: hook_.reset(); return 0;
      case WM_DESTROY: {
        hook_.reset();
        std::lock_guard lock(shared_.mu);
        shared_.gone = true;
        return 0;
      }

      case kKeyMessage: onKey(static_cast<DWORD>(wParam), lParam != 0); return 0;
      // Not handed on to DefWindowProc: Alt+F4, F10 and Alt+Space belong to the host.
      case WM_KEYDOWN:
      case WM_SYSKEYDOWN: onKey(static_cast<DWORD>(wParam), true); return 0;
      case WM_KEYUP:
      case WM_SYSKEYUP: onKey(static_cast<DWORD>(wParam), false); return 0;
      case WM_SYSCHAR: return 0;  // no menu beep

      case WM_MOUSEMOVE: onMove(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)); return 0;
      case WM_LBUTTONDOWN:
      case WM_LBUTTONUP: onButton(kButtonLeft, msg == WM_LBUTTONDOWN, wParam, lParam); return 0;
      case WM_RBUTTONDOWN:
      case WM_RBUTTONUP: onButton(kButtonRight, msg == WM_RBUTTONDOWN, wParam, lParam); return 0;
      case WM_MBUTTONDOWN:
      case WM_MBUTTONUP: onButton(kButtonMiddle, msg == WM_MBUTTONDOWN, wParam, lParam); return 0;
      case WM_MOUSEWHEEL: onWheel(GET_WHEEL_DELTA_WPARAM(wParam), lParam); return 0;
      default: return DefWindowProcW(hwnd_, msg, wParam, lParam);
    }
  }

  // ---- requests --------------------------------------------------------------------

  void onWake() {
    std::optional<std::string> title;
    std::optional<std::pair<int, int>> fit;
    bool focus = false, close = false;
    {
      std::lock_guard lock(shared_.mu);
      title = std::exchange(shared_.title, std::nullopt);
      fit = std::exchange(shared_.fit, std::nullopt);
      focus = std::exchange(shared_.focus, false);
      close = std::exchange(shared_.close, false);
    }
    if (close) {
      DestroyWindow(hwnd_);
      return;
    }
    if (title) SetWindowTextW(hwnd_, wide(*title).c_str());
    if (fit) fitTo(fit->first, fit->second);
    if (focus) raise();
    if (shared_.frame.Take([&](int w, int h, std::span<const std::uint8_t> px) { upload(w, h, px); })) {
      // Painted now rather than when the queue runs dry: pictures may keep it busy.
      UpdateWindow(hwnd_);
    }
  }

  void fitTo(int remoteW, int remoteH) {
    if (IsZoomed(hwnd_) || IsIconic(hwnd_)) return;  // the user's choice stays
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    int sw = 0, sh = 0;
    if (GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi)) {
      sw = mi.rcMonitor.right - mi.rcMonitor.left;
      sh = mi.rcMonitor.bottom - mi.rcMonitor.top;
    }
    const auto [w, h] = firstFitClientSize(remoteW, remoteH, sw, sh);
    if (w <= 0 || h <= 0) return;
    RECT r{0, 0, w, h};
    AdjustWindowRectEx(&r, kStyle, FALSE, kExStyle);
    SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  // Restores a minimized window; Windows lets a process that is not in the foreground
  // only flash the taskbar button. The keyboard hook comes first, so that no key typed
  // right after escapes it.
  void raise() {
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    if (!hook_) hook_ = keyboardHookOn();
    if (!SetForegroundWindow(hwnd_) && GetFocus() != hwnd_) hook_.reset();
  }

  // ---- input -----------------------------------------------------------------------

  void send(const proto::InputEvent& e) {
    if (sink_ != nullptr) sink_->SendInput(e);
  }

  std::pair<int, int> mapped(int x, int y) const {
    const auto [rw, rh] = shared_.frame.Size();
    return mapPoint(x, y, cw_, ch_, rw, rh);
  }

  void onKey(DWORD vk, bool down) {
    if (vk == 0 || vk > 0xFE) return;  // 0xFF: a key without a code
    send({.Kind = kKindKey, .Down = down, .VK = messageVK(static_cast<std::uint16_t>(vk))});
  }

  // Windows repeats a move when something changes under a still pointer; the session
  // hears of real moves only.
  void onMove(int x, int y) {
    const auto p = mapped(x, y);
    if (p == lastMove_) return;
    lastMove_ = p;
    send({.Kind = kKindMove, .X = p.first, .Y = p.second});
  }

  // The mouse is captured while a button is held, so that a drag past the window's
  // edge still reports (mapped onto the remote screen's edge) and its release arrives.
  void onButton(std::uint8_t button, bool down, WPARAM held, LPARAM lParam) {
    if (down) {
      SetCapture(hwnd_);
    } else if ((held & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON)) == 0) {
      ReleaseCapture();
    }
    const auto [x, y] = mapped(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam));
    send({.Kind = kKindButton, .X = x, .Y = y, .Button = button, .Down = down});
  }

  void onWheel(int delta, LPARAM lParam) {
    if (delta == 0) return;
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};  // screen coordinates
    ScreenToClient(hwnd_, &p);
    const auto [x, y] = mapped(p.x, p.y);
    send({.Kind = kKindWheel, .X = x, .Y = y, .Delta = static_cast<std::int16_t>(wheelNotches(delta))});
  }

  // ---- pictures --------------------------------------------------------------------

  // Called under the frame's lock: Frame's B,G,R,A rows are a top-down 32-bit DIB as
  // they are.
  void upload(int w, int h, std::span<const std::uint8_t> px) {
    const bool resized = w != bw_ || h != bh_;
    if (resized) {
      back_.assign(px.size(), 0);
      bw_ = w;
      bh_ = h;
    }
    std::memcpy(back_.data(), px.data(), px.size());
    // The bars only change with the picture's size.
    const FitRect f = fitRect(cw_, ch_, bw_, bh_);
    const RECT r{f.ox, f.oy, f.ox + f.dw, f.oy + f.dh};
    InvalidateRect(hwnd_, resized ? nullptr : &r, FALSE);
  }

  void paint(HDC dc) {
    const auto black = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    const FitRect f = fitRect(cw_, ch_, bw_, bh_);
    if (f.scale <= 0) {  // no picture yet
      const RECT all{0, 0, cw_, ch_};
      FillRect(dc, &all, black);
      return;
    }
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof bmi.bmiHeader;
    bmi.bmiHeader.biWidth = bw_;
    bmi.bmiHeader.biHeight = -bh_;  // top-down
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    SetStretchBltMode(dc, HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);  // as HALFTONE requires
    StretchDIBits(dc, f.ox, f.oy, f.dw, f.dh, 0, 0, bw_, bh_, back_.data(), &bmi, DIB_RGB_COLORS, SRCCOPY);
    const RECT bars[] = {
        {0, 0, cw_, f.oy},
        {0, f.oy + f.dh, cw_, ch_},
        {0, f.oy, f.ox, f.oy + f.dh},
        {f.ox + f.dw, f.oy, cw_, f.oy + f.dh},
    };
    for (const RECT& b : bars)
      if (b.right > b.left && b.bottom > b.top) FillRect(dc, &b, black);
  }

  InputSink* sink_;
  Window::Impl& shared_;

  HWND hwnd_ = nullptr;  // null: destroyed
  int cw_ = 0, ch_ = 0;  // client size
  Hook hook_;            // while the window has the focus
  std::optional<std::pair<int, int>> lastMove_;

  // The last picture, B,G,R,A, bw_×bh_.
  std::vector<std::uint8_t> back_;
  int bw_ = 0, bh_ = 0;
};

}  // namespace

base::Result<void> Window::Run(std::string_view title, InputSink* sink,
                               std::function<void(std::shared_ptr<Window>)> onCreated) {
  auto impl = std::make_unique<Impl>();
  Impl& shared = *impl;
  auto window = std::make_shared<Window>(Token{}, std::move(impl));

  base::Result<void> result;
  {
    Viewer viewer(sink, shared);
    if (auto ok = viewer.create(title); !ok) return base::fail(base::wrapf(ok.error(), "创建窗口失败: {}"));
    const auto [cw, ch] = viewer.clientSize();
    (void)base::standard_output()->Write(fmt::format("窗口已创建，客户区 {}x{}\n", cw, ch));
    if (onCreated) onCreated(window);
    result = viewer.loop();
  }
  std::lock_guard lock(shared.mu);
  shared.gone = true;
  return result;
}

}  // namespace orbivane::ui
