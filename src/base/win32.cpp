/*
 * Turns a system error code into trimmed UTF-8 text, and holds the calling thread at per-monitor
 * DPI awareness for the lifetime of an object.
 */
#include "base/win32.hpp"

#include <windows.h>

#include <fmt/core.h>

#include <memory>

namespace orbivane::base::win32 {

std::string message(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // With ALLOCATE_BUFFER the system allocates the text and LocalFree must release it, also when
  // narrow() throws.
  const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(text, &::LocalFree);
  std::string out = n > 0 ? narrow(std::wstring_view(text, n)) : std::string();
  // Strips the line break, blanks and ASCII full stops; a "。" is multi-byte UTF-8 and stays.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  if (out.empty()) return fmt::format("系统错误 {}", code);
  return fmt::format("{} (错误 {})", out, code);
}

PhysicalPixels::PhysicalPixels() {
  DPI_AWARENESS_CONTEXT old = ::SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
  if (old == nullptr) old = ::SetThreadDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  old_ = old;
}

PhysicalPixels::~PhysicalPixels() {
  // Null means neither call took effect, so there is nothing to restore.
  if (old_ != nullptr) ::SetThreadDpiAwarenessContext(static_cast<DPI_AWARENESS_CONTEXT>(old_));
}

}  // namespace orbivane::base::win32
