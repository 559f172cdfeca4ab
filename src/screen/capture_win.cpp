// Windows backend: monitors from EnumDisplayMonitors; pictures through GDI, one BitBlt
// per grab from the screen into a top-down 32-bit DIB section that is the output
// itself (GDI's B, G, R, X layout is the capturer's). GDI gives no change notices, so
// every grab reads the whole rectangle.
#include "screen/capture.hpp"

#include "base/win32.hpp"
#include "screen/cover.hpp"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace orbivane::screen {

namespace {

constexpr const char* kNoScreenSize = "拿不到屏幕尺寸（可能运行在无桌面会话中）";
// GDI coordinates are 32-bit, but no real desktop is larger than this.
constexpr int kMaxSide = 32767;

base::Error lastError(const char* op) {
  return base::errorf("{} 失败: {}", op, base::win32::message(GetLastError()));
}

using base::win32::PhysicalPixels;

bool empty(const Rect& r) { return r.w <= 0 || r.h <= 0; }

Rect intersect(const Rect& a, const Rect& b) {
  const int x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const int x1 = std::min(a.x + a.w, b.x + b.w), y1 = std::min(a.y + a.h, b.y + b.h);
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// The whole desktop (all monitors) in desktop coordinates.
Rect virtualScreen() {
  return {GetSystemMetrics(SM_XVIRTUALSCREEN), GetSystemMetrics(SM_YVIRTUALSCREEN),
          GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

BOOL CALLBACK addMonitor(HMONITOR handle, HDC, LPRECT, LPARAM data) {
  auto& out = *reinterpret_cast<std::vector<Monitor>*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(handle, &info)) return TRUE;  // gone meanwhile
  const RECT& r = info.rcMonitor;
  out.push_back({.Index = static_cast<int>(out.size()),
                 .Name = base::win32::narrow(info.szDevice),
                 .X = r.left,
                 .Y = r.top,
                 .W = r.right - r.left,
                 .H = r.bottom - r.top,
                 .Primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0});
  return TRUE;
}

base::Result<std::vector<Monitor>> listMonitors() {
  PhysicalPixels physical;
  std::vector<Monitor> monitors;
  if (!EnumDisplayMonitors(nullptr, nullptr, &addMonitor, reinterpret_cast<LPARAM>(&monitors)))
    return base::fail(lastError("EnumDisplayMonitors"));
  if (monitors.empty()) return base::fail("没有检测到任何显示器");
  return monitors;
}

struct ScreenDCDeleter {
  void operator()(HDC dc) const { ReleaseDC(nullptr, dc); }
};
struct MemoryDCDeleter {
  void operator()(HDC dc) const { DeleteDC(dc); }
};
struct BitmapDeleter {
  void operator()(HBITMAP bitmap) const { DeleteObject(bitmap); }
};
using ScreenDC = std::unique_ptr<std::remove_pointer_t<HDC>, ScreenDCDeleter>;
using MemoryDC = std::unique_ptr<std::remove_pointer_t<HDC>, MemoryDCDeleter>;
using Bitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

// Captures a fixed rectangle of the desktop. The part outside the desktop (a monitor
// that went away, a desktop that shrank) stays black.
class GdiCapturer final : public Capturer {
 public:
  static base::Result<std::unique_ptr<Capturer>> Open(Rect rect) {
    if (empty(rect)) return base::fail("抓取区域尺寸为 0");
    if (rect.w > kMaxSide || rect.h > kMaxSide)
      return base::fail(base::errorf("抓取区域过大: {}×{}", rect.w, rect.h));
    PhysicalPixels physical;
    if (empty(intersect(rect, virtualScreen())))
      return base::fail(
          base::errorf("抓取区域不在屏幕内: {}×{} 位于 ({}, {})", rect.w, rect.h, rect.x, rect.y));
    std::unique_ptr<GdiCapturer> cap(new GdiCapturer(rect));
    if (auto ok = cap->start(); !ok) return base::fail(ok.error());
    return cap;
  }

  ~GdiCapturer() override { Close(); }

  PixelSize Size() const override { return {rect_.w, rect_.h}; }

  base::Result<std::span<const std::uint8_t>> Grab() override {
    if (!memory_) return base::fail(base::Error("抓取器已关闭").with_id(base::ErrClosed));
    PhysicalPixels physical;
    // The desktop may have changed shape since the last grab: what left it is black.
    const Rect visible = intersect(rect_, virtualScreen());
    if (!(visible == visible_)) {
      std::memset(bits_, 0, size());
      visible_ = visible;
    }
    if (!empty(visible_) && !BitBlt(memory_.get(), visible_.x - rect_.x, visible_.y - rect_.y, visible_.w,
                                    visible_.h, screen_.get(), visible_.x, visible_.y, SRCCOPY | CAPTUREBLT))
      return base::fail(lastError("BitBlt"));
    // The bits are read directly: GDI's batched drawing must be done first.
    GdiFlush();
    return std::span<const std::uint8_t>(bits_, size());
  }

  void Close() override {
    if (!memory_) return;
    SelectObject(memory_.get(), previous_);
    memory_.reset();
    bitmap_.reset();
    screen_.reset();
    bits_ = nullptr;
  }

 private:
  explicit GdiCapturer(Rect rect) : rect_(rect) {}

  base::Result<void> start() {
    screen_.reset(GetDC(nullptr));
    if (!screen_) return base::fail(lastError("GetDC"));
    MemoryDC memory(CreateCompatibleDC(screen_.get()));
    if (!memory) return base::fail(lastError("CreateCompatibleDC"));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = rect_.w;
    info.bmiHeader.biHeight = -rect_.h;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;  // rows of whole 32-bit words: no padding
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_.reset(CreateDIBSection(memory.get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap_ || bits == nullptr) return base::fail(lastError("CreateDIBSection"));
    previous_ = SelectObject(memory.get(), bitmap_.get());
    if (previous_ == nullptr || previous_ == HGDI_ERROR) return base::fail(lastError("SelectObject"));
    memory_ = std::move(memory);
    bits_ = static_cast<std::uint8_t*>(bits);
    std::memset(bits_, 0, size());
    return {};
  }

  std::size_t size() const {
    return static_cast<std::size_t>(rect_.w) * static_cast<std::size_t>(rect_.h) * 4;
  }

  const Rect rect_;  // the captured rectangle in desktop coordinates
  Rect visible_;     // the part of it on the desktop at the last grab
  // Destroyed from the last: the memory DC before its bitmap, the screen DC at the end.
  ScreenDC screen_;
  Bitmap bitmap_;
  MemoryDC memory_;
  HGDIOBJ previous_ = nullptr;    // the memory DC's bitmap before ours
  std::uint8_t* bits_ = nullptr;  // the DIB's pixels, owned by bitmap_
};

}  // namespace

base::Result<std::vector<Monitor>> ListMonitors() { return listMonitors(); }

base::Result<std::unique_ptr<Capturer>> New() {
  Rect rect;
  if (auto monitors = listMonitors()) {
    const Monitor& m = (*monitors)[static_cast<std::size_t>(PrimaryIndex(*monitors))];
    rect = {m.X, m.Y, m.W, m.H};
  } else {
    PhysicalPixels physical;
    rect = virtualScreen();
    if (empty(rect)) return base::fail(kNoScreenSize);
  }
  return GdiCapturer::Open(rect);
}

base::Result<std::unique_ptr<Capturer>> NewMonitor(int index) {
  auto monitors = listMonitors();
  if (!monitors) return base::fail(monitors.error());
  if (index < 0 || static_cast<std::size_t>(index) >= monitors->size())
    return base::fail(base::errorf("显示器序号越界: {}", index));
  const Monitor& m = (*monitors)[static_cast<std::size_t>(index)];
  return GdiCapturer::Open({m.X, m.Y, m.W, m.H});
}

// Windows leaves a window out of every screen capture by itself once it asks to be
// (SetWindowDisplayAffinity with WDA_EXCLUDEFROMCAPTURE): nothing to compose here.
base::Result<std::unique_ptr<Capturer>> NewCovered(std::optional<int> monitor,
                                                   std::shared_ptr<const Cover> cover) {
  (void)cover;
  return monitor ? NewMonitor(*monitor) : New();
}

}  // namespace orbivane::screen
