// The desktop window with the page comes with the Windows desktop shell; until then
// the page is opened in a browser (-ui-listen) and the message boxes are the system's.
#include "shell/shell.hpp"

#include "base/win32.hpp"

#include <windows.h>
#include <shellapi.h>

namespace orbivane::shell {

using base::win32::widen;

bool WindowAvailable() { return false; }

std::unique_ptr<Window> NewWindow() { return nullptr; }

base::Result<std::optional<std::filesystem::path>> ChooseFile(std::string_view) {
  return base::fail("此版本尚未提供文件选择窗口");
}

base::Result<void> OpenWithDesktop(std::string_view target) {
  const auto r = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", widen(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r <= 32) return base::fail(base::errorf("打开 {} 失败: ShellExecute 错误 {}", target, r));
  return {};
}

void messageBox(std::string_view caption, std::string_view text) {
  ::MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
}

bool confirmYesNo(std::string_view caption, std::string_view text) {
  return ::MessageBoxW(nullptr, widen(text).c_str(), widen(caption).c_str(),
                       MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) == IDYES;
}

}  // namespace orbivane::shell
