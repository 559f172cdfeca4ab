// Windows only: text at the Win32 calls (UTF-8 inside, UTF-16 at the call) and the
// system's wording of an error code.
#pragma once

#include "base/utf.hpp"

#include <string>
#include <string_view>

namespace orbivane::base::win32 {

inline std::wstring widen(std::string_view utf8) {
  const std::u16string u = utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view wide) { return utf16_to_utf8(std::u16string(wide.begin(), wide.end())); }

// What the system says about a GetLastError() code, in UTF-8 without the line break,
// with the code: "拒绝访问。 (错误 5)"; "系统错误 N" when the system has no text.
std::string message(unsigned long code);

// Physical pixels for the calls of its lifetime on this thread, whatever the process
// declared: a process that is not DPI aware otherwise sees scaled monitors, pictures
// and positions. The first version of per-monitor awareness where the second is
// unknown (before Windows 10 1703, and wine).
class PhysicalPixels {
 public:
  PhysicalPixels();
  ~PhysicalPixels();
  PhysicalPixels(const PhysicalPixels&) = delete;
  PhysicalPixels& operator=(const PhysicalPixels&) = delete;

 private:
  void* old_ = nullptr;  // the thread's DPI_AWARENESS_CONTEXT before
};

}  // namespace orbivane::base::win32
