/*
 * Supplies the client name and log folder help for Windows, and finds the running program's path
 * through GetModuleFileNameW.
 */
#include "app/maintenance.hpp"
#include "app/platform.hpp"
#include "base/win32.hpp"

#include <windows.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace orbivane::app {

const std::string_view kClientName = "Windows 客户端";
const std::string_view kLogDirHelp = "日志目录，默认 %APPDATA%\\Orbivane\\logs";

base::Result<std::filesystem::path> ownExecutable() {
  // Long paths: grow the buffer until the name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::fail("GetModuleFileName: " + base::win32::message(::GetLastError()));
    // A name that was cut off returns the full buffer size, so only a smaller count is a whole
    // path.
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    // The size doubles from 260, so the last try is made with 33280.
    if (buf.size() >= 32768) return base::fail("GetModuleFileName: 路径过长");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace orbivane::app
