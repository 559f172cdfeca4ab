/*
 * Creates a window owned by the test, paints it with known colours and collects the mouse and key
 * messages that reach it or its thread. The constructor passes `this` to CreateWindowExW; proc
 * stores it in the window's user data and finds the object there for later messages. Pump and proc
 * both append to messages_, WaitFor tests that list without emptying it, and Take empties it. A
 * message queue belongs to one thread, so the members must run on the thread that made the window,
 * and nothing is locked. Two free functions look for an X display and run shell commands when the
 * process runs under wine.
 */
#include "tests/support/win32_window.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

namespace orbivane::testing {

namespace {

constexpr wchar_t kClass[] = L"OrbivaneTestWindow";

// Wine's ntdll.dll exports wine_get_version and the one of Windows does not, so the export's
// presence decides.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The first call only measures. With an explicit length no terminator is counted, so n is the
// exact size of the result; empty input gives n = 0 and an empty string.
std::wstring widen(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct BrushDeleter {
  void operator()(HBRUSH b) const { DeleteObject(b); }
};
using Brush = std::unique_ptr<std::remove_pointer_t<HBRUSH>, BrushDeleter>;

// A COLORREF keeps red in its low byte, so the parts are taken out and put together anew: 0xFF8000
// becomes RGB(255, 128, 0), which is 0x0080FF.
Brush brush(std::uint32_t rgb) {
  return Brush(CreateSolidBrush(RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff)));
}

bool recorded(UINT msg) {
  return (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) || (msg >= WM_KEYFIRST && msg <= WM_KEYLAST);
}

}  // namespace

std::optional<std::string> NoDesktop() {
  if (!underWine()) return std::nullopt;
  wchar_t display[256] = {};
  // The result is 0 for an unset or empty variable. A value too long for the buffer returns the
  // size it needs, which still counts as set.
  if (GetEnvironmentVariableW(L"DISPLAY", display, 256) == 0)
    return "wine has no X display here (DISPLAY is not set): run with DISPLAY and a wine prefix of its own";
  return std::nullopt;
}

std::optional<std::string> HostShell(const std::string& command) {
  if (!underWine()) return std::nullopt;
  // Wine starts programs of the machine beneath like its own, but hands them no pipes:
  // the output goes through a file, complete once it has its final name.
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const std::string name = "/tmp/orbivane-host-shell-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(now.QuadPart);
  // The `;` lets mv run even when the command exits with an error, so its error text is returned
  // instead of the wait running out.
  std::wstring line = L"Z:\\bin\\sh -c \"" + widen(command) + L" >" + widen(name) + L".part 2>&1; mv " +
                      widen(name) + L".part " + widen(name) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into its command line, so it gets the string's own mutable buffer.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return std::nullopt;
  // Closing these handles does not end the process: after a timeout the shell may still be
  // running.
  std::unique_ptr<void, HandleCloser> process(pi.hProcess), thread(pi.hThread);
  // Z: is wine's drive for the Unix root, so /tmp/x is opened as Z:\tmp\x.
  std::wstring windowsName = L"Z:" + widen(name);
  for (auto& c : windowsName)
    if (c == L'/') c = L'\\';
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(std::filesystem::path(windowsName), std::ios::binary);
    if (in) {
      std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Closed first, because DeleteFileW fails on a file that is open without delete sharing.
      in.close();
      DeleteFileW(windowsName.c_str());
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

Win32Window::Win32Window(int x, int y, int w, int h, std::uint32_t background) : background_(background) {
  // The class is registered once per process, by the first window. A failure is kept as well, so
  // later windows throw too.
  static const ATOM cls = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Window::proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kClass;
    return RegisterClassExW(&wc);
  }();
  if (cls == 0) throw std::runtime_error("RegisterClassExW failed");
  // WS_POPUP has no frame, so client point (0, 0) lies at desktop point (x, y) and w×h is all
  // client area. proc already runs during this call, while hwnd_ is still null.
  hwnd_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kClass, L"Orbivane test", WS_POPUP, x, y, w, h,
                          nullptr, nullptr, GetModuleHandleW(nullptr), this);
  if (hwnd_ == nullptr) throw std::runtime_error("CreateWindowExW failed");
  ShowWindow(hwnd_, SW_SHOW);
  UpdateWindow(hwnd_);
  Pump();
}

Win32Window::~Win32Window() {
  // DestroyWindow sends WM_NCDESTROY before it returns, so proc has dropped its pointer to this
  // object when Pump drains the rest.
  DestroyWindow(hwnd_);
  Pump();
}

void Win32Window::Paint(std::vector<Fill> fills) {
  fills_ = std::move(fills);
  // UpdateWindow sends WM_PAINT straight to proc instead of leaving it for the queue, and GdiFlush
  // pushes out batched drawing, so the new fills are drawn before Paint returns.
  InvalidateRect(hwnd_, nullptr, FALSE);
  UpdateWindow(hwnd_);
  GdiFlush();
  Pump();
}

void Win32Window::Activate() {
  SetForegroundWindow(hwnd_);
  SetActiveWindow(hwnd_);
  SetFocus(hwnd_);
  Pump();
}

void Win32Window::Pump() {
  MSG msg;
  // The null window takes messages of the whole thread. Those for hwnd_ are not recorded here,
  // since proc records them on dispatch and they would appear twice.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // Input for the thread's other windows (none of ours) is recorded too.
    if (msg.hwnd != hwnd_ && recorded(msg.message))
      messages_.push_back({msg.message, msg.wParam, msg.lParam});
    DispatchMessageW(&msg);
  }
}

bool Win32Window::WaitFor(const std::function<bool(const std::vector<Message>&)>& pred,
                          std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Pump();
    // Tested before the time check, so a limit of 0 still gets one pump and one test.
    if (pred(messages_)) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // New input ends the wait early; otherwise it lasts at most 20 ms or the time left: 500 ms
    // left waits 20, 7 ms left waits 7.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left.count(), 20)),
                              QS_ALLINPUT);
  }
}

std::vector<Win32Window::Message> Win32Window::Take() {
  Pump();
  return std::exchange(messages_, {});
}

LRESULT CALLBACK Win32Window::proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Messages that come before WM_NCCREATE or after WM_NCDESTROY have no object to go to.
  if (self == nullptr) return DefWindowProcW(hwnd, msg, wparam, lparam);
  if (recorded(msg)) self->messages_.push_back({msg, wparam, lparam});
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint also marks the window as painted; without it Windows would keep producing
      // WM_PAINT and Pump would not run dry.
      const HDC dc = BeginPaint(hwnd, &ps);
      RECT all;
      GetClientRect(hwnd, &all);
      FillRect(dc, &all, brush(self->background_).get());
      // Drawn in order, so a later fill covers an earlier one. Right and bottom edges are
      // exclusive: x 10 with w 30 paints columns 10 to 39.
      for (const Fill& f : self->fills_) {
        const RECT r{f.x, f.y, f.x + f.w, f.y + f.h};
        FillRect(dc, &r, brush(f.rgb).get());
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return 1;  // WM_PAINT covers all of it
    case WM_NCDESTROY: SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0); break;
    default: break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace orbivane::testing
